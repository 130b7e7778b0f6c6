#pragma once

#include "platform/usb/UsbHost.h"

#include <vector>

/** The system's device registry as libudev shows it: USB devices with their product strings,
    and sound cards with the USB device they belong to and their stable path id (ID_PATH, the
    text the audio server shows as the device's bus path). */
class UdevRegistry {
public:
    /** Every USB device. Any thread; reads sysfs and the udev database. False when the
        registry cannot be read. */
    static bool usbDevices(std::vector<UsbRegistryDevice> *devices);

    /** Every sound card. Any thread. False when the registry cannot be read. */
    static bool audioDevices(std::vector<UsbRegistryAudioDevice> *devices);
};
