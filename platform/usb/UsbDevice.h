#pragma once

#include <cstdint>
#include <memory>
#include <vector>

class UsbInterface;

/** The identity fields of a device descriptor. */
struct UsbDeviceDescriptor {
    uint16_t vendorId = 0;
    uint16_t productId = 0;
    uint16_t bcdDevice = 0;
};

/** A reference to one USB device as the host reported it. Holding it opens nothing. */
class UsbDevice {
public:
    virtual ~UsbDevice() = default;

    /** The device descriptor as the host cached it at enumeration; also works after the
        device has left. Main thread; does not block. Returns UsbSuccess or a negative UsbStatus. */
    virtual int readDescriptor(UsbDeviceDescriptor *descriptor) const = 0;

    /** The numbers of the interfaces of the active configuration, in order. Main thread;
        does not block. Returns UsbSuccess or a negative UsbStatus. */
    virtual int interfaceNumbers(std::vector<uint8_t> *numbers) const = 0;

    /** Opens the device for control requests addressed through `interfaceNumber`, without
        claiming it. Main thread; may block briefly. Returns UsbSuccess and sets `handle`, or a
        negative UsbStatus (UsbErrorAccess without permission, UsbErrorNoDevice when gone). */
    virtual int openInterface(uint8_t interfaceNumber, std::shared_ptr<UsbInterface> *handle) = 0;
};
