/*
 * Lists USB devices and sound cards from libudev. Both queries run through one enumeration helper
 * that opens and releases its own udev context, so calls share no state. Each list is cleared
 * first and filled only after a successful scan, so it is empty on failure.
 */
#include "platform/usb/UdevRegistry.h"

#include <libudev.h>

#include <cstdlib>
#include <cstring>

namespace {

// sysfs gives idVendor and idProduct as four hexadecimal digits
uint16_t hexAttribute(udev_device *device, const char *name)
{
    // A null device or a missing attribute gives 0. The text "1d6b" is parsed in base 16 to
    // 0x1d6b, or 7531.
    const char *v = device ? udev_device_get_sysattr_value(device, name) : nullptr;
    return v ? uint16_t(std::strtoul(v, nullptr, 16)) : 0;
}

// Calls `visit` with null when an entry can't be opened, for example because the device left after
// the scan. The reference is dropped after each visit, so the visitor must copy any strings it
// keeps.
template <typename Visit>
bool forEachDevice(const char *subsystem, const char *devtype, Visit visit)
{
    udev *u = udev_new();
    if (!u)
        return false;
    udev_enumerate *e = udev_enumerate_new(u);
    bool ok = e && udev_enumerate_add_match_subsystem(e, subsystem) >= 0 &&
              (!devtype || udev_enumerate_add_match_property(e, "DEVTYPE", devtype) >= 0) &&
              udev_enumerate_scan_devices(e) >= 0;
    if (ok) {
        udev_list_entry *entry;
        udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(e))
        {
            udev_device *device = udev_device_new_from_syspath(u, udev_list_entry_get_name(entry));
            visit(device);
            if (device)
                udev_device_unref(device);
        }
    }
    if (e)
        udev_enumerate_unref(e);
    udev_unref(u);
    return ok;
}

} // namespace

bool UdevRegistry::usbDevices(std::vector<UsbRegistryDevice> *devices)
{
    devices->clear();
    return forEachDevice("usb", "usb_device", [&](udev_device *device) {
        UsbRegistryDevice d;
        // An unreadable entry is still listed, with zero ids and propertiesRead false.
        d.propertiesRead = device != nullptr;
        if (device) {
            d.vendorId = hexAttribute(device, "idVendor");
            d.productId = hexAttribute(device, "idProduct");
            if (const char *name = udev_device_get_sysattr_value(device, "product"))
                d.productName = QString::fromUtf8(name);
        }
        devices->push_back(d);
    });
}

bool UdevRegistry::audioDevices(std::vector<UsbRegistryAudioDevice> *devices)
{
    devices->clear();
    return forEachDevice("sound", nullptr, [&](udev_device *card) {
        const char *sysname = card ? udev_device_get_sysname(card) : nullptr;
        if (!sysname || std::strncmp(sysname, "card", 4) != 0)
            return; // control, PCM and timer nodes of a card
        UsbRegistryAudioDevice d;
        // The parent belongs to `card` and must not be unreferenced here. It is null for a card
        // not on USB, which leaves both ids 0.
        udev_device *usb = udev_device_get_parent_with_subsystem_devtype(card, "usb", "usb_device");
        d.vendorId = hexAttribute(usb, "idVendor");
        d.productId = hexAttribute(usb, "idProduct");
        if (const char *idPath = udev_device_get_property_value(card, "ID_PATH"))
            d.uniqueId = QString::fromUtf8(idPath);
        devices->push_back(d);
    });
}
