#pragma once

#include <QColor>
#include <QWidget>

#include <optional>

/** The look a view's backing layer gives it: fill, border, corner radius, opacity. */
struct ViewLayer {
    std::optional<QColor> backgroundColor;
    std::optional<QColor> borderColor;
    qreal borderWidth = 0;
    qreal cornerRadius = 0;
    qreal opacity = 1;
};

/** A view that can be given a backing layer, painted behind its own content. Until the
    view is made layer-backed, the layer setters change nothing (a view without a layer has
    nothing to colour). Main thread. */
class LayerView : public QWidget {
    Q_OBJECT
public:
    explicit LayerView(QWidget *parent = nullptr);

    /** Gives the view a layer (kept when already there) or removes it. */
    void setWantsLayer(bool wants);
    bool wantsLayer() const { return m_layer.has_value(); }
    /** The layer, or null while the view has none. */
    const ViewLayer *layer() const { return m_layer ? &*m_layer : nullptr; }

    void setLayerBackgroundColor(std::optional<QColor> color);
    void setLayerBorderColor(std::optional<QColor> color);
    void setLayerBorderWidth(qreal width);
    void setLayerCornerRadius(qreal radius);
    void setLayerOpacity(qreal opacity);

protected:
    void paintEvent(QPaintEvent *event) override;
    /** Paints the layer (when there is one) and leaves the painter at the layer's opacity,
        so that content drawn afterwards fades with it. */
    void paintLayer(QPainter &painter) const;

private:
    std::optional<ViewLayer> m_layer;
};
