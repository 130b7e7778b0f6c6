#pragma once

#include <QColor>
#include <QLatin1String>
#include <QVariant>

#include <optional>

class ZYLLevelMeter;

/** What the channel strips do with the objects of the routing notifications. Main thread. */
namespace StripNotifications {

/** Gives the border `color` to the meter of the route that the routing dictionary `object`
    carries: `key` picks its source ("row") or destination ("col"); `first` is the number of
    the pair's first meter, `first` + 1 that of the second. Any other object changes nothing. */
void outlineMeter(const QVariant &object, QLatin1String key, int first, ZYLLevelMeter *firstMeter,
                  ZYLLevelMeter *secondMeter, const QColor &color);

/** The source number an "indexQuote..." notification carries; nothing unless an integer. */
std::optional<int> sourceNumber(const QVariant &object);

} // namespace StripNotifications
