/*
 * Keeps the knob's position as a whole number of millionths of a step and derives the step value,
 * arc and pointer angle from it. Wheel and drag input meet in stepProgress(), which moves and
 * clamps the position, calls the callback and then refreshes the display through
 * setProgressValue(). Code that sets a value calls setProgressValue() directly, so no callback
 * fires. Painting only reads this state.
 */
#include "panel/controls/KZCircularView.h"

#include "panel/controls/AssetImages.h"
#include "panel/controls/KZLabel.h"
#include "panel/device/UsbControl.h"
#include "platform/ui/EventMapping.h"

#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QWheelEvent>

#include <algorithm>
#include <cmath>

namespace {

constexpr qint64 kScale = 1000000;
constexpr qint64 kGainKnobSteps = 18;
// In Qt's arc angles -90 is the bottom, so the ring starts at -120 degrees, lower left, and runs
// 300 degrees clockwise to the lower right.
constexpr double kStartAngle = -90 - KZCircularView::kGapHalfAngle;
constexpr double kSweep = 360 - 2 * KZCircularView::kGapHalfAngle;

// The largest step a knob takes from code: its position in millionths still fits 64 bits.
constexpr double kLargestStep = 1e12;

// A value that is no number counts as step 0 and an infinite one as an end of the travel; a
// finite one beyond any knob's travel is cut to the largest step rather than wrapping when it
// becomes an integer.
double representableStep(double value, qint64 avgCount)
{
    if (std::isnan(value))
        return 0;
    if (std::isinf(value))
        return value > 0 ? double(avgCount) : 0.0;
    // The limit of 1e12 steps times a million is 1e18, below the 64-bit maximum of about 9.2e18.
    return std::clamp(value, -kLargestStep, kLargestStep);
}

} // namespace

KZCircularView::KZCircularView(const QRect &frame, std::optional<QColor> bgColor,
                               std::optional<QColor> foreColor, qint64 steps, QWidget *parent)
    : QWidget(parent), label(new KZLabel(this))
{
    setGeometry(frame);
    if (bgColor)
        bgCcolor = bgColor;
    if (foreColor)
        froColor = foreColor;
    // The step count is a divisor in progress() and pointerAngle(), so zero or a negative count
    // becomes 1.
    avgCount = steps > 0 ? steps : 1;
    label->setFont(ui::systemFont(10));
    label->setTextColor(QColor(128, 128, 128));
    label->setAttribute(Qt::WA_TransparentForMouseEvents);
    // Comes after the step count and the font are set, because it formats the label text and
    // places the label by its size.
    setProgressValue(0);
}

double KZCircularView::progress() const
{
    return double(m_position) / double(avgCount * kScale);
}

double KZCircularView::stepValue() const
{
    // Splits whole steps from the remainder: 7500000 gives 7 + 0.5.
    return double(m_position / kScale) + double(m_position % kScale) / kScale;
}

void KZCircularView::stepProgress(double delta)
{
    // Only the sign of the delta counts. A knob at 2.5 goes to 3.5, keeping its fraction, and the
    // clamp below takes 17.5 of 18 to 18 rather than 18.5.
    m_position += delta > 0 ? kScale : -kScale;
    m_position = qBound<qint64>(0, m_position, avgCount * kScale);
    // Taken before the callback and shown after it, so a position the callback sets on this knob
    // is replaced by this one.
    const double value = stepValue();
    if (callBack)
        callBack(int(m_position / kScale));
    setProgressValue(value);
}

void KZCircularView::setProgressValue(double value)
{
    value = representableStep(value, avgCount);
    // Rounds to the nearest millionth, so a product that falls a hair short of a whole number is
    // not cut down by one.
    m_position = std::llround(value * kScale);
    label->setStringValue(labelText(value, avgCount));
    placeLabel();
    update();
}

double KZCircularView::pointerAngle() const
{
    // The travel starts at 240 degrees. With 100 steps each one turns the pointer 3 degrees
    // clockwise, so step 50 is at 90 degrees, straight up.
    const double start = (270 - kGapHalfAngle) * M_PI / 180;
    return start - (kSweep * M_PI / 180 / double(avgCount)) * stepValue();
}

QPointF KZCircularView::pointerPivot() const
{
    // Half a point right of the centre and a quarter point above it.
    return QPointF(width() * 0.5 + 0.5, height() * 0.5 - 0.25);
}

QString KZCircularView::labelText(double value, qint64 avgCount)
{
    // Cuts the fraction as the callback's step number does, so 3.5 is shown as 3.
    const qint64 n = qint64(std::trunc(representableStep(value, avgCount)));
    // The step count alone marks a gain knob: any knob built with 18 steps shows dB.
    if (avgCount != kGainKnobSteps)
        return QString::number(n);
    // Narrowed for the request layer's rule, which shows the same gain for every step past 18.
    return QString::number(gainStepToDb(int(std::clamp<qint64>(n, 0, kGainKnobSteps + 1))));
}

// Centres the label on a point 10 left of and 10 below the knob's centre, (40, 60) in a 100 by 100
// knob. It must run again whenever the text changes, since the label's size follows its text.
void KZCircularView::placeLabel()
{
    const QSize size = label->sizeHint();
    const QPoint centre(width() / 2 - 10, height() / 2 + 10);
    label->setGeometry(QRect(centre - QPoint(size.width() / 2, size.height() / 2), size));
}

void KZCircularView::resizeEvent(QResizeEvent *)
{
    placeLabel();
}

void KZCircularView::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    const qreal w = width();
    const qreal h = height();
    // Half the line width stays outside this radius: a width of 60 gives 26, and the stroke's
    // outer edge reaches 30, the widget's side.
    const qreal radius = (w - kLineWidth) * 0.5;
    const QRectF box(w * 0.5 - radius, h * 0.5 - radius, 2 * radius, 2 * radius);
    auto arc = [&](double fraction) {
        QPainterPath path;
        path.arcMoveTo(box, kStartAngle);
        // A negative sweep runs clockwise. Fraction 0.5 covers 150 degrees and ends at the top of
        // the ring.
        path.arcTo(box, kStartAngle, -kSweep * fraction);
        return path;
    };
    if (bgCcolor) {
        painter.setPen(QPen(*bgCcolor, kLineWidth, Qt::SolidLine, Qt::FlatCap, Qt::RoundJoin));
        painter.drawPath(arc(1));
    }
    const double fraction = qBound(0.0, progress(), 1.0);
    if (froColor && fraction > 0) {
        painter.setPen(QPen(*froColor, kLineWidth, Qt::SolidLine, Qt::FlatCap, Qt::RoundJoin));
        painter.drawPath(arc(fraction));
    }
    const qreal inset = kLineWidth * 0.5;
    const QRectF imageRect(inset, inset, w - kLineWidth, h - kLineWidth);
    // Asked for on every paint, which stays cheap while the pixmap cache holds this size. It is
    // drawn over the ring and arc but under the pointer, so the order of these blocks matters.
    const QPixmap background = assetImage(QStringLiteral("vctrlbg"), imageRect.size().toSize());
    if (!background.isNull())
        painter.drawPixmap(imageRect, background, QRectF(background.rect()));
    if (froColor) {
        painter.save();
        painter.translate(pointerPivot());
        // Negated because QPainter turns clockwise for positive angles; the pointer is then drawn
        // along the turned x axis from the pivot.
        painter.rotate(-qRadiansToDegrees(pointerAngle()));
        painter.fillRect(QRectF(0, 0, radius, 0.5), *froColor);
        painter.restore();
    }
}

void KZCircularView::mousePressEvent(QMouseEvent *event)
{
    m_lastDragPoint = event->position();
    event->accept();
}

void KZCircularView::mouseReleaseEvent(QMouseEvent *event)
{
    event->accept();
}

void KZCircularView::mouseMoveEvent(QMouseEvent *event)
{
    event->accept();
    const double dy = ui::dragDeltaY(m_lastDragPoint, event->position());
    // Moves on even when there is no vertical change, so each delta covers one event and not the
    // whole drag.
    m_lastDragPoint = event->position();
    if (dy == 0)
        return;
    // Two events only count and the third makes the step, so its direction alone decides which way
    // the knob turns.
    if (++calculCount >= 3) {
        calculCount = 0;
        stepProgress(-dy); // moving up the screen turns the knob up
    }
}

void KZCircularView::wheelEvent(QWheelEvent *event)
{
    stepProgress(ui::wheelDeltaY(event));
    event->ignore(); // the wheel event travels on to the enclosing views
}
