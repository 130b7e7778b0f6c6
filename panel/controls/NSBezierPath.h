#pragma once

#include <QPainterPath>

/** Path helpers shared by the knob and the I/O connector view. */
namespace NSBezierPath {

/** A copy of `path` built element by element (move, line, cubic curve, close), in the
    same order and coordinates; an empty path gives an empty path. Pure. */
QPainterPath cgPath(const QPainterPath &path);

} // namespace NSBezierPath
