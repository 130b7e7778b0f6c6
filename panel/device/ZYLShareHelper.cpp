/*
 * Holds the process-wide shared state, keeps the channel routing matrix in the user defaults and
 * reads single cells of it. The matrix is not cached here: each get and set goes to the defaults
 * store.
 */
#include "panel/device/ZYLShareHelper.h"

#include "panel/device/K7DefaultsKeys.h"
#include "platform/foundation/UserDefaults.h"

namespace {
const QString kChannelMapKey = K7DefaultsKey::channelK7MapArray;
}

ZYLShareHelper &ZYLShareHelper::shared()
{
    static ZYLShareHelper *instance = new ZYLShareHelper; // never destroyed
    return *instance;
}

QVariantList ZYLShareHelper::channelMapArray() const
{
    return UserDefaults::standard().arrayForKey(kChannelMapKey);
}

void ZYLShareHelper::setChannelMapArray(const QVariantList &matrix)
{
    UserDefaults::standard().set(kChannelMapKey, matrix);
}

void ZYLShareHelper::releaseAudio()
{
    audio.reset();
    inputUnits.reset();
    outputUnits.reset();
    aggregationDevice.reset();
    nullAudioDevice.reset();
    hardwareDevice.reset();
}

bool ZYLShareHelper::isRouted(const QVariantList &matrix, int row, int element)
{
    if (row < 0 || row >= matrix.size())
        return false;
    const QVariant r = matrix.at(row);
    // Stored data may have another shape, so a row that is not a list counts as unrouted.
    if (r.typeId() != QMetaType::QVariantList)
        return false;
    const QVariantList list = r.toList();
    if (element < 0 || element >= list.size())
        return false;
    const QVariant v = list.at(element);
    // Only a real bool counts: a stored number 1 or the text "true" gives false.
    return v.typeId() == QMetaType::Bool && v.toBool();
}
