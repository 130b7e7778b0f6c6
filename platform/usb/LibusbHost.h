#pragma once

#include "platform/usb/UsbHost.h"

#include <QString>

#include <memory>

/** The real USB bus through libusb-1.0, with libudev for the registry.

    Hot-plug is libusb's (with enumeration, so devices already present are reported from
    startMonitoring). libusb's file descriptors are watched by the Qt event loop of the main
    thread, so callbacks arrive there and nothing polls while the bus is quiet. Control requests
    are synchronous with a timeout. */
class LibusbHost : public UsbHost {
public:
    /** Starts libusb. Main thread. Returns null and sets `error` when libusb cannot start. */
    static std::unique_ptr<LibusbHost> create(QString *error);
    ~LibusbHost() override;

    int startMonitoring(uint16_t vendorId, uint16_t productId, DevicesCallback arrived,
                        DevicesCallback removed) override;
    bool registryUsbDevices(std::vector<UsbRegistryDevice> *devices) override;
    bool registryAudioDevices(std::vector<UsbRegistryAudioDevice> *devices) override;

    struct Impl;

private:
    explicit LibusbHost(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> d;
};
