#pragma once

#include <QString>

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

class UsbDevice;

/** Devices handed over by a host notification, consumed from the front. */
using UsbDeviceList = std::deque<std::shared_ptr<UsbDevice>>;

/** One USB device as the system's device registry describes it. */
struct UsbRegistryDevice {
    uint16_t vendorId = 0;
    uint16_t productId = 0;
    bool propertiesRead = false;        ///< false when the entry's attributes could not be read
    std::optional<QString> productName; ///< the device's product string, when it has one
};

/** One sound card as the system's device registry describes it. */
struct UsbRegistryAudioDevice {
    uint16_t vendorId = 0; ///< of the USB device the card belongs to; 0 for a card not on USB
    uint16_t productId = 0;
    std::optional<QString> uniqueId; ///< the card's stable path id, the audio server's bus path
};

/** The USB bus as the panel sees it: hot-plug notifications of matching devices and the
    registry of devices and sound cards. One real implementation (libusb and libudev) and one
    in-process model (an emulated K7), selected at start. */
class UsbHost {
public:
    using DevicesCallback = std::function<void(UsbDeviceList devices)>;

    virtual ~UsbHost() = default;

    /** Starts reporting devices with `vendorId` and `productId`: `arrived` is called for every
        such device present now before this returns, and later for every one plugged in;
        `removed` for every one that leaves. Callbacks run on the main thread, from its event
        loop. Call once, on the main thread. Returns UsbSuccess or a negative UsbStatus (then
        nothing is reported). */
    virtual int startMonitoring(uint16_t vendorId, uint16_t productId, DevicesCallback arrived,
                                DevicesCallback removed) = 0;

    /** Every USB device of the registry. Main thread; reads the registry, does not touch the
        devices. False when the registry cannot be read. */
    virtual bool registryUsbDevices(std::vector<UsbRegistryDevice> *devices) = 0;

    /** Every sound card of the registry. Main thread. False when the registry cannot be read. */
    virtual bool registryAudioDevices(std::vector<UsbRegistryAudioDevice> *devices) = 0;

    /** The host chosen by the environment: K7_USB=emulated gives an emulated K7 that is plugged
        in (tests and screenshots only); anything else the real libusb host. When libusb cannot
        start, prints why and returns null: the program then runs without a device. */
    static std::unique_ptr<UsbHost> createDefault();
};
