#include "panel/strip/StripGeometry.h"

#include <algorithm>
#include <cmath>

namespace StripGeometry {

Frames containerFrames(const QSizeF &size)
{
    const qreal w = size.width();
    const qreal h = size.height();
    Frames f;

    // The grid: 0.7 of the width, 0.58 of the height, 2 points in from the right, at the top.
    const qreal gridWidth = 0.7 * w;
    const qreal gridHeight = 0.58 * h;
    f.grid = QRectF(w - 2 - gridWidth, 0, gridWidth, gridHeight);

    // Input strips fill the column left of the grid, one seventh of its height each.
    const qreal inputHeight = gridHeight / kInputStrips;
    for (int i = 0; i < kInputStrips; ++i)
        f.inputs[size_t(i)] = QRectF(0, f.grid.top() + i * inputHeight, f.grid.left(), inputHeight);

    // Output strips hang under the grid, a sixth of its width each and as tall as an input
    // strip is wide.
    const qreal outputWidth = gridWidth / kOutputStrips;
    const qreal outputHeight = f.inputs[0].width();
    for (int i = 0; i < kOutputStrips; ++i)
        f.outputs[size_t(i)] =
            QRectF(f.grid.left() + i * outputWidth, f.grid.bottom(), outputWidth, outputHeight);

    const QRectF &lastInput = f.inputs.back();
    const QRectF &lastOutput = f.outputs.back();
    f.hardware =
        QRectF(QPointF(0, lastInput.bottom()), QPointF(lastInput.right(), lastOutput.bottom()));
    // Whatever height is left; none when the container is too flat for the strips.
    f.statusBar = QRectF(0, lastOutput.bottom(), w, std::max<qreal>(0, h - lastOutput.bottom()));
    return f;
}

QRect pixelRect(const QRectF &frame)
{
    const int left = int(std::lround(frame.left()));
    const int top = int(std::lround(frame.top()));
    const int right = int(std::lround(frame.right()));
    const int bottom = int(std::lround(frame.bottom()));
    return QRect(QPoint(left, top), QSize(right - left, bottom - top));
}

} // namespace StripGeometry
