#include "panel/controls/ZYLSlider.h"

#include "panel/controls/WheelAcceleration.h"
#include "platform/ui/EventMapping.h"

#include <QMouseEvent>
#include <QPainter>
#include <QStyleOptionSlider>
#include <QWheelEvent>

ZYLSlider::ZYLSlider(QWidget *parent) : QSlider(Qt::Vertical, parent) {}

QRect ZYLSlider::part(QStyle::SubControl control) const
{
    QStyleOptionSlider opt;
    initStyleOption(&opt);
    return style()->subControlRect(QStyle::CC_Slider, &opt, control, this);
}

int ZYLSlider::valueAt(const QPoint &point) const
{
    const QRect groove = part(QStyle::SC_SliderGroove);
    const QRect handle = part(QStyle::SC_SliderHandle);
    const bool vertical = orientation() == Qt::Vertical;
    const int length = vertical ? handle.height() : handle.width();
    const int first = vertical ? groove.top() : groove.left();
    const int last = (vertical ? groove.bottom() : groove.right()) - length + 1;
    const int at = (vertical ? point.y() : point.x()) - length / 2;
    // The style's rule: a vertical slider has its minimum at the bottom unless inverted.
    const bool upsideDown = vertical
                                ? !invertedAppearance()
                                : invertedAppearance() != (layoutDirection() == Qt::RightToLeft);
    return QStyle::sliderValueFromPosition(minimum(), maximum(), at - first, last - first,
                                           upsideDown);
}

void ZYLSlider::mousePressEvent(QMouseEvent *event)
{
    // Qt's own track click steps by a page (10 dB here); the knob goes where the click is
    // instead, and the press then drags it as a press on the knob does.
    const QPoint at = event->position().toPoint();
    if (event->button() == Qt::LeftButton && !part(QStyle::SC_SliderHandle).contains(at))
        setSliderPosition(valueAt(at));
    QSlider::mousePressEvent(event);
}

void ZYLSlider::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    const QRect groove = part(QStyle::SC_SliderGroove);
    const QRect handle = part(QStyle::SC_SliderHandle);
    const double span = maximum() - minimum();
    const double ratio = span > 0 ? (value() - minimum()) / span : 0;
    const qreal usable = height() - 8;
    const QColor accent = palette().color(QPalette::Highlight);
    // The bar is 5 points wide, centred where the style puts its groove.
    const QRectF bar(groove.center().x() - 2.5, groove.top(), 5, groove.height());
    m_cell.drawBar(painter, bar, ratio, usable, accent);
    if (m_cell.knobImage) {
        m_cell.drawKnob(painter, handle, ratio, usable, accent);
    } else {
        QStyleOptionSlider opt;
        initStyleOption(&opt);
        opt.subControls = QStyle::SC_SliderHandle;
        style()->drawComplexControl(QStyle::CC_Slider, &opt, &painter, this);
    }
}

void ZYLSlider::wheelEvent(QWheelEvent *event)
{
    event->accept();
    const int next = value() + acceleratedWheelStep(ui::wheelDeltaY(event));
    // setValue keeps the value within the range, as the platform's slider does.
    QSignalBlocker quiet(this);
    setValue(next);
    quiet.unblock();
    update();
    if (wheelCallBack)
        wheelCallBack(this);
}
