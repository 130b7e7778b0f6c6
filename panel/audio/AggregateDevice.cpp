/*
 * Finds or creates the aggregate that joins the hardware device with the virtual one. The
 * aggregate's UID is derived from the hardware's, so a later lookup can recognise it in the device
 * list. resolve() scans that list first and creates an aggregate only when the virtual device is
 * known, building the description with the hardware as master. Its members keep their values
 * between runs, so an earlier result takes part in the next decision.
 */
#include "panel/audio/AggregateDevice.h"

#include <QVariantList>

QString aggregateDeviceUID(const std::shared_ptr<CoreAudioDevice> &hardware)
{
    const auto uid = hardware ? hardware->uid() : std::nullopt;
    return QStringLiteral("aggregation") + uid.value_or(QString());
}

QVariantMap aggregateDeviceDescription(const std::shared_ptr<CoreAudioDevice> &master,
                                       const std::shared_ptr<CoreAudioDevice> &second,
                                       const QString &name, const QString &uid)
{
    const auto masterUid = master ? master->uid() : std::nullopt;
    if (!masterUid)
        return {};
    QVariantList subDevices{QVariantMap{{AudioAggregateKey::SubDeviceUID, *masterUid},
                                        {AudioAggregateKey::SubDeviceDriftCompensation, 1}}};
    if (second) {
        // Listing one device twice is avoided: if both UIDs are "A", the list holds a single
        // sub-device.
        if (const auto secondUid = second->uid(); secondUid && *secondUid != *masterUid)
            subDevices.append(QVariantMap{{AudioAggregateKey::SubDeviceUID, *secondUid},
                                          {AudioAggregateKey::SubDeviceDriftCompensation, 1}});
    }
    return {{AudioAggregateKey::Name, name},
            {AudioAggregateKey::UID, uid},
            {AudioAggregateKey::SubDeviceList, subDevices},
            {AudioAggregateKey::MainSubDevice, *masterUid}};
}

std::shared_ptr<CoreAudioDevice>
createAggregateDevice(const std::shared_ptr<CoreAudioDevice> &master,
                      const std::shared_ptr<CoreAudioDevice> &second, const QString &name,
                      const QString &uid)
{
    const QVariantMap description = aggregateDeviceDescription(master, second, name, uid);
    if (description.isEmpty())
        return nullptr;
    AudioObjectID id = kAudioObjectUnknown;
    // A non-empty description implies a master with a UID, so the pointer needs no check of its
    // own here.
    if (master->system()->createAggregateDevice(description, id) != noErr)
        return nullptr;
    return CoreAudioDevice::lookup(id, master->system());
}

bool AggregateDeviceLookup::resolve(CoreAudioDeviceMonitor &deviceMonitor)
{
    const QString u = aggregateDeviceUID(hardwareDevice);
    alldevice = deviceMonitor.devices();
    for (const auto &device : alldevice) {
        const auto uid = device->uid();
        if (!uid)
            continue;
        // A match replaces the device kept from an earlier run; without a match the kept one stays
        // and is judged below.
        if (*uid == u)
            aggregationDevice = device;
        if (*uid == kVirtualDeviceUID)
            nullAudioDevice = device;
    }
    if (!nullAudioDevice)
        return false;
    if (aggregationDevice) {
        // A device kept from another hardware UID is replaced; one found under this UID is
        // the right aggregate already, and creating it again would duplicate its UID.
        if (!preAggregationDeviceUid.isEmpty() && preAggregationDeviceUid != u &&
            aggregationDevice->uid() != u) {
            aggregationDevice =
                createAggregateDevice(hardwareDevice, nullAudioDevice, kAggregateDeviceName, u);
            preAggregationDeviceUid = u;
        }
    } else {
        aggregationDevice =
            createAggregateDevice(hardwareDevice, nullAudioDevice, kAggregateDeviceName, u);
        // Recorded even if the creation failed; aggregationDevice is null then, so the next run
        // comes back to this branch unless the list holds a match.
        preAggregationDeviceUid = u;
    }
    return aggregationDevice != nullptr;
}
