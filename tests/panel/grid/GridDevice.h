#pragma once

#include "panel/device/UsbMonitoring.h"
#include "panel/device/UsbRequestWorker.h"
#include "platform/usb/EmulatedUsbHost.h"
#include "platform/usb/K7DeviceModel.h"
#include "tests/support/StdoutCapture.h"

#include <QStringList>
#include <QTest>

#include <memory>

/** Waits until the USB worker has run every queued request and its results are applied. */
inline bool waitForDevice()
{
    return QTest::qWaitFor([] { return UsbRequestWorker::shared().isIdle(); }, 5000);
}

/** An emulated K7 that has arrived (usbInterfaceHandle set, "rawDeviceAdded" posted), with an
    empty request log. */
struct EmulatedK7 {
    std::shared_ptr<K7DeviceModel> model = std::make_shared<K7DeviceModel>();

    EmulatedK7()
    {
        model->plug();
        usbInstallHost(std::make_shared<EmulatedUsbHost>(model));
        captureStdout([] { usbStartMonitoring(); });
        model->clearTransfers();
    }
    ~EmulatedK7()
    {
        waitForDevice();
        usbInstallHost(nullptr);
    }

    /** The vendor writes the device received, oldest first, as "wValue/wIndex=byte" in hex,
        e.g. "0101/0000=f9" for microphone gain step 6 (the level byte travels inverted). */
    QStringList writes() const
    {
        QStringList out;
        for (const K7Transfer &t : model->transfers()) {
            if (t.setup.requestType != 0x40)
                continue;
            out << QString::asprintf("%04x/%04x=%02x", t.setup.value, t.setup.index,
                                     t.data.empty() ? 0 : t.data[0]);
        }
        return out;
    }
    /** The reads the device received, as "wValue/wIndex". */
    QStringList reads() const
    {
        QStringList out;
        for (const K7Transfer &t : model->transfers()) {
            if (t.setup.requestType == 0xC0)
                out << QString::asprintf("%04x/%04x", t.setup.value, t.setup.index);
        }
        return out;
    }
    void clear()
    {
        waitForDevice();
        model->clearTransfers();
    }
};
