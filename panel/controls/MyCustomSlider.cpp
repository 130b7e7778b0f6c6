/*
 * Paints a fader's bar and its image knob from geometry the caller supplies. drawBar() stores its
 * rectangle and drawKnob() reuses it, so the bar has to be drawn first.
 */
#include "panel/controls/MyCustomSlider.h"

#include <QPainter>
#include <QPainterPath>

namespace {
constexpr qreal kBarWidth = 5;
constexpr qreal kBarRadius = 2.5;
} // namespace

void MyCustomSlider::drawBar(QPainter &painter, const QRectF &r, double ratio, qreal usableHeight,
                             const QColor &accent)
{
    _barRect = r;
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath full;
    full.addRoundedRect(QRectF(r.topLeft(), QSizeF(kBarWidth, r.height())), kBarRadius, kBarRadius);
    painter.fillPath(full, accent);
    QPainterPath grey;
    // With ratio 0.25 and usableHeight 100, the top 75 units turn grey.
    grey.addRoundedRect(QRectF(r.topLeft(), QSizeF(kBarWidth, (1 - ratio) * usableHeight)),
                        kBarRadius, kBarRadius);
    painter.fillPath(grey, barGrey());
    painter.restore();
}

void MyCustomSlider::drawKnob(QPainter &painter, const QRectF &k, double ratio, qreal usableHeight,
                              const QColor &accent)
{
    if (!knobImage)
        return;
    _currentKnobRect = k;
    drawBar(painter, _barRect, ratio, usableHeight, accent);
    const qreal b = _barRect.height();
    const qreal imageHeight = knobImage->height() / knobImage->devicePixelRatio();
    // An image taller than the handle gets a shorter travel: bar 100, image 30, handle 20 and
    // k.y() 50 give 50 * 90 / 100 + 1 = 46. A bar without height skips the scaling to avoid
    // dividing by zero.
    const qreal y = b > 0 ? k.y() * (b - (imageHeight - k.height())) / b + 1 : k.y() + 1;
    painter.drawPixmap(QPointF(k.x() + 4.5, y), *knobImage);
}
