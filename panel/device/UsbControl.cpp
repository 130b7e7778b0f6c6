/*
 * Turns device settings into vendor control requests and sends them over the current handle. The
 * setters and getters pick the value and index, vendorWrite and vendorRead move the bytes through
 * a local buffer, and doRequest sends them and reports failures. The handle is the one a
 * UsbRequestHandleScope placed in a thread-local pointer, else the global one. The firmware
 * version is the exception: it comes from the standard device descriptor and bypasses doRequest.
 */
#include "panel/device/UsbControl.h"

#include "panel/device/UsbMonitoring.h"
#include "platform/foundation/Console.h"
#include "platform/usb/UsbInterface.h"

#include <cstring>

namespace {

// Request types: both address the device with a vendor request, and bit 0x80 in the second makes
// the data stage run from device to host.
constexpr uint8_t kVendorOut = 0x40;
constexpr uint8_t kVendorIn = 0xC0;
constexpr uint8_t kVendorWrite = 0x03;
constexpr uint8_t kVendorRead = 0x00;

enum class LineEnd { No, Yes };

// The handle of the innermost UsbRequestHandleScope of this thread, if any.
thread_local const std::shared_ptr<UsbInterface> *t_scopedHandle = nullptr;

// A scope holding a null handle still wins here, so its thread does not fall back to the global
// handle.
const std::shared_ptr<UsbInterface> &requestHandle()
{
    return t_scopedHandle ? *t_scopedHandle : usbInterfaceHandle;
}

// The side goes in the high byte: side 1, channel 2 gives 0x0102.
uint16_t sideChannel(uint8_t side, uint8_t channel)
{
    return uint16_t(side << 8 | channel);
}

// Sends one request; false when there is no handle (silently) or it failed (printed).
// A short transfer counts as failed, so a read never hands on bytes the device did not send.
bool doRequest(uint8_t type, uint8_t request, uint16_t value, uint16_t index, uint8_t *data,
               uint16_t length, LineEnd lineEnd)
{
    const std::shared_ptr<UsbInterface> &handle = requestHandle();
    if (!handle)
        return false;
    const int r =
        handle->controlRequest({type, request, value, index, length}, data, kUsbRequestTimeoutMs);
    // A negative error status differs from the length too, so this one test catches errors and
    // short transfers.
    if (r != length) {
        if (lineEnd == LineEnd::Yes)
            console::print(QStringLiteral("do request error"));
        else
            console::write(QStringLiteral("do request error"));
        return false;
    }
    return true;
}

void vendorWrite(uint16_t value, uint16_t index, uint8_t byte, LineEnd lineEnd = LineEnd::No)
{
    uint8_t data = byte;
    doRequest(kVendorOut, kVendorWrite, value, index, &data, 1, lineEnd);
}

bool vendorRead(uint16_t value, uint16_t index, uint8_t *out, uint16_t length,
                LineEnd lineEnd = LineEnd::No)
{
    uint8_t data[4] = {};
    if (length > sizeof data) // never let the device write past the buffer
        return false;
    // The bytes land in the local buffer first, so a failed or short read leaves the caller's
    // memory untouched.
    if (!doRequest(kVendorIn, kVendorRead, value, index, data, length, lineEnd))
        return false;
    if (out)
        std::memcpy(out, data, length);
    return true;
}

} // namespace

void usbSetVolume(uint8_t side, uint8_t channel, uint8_t level)
{
    // Inverting maps level 0 to 0xFF and 127 to 0x80; usbGetVolume undoes it with the same
    // operation.
    vendorWrite(sideChannel(side, channel), 0x00, uint8_t(~level));
}

bool usbGetVolume(uint8_t side, uint8_t channel, uint8_t *level)
{
    uint8_t wire = 0;
    if (!vendorRead(sideChannel(side, channel), 0x00, &wire, 1))
        return false;
    if (level)
        *level = uint8_t(~wire);
    return true;
}

void usbSetMute(uint8_t side, uint8_t channel, uint8_t on)
{
    vendorWrite(sideChannel(side, channel), 0x01, on);
}

bool usbGetMute(uint8_t side, uint8_t channel, uint8_t *on)
{
    return vendorRead(sideChannel(side, channel), 0x01, on, 1);
}

void usbSet48V(uint8_t channel, uint8_t on)
{
    vendorWrite(channel, 0x02, on);
}

bool usbGet48V(uint8_t channel, uint8_t *on)
{
    return vendorRead(channel, 0x02, on, 1);
}

void usbSetHpHi(uint8_t channel, uint8_t on)
{
    vendorWrite(channel, 0x04, on);
}

bool usbGetHpHi(uint8_t channel, uint8_t *on)
{
    return vendorRead(channel, 0x04, on, 1);
}

bool usbGetOTGState(uint8_t channel, uint8_t *state)
{
    return vendorRead(channel, 0x67, state, 1);
}

void usbSetBTState(uint8_t on)
{
    vendorWrite(1, 0x17, on, LineEnd::Yes);
}

bool usbGetBTState(uint8_t *on)
{
    return vendorRead(1, 0x17, on, 1, LineEnd::Yes);
}

bool usbGetBTLinkState(uint8_t *state)
{
    return vendorRead(1, 0x14, state, 1, LineEnd::Yes);
}

bool usbGetMac(uint8_t *mac)
{
    return vendorRead(1, 0x16, mac, 2, LineEnd::Yes);
}

bool usbGetSN(uint8_t *sn)
{
    return vendorRead(0, 0x03, sn, 4);
}

void usbSetIndex66(uint8_t value)
{
    vendorWrite(1, 0x66, value);
}

bool usbGetIndex66(uint8_t *value)
{
    return vendorRead(0, 0x66, value, 1);
}

QString usbGetFirmwareVersion()
{
    const std::shared_ptr<UsbInterface> &handle = requestHandle();
    if (!handle)
        return QStringLiteral("4");
    uint8_t number = 0;
    handle->interfaceNumber(&number);
    // GET_DESCRIPTOR (device); its result goes unchecked, so a failed read shows as zeros.
    uint8_t descriptor[18] = {};
    handle->controlRequest({0x80, 0x06, 0x0100, 0, sizeof descriptor}, descriptor,
                           kUsbRequestTimeoutMs);
    // Descriptor fields are little-endian: bytes 0x05 and 0x01 give 0x0105, printed as "105" since
    // %02x pads to two digits only.
    const unsigned bcdDevice = unsigned(descriptor[12]) | unsigned(descriptor[13]) << 8;
    return QString::asprintf("%02x", bcdDevice);
}

UsbRequestHandleScope::UsbRequestHandleScope(std::shared_ptr<UsbInterface> handle)
    : m_handle(std::move(handle)), m_previous(t_scopedHandle)
{
    // The pointer refers to this object's own member, so scopes must end in reverse order of
    // creation for m_previous to stay valid.
    t_scopedHandle = &m_handle;
}

UsbRequestHandleScope::~UsbRequestHandleScope()
{
    t_scopedHandle = m_previous;
}

int gainStepToDb(int step)
{
    if (step <= 0)
        return 0;
    if (step > 18)
        return 60;
    // Step 1 gives 9 and step 18 gives 60, so the cap above joins on without a jump.
    return 3 * step + 6;
}
