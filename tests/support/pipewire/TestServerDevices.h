#pragma once

#include "platform/audio/AudioDeviceTypes.h"
#include "platform/audio/AudioSystem.h"

#include <QString>
#include <QVariant>

// The devices with-pipewire.sh puts on the tests' server, and the aggregate the panel makes of
// them.
namespace TestServerDevices {

inline const QString kVirtualUID = QStringLiteral("ZYL Tarn Device_UID");
/** The virtual device's two nodes: applications play into the sink (named like the device) and
    record from the source, which the panel plays into. */
inline const QString kVirtualSink = kVirtualUID;
inline const QString kVirtualSource = QStringLiteral("ZYL Tarn Device_UID.loopback");
inline const QString kInterfaceUID = QStringLiteral("pci-0000:00:14.0-usb-0:1:1.0");

/** The id of the listed device with this UID, or kAudioObjectUnknown. */
inline AudioObjectID deviceWithUID(AudioSystem &system, const QString &uid)
{
    for (AudioObjectID id : system.deviceIDs())
        if (system.deviceUID(id) == uid)
            return id;
    return kAudioObjectUnknown;
}

/** The interface and the virtual device as one aggregate, clocked by the interface. */
inline QVariantMap aggregateDescription(const QString &uid)
{
    return {{AudioAggregateKey::Name, QStringLiteral("ZYL Tarn Aggregation K7")},
            {AudioAggregateKey::UID, uid},
            {AudioAggregateKey::SubDeviceList,
             QVariantList{QVariantMap{{AudioAggregateKey::SubDeviceUID, kInterfaceUID},
                                      {AudioAggregateKey::SubDeviceDriftCompensation, 1}},
                          QVariantMap{{AudioAggregateKey::SubDeviceUID, kVirtualUID},
                                      {AudioAggregateKey::SubDeviceDriftCompensation, 1}}}},
            {AudioAggregateKey::MainSubDevice, kInterfaceUID}};
}

} // namespace TestServerDevices
