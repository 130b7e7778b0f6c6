/*
 * Finds a USB device's product name and its sound card's unique id by scanning lists that the USB
 * host fills in. Both lookups return an empty string when there is no host, the list cannot be
 * read or nothing matches, so callers cannot tell these cases apart.
 */
#include "panel/device/IOUSBHelper.h"

#include "panel/device/UsbMonitoring.h"
#include "platform/foundation/Console.h"

QString IOUSBHelper::getpNameWitKidVendor(int32_t kidVendor, int32_t kidProduct)
{
    QString result;
    const std::shared_ptr<UsbHost> host = usbHost();
    std::vector<UsbRegistryDevice> devices;
    if (!host || !host->registryUsbDevices(&devices)) {
        console::log(QStringLiteral("Failed to get USB devices"));
        return result;
    }
    for (const UsbRegistryDevice &d : devices) {
        if (!d.propertiesRead) {
            console::log(QStringLiteral("Failed to get properties for USB device"));
            continue;
        }
        // The scan goes on after a match, so a later match overwrites it, while a match without a
        // name leaves the earlier one.
        if (d.vendorId == kidVendor && d.productId == kidProduct && d.productName)
            result = *d.productName;
    }
    return result;
}

QString IOUSBHelper::getUSBDeviceUidWitKidVendor(int32_t kidVendor, int32_t kidProduct)
{
    QString result;
    const std::shared_ptr<UsbHost> host = usbHost();
    std::vector<UsbRegistryAudioDevice> cards;
    if (!host || !host->registryAudioDevices(&cards))
        return result;
    for (const UsbRegistryAudioDevice &c : cards) {
        if (c.vendorId == kidVendor && c.productId == kidProduct && c.uniqueId)
            result = *c.uniqueId;
    }
    return result;
}
