#pragma once

#include <QString>

#include <cstdint>

/** Registry lookups for the USB device: its product name and the unique id of its audio
    device. Main thread; they read the device registry and do not touch the device. */
class IOUSBHelper {
public:
    /** The USB product name of the device with `kidVendor` and `kidProduct` (the last one found
        when several match); empty when none. */
    static QString getpNameWitKidVendor(int32_t kidVendor, int32_t kidProduct);

    /** The unique id of the audio device that belongs to the USB device: the stable path id of
        its sound card, the text the audio server shows as the device's bus path. Empty when
        the device has no sound card. */
    static QString getUSBDeviceUidWitKidVendor(int32_t kidVendor, int32_t kidProduct);
};
