#pragma once

#include "platform/audio/CoreAudioDevice.h"
#include "platform/audio/CoreAudioDeviceMonitor.h"

#include <QString>
#include <QVariantMap>

#include <memory>

/** Fixed identities of the routing engine's devices. */
inline const QString kVirtualDeviceUID = QStringLiteral("ZYL Tarn Device_UID");
inline const QString kAggregateDeviceName = QStringLiteral("ZYL Tarn Aggregation K7");

/** "aggregation" followed by the hardware device's UID ("aggregation" without one). */
QString aggregateDeviceUID(const std::shared_ptr<CoreAudioDevice> &hardware);

/** The aggregate description: name, uid, the master as first sub-device and, when `second`
    has a UID different from the master's, the second one, both with drift compensation on,
    and the master's UID. Empty when the master has no UID. */
QVariantMap aggregateDeviceDescription(const std::shared_ptr<CoreAudioDevice> &master,
                                       const std::shared_ptr<CoreAudioDevice> &second,
                                       const QString &name, const QString &uid);

/** Creates the aggregate of `master` (clock master) and `second` in the master's audio
    system and returns its device; nullptr when the master has no UID, the system reports an
    error or no device is found for the new id. Main thread; may block on the backend. */
std::shared_ptr<CoreAudioDevice>
createAggregateDevice(const std::shared_ptr<CoreAudioDevice> &master,
                      const std::shared_ptr<CoreAudioDevice> &second, const QString &name,
                      const QString &uid);

/** Finds the virtual device and the aggregate of the hardware device among all devices, and
    creates the aggregate when it is missing or belongs to another hardware UID. Holds the
    state that the device set-up keeps between runs of the lookup. Main thread only. */
class AggregateDeviceLookup {
public:
    std::shared_ptr<CoreAudioDevice> aggregationDevice;
    std::shared_ptr<CoreAudioDevice> nullAudioDevice;
    std::shared_ptr<CoreAudioDevice> hardwareDevice;
    CoreAudioDeviceList alldevice;
    /** UID of the aggregate created last; empty at start. */
    QString preAggregationDeviceUid;

    /** Resolves the devices for `hardwareDevice` (set beforehand). Returns whether set-up may
        go on: false without the virtual device (nothing is created) or when the aggregate
        could not be created. */
    bool resolve(CoreAudioDeviceMonitor &deviceMonitor);
};
