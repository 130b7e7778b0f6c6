/*
 * Rebuilds a painter path by replaying its elements in order, and ends the program on an element
 * it cannot place.
 */
#include "panel/controls/NSBezierPath.h"

#include <QtGlobal>

namespace NSBezierPath {

QPainterPath cgPath(const QPainterPath &path)
{
    QPainterPath out;
    for (int i = 0; i < path.elementCount(); ++i) {
        const QPainterPath::Element e = path.elementAt(i);
        switch (e.type) {
        case QPainterPath::MoveToElement:
            out.moveTo(e);
            break;
        case QPainterPath::LineToElement:
            // Qt stores a closed subpath as a line back to its start.
            out.lineTo(e);
            break;
        case QPainterPath::CurveToElement: {
            // A curve takes three elements: its two control points and its end point.
            if (i + 2 >= path.elementCount())
                qFatal("Unknown NSBezierPath element");
            const QPainterPath::Element c2 = path.elementAt(i + 1);
            const QPainterPath::Element end = path.elementAt(i + 2);
            out.cubicTo(e, c2, end);
            // Skips the two data elements just read; otherwise the next pass would reach the
            // default case and abort.
            i += 2;
            break;
        }
        default:
            qFatal("Unknown NSBezierPath element");
        }
    }
    return out;
}

} // namespace NSBezierPath
