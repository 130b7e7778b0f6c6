/*
 * Turns the loosely typed aggregate dictionary into checked fields, giving nothing unless all four
 * required parts are there.
 */
#include "platform/audio/AggregateDescription.h"

#include "platform/audio/AudioDeviceTypes.h"

#include <QVariantList>

std::optional<AggregateDescription> AggregateDescription::parse(const QVariantMap &description)
{
    AggregateDescription d;
    d.name = description.value(AudioAggregateKey::Name).toString();
    d.uid = description.value(AudioAggregateKey::UID).toString();
    d.mainUID = description.value(AudioAggregateKey::MainSubDevice).toString();
    const QVariantList subs = description.value(AudioAggregateKey::SubDeviceList).toList();
    if (d.name.isEmpty() || d.uid.isEmpty() || d.mainUID.isEmpty() || subs.isEmpty())
        return std::nullopt;
    // The main UID goes in first and the contains check skips its second appearance: a list of B,
    // A, C with main A becomes A, B, C.
    d.subDeviceUIDs.append(d.mainUID);
    for (const QVariant &entry : subs) {
        const QString uid = entry.toMap().value(AudioAggregateKey::SubDeviceUID).toString();
        if (!d.subDeviceUIDs.contains(uid))
            d.subDeviceUIDs.append(uid);
    }
    return d;
}
