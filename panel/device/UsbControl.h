#pragma once

#include <QString>

#include <cstdint>
#include <memory>

class UsbInterface;

/** The K7's control requests: one synchronous control request on endpoint 0 per call, through
    usbInterfaceHandle (or the handle of a UsbRequestHandleScope on the calling thread). They
    run on the main thread, or on a worker thread inside such a scope, and block their thread
    for one transfer, at most kUsbRequestTimeoutMs: a device that does not answer counts as a
    failed request.

    Side 1 is the microphone input, side 0 the headphone output; channel is 1 or 2.
    With no handle (no device has arrived) every call is silent and changes nothing. A failed
    request prints "do request error" and a read leaves the caller's variable as it was.
    Every read returns whether it got the device's answer, so a caller can tell a failed read
    from a device that answered with the value the variable already held. */

/** Longest wait for one request; the USB limit for a control request with a data stage. */
constexpr unsigned kUsbRequestTimeoutMs = 500;

/** Sets a level: microphone gain step 0 to 18 at side 1 channel 1, headphone level 27 to 127
    at side 0 channels 1 and 2. The byte travels inverted. */
void usbSetVolume(uint8_t side, uint8_t channel, uint8_t level);
/** Reads a level back (inverted on the wire). */
bool usbGetVolume(uint8_t side, uint8_t channel, uint8_t *level);
void usbSetMute(uint8_t side, uint8_t channel, uint8_t on);
/** 1 = muted. */
bool usbGetMute(uint8_t side, uint8_t channel, uint8_t *on);
/** Phantom power of the microphone input (channel 1). */
void usbSet48V(uint8_t channel, uint8_t on);
bool usbGet48V(uint8_t channel, uint8_t *on);
/** The headphone "Hi" switch (channel 1). */
void usbSetHpHi(uint8_t channel, uint8_t on);
bool usbGetHpHi(uint8_t channel, uint8_t *on);
/** 1 = an OTG device is connected. */
bool usbGetOTGState(uint8_t channel, uint8_t *state);
/** The Bluetooth button. */
void usbSetBTState(uint8_t on);
bool usbGetBTState(uint8_t *on);
/** 3 or 4 = a Bluetooth source is linked. */
bool usbGetBTLinkState(uint8_t *state);
/** The two-byte device id suffix into `mac[0..1]`. */
bool usbGetMac(uint8_t *mac);
/** The four-byte serial number into `sn[0..3]`. */
bool usbGetSN(uint8_t *sn);
/** The index-0x66 byte; nothing in the program uses it. */
void usbSetIndex66(uint8_t value);
bool usbGetIndex66(uint8_t *value);

/** The device descriptor's bcdDevice as "%02x" ("105" for 0x0105); "4" without a handle.
    A failed read gives "00". */
QString usbGetFirmwareVersion();

/** While it lives, the requests made on the constructing thread go through `handle` (null: no
    device, every request is silent) instead of usbInterfaceHandle. A worker thread takes the
    handle that the main thread gave it this way, and never touches the global, which the main
    thread replaces on every arrival. Scopes nest; destroy on the constructing thread. */
class UsbRequestHandleScope {
public:
    explicit UsbRequestHandleScope(std::shared_ptr<UsbInterface> handle);
    ~UsbRequestHandleScope();
    UsbRequestHandleScope(const UsbRequestHandleScope &) = delete;
    UsbRequestHandleScope &operator=(const UsbRequestHandleScope &) = delete;

private:
    std::shared_ptr<UsbInterface> m_handle;
    const std::shared_ptr<UsbInterface> *m_previous;
};

/** The microphone gain in dB for a gain step: 0 for 0, 3 * step + 6 for 1 to 18, 60 above. */
int gainStepToDb(int step);
