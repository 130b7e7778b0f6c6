/*
 * Keeps optional fill, border, corner and opacity settings for a widget and paints them as a
 * rounded rectangle. Whether m_layer holds a value decides if they count: setWantsLayer(true) must
 * come before the setters, which otherwise drop what they are given. An accepted change schedules
 * a repaint, and paintLayer() reads the settings when that repaint happens.
 */
#include "panel/controls/LayerView.h"

#include <QPainter>
#include <QPainterPath>

LayerView::LayerView(QWidget *parent) : QWidget(parent) {}

void LayerView::setWantsLayer(bool wants)
{
    // Asking again keeps the existing settings. Removing the layer discards them, so a later one
    // starts from the ViewLayer defaults.
    if (wants && !m_layer)
        m_layer.emplace();
    else if (!wants)
        m_layer.reset();
    update();
}

void LayerView::setLayerBackgroundColor(std::optional<QColor> color)
{
    if (!m_layer)
        return;
    m_layer->backgroundColor = color;
    update();
}

void LayerView::setLayerBorderColor(std::optional<QColor> color)
{
    if (!m_layer)
        return;
    m_layer->borderColor = color;
    update();
}

void LayerView::setLayerBorderWidth(qreal width)
{
    if (!m_layer)
        return;
    m_layer->borderWidth = width;
    update();
}

void LayerView::setLayerCornerRadius(qreal radius)
{
    if (!m_layer)
        return;
    m_layer->cornerRadius = radius;
    update();
}

void LayerView::setLayerOpacity(qreal opacity)
{
    if (!m_layer)
        return;
    m_layer->opacity = opacity;
    update();
}

void LayerView::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    paintLayer(painter);
}

void LayerView::paintLayer(QPainter &painter) const
{
    if (!m_layer)
        return;
    painter.setOpacity(m_layer->opacity);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF bounds = rect();
    QPainterPath shape;
    shape.addRoundedRect(bounds, m_layer->cornerRadius, m_layer->cornerRadius);
    if (m_layer->backgroundColor)
        painter.fillPath(shape, *m_layer->backgroundColor);
    if (m_layer->borderColor && m_layer->borderWidth > 0) {
        // The border lies inside the bounds, as a layer's border does.
        const qreal half = m_layer->borderWidth / 2;
        // A stroke is centred on its path, so moving the path in by half the width keeps the
        // border inside. Width 2 moves each edge in by 1 and turns a corner radius of 5 into 4.
        const QRectF inner = bounds.adjusted(half, half, -half, -half);
        const qreal radius = qMax<qreal>(0, m_layer->cornerRadius - half);
        painter.setPen(QPen(*m_layer->borderColor, m_layer->borderWidth));
        painter.setBrush(Qt::NoBrush);
        painter.drawRoundedRect(inner, radius, radius);
    }
}
