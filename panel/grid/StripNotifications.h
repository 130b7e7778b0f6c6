#pragma once

#include <QLatin1String>
#include <QVariant>

#include <optional>

/** What the channel strips take from the objects of the routing notifications. Pure. */
namespace StripNotifications {

/** The integer under `key` ("row" or "col") of a routing dictionary; nothing when the object
    is not a dictionary from strings to integers or has no such key. */
std::optional<int> routingEntry(const QVariant &object, QLatin1String key);

/** The source number an "indexQuote..." notification carries; nothing unless an integer. */
std::optional<int> sourceNumber(const QVariant &object);

} // namespace StripNotifications
