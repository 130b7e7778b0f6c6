#pragma once

#include "platform/usb/UsbHost.h"

#include <memory>

class K7DeviceModel;
class QObject;

/** A USB bus with one emulated K7 on it, for tests and screenshots. Plugging the model in or
    out is reported like a real hot-plug: queued to the main thread's event loop. Requests go to
    the model at once; a model told to time out fails them with UsbErrorTimeout. */
class EmulatedUsbHost : public UsbHost {
public:
    explicit EmulatedUsbHost(std::shared_ptr<K7DeviceModel> model);
    ~EmulatedUsbHost() override;

    std::shared_ptr<K7DeviceModel> model() const { return m_model; }

    int startMonitoring(uint16_t vendorId, uint16_t productId, DevicesCallback arrived,
                        DevicesCallback removed) override;
    bool registryUsbDevices(std::vector<UsbRegistryDevice> *devices) override;
    bool registryAudioDevices(std::vector<UsbRegistryAudioDevice> *devices) override;

private:
    void plugChanged(bool plugged);
    bool matches() const;

    std::shared_ptr<K7DeviceModel> m_model;
    std::unique_ptr<QObject> m_context; // queued deliveries die with the host
    int m_listener = 0;
    bool m_monitoring = false;
    uint16_t m_vendorId = 0;
    uint16_t m_productId = 0;
    DevicesCallback m_arrived;
    DevicesCallback m_removed;
    std::shared_ptr<UsbDevice> m_current;
};
