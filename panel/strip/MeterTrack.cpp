/*
 * Draws a meter bar whose length and gradient both follow the level. showLevel() has applyLevel()
 * rewrite the bar's frame and end point, then asks for a repaint, and paintEvent() turns that y-up
 * description into Qt coordinates. The bar stays undrawn until its inTrack flag is set, by
 * applyLevel() or by a bar given to setBar().
 */
#include "panel/strip/MeterTrack.h"

#include <QLinearGradient>
#include <QPainter>

MeterTrack::MeterTrack(Qt::Orientation orientation, QWidget *parent)
    : LayerView(parent), m_orientation(orientation)
{
    m_bar.colors = GradientLayer::meterColors();
    if (orientation == Qt::Horizontal) {
        m_bar.startPoint = QPointF(0, 0.5);
        m_bar.endPoint = QPointF(1, 0.5);
    } else {
        m_bar.startPoint = QPointF(0.5, 0);
        m_bar.endPoint = QPointF(0.5, 1);
    }
}

void MeterTrack::applyLevel(double level, const QRectF &bounds, Qt::Orientation orientation,
                            GradientLayer &bar)
{
    // At level 0.8 the end point is 1.2, so on a track 100 long the bar covers 80 and its gradient
    // spans 96. At level 1 the whole gradient shows.
    const double end = level > 0.6 ? 2 - level : 5;
    if (orientation == Qt::Horizontal) {
        bar.endPoint = QPointF(end, 0.5);
        bar.frame = QRectF(bounds.x(), bounds.y(), bounds.width() * level, bounds.height());
    } else {
        bar.endPoint = QPointF(0.5, end);
        bar.frame = QRectF(bounds.x(), bounds.y(), bounds.width(), bounds.height() * level);
    }
    bar.inTrack = true;
}

void MeterTrack::showLevel(double level)
{
    applyLevel(level, layerBounds(), m_orientation, m_bar);
    update();
}

void MeterTrack::setBar(const GradientLayer &bar)
{
    m_bar = bar;
    update();
}

void MeterTrack::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    paintLayer(painter);
    if (!m_bar.inTrack || m_bar.frame.isEmpty() || m_bar.colors.isEmpty())
        return;
    // The frame and points are given with y up; Qt's y runs down from the top.
    const QRectF f = m_bar.frame;
    // QRectF's bottom() is y plus height, here the bar's upper end: a bar 30 high in a track 100
    // high starts 70 down.
    const QRectF box(f.left(), height() - f.bottom(), f.width(), f.height());
    auto at = [&](const QPointF &unit) {
        return QPointF(box.left() + unit.x() * box.width(), box.bottom() - unit.y() * box.height());
    };
    QLinearGradient gradient(at(m_bar.startPoint), at(m_bar.endPoint));
    const qsizetype n = m_bar.colors.size();
    // Three colours land at 0, 0.5 and 1; a single colour goes to 0 without dividing by zero.
    for (qsizetype i = 0; i < n; ++i)
        gradient.setColorAt(n > 1 ? qreal(i) / qreal(n - 1) : 0, m_bar.colors.at(i));
    painter.setOpacity(1);
    painter.setRenderHint(QPainter::Antialiasing, false);
    painter.fillRect(box, gradient);
}
