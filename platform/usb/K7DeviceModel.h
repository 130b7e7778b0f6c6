#pragma once

#include "platform/usb/UsbControlSetup.h"

#include <QString>

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

/** One control request as the device saw it. */
struct K7Transfer {
    UsbControlSetup setup;
    std::vector<uint8_t> data; ///< bytes sent (host to device) or returned (device to host)
    int status = 0;            ///< bytes transferred or a negative UsbStatus
};

/** The K7's state and its answer to every vendor request of its control protocol, shared by the
    in-process host and, in integration tests, the umockdev ioctl handler under the real host.

    Level bytes travel inverted (the wire carries 255 minus the level) in both directions; the
    model stores levels. It can be unplugged, plugged in again and told to fail requests.
    Every member is thread-safe: umockdev answers on its own worker thread. */
class K7DeviceModel {
public:
    static constexpr uint16_t kVendorId = 0x309C;
    static constexpr uint16_t kProductId = 0x0007;

    /** How the device answers while told to fail. */
    enum class Failure {
        None,
        Stall,   ///< every request stalls
        Timeout, ///< the device does not answer; hosts report a timeout
    };

    K7DeviceModel();

    /** Answers one control request as the device does. `generation` is the plug generation the
        caller's handle was opened in: a handle from before the last unplug gets
        UsbErrorNoDevice. Returns the bytes transferred (and fills `data` for reads), or a
        negative UsbStatus: UsbErrorPipe for a request the device does not know. */
    int control(unsigned generation, const UsbControlSetup &setup, uint8_t *data);

    /** Plugging in starts a new generation; `listener`s hear about it on the calling thread. */
    void plug();
    void unplug();
    bool isPlugged() const;
    unsigned generation() const;
    /** True when plugged in and `generation` is the current one. */
    bool isCurrent(unsigned generation) const;

    /** Called with true on plug() and false on unplug(), on the thread that called them.
        Returns an id for removePlugListener. */
    int addPlugListener(std::function<void(bool plugged)> listener);
    void removePlugListener(int id);

    void setFailure(Failure failure);
    Failure failure() const;

    // Device state. side 1 is the microphone input, side 0 the headphone output; channel 1 or 2.
    uint8_t level(int side, int channel) const;
    void setLevel(int side, int channel, uint8_t level);
    uint8_t mute(int side, int channel) const;
    void setMute(int side, int channel, uint8_t on);
    uint8_t gainStep() const { return level(1, 1); }
    uint8_t phantomPower() const;
    void setPhantomPower(uint8_t on);
    uint8_t hpHi() const;
    void setHpHi(uint8_t on);
    uint8_t otgState() const;
    void setOtgState(uint8_t state);
    uint8_t btState() const;
    void setBtState(uint8_t on);
    uint8_t btLinkState() const;
    void setBtLinkState(uint8_t state);
    uint8_t index66() const;
    void setIndex66(uint8_t value);
    std::array<uint8_t, 2> idSuffix() const;
    void setIdSuffix(std::array<uint8_t, 2> suffix);
    std::array<uint8_t, 4> serialNumber() const;
    void setSerialNumber(std::array<uint8_t, 4> serial);
    uint16_t bcdDevice() const;
    void setBcdDevice(uint16_t bcd);

    /** The USB product string. */
    QString productName() const;
    void setProductName(const QString &name);
    /** The stable path id of the device's sound card; empty: the device has no sound card. */
    QString soundCardIdPath() const;
    void setSoundCardIdPath(const QString &idPath);

    /** The 18-byte device descriptor and the configuration descriptor (one interface). */
    std::vector<uint8_t> deviceDescriptor() const;
    static std::vector<uint8_t> configDescriptor();

    /** Every request that reached the plugged-in device, oldest first. */
    std::vector<K7Transfer> transfers() const;
    void clearTransfers();

private:
    int answer(const UsbControlSetup &setup, uint8_t *data); // with m_mutex held
    std::vector<uint8_t> deviceDescriptorLocked() const;

    mutable std::mutex m_mutex;
    bool m_plugged = false;
    unsigned m_generation = 0;
    Failure m_failure = Failure::None;
    std::map<int, std::function<void(bool)>> m_listeners;
    int m_nextListener = 1;

    uint8_t m_level[2][2] = {{77, 77}, {0, 0}}; // headphones at knob 50, microphone at step 0
    uint8_t m_mute[2][2] = {};
    uint8_t m_phantom = 0;
    uint8_t m_hpHi = 0;
    uint8_t m_otg = 0;
    uint8_t m_bt = 0;
    uint8_t m_btLink = 0;
    uint8_t m_index66 = 0;
    std::array<uint8_t, 2> m_idSuffix{0x4B, 0x37};
    std::array<uint8_t, 4> m_serial{0x12, 0x34, 0x56, 0x78};
    uint16_t m_bcdDevice = 0x0105;
    QString m_productName = QStringLiteral("K7");
    QString m_soundCardIdPath = QStringLiteral("pci-0000:00:14.0-usb-0:1:1.0");
    std::vector<K7Transfer> m_transfers;
};
