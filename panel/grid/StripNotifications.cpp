#include "panel/grid/StripNotifications.h"

#include <QVariantMap>

namespace StripNotifications {

namespace {

bool isInteger(const QVariant &v)
{
    switch (v.typeId()) {
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Long:
    case QMetaType::ULong:
    case QMetaType::Short:
    case QMetaType::UShort:
        return true;
    default:
        return false;
    }
}

} // namespace

std::optional<int> routingEntry(const QVariant &object, QLatin1String key)
{
    if (object.typeId() != QMetaType::QVariantMap)
        return std::nullopt;
    const QVariantMap map = object.toMap();
    for (const QVariant &v : map)
        if (!isInteger(v))
            return std::nullopt;
    const auto it = map.constFind(key);
    if (it == map.constEnd())
        return std::nullopt;
    return it->toInt();
}

std::optional<int> sourceNumber(const QVariant &object)
{
    if (!isInteger(object))
        return std::nullopt;
    return object.toInt();
}

} // namespace StripNotifications
