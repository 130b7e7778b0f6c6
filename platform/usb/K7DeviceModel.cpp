/*
 * Plays the device's end of the control protocol: control() checks the handle's generation,
 * applies the chosen failure or hands the request to answer(), and logs the exchange. answer()
 * works on the same state as the public getters and setters, so a value set on one side shows on
 * the other. One mutex guards the mutable state, and answer() and deviceDescriptorLocked() expect
 * it to be held already. Plugging in raises the generation, and listeners are called after the
 * lock is released.
 */
#include "platform/usb/K7DeviceModel.h"

#include "platform/usb/UsbStatus.h"

#include <algorithm>
#include <cstring>

namespace {

// In a request type byte, bit 7 set means device to host, and 0x40 marks a vendor request.
constexpr uint8_t kVendorOut = 0x40;
constexpr uint8_t kVendorIn = 0xC0;
constexpr uint8_t kStandardIn = 0x80;
constexpr uint8_t kVendorWrite = 0x03;
constexpr uint8_t kVendorRead = 0x00;
constexpr uint8_t kGetDescriptor = 0x06;

// The request's index field picks the setting; its value field then names a side and channel or
// must hold a fixed number.
constexpr uint16_t kIndexVolume = 0x00;
constexpr uint16_t kIndexMute = 0x01;
constexpr uint16_t kIndex48V = 0x02;
constexpr uint16_t kIndexSerial = 0x03;
constexpr uint16_t kIndexHpHi = 0x04;
constexpr uint16_t kIndexBtLink = 0x14;
constexpr uint16_t kIndexIdSuffix = 0x16;
constexpr uint16_t kIndexBtState = 0x17;
constexpr uint16_t kIndex66 = 0x66;
constexpr uint16_t kIndexOtg = 0x67;

// Splits a request value into side (high byte) and channel (low byte): 0x0102 is side 1, channel
// 2. Returns false outside sides 0 and 1 and channels 1 and 2, though the outputs are written
// either way.
bool sideChannel(uint16_t value, int *side, int *channel)
{
    *side = value >> 8;
    *channel = value & 0xFF;
    return (*side == 0 || *side == 1) && (*channel == 1 || *channel == 2);
}

} // namespace

K7DeviceModel::K7DeviceModel() = default;

int K7DeviceModel::control(unsigned generation, const UsbControlSetup &setup, uint8_t *data)
{
    // Held for the whole exchange, so the log keeps the order of the answers and the device cannot
    // be unplugged halfway through one.
    std::lock_guard lock(m_mutex);
    // A handle opened in generation 1 is refused after an unplug and a plug, which makes the
    // generation 2. Such requests return before anything is logged.
    if (!m_plugged || generation != m_generation)
        return UsbErrorNoDevice;
    K7Transfer t;
    t.setup = setup;
    const bool out = !(setup.requestType & 0x80);
    // Copied before the failure is applied, so a stalled or timed-out write is still logged with
    // its bytes.
    if (out && data)
        t.data.assign(data, data + setup.length);
    switch (m_failure) {
    case Failure::None:
        t.status = answer(setup, data);
        break;
    case Failure::Stall:
        t.status = UsbErrorPipe;
        break;
    case Failure::Timeout:
        t.status = UsbErrorTimeout;
        break;
    }
    // Logs just the bytes returned; a failed read has a negative status and leaves the entry's
    // data empty.
    if (!out && t.status > 0)
        t.data.assign(data, data + t.status);
    m_transfers.push_back(t);
    return t.status;
}

// Runs with the mutex held, so it must call deviceDescriptorLocked(): the public
// deviceDescriptor() would lock the same non-recursive mutex again.
int K7DeviceModel::answer(const UsbControlSetup &s, uint8_t *data)
{
    if (s.requestType == kStandardIn && s.request == kGetDescriptor) {
        std::vector<uint8_t> desc;
        // The high byte of the value is the descriptor type, 1 for device and 2 for configuration;
        // the low byte is not looked at.
        if ((s.value >> 8) == 1)
            desc = deviceDescriptorLocked();
        else if ((s.value >> 8) == 2)
            desc = configDescriptor();
        else
            return UsbErrorPipe;
        // A short read gets the beginning: length 8 returns 8 of the device descriptor's 18 bytes,
        // and length 255 returns 18.
        const int n = std::min<int>(s.length, int(desc.size()));
        std::memcpy(data, desc.data(), n);
        return n;
    }

    int side = 0, channel = 0;
    if (s.requestType == kVendorOut && s.request == kVendorWrite) {
        if (s.length != 1 || !data)
            return UsbErrorPipe;
        const uint8_t b = data[0];
        switch (s.index) {
        case kIndexVolume:
            if (!sideChannel(s.value, &side, &channel))
                return UsbErrorPipe;
            // The wire byte is inverted: 178 (0xB2) is stored as level 77. Channels count from 1
            // and the array from 0.
            m_level[side][channel - 1] = uint8_t(~b);
            return 1;
        case kIndexMute:
            if (!sideChannel(s.value, &side, &channel))
                return UsbErrorPipe;
            m_mute[side][channel - 1] = b;
            return 1;
        case kIndex48V:
            if (s.value != 1)
                return UsbErrorPipe;
            m_phantom = b;
            return 1;
        case kIndexHpHi:
            if (s.value != 1)
                return UsbErrorPipe;
            m_hpHi = b;
            return 1;
        case kIndexBtState:
            if (s.value != 1)
                return UsbErrorPipe;
            m_bt = b;
            return 1;
        case kIndex66:
            if (s.value != 1)
                return UsbErrorPipe;
            m_index66 = b;
            return 1;
        // kIndexOtg, kIndexBtLink, kIndexIdSuffix and kIndexSerial have no case above, so writing
        // them ends here.
        default:
            return UsbErrorPipe;
        }
    }

    if (s.requestType == kVendorIn && s.request == kVendorRead) {
        if (!data)
            return UsbErrorPipe;
        // Shared by the one-byte settings; a read of another length is refused before data is
        // touched. The cast makes both returns int, as the lambda's deduced return type demands.
        auto one = [&](uint8_t v) {
            if (s.length != 1)
                return int(UsbErrorPipe);
            data[0] = v;
            return 1;
        };
        switch (s.index) {
        case kIndexVolume:
            if (!sideChannel(s.value, &side, &channel))
                return UsbErrorPipe;
            return one(uint8_t(~m_level[side][channel - 1]));
        case kIndexMute:
            if (!sideChannel(s.value, &side, &channel))
                return UsbErrorPipe;
            return one(m_mute[side][channel - 1]);
        case kIndex48V:
            return s.value == 1 ? one(m_phantom) : UsbErrorPipe;
        case kIndexHpHi:
            return s.value == 1 ? one(m_hpHi) : UsbErrorPipe;
        case kIndexOtg:
            return s.value == 1 ? one(m_otg) : UsbErrorPipe;
        case kIndexBtState:
            return s.value == 1 ? one(m_bt) : UsbErrorPipe;
        case kIndexBtLink:
            return s.value == 1 ? one(m_btLink) : UsbErrorPipe;
        // Read with value 0 although the write takes value 1; the other settings that can be both
        // read and written use the same value for each.
        case kIndex66:
            return s.value == 0 ? one(m_index66) : UsbErrorPipe;
        // Unlike a descriptor, a multi-byte setting is not cut short: the request must ask for its
        // exact length.
        case kIndexIdSuffix:
            if (s.value != 1 || s.length != 2)
                return UsbErrorPipe;
            std::memcpy(data, m_idSuffix.data(), 2);
            return 2;
        case kIndexSerial:
            if (s.value != 0 || s.length != 4)
                return UsbErrorPipe;
            std::memcpy(data, m_serial.data(), 4);
            return 4;
        default:
            return UsbErrorPipe;
        }
    }
    return UsbErrorPipe;
}

void K7DeviceModel::plug()
{
    std::map<int, std::function<void(bool)>> listeners;
    {
        std::lock_guard lock(m_mutex);
        m_plugged = true;
        // Raised even when already plugged in, so a second plug() makes earlier handles stale
        // without an unplug between.
        ++m_generation;
        // Working on a copy lets a listener call back into the model, even to remove itself,
        // without a deadlock. A listener removed during the round is still called from the copy.
        listeners = m_listeners;
    }
    for (auto &[id, l] : listeners)
        l(true);
}

void K7DeviceModel::unplug()
{
    std::map<int, std::function<void(bool)>> listeners;
    {
        std::lock_guard lock(m_mutex);
        // A repeated unplug notifies nobody. The generation stays as it is: m_plugged alone
        // refuses requests until the next plug() raises it.
        if (!m_plugged)
            return;
        m_plugged = false;
        listeners = m_listeners;
    }
    for (auto &[id, l] : listeners)
        l(false);
}

bool K7DeviceModel::isPlugged() const
{
    std::lock_guard lock(m_mutex);
    return m_plugged;
}

unsigned K7DeviceModel::generation() const
{
    std::lock_guard lock(m_mutex);
    return m_generation;
}

bool K7DeviceModel::isCurrent(unsigned generation) const
{
    std::lock_guard lock(m_mutex);
    // Both tests share one lock; separate calls to isPlugged() and generation() could straddle a
    // replug.
    return m_plugged && generation == m_generation;
}

int K7DeviceModel::addPlugListener(std::function<void(bool)> listener)
{
    std::lock_guard lock(m_mutex);
    // Ids count up from 1 and a removed one is not handed out again, so an old id cannot remove a
    // newer listener.
    const int id = m_nextListener++;
    m_listeners[id] = std::move(listener);
    return id;
}

void K7DeviceModel::removePlugListener(int id)
{
    std::lock_guard lock(m_mutex);
    m_listeners.erase(id);
}

// Stays in force until changed, and affects control() alone: the getters, setters and plug calls
// go on working.
void K7DeviceModel::setFailure(Failure failure)
{
    std::lock_guard lock(m_mutex);
    m_failure = failure;
}

K7DeviceModel::Failure K7DeviceModel::failure() const
{
    std::lock_guard lock(m_mutex);
    return m_failure;
}

uint8_t K7DeviceModel::level(int side, int channel) const
{
    std::lock_guard lock(m_mutex);
    // The masks keep the index inside the array: side 1, channel 2 is [1][1], and an out-of-range
    // channel 3 lands on channel 1's slot, where control() would refuse it.
    return m_level[side & 1][(channel - 1) & 1];
}

void K7DeviceModel::setLevel(int side, int channel, uint8_t level)
{
    std::lock_guard lock(m_mutex);
    // Stored without inversion: level 10 set here is read over the wire as 245.
    m_level[side & 1][(channel - 1) & 1] = level;
}

uint8_t K7DeviceModel::mute(int side, int channel) const
{
    std::lock_guard lock(m_mutex);
    return m_mute[side & 1][(channel - 1) & 1];
}

void K7DeviceModel::setMute(int side, int channel, uint8_t on)
{
    std::lock_guard lock(m_mutex);
    m_mute[side & 1][(channel - 1) & 1] = on;
}

uint8_t K7DeviceModel::phantomPower() const
{
    std::lock_guard lock(m_mutex);
    return m_phantom;
}

void K7DeviceModel::setPhantomPower(uint8_t value)
{
    std::lock_guard lock(m_mutex);
    m_phantom = value;
}

uint8_t K7DeviceModel::hpHi() const
{
    std::lock_guard lock(m_mutex);
    return m_hpHi;
}

void K7DeviceModel::setHpHi(uint8_t value)
{
    std::lock_guard lock(m_mutex);
    m_hpHi = value;
}

uint8_t K7DeviceModel::otgState() const
{
    std::lock_guard lock(m_mutex);
    return m_otg;
}

void K7DeviceModel::setOtgState(uint8_t value)
{
    std::lock_guard lock(m_mutex);
    m_otg = value;
}

uint8_t K7DeviceModel::btState() const
{
    std::lock_guard lock(m_mutex);
    return m_bt;
}

void K7DeviceModel::setBtState(uint8_t value)
{
    std::lock_guard lock(m_mutex);
    m_bt = value;
}

uint8_t K7DeviceModel::btLinkState() const
{
    std::lock_guard lock(m_mutex);
    return m_btLink;
}

void K7DeviceModel::setBtLinkState(uint8_t value)
{
    std::lock_guard lock(m_mutex);
    m_btLink = value;
}

uint8_t K7DeviceModel::index66() const
{
    std::lock_guard lock(m_mutex);
    return m_index66;
}

void K7DeviceModel::setIndex66(uint8_t value)
{
    std::lock_guard lock(m_mutex);
    m_index66 = value;
}

std::array<uint8_t, 2> K7DeviceModel::idSuffix() const
{
    std::lock_guard lock(m_mutex);
    return m_idSuffix;
}

void K7DeviceModel::setIdSuffix(std::array<uint8_t, 2> value)
{
    std::lock_guard lock(m_mutex);
    m_idSuffix = value;
}

std::array<uint8_t, 4> K7DeviceModel::serialNumber() const
{
    std::lock_guard lock(m_mutex);
    return m_serial;
}

void K7DeviceModel::setSerialNumber(std::array<uint8_t, 4> value)
{
    std::lock_guard lock(m_mutex);
    m_serial = value;
}

uint16_t K7DeviceModel::bcdDevice() const
{
    std::lock_guard lock(m_mutex);
    return m_bcdDevice;
}

void K7DeviceModel::setBcdDevice(uint16_t value)
{
    std::lock_guard lock(m_mutex);
    // Shows in descriptors built from now on; an EmulatedDevice made earlier keeps the number it
    // read.
    m_bcdDevice = value;
}

QString K7DeviceModel::productName() const
{
    std::lock_guard lock(m_mutex);
    return m_productName;
}

void K7DeviceModel::setProductName(const QString &value)
{
    std::lock_guard lock(m_mutex);
    m_productName = value;
}

QString K7DeviceModel::soundCardIdPath() const
{
    std::lock_guard lock(m_mutex);
    return m_soundCardIdPath;
}

void K7DeviceModel::setSoundCardIdPath(const QString &value)
{
    std::lock_guard lock(m_mutex);
    m_soundCardIdPath = value;
}

std::vector<uint8_t> K7DeviceModel::deviceDescriptor() const
{
    std::lock_guard lock(m_mutex);
    return deviceDescriptorLocked();
}

// Needs m_mutex held because it reads m_bcdDevice, which goes out low byte first: 0x0105 becomes
// 0x05, 0x01.
std::vector<uint8_t> K7DeviceModel::deviceDescriptorLocked() const
{
    return {
        0x12,
        0x01,
        0x00,
        0x02, // bLength, DEVICE, bcdUSB 2.00
        0xEF,
        0x02,
        0x01,
        0x40, // miscellaneous class (IAD), bMaxPacketSize0 64
        kVendorId & 0xFF,
        kVendorId >> 8, // idVendor
        kProductId & 0xFF,
        kProductId >> 8, // idProduct
        uint8_t(m_bcdDevice & 0xFF),
        uint8_t(m_bcdDevice >> 8),
        0x01,
        0x02,
        0x03,
        0x01, // iManufacturer, iProduct, iSerial, configurations
    };
}

std::vector<uint8_t> K7DeviceModel::configDescriptor()
{
    // The total length 0x12, 0x00 (18) covers both 9-byte descriptors; another descriptor means
    // raising it, and another interface the interface count too.
    return {
        0x09, 0x02, 0x12, 0x00, 0x01, 0x01, 0x00, 0x80, 0xFA, // configuration 1, one interface
        0x09, 0x04, 0x00, 0x00, 0x00, 0xFF, 0x00, 0x00, 0x00, // interface 0, vendor class
    };
}

std::vector<K7Transfer> K7DeviceModel::transfers() const
{
    std::lock_guard lock(m_mutex);
    // A copy, so the caller can walk it while further requests are logged.
    return m_transfers;
}

void K7DeviceModel::clearTransfers()
{
    std::lock_guard lock(m_mutex);
    // The log grows with each request that control() lets through until it is emptied here.
    m_transfers.clear();
}
