/*
 * Converts wheel, drag, position and font values to Qt's conventions by plain arithmetic on the
 * arguments, with no stored state.
 */
#include "platform/ui/EventMapping.h"

#include <QFontDatabase>
#include <QWheelEvent>

namespace ui {

double wheelDeltaY(const QWheelEvent *event)
{
    return event->angleDelta().y() / kWheelNotch;
}

double dragDeltaY(const QPointF &previous, const QPointF &current)
{
    return current.y() - previous.y();
}

QRectF fromBottomLeft(const QRectF &rect, qreal containerHeight)
{
    // With y pointing up, the top edge is at y + height: y 10 and height 20 in a container of 100
    // give a top of 70.
    return QRectF(rect.x(), containerHeight - rect.y() - rect.height(), rect.width(),
                  rect.height());
}

QPointF fromBottomLeft(const QPointF &point, qreal containerHeight)
{
    return QPointF(point.x(), containerHeight - point.y());
}

QFont systemFont(qreal pixelSize, QFont::Weight weight)
{
    QFont font = QFontDatabase::systemFont(QFontDatabase::GeneralFont);
    font.setPixelSize(qRound(pixelSize));
    font.setWeight(weight);
    return font;
}

} // namespace ui
