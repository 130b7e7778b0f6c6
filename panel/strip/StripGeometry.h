#pragma once

#include <QRect>
#include <QRectF>
#include <QSizeF>

#include <array>

/** Where the strip layout's root view puts its children, as fractions of its own size:
    the routing grid at the top right, the seven input strips in the column left of it (two
    grid rows each), the six output strips under it (two grid columns each), the hardware
    holder in the corner under the input strips and the status bar across the bottom.
    Pure; any thread. */
namespace StripGeometry {

inline constexpr int kInputStrips = 7;
inline constexpr int kOutputStrips = 6;

/** Every child's frame, in the container's coordinates (y down). */
struct Frames {
    QRectF grid;
    std::array<QRectF, kInputStrips> inputs;
    std::array<QRectF, kOutputStrips> outputs;
    QRectF hardware;
    QRectF statusBar;
};

/** The frames of a container of `size`. */
Frames containerFrames(const QSizeF &size);

/** The whole pixels a frame covers, each edge rounded on its own, so that frames that
    touch stay touching. */
QRect pixelRect(const QRectF &frame);

} // namespace StripGeometry
