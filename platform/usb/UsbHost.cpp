/*
 * Picks the USB host from an environment variable: the emulated one with its device already
 * plugged in, or libusb for everything else. An unknown value only prints a notice, and a null
 * result tells the caller to run without a device.
 */
#include "platform/usb/UsbHost.h"

#include "platform/foundation/Console.h"
#include "platform/usb/EmulatedUsbHost.h"
#include "platform/usb/K7DeviceModel.h"
#include "platform/usb/LibusbHost.h"

std::unique_ptr<UsbHost> UsbHost::createDefault()
{
    const QByteArray choice = qgetenv("K7_USB");
    if (choice == "emulated") {
        auto model = std::make_shared<K7DeviceModel>();
        model->plug();
        return std::make_unique<EmulatedUsbHost>(model);
    }
    // An unset or empty variable selects libusb silently.
    if (!choice.isEmpty() && choice != "libusb")
        console::print(QStringLiteral("K7_USB=%1 is not known (use \"emulated\" or \"libusb\"); "
                                      "using libusb")
                           .arg(QString::fromLocal8Bit(choice)));
    QString error;
    std::unique_ptr<LibusbHost> host = LibusbHost::create(&error);
    if (!host) {
        console::print(QStringLiteral("USB is not available: libusb could not start (%1); "
                                      "carrying on without a device")
                           .arg(error));
        return nullptr;
    }
    return host;
}
