/*
 * Stores the tags as dynamic properties on the widget, so no special subclass is needed and they
 * last as long as the widget does. The getters test the stored type before converting, which keeps
 * an unset tag distinct from 0 or an empty text.
 */
#include "panel/controls/GridTags.h"

#include <QVariant>
#include <QWidget>

namespace {

constexpr const char *kRowKey = "gridRow";
constexpr const char *kColKey = "gridCol";
constexpr const char *kTagKey = "gridTag";

std::optional<int> integerTag(const QWidget *view, const char *key)
{
    const QVariant v = view->property(key);
    // A property never set gives an invalid variant and ends in the default case. A text such as
    // "5" does too, although QVariant could convert it.
    switch (v.typeId()) {
    case QMetaType::Int:
    case QMetaType::LongLong:
    case QMetaType::UInt:
    case QMetaType::ULongLong:
        return v.toInt();
    default:
        return std::nullopt;
    }
}

} // namespace

namespace GridTags {

std::optional<int> gridRow(const QWidget *view)
{
    return integerTag(view, kRowKey);
}

void setGridRow(QWidget *view, int row)
{
    view->setProperty(kRowKey, row);
}

std::optional<int> gridCol(const QWidget *view)
{
    return integerTag(view, kColKey);
}

void setGridCol(QWidget *view, int col)
{
    view->setProperty(kColKey, col);
}

std::optional<QString> gridTag(const QWidget *view)
{
    const QVariant v = view->property(kTagKey);
    if (v.typeId() != QMetaType::QString)
        return std::nullopt;
    return v.toString();
}

void setGridTag(QWidget *view, const QString &tag)
{
    view->setProperty(kTagKey, tag);
}

} // namespace GridTags
