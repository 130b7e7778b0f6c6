/*
 * Paints a level as a gradient bar over a rounded track. The setters only store a changed value
 * and ask for a repaint; paintEvent() does the drawing from that stored state and also opens the
 * meter to levels.
 */
#include "panel/grid/ZYLLevelMeter.h"

#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <cmath>

namespace {

constexpr qreal kCornerRadius = 3;
constexpr qreal kBorderWidth = 1;

} // namespace

ZYLLevelMeter::ZYLLevelMeter(bool barMade, QWidget *parent) : QWidget(parent), m_barMade(barMade) {}

void ZYLLevelMeter::setLevel(double level)
{
    if (!m_barMade)
        return;
    // NaN is caught first because clamp would pass it on, and NaN never equals the stored level,
    // so every call would repaint.
    const double l = std::isnan(level) ? 0.0 : std::clamp(level, 0.0, 1.0);
    if (l == m_level)
        return;
    m_level = l;
    update();
}

void ZYLLevelMeter::setBorderColor(const QColor &color)
{
    if (color == m_borderColor)
        return;
    m_borderColor = color;
    update();
}

// At level 0.5 the gradient is 5 bar widths long, so the bar ends a fifth of the way in, still
// greenish. At 0.8 it is 1.2 widths long and at 1.0 exactly one, which shows the full orange.
double ZYLLevelMeter::endPoint(double level)
{
    return level > 0.6 ? 2.0 - level : 5.0;
}

QRectF ZYLLevelMeter::barRect(double level) const
{
    return QRectF(0, 0, width() * level, height());
}

void ZYLLevelMeter::paintEvent(QPaintEvent *)
{
    m_barMade = true;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF bounds = rect();
    QPainterPath track;
    track.addRoundedRect(bounds, kCornerRadius, kCornerRadius);
    painter.fillPath(track, trackColor());

    if (m_level > 0) {
        const QRectF bar = barRect(m_level);
        QLinearGradient gradient(bar.left(), 0, bar.left() + bar.width() * endPoint(m_level), 0);
        gradient.setColorAt(0.0, QColor::fromRgbF(0, 0.8f, 0));
        gradient.setColorAt(0.5, QColor::fromRgbF(1, 1, 0));
        gradient.setColorAt(1.0, QColor::fromRgbF(1, 0.6f, 0));
        painter.fillRect(bar, gradient);
    }

    if (m_borderColor.alpha() > 0) {
        // A pen is centred on its path, so insetting by half its width keeps the whole border
        // inside the widget.
        const qreal half = kBorderWidth / 2;
        painter.setPen(QPen(m_borderColor, kBorderWidth));
        painter.setBrush(Qt::NoBrush);
        painter.drawRoundedRect(bounds.adjusted(half, half, -half, -half), kCornerRadius - half,
                                kCornerRadius - half);
    }
}
