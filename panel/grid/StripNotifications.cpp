/*
 * Unpacks the objects of routing notifications for the channel strips, ignoring those that
 * RouteLabels does not accept.
 */
#include "panel/grid/StripNotifications.h"

#include "panel/device/K7Notifications.h"
#include "panel/grid/RouteLabels.h"
#include "panel/grid/ZYLLevelMeter.h"

namespace StripNotifications {

void outlineMeter(const QVariant &object, QLatin1String key, int first, ZYLLevelMeter *firstMeter,
                  ZYLLevelMeter *secondMeter, const QColor &color)
{
    const std::optional<RouteLabels::Route> route = RouteLabels::route(object);
    if (!route)
        return;
    // With `first` 5, number 5 colours the first meter and 6 the second.
    const int number = key == K7Notification::rowKey ? route->row : route->col;
    if (number == first)
        firstMeter->setBorderColor(color);
    else if (number == first + 1)
        secondMeter->setBorderColor(color);
}

std::optional<int> sourceNumber(const QVariant &object)
{
    // toInt alone would turn unsuitable text into 0, which looks like a number.
    if (!RouteLabels::isInteger(object))
        return std::nullopt;
    return object.toInt();
}

} // namespace StripNotifications
