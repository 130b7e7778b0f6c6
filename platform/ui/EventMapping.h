#pragma once

#include <QFont>
#include <QPointF>
#include <QRectF>

class QWheelEvent;

/** The one mapping from the original desktop's event and geometry conventions to Qt's,
    used by every control so that the rules live in one place:

    - Wheel: one notch (angleDelta 120) is a delta of 1.0, signed like the platform's
      vertical scroll delta (positive when the wheel turns away from the user). Smooth
      scrolling devices send smaller angle deltas and so give fractions of a notch.
    - Drag: the vertical delta of a mouse drag is positive downward, as in Qt.
    - Positions given with an upward y axis (origin at the bottom left of the container)
      are turned into Qt's downward axis with fromBottomLeft().
    - Font sizes are pixel sizes.

    All functions are pure; any thread. */
namespace ui {

/** Angle delta of one wheel notch. */
constexpr double kWheelNotch = 120.0;

/** The vertical scroll delta of `event` in notches (see above). */
double wheelDeltaY(const QWheelEvent *event);

/** The vertical movement of a drag from `previous` to `current`, positive downward. */
double dragDeltaY(const QPointF &previous, const QPointF &current);

/** A rectangle given with an upward y axis inside a container of `containerHeight`,
    as the same rectangle in Qt's coordinates (the top-left corner). */
QRectF fromBottomLeft(const QRectF &rect, qreal containerHeight);

/** A point given with an upward y axis inside a container of `containerHeight`. */
QPointF fromBottomLeft(const QPointF &point, qreal containerHeight);

/** The system font at `pixelSize` pixels. */
QFont systemFont(qreal pixelSize, QFont::Weight weight = QFont::Normal);

} // namespace ui
