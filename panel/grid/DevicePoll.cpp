/*
 * Moves the interface's switch states from USB to the shared state in two halves. The read
 * functions block on transfers and only fill a struct, so they need no shared data; apply then
 * writes the shared fields on the main thread. A failed transfer passes between the halves as an
 * empty optional.
 */
#include "panel/grid/DevicePoll.h"

#include "panel/device/UsbControl.h"
#include "panel/device/ZYLShareHelper.h"

namespace DevicePoll {

namespace {

template <typename Read> std::optional<uint8_t> readByte(Read read)
{
    uint8_t byte = 0;
    if (!read(&byte))
        return std::nullopt;
    return byte;
}

void store(int &field, std::optional<uint8_t> byte)
{
    // An empty optional leaves the field at its last known value, so one failed transfer does not
    // reset a switch to 0.
    if (byte)
        field = *byte;
}

} // namespace

Readings read()
{
    Readings r;
    r.otg = readByte([](uint8_t *b) { return usbGetOTGState(1, b); });
    r.phantom = readByte([](uint8_t *b) { return usbGet48V(1, b); });
    r.micMute = readByte([](uint8_t *b) { return usbGetMute(1, 1, b); });
    r.hpHi = readByte([](uint8_t *b) { return usbGetHpHi(1, b); });
    r.hpMute = readByte([](uint8_t *b) { return usbGetMute(0, 1, b); });
    return r;
}

MicReadings readMic()
{
    MicReadings r;
    r.phantom = readByte([](uint8_t *b) { return usbGet48V(1, b); });
    r.mute = readByte([](uint8_t *b) { return usbGetMute(1, 1, b); });
    r.gain = readByte([](uint8_t *b) { return usbGetVolume(1, 1, b); });
    return r;
}

HeadphoneReadings readHeadphone(bool withLevel)
{
    HeadphoneReadings r;
    r.hi = readByte([](uint8_t *b) { return usbGetHpHi(1, b); });
    r.mute = readByte([](uint8_t *b) { return usbGetMute(0, 1, b); });
    if (withLevel)
        r.level = readByte([](uint8_t *b) { return usbGetVolume(0, 1, b); });
    return r;
}

void apply(const Readings &readings)
{
    ZYLShareHelper &share = ZYLShareHelper::shared();
    store(share.mic48VState, readings.phantom);
    store(share.micMuteState, readings.micMute);
    store(share.hpHiState, readings.hpHi);
    store(share.hpMuteState, readings.hpMute);
}

QString otgText(std::optional<uint8_t> state)
{
    // An empty optional never equals 1, so a failed read gives the not-connected text without a
    // test of its own.
    return state == 1 ? QStringLiteral("OTG MAX:已连接") : QStringLiteral("OTG MAX:未连接");
}

} // namespace DevicePoll
