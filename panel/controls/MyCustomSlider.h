#pragma once

#include <QPixmap>
#include <QRectF>

#include <optional>

class QPainter;

/** How the gain fader draws itself: a thin rounded bar in the accent colour, greyed out
    above the value, and an optional image as the knob. Main thread. */
class MyCustomSlider {
public:
    explicit MyCustomSlider(std::optional<QPixmap> knob = std::nullopt) : knobImage(knob) {}

    /** Drawn as the knob; without it the style draws its own knob. */
    std::optional<QPixmap> knobImage;

    /** The knob rectangle of the last knob drawing. */
    QRectF _currentKnobRect;
    /** The bar rectangle of the last bar drawing. */
    QRectF _barRect;

    /** Draws the bar in `r`: accent over the full height, grey over the top
        (1 - ratio) x `usableHeight`. */
    void drawBar(QPainter &painter, const QRectF &r, double ratio, qreal usableHeight,
                 const QColor &accent);
    /** Draws the knob image for the knob rectangle `k` (after drawing the bar again). */
    void drawKnob(QPainter &painter, const QRectF &k, double ratio, qreal usableHeight,
                  const QColor &accent);

    /** Grey of the bar above the value. */
    static QColor barGrey() { return QColor(204, 204, 204); }
};
