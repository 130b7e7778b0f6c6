#pragma once

#include "platform/usb/UsbControlSetup.h"

#include <cstdint>

/** An open handle on one interface of a USB device, through which control requests go to
    endpoint 0. The interface is not claimed, so other programs (the sound driver) keep it. */
class UsbInterface {
public:
    virtual ~UsbInterface() = default;

    /** The interface number as the device describes it. Main thread; does not block.
        Returns UsbSuccess, or a negative UsbStatus and leaves `number` alone. */
    virtual int interfaceNumber(uint8_t *number) const = 0;

    /** Sends one control request and waits for it at most `timeoutMs`. `data` holds
        `setup.length` bytes: sent for host-to-device requests, filled for device-to-host ones.
        Any thread, also several at once (the main thread and a worker that keeps the window
        free of waits); blocks the calling thread for the transfer. Returns the bytes
        transferred, or a negative UsbStatus: UsbErrorTimeout when the device did not answer in
        time, UsbErrorNoDevice once the device is gone or the handle was closed, UsbErrorPipe
        when it stalled. */
    virtual int controlRequest(const UsbControlSetup &setup, uint8_t *data, unsigned timeoutMs) = 0;

    /** Releases the open handle; later requests fail with UsbErrorNoDevice. Main thread; does
        not wait for requests in flight on other threads: the handle is released when the
        last of them ends. */
    virtual void close() = 0;
};
