/*
 * Finds the device, opens its first interface and publishes its identity. usbStartMonitoring
 * registers two callbacks with the host: arrivals are queued and passed to usbDeviceAdded, which
 * sets the global handles, fills ZYLShareHelper and then posts the notification; removals go to
 * usbDeviceRemoved, which empties both lists but keeps the handles. The identity requests need an
 * open handle, so they must follow the loop that sets it.
 */
#include "panel/device/UsbMonitoring.h"

#include "panel/device/IOUSBHelper.h"
#include "panel/device/UsbControl.h"
#include "panel/device/ZYLShareHelper.h"
#include "platform/foundation/Console.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/usb/UsbDevice.h"
#include "platform/usb/UsbInterface.h"
#include "platform/usb/UsbStatus.h"
#include "panel/device/K7Notifications.h"

#include <cstring>

std::shared_ptr<UsbInterface> usbInterfaceHandle;
std::shared_ptr<UsbDevice> usbDeviceHandle;
UsbDeviceList usbArrivalIterator;
UsbDeviceList usbRemovalIterator;

namespace {

constexpr uint16_t kVendorId = 0x309C;
constexpr uint16_t kProductId = 0x0007;

// `chosen` is kept apart from `host` because null is a valid outcome: a default host that could
// not be made is not tried again.
struct HostState {
    bool chosen = false;
    bool monitoring = false;
    std::shared_ptr<UsbHost> host;
};

HostState &hostState()
{
    static HostState state;
    return state;
}

// Error codes print as the eight hexadecimal digits of their 32-bit pattern.
unsigned hex(int status)
{
    return static_cast<unsigned>(status);
}

} // namespace

std::shared_ptr<UsbHost> usbHost()
{
    HostState &s = hostState();
    if (!s.chosen) {
        s.chosen = true;
        s.host = UsbHost::createDefault();
    }
    return s.host;
}

void usbInstallHost(std::shared_ptr<UsbHost> host)
{
    HostState &s = hostState();
    usbInterfaceHandle.reset();
    usbDeviceHandle.reset();
    usbArrivalIterator.clear();
    usbRemovalIterator.clear();
    s.monitoring = false;
    // Marks even a null host as chosen, so usbHost() does not replace it with the default one.
    s.chosen = true;
    s.host = std::move(host);
}

void usbStartMonitoring()
{
    HostState &s = hostState();
    if (s.monitoring)
        return;
    const std::shared_ptr<UsbHost> host = usbHost();
    if (!host)
        return; // createDefault() said why
    // Set before the call below because arrivals may be reported from inside it, and a nested
    // start then returns at once. It stays set if the call fails.
    s.monitoring = true;

    const int r = host->startMonitoring(
        kVendorId, kProductId,
        [](UsbDeviceList devices) {
            // Arrivals are appended, since usbDeviceAdded stops at the first device it can set up
            // and may leave others in the list.
            for (auto &d : devices)
                usbArrivalIterator.push_back(std::move(d));
            usbDeviceAdded(nullptr, usbArrivalIterator);
        },
        [](UsbDeviceList devices) {
            usbRemovalIterator = std::move(devices);
            usbDeviceRemoved(nullptr, usbRemovalIterator);
        });
    if (r < 0)
        console::printf("Couldn’t watch the USB bus for the device (%s)\n", usbStatusName(r));

    // Drains the removal list and posts nothing, as the arming call always did.
    static char removeTag[] = "remove";
    // This also empties usbArrivalIterator, so devices left over from an arrival during
    // startMonitoring are dropped.
    usbDeviceRemoved(removeTag, usbRemovalIterator);
}

void usbDeviceAdded(void *, UsbDeviceList &iterator)
{
    bool found = false;
    while (!iterator.empty() && !found) {
        const std::shared_ptr<UsbDevice> device = iterator.front();
        // Taken off the list before any check, so a device that fails is not tried again and the
        // loop moves on.
        iterator.pop_front();
        console::print(QStringLiteral("while .....1"));

        UsbDeviceDescriptor desc;
        int r = device->readDescriptor(&desc);
        if (r < 0) {
            console::printf("Couldn’t create a device interface (%08x)\n", hex(r));
            continue;
        }
        if (desc.vendorId != kVendorId) {
            console::printf("Found unwanted device (vendor = %d, product = %d ，release = %d)\n",
                            desc.vendorId, desc.productId, desc.bcdDevice);
            continue;
        }

        std::vector<uint8_t> interfaces;
        r = device->interfaceNumbers(&interfaces);
        if (r < 0) {
            console::printf("Unable to create interface iterator: %08x\n", hex(r));
            continue;
        }
        console::print(QStringLiteral("create interface iterator"));
        usbDeviceHandle = device;
        if (interfaces.empty())
            continue;

        std::shared_ptr<UsbInterface> opened;
        r = device->openInterface(interfaces.front(), &opened);
        // A call that reports success but yields no interface is treated as a failure and printed
        // as UsbErrorOther.
        if (r < 0 || !opened) {
            console::printf("Unable to create plugin (%08x)\n", hex(r < 0 ? r : UsbErrorOther));
            continue;
        }
        // The newest device's handle replaces the old one, which nothing can use any more.
        if (usbInterfaceHandle && usbInterfaceHandle != opened)
            usbInterfaceHandle->close();
        usbInterfaceHandle = opened;

        uint8_t number = 0;
        r = usbInterfaceHandle->interfaceNumber(&number);
        if (r < 0) {
            console::printf("Could not retriev interface #: (%08x)\n", hex(r));
            // Cleared as well as closed, so later requests are silent instead of going to a closed
            // handle.
            usbInterfaceHandle->close();
            usbInterfaceHandle.reset();
            continue;
        }
        found = true;
    }
    if (!found)
        return;

    ZYLShareHelper &shared = ZYLShareHelper::shared();

    uint8_t mac[2] = {0, 0};
    // Bytes 0x0a and 0x1f give "0A1F". A failed read leaves the zeros, so the text becomes "0000"
    // and the combined name below ends in a bare hyphen.
    usbGetMac(mac);
    const QString macText = QString::asprintf("%02x%02x", mac[0], mac[1]).toUpper();
    shared.setMac(macText);

    const QString name = IOUSBHelper::getpNameWitKidVendor(kVendorId, kProductId);
    shared.setDeviceName(name);
    shared.setDeviceNameAndMac(
        QStringLiteral("%1-%2").arg(name, macText == QLatin1String("0000") ? QString() : macText));

    QString version = usbGetFirmwareVersion();
    // "105" becomes "1.05"; a failed descriptor read gives "00" and so "0.0".
    if (!version.isEmpty())
        version.insert(1, QLatin1Char('.'));
    shared.setDeviceVersion(version);

    uint8_t sn[4] = {0, 0, 0, 0};
    usbGetSN(sn);
    shared.setDeviceSn(QString::asprintf("%02x%02x%02x%02x", sn[0], sn[1], sn[2], sn[3]).toUpper());

    const QString uid = IOUSBHelper::getUSBDeviceUidWitKidVendor(kVendorId, kProductId);
    // Posted last, so observers find the shared identity already filled in.
    NotificationCenter::defaultCenter().post(K7Notification::rawDeviceAdded, {},
                                             {{K7Notification::uidKey, uid}});
}

void usbDeviceRemoved(void *refcon, UsbDeviceList &iterator)
{
    const char *tag = static_cast<const char *>(refcon);
    // Hot-plug removals pass null and so post; the tag from usbStartMonitoring keeps this quiet.
    if (!tag || std::strcmp(tag, "remove") != 0)
        NotificationCenter::defaultCenter().post(K7Notification::rawDeviceRemoved);
    iterator.clear();
    usbArrivalIterator.clear();
}

void usbReleaseHandles()
{
    if (usbInterfaceHandle)
        usbInterfaceHandle->close();
    // A device reference opens nothing, so there is nothing to release on it.
}
