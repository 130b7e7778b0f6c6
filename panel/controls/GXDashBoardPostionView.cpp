/*
 * Keeps one dial value and derives the number text and the needle angle from it. Code and the
 * wheel both go through progress(), which stores all three and asks for a repaint; the wheel path
 * also clamps the value first and calls the callback afterwards. Painting reads the stored results
 * and computes the rest of the geometry from the widget's size.
 */
#include "panel/controls/GXDashBoardPostionView.h"

#include "panel/controls/WheelAcceleration.h"
#include "platform/ui/EventMapping.h"

#include <QPainter>
#include <QPainterPath>
#include <QWheelEvent>

#include <cmath>

GXDashBoardPostionView::GXDashBoardPostionView(QWidget *parent) : QWidget(parent)
{
    // Fills the number and turns the needle to the scale's start; its initial angle of 0 would
    // point right.
    progress(0);
}

void GXDashBoardPostionView::progress(double value)
{
    // No number shows 0 and an infinite one the scale's end, never "nan" or "inf".
    if (std::isnan(value))
        value = 0;
    else if (std::isinf(value))
        value = value > 0 ? 100 : 0;
    tempVaule = value;
    // This rounds while the wheel callback truncates: 49.6 is shown as 50 and reported as 49.
    m_title = QString::asprintf("%.0f", value);
    const float s = float(start * M_PI / 180);
    // Radians per unit of value, negative because the needle turns clockwise as the value grows.
    // With 270 degrees over 100 units it is -2.7 degrees, so 50 gives 225 - 135 = 90 degrees,
    // straight up.
    const float p = float((angle * M_PI / 180) / -100);
    m_needleAngle = float(s + value * p);
    update();
}

QPointF GXDashBoardPostionView::calculateTextPositonWithArcCenter(const QPointF &c, double a) const
{
    // Puts the number well inside the ticks: a width of 100 gives 48 - 1.5 - 24 = 22.5.
    const double r = (width() - 4) * 0.5 - 1.5 - 24;
    return QPointF(c.x() + r * std::cos(float(a)), c.y() + r * std::sin(float(a)));
}

void GXDashBoardPostionView::paintEvent(QPaintEvent *)
{
    const qreal w = width();
    const qreal h = height();
    center = QPointF(w * 0.5, h * 0.5);
    angleTip = 45;
    scaleNumber = 101;
    start = 225;
    end = -angleTip;
    angle = angleTip * 2 + 180;
    perAngle = angle / 100;

    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QColor amber = dialColor();
    // Angles below are counter-clockwise with y up; Qt's arcs use the same sense on screen.
    const QPointF c(center.x(), h - center.y());
    const qreal outer = (w - 4) * 0.5;
    painter.setPen(QPen(amber, 2));
    painter.drawEllipse(c, outer, outer);

    const qreal tickRadius = outer - 1.5 - 5;
    const QRectF tickBox(c.x() - tickRadius, c.y() - tickRadius, 2 * tickRadius, 2 * tickRadius);
    // 101 ticks bound 100 intervals, so tick 0 starts at 225 degrees and tick 100 at -45.
    for (int i = 0; i < scaleNumber; ++i) {
        const double a0 = start - perAngle * i;
        // The stroke follows the circle, so the pen width is the tick's length along the radius: 8
        // for every tenth tick, 4 for the others. Flat caps keep the stroke from spilling into the
        // gaps.
        painter.setPen(QPen(amber, i % 10 == 0 ? 8 : 4, Qt::SolidLine, Qt::FlatCap));
        QPainterPath tick;
        tick.arcMoveTo(tickBox, a0);
        // Half an interval is drawn and half left open, 1.35 degrees each.
        tick.arcTo(tickBox, a0, -perAngle * 0.5);
        painter.drawPath(tick);
    }

    // The number at the end of the scale, right-aligned in a 32 by 12 box.
    const QPointF pos =
        calculateTextPositonWithArcCenter(center, (start - perAngle * 100) * M_PI / 180);
    const QRectF upwardBox(pos.x() - 20, pos.y() - 10, 32, 12);
    painter.setPen(amber);
    painter.setFont(ui::systemFont(10));
    painter.drawText(ui::fromBottomLeft(upwardBox, h), Qt::AlignRight | Qt::AlignVCenter, m_title);

    // Needle: up to 36 points from the centre (kept inside the ticks), turning about it.
    const qreal needle = qMin<qreal>(36, tickRadius - 8);
    painter.save();
    painter.translate(c);
    // QPainter turns clockwise for positive angles, so the counter-clockwise needle angle is
    // negated.
    painter.rotate(-qRadiansToDegrees(double(m_needleAngle)));
    painter.fillRect(QRectF(0, -0.5, needle, 1), amber);
    painter.restore();

    painter.setPen(QPen(amber, 1));
    painter.setBrush(Qt::NoBrush);
    painter.drawEllipse(c, 5, 5);
    painter.setPen(Qt::NoPen);
    painter.setBrush(amber);
    painter.drawEllipse(c, 3, 3);
}

void GXDashBoardPostionView::wheelEvent(QWheelEvent *event)
{
    // Accepted before the check, so a dial with the wheel switched off still keeps the event from
    // its parents.
    event->accept();
    if (!canResWheel)
        return;
    double v = tempVaule + acceleratedWheelStep(ui::wheelDeltaY(event));
    if (v > 100)
        v = 100;
    if (v < 0)
        v = 0;
    progress(v);
    if (callBack)
        callBack(int(std::trunc(tempVaule)));
}
