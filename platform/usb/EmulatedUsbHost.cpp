/*
 * Presents a shared device model as a USB bus: the host turns plug changes into device objects, a
 * device opens interfaces, and an interface passes control requests straight to the model. Devices
 * and interfaces carry the plug generation they were made in, so the model can refuse a handle
 * that outlived an unplug. Plug changes are posted to the thread of the host's context object,
 * while a device already plugged in is reported before startMonitoring() returns.
 */
#include "platform/usb/EmulatedUsbHost.h"

#include "platform/foundation/Dispatch.h"
#include "platform/usb/K7DeviceModel.h"
#include "platform/usb/UsbDevice.h"
#include "platform/usb/UsbInterface.h"
#include "platform/usb/UsbStatus.h"

#include <QCoreApplication>
#include <QObject>

#include <mutex>

namespace {

// The model pointer doubles as the open flag: close() drops it, and later requests get
// UsbErrorNoDevice.
class EmulatedInterface : public UsbInterface {
public:
    EmulatedInterface(std::shared_ptr<K7DeviceModel> model, unsigned generation, uint8_t number)
        : m_model(std::move(model)), m_generation(generation), m_number(number)
    {
    }

    int interfaceNumber(uint8_t *number) const override
    {
        if (number)
            *number = m_number;
        return UsbSuccess;
    }

    int controlRequest(const UsbControlSetup &setup, uint8_t *data, unsigned) override
    {
        std::shared_ptr<K7DeviceModel> model;
        {
            // The copy keeps the model alive for this request even if close() runs meanwhile, and
            // close() need not wait for the answer.
            std::lock_guard lock(m_mutex);
            model = m_model;
        }
        if (!model)
            return UsbErrorNoDevice;
        return model->control(m_generation, setup, data);
    }

    void close() override
    {
        std::lock_guard lock(m_mutex);
        m_model.reset();
    }

private:
    std::mutex m_mutex;
    std::shared_ptr<K7DeviceModel> m_model;
    unsigned m_generation;
    uint8_t m_number;
};

class EmulatedDevice : public UsbDevice {
public:
    EmulatedDevice(std::shared_ptr<K7DeviceModel> model, unsigned generation)
        : m_model(std::move(model)), m_generation(generation)
    {
        const std::vector<uint8_t> d = m_model->deviceDescriptor();
        // Descriptor fields are little-endian: 0x9C and 0x30 at offsets 8 and 9 give vendor id
        // 0x309C.
        m_descriptor.vendorId = uint16_t(d[8] | d[9] << 8);
        m_descriptor.productId = uint16_t(d[10] | d[11] << 8);
        m_descriptor.bcdDevice = uint16_t(d[12] | d[13] << 8);
    }

    int readDescriptor(UsbDeviceDescriptor *descriptor) const override
    {
        *descriptor = m_descriptor;
        return UsbSuccess;
    }

    int interfaceNumbers(std::vector<uint8_t> *numbers) const override
    {
        const std::vector<uint8_t> cfg = K7DeviceModel::configDescriptor();
        numbers->clear();
        // Steps from descriptor to descriptor by the length in the first byte: in the model's 18
        // bytes, i is 0 and then 9, where type 0x04 (interface) adds number 0.
        for (size_t i = 0; i + 1 < cfg.size(); i += cfg[i]) {
            // A zero length would keep the loop in place for ever.
            if (cfg[i] == 0)
                break;
            if (cfg[i + 1] == 0x04 && i + 2 < cfg.size())
                numbers->push_back(cfg[i + 2]);
        }
        return UsbSuccess;
    }

    int openInterface(uint8_t number, std::shared_ptr<UsbInterface> *handle) override
    {
        // A device object from an earlier plug generation opens nothing, even when the model is
        // plugged in again.
        if (!m_model->isCurrent(m_generation))
            return UsbErrorNoDevice;
        *handle = std::make_shared<EmulatedInterface>(m_model, m_generation, number);
        return UsbSuccess;
    }

private:
    std::shared_ptr<K7DeviceModel> m_model;
    unsigned m_generation;
    UsbDeviceDescriptor m_descriptor;
};

} // namespace

EmulatedUsbHost::EmulatedUsbHost(std::shared_ptr<K7DeviceModel> model)
    : m_model(std::move(model)), m_context(std::make_unique<QObject>())
{
    QObject *context = m_context.get();
    m_listener = m_model->addPlugListener([this, context](bool plugged) {
        // Like a real bus, the news reaches the program through its event loop.
        postToThreadOf(context, [this, plugged] { plugChanged(plugged); });
    });
}

EmulatedUsbHost::~EmulatedUsbHost()
{
    // The listener captures this host and its context, so it is unregistered before the members
    // go.
    m_model->removePlugListener(m_listener);
}

bool EmulatedUsbHost::matches() const
{
    return m_vendorId == K7DeviceModel::kVendorId && m_productId == K7DeviceModel::kProductId;
}

int EmulatedUsbHost::startMonitoring(uint16_t vendorId, uint16_t productId, DevicesCallback arrived,
                                     DevicesCallback removed)
{
    if (m_monitoring)
        return UsbErrorBusy;
    m_monitoring = true;
    m_vendorId = vendorId;
    m_productId = productId;
    m_arrived = std::move(arrived);
    m_removed = std::move(removed);
    // The plug listener hears only of changes, so a model plugged in earlier is reported here.
    if (matches() && m_model->isPlugged()) {
        m_current = std::make_shared<EmulatedDevice>(m_model, m_model->generation());
        if (m_arrived)
            m_arrived({m_current});
    }
    return UsbSuccess;
}

void EmulatedUsbHost::plugChanged(bool plugged)
{
    if (!m_monitoring || !matches())
        return;
    if (plugged) {
        if (!m_model->isPlugged())
            return; // pulled out again before the event loop got here
        auto device = std::make_shared<EmulatedDevice>(m_model, m_model->generation());
        m_current = device;
        if (m_arrived)
            m_arrived({device});
    } else if (m_current) {
        // The removal callback gets the same object that was reported on arrival. When the arrival
        // was skipped above, m_current is empty and no removal is reported either.
        auto device = std::move(m_current);
        m_current.reset();
        if (m_removed)
            m_removed({device});
    }
}

bool EmulatedUsbHost::registryUsbDevices(std::vector<UsbRegistryDevice> *devices)
{
    devices->clear();
    if (m_model->isPlugged()) {
        UsbRegistryDevice d;
        d.vendorId = K7DeviceModel::kVendorId;
        d.productId = K7DeviceModel::kProductId;
        d.propertiesRead = true;
        d.productName = m_model->productName();
        devices->push_back(d);
    }
    return true;
}

bool EmulatedUsbHost::registryAudioDevices(std::vector<UsbRegistryAudioDevice> *devices)
{
    devices->clear();
    const QString idPath = m_model->soundCardIdPath();
    if (m_model->isPlugged() && !idPath.isEmpty()) {
        UsbRegistryAudioDevice d;
        d.vendorId = K7DeviceModel::kVendorId;
        d.productId = K7DeviceModel::kProductId;
        d.uniqueId = idPath;
        devices->push_back(d);
    }
    return true;
}
