/*
 * Runs the program's USB functions over the real libusb host, while umockdev presents a simulated
 * device whose answers come from K7DeviceModel. init() builds a new model and testbed for each
 * test, and start() installs a host and begins monitoring. Arrivals and removals come back as
 * notifications collected in m_posted; requests go through the global usbInterfaceHandle. The
 * tests change the model from the device side and compare results, printed lines and recorded
 * transfers. cleanup() must remove the host before the testbed it runs on.
 */
#include "panel/device/IOUSBHelper.h"
#include "panel/device/UsbControl.h"
#include "panel/device/UsbMonitoring.h"
#include "panel/device/ZYLShareHelper.h"
#include "platform/foundation/Dispatch.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/usb/K7DeviceModel.h"
#include "platform/usb/LibusbHost.h"
#include "platform/usb/UsbInterface.h"
#include "platform/usb/UsbStatus.h"
#include "tests/support/StdoutCapture.h"
#include "tests/support/umockdev/UmockdevK7.h"

#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QTest>

#include <sys/resource.h>

#include <atomic>
#include <thread>

#include <utility>

namespace {

// User and system time of the whole process, all threads together: 1 s and 250000 µs give 1.25.
double cpuSeconds()
{
    rusage r;
    getrusage(RUSAGE_SELF, &r);
    return double(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
           1e-6 * double(r.ru_utime.tv_usec + r.ru_stime.tv_usec);
}

} // namespace

// The real libusb host and libudev lookups, against the device model behind umockdev.
class LibusbHostUmockdevTest : public QObject {
    Q_OBJECT
    QTemporaryDir m_dir;
    // Shared with the testbed, so a test can change the device's state or make it fail while the
    // host is running.
    std::shared_ptr<K7DeviceModel> m_model;
    std::unique_ptr<UmockdevK7> m_bed;
    QStringList m_posted;
    bool m_offMainThread = false; // a notification was posted off the main thread
    NotificationToken m_added;
    NotificationToken m_removed;

    // Starts the real host on the testbed as the program does.
    QString start()
    {
        QString error;
        std::unique_ptr<LibusbHost> host = LibusbHost::create(&error);
        if (!host)
            qFatal("libusb did not start: %s", qPrintable(error));
        usbInstallHost(std::move(host));
        // Monitoring prints its progress; the text is returned so that a test can compare it and
        // it stays out of the test output.
        return captureStdout([] { usbStartMonitoring(); });
    }

private slots:
    void initTestCase()
    {
        // Skipping here skips every test in the class, so none of them runs against the machine's
        // real USB bus.
        if (!underUmockdev())
            QSKIP("needs umockdev's preload: run through umockdev-run.sh");
        qputenv("K7_DEFAULTS_FILE", m_dir.filePath("defaults.json").toUtf8());
        auto &center = NotificationCenter::defaultCenter();
        m_added = center.addObserver("rawDeviceAdded", [this](const Notification &n) {
            // Only noted here and checked in cleanup(), because a failed QVERIFY would leave this
            // lambda and not the test. The |= keeps an earlier hit.
            m_offMainThread |= !isMainThread();
            m_posted << "added:" + n.userInfo.value("uid").toString();
        });
        m_removed = center.addObserver("rawDeviceRemoved", [this](const Notification &) {
            m_offMainThread |= !isMainThread();
            m_posted << "removed";
        });
    }

    void init()
    {
        m_posted.clear();
        m_model = std::make_shared<K7DeviceModel>();
        m_bed = std::make_unique<UmockdevK7>(m_model);
    }

    void cleanup()
    {
        usbInstallHost(nullptr); // closes the handles before the testbed goes
        m_bed.reset();
        // The exchange also resets the flag, so one bad notification does not fail the tests after
        // it.
        QVERIFY2(!std::exchange(m_offMainThread, false), "a notification came off the main thread");
    }

    void enumeratesPresentDevice()
    {
        m_model->setIdSuffix({0x00, 0x00});
        m_model->setBcdDevice(0x0100);
        m_bed->plug();
        const QString printed = start();
        QCOMPARE(m_posted, QStringList{"added:pci-0000:00:14.0-usb-0:1:1.0"});
        QCOMPARE(printed, QString("while .....1\ncreate interface iterator\n"));
        const ZYLShareHelper &s = ZYLShareHelper::shared();
        QCOMPARE(s.deviceName, QString("K7"));
        QCOMPARE(s.mac, QString("0000"));
        // With a zero suffix, mac still shows four digits, but nothing follows the dash here.
        QCOMPARE(s.deviceNameAndMac, QString("K7-"));
        // The release number is binary-coded decimal: 0x0100 reads as 1.00.
        QCOMPARE(s.deviceVersion, QString("1.00"));
        QCOMPARE(s.deviceSn, QString("12345678"));

        // the identity came over the wire: suffix, device descriptor, serial
        QStringList seen;
        // Each transfer becomes type/request/value/index, and the whole list is compared, so an
        // extra, missing or reordered request fails.
        for (const K7Transfer &t : m_model->transfers())
            seen << QString::asprintf("%02x/%02x/%04x/%04x", t.setup.requestType, t.setup.request,
                                      t.setup.value, t.setup.index);
        QCOMPARE(seen, (QStringList{"c0/00/0001/0016", "80/06/0100/0000", "c0/00/0000/0003"}));
    }

    void statefulRequests()
    {
        m_bed->plug();
        start();
        // start() must have left a handle here, as the usb functions below work through it.
        QVERIFY(usbInterfaceHandle);
        const QString printed = captureStdout([this] {
            // The level is complemented on the wire, so 12 travels as 0xF3 and the model turns it
            // back into 12.
            usbSetVolume(1, 1, 12);
            QCOMPARE(m_model->gainStep(), uint8_t(12));
            usbSetVolume(0, 1, 127);
            usbSetVolume(0, 2, 127);
            QCOMPARE(m_model->level(0, 2), uint8_t(127));
            usbSet48V(1, 1);
            usbSetMute(1, 1, 1);
            usbSetBTState(1);
            QVERIFY(m_model->phantomPower() && m_model->mute(1, 1) && m_model->btState());

            uint8_t v = 0;
            usbGetVolume(1, 1, &v);
            QCOMPARE(v, uint8_t(12));
            // 127 was written to this channel before, so reading 100 shows that the value comes
            // from the device and is not remembered by the host side.
            m_model->setLevel(0, 1, 100); // the knob turned on the device
            usbGetVolume(0, 1, &v);
            QCOMPARE(v, uint8_t(100));
            m_model->setBtLinkState(4);
            usbGetBTLinkState(&v);
            QCOMPARE(v, uint8_t(4));
            uint8_t sn[4] = {};
            usbGetSN(sn);
            // The serial packs two digits into a byte: 12345678 ends in 0x78.
            QCOMPARE(sn[3], uint8_t(0x78));
        });
        // A failed check inside the lambda leaves only the lambda, so the test has to stop itself
        // here.
        if (QTest::currentTestFailed())
            return;
        QCOMPARE(printed, QString());

        m_model->setFailure(K7DeviceModel::Failure::Stall);
        // A marker value: if the failed read wrote to its output, the comparison below would show
        // it.
        uint8_t v = 0x5A;
        QCOMPARE(captureStdout([&] { usbGet48V(1, &v); }), QString("do request error"));
        QCOMPARE(v, uint8_t(0x5A));
    }

    void hotPlugArrivalAndRemoval()
    {
        start();
        // Lets anything already queued arrive before the list is checked for being empty.
        QCoreApplication::processEvents();
        QVERIFY(m_posted.isEmpty()); // nothing there, nothing posted

        // The second round shows that a replug works after a removal. Each round adds two
        // notifications, so the count goes 0, 1, 2 and then 2, 3, 4.
        for (int round = 1; round <= 2; ++round) {
            const int before = int(m_posted.size());
            captureStdout([&] {
                m_bed->plug();
                QTRY_COMPARE(int(m_posted.size()), before + 1);
            });
            if (QTest::currentTestFailed())
                return; // failed inside the capture
            QCOMPARE(m_posted.last(), QString("added:pci-0000:00:14.0-usb-0:1:1.0"));
            uint8_t v = 0;
            // Writing the round number means the 2 read in the second round cannot be a value left
            // from the first.
            usbSetHpHi(1, uint8_t(round));
            usbGetHpHi(1, &v);
            QCOMPARE(int(v), round);

            // This copy keeps the interface alive and lets the test check that the removal did not
            // replace the global handle.
            const std::shared_ptr<UsbInterface> handle = usbInterfaceHandle;
            m_bed->unplug();
            QTRY_COMPARE(int(m_posted.size()), before + 2);
            QCOMPARE(m_posted.last(), QString("removed"));
            // Gives a second removal notice time to show up before the count is checked again.
            QTest::qWait(50);
            QCOMPARE(int(m_posted.size()), before + 2); // once

            // the stale handle stays; the kernel's answer is ENODEV and the caller's value stays
            QCOMPARE(usbInterfaceHandle, handle);
            uint8_t data = 0;
            // The direct call shows the error code; the wrapper below turns the same failure into
            // a printed line.
            QCOMPARE(handle->controlRequest({0xC0, 0, 1, 4, 1}, &data, kUsbRequestTimeoutMs),
                     int(UsbErrorNoDevice));
            v = 0x5A;
            QCOMPARE(captureStdout([&] { usbGetHpHi(1, &v); }), QString("do request error"));
            QCOMPARE(v, uint8_t(0x5A));
        }
    }

    void noSoundCardGivesEmptyUid()
    {
        // Without a sound card the device is still announced, with an empty uid, and its name can
        // still be looked up.
        m_model->setSoundCardIdPath(QString());
        m_bed->plug();
        start();
        QCOMPARE(m_posted, QStringList{"added:"});
        QCOMPARE(IOUSBHelper::getpNameWitKidVendor(0x309C, 7), QString("K7"));
    }

    void registryLookups()
    {
        m_model->setProductName("K7 Test");
        m_bed->plug();
        start();
        QCOMPARE(IOUSBHelper::getpNameWitKidVendor(0x309C, 7), QString("K7 Test"));
        // Vendor and product must both match: one wrong number gives an empty string, not the
        // nearest device.
        QCOMPARE(IOUSBHelper::getpNameWitKidVendor(0x309C, 8), QString());
        QCOMPARE(IOUSBHelper::getUSBDeviceUidWitKidVendor(0x309C, 7),
                 QString("pci-0000:00:14.0-usb-0:1:1.0"));
        QCOMPARE(IOUSBHelper::getUSBDeviceUidWitKidVendor(0x1234, 7), QString());
    }

    // A device that stops answering costs one timeout per request, not a frozen window.
    void silentDeviceTimesOut()
    {
        m_bed->plug();
        start();
        m_model->setFailure(K7DeviceModel::Failure::Timeout);
        uint8_t v = 0x5A;
        QElapsedTimer clock;
        clock.start();
        QCOMPARE(captureStdout([&] { usbGetOTGState(1, &v); }), QString("do request error"));
        // Five timeouts leave room for a slow machine, yet a request that waits much longer still
        // fails.
        QVERIFY2(clock.elapsed() < 5 * qint64(kUsbRequestTimeoutMs),
                 qPrintable(QString::number(clock.elapsed())));
        QCOMPARE(v, uint8_t(0x5A));

        // The same handle must work again once the device answers, with no replug or new host.
        m_model->setFailure(K7DeviceModel::Failure::None);
        m_model->setOtgState(1);
        QCOMPARE(captureStdout([&] { usbGetOTGState(1, &v); }), QString());
        QCOMPARE(v, uint8_t(1));
    }

    // A request hung on a worker thread while the main thread pumps libusb's events and
    // closes the handle: the request ends with the timeout, the handle is released after it,
    // and later requests fail as for a gone device.
    void closeDuringRequestOnAnotherThread()
    {
        m_bed->plug();
        start();
        const std::shared_ptr<UsbInterface> handle = usbInterfaceHandle;
        QVERIFY(handle);
        m_model->setFailure(K7DeviceModel::Failure::Timeout);
        // Stays 1 until the worker stores its result, which the loop below waits for. It is atomic
        // because two threads use it.
        std::atomic<int> result{1};
        std::thread worker([&] {
            uint8_t v = 0;
            result = handle->controlRequest({0xC0, 0x00, 1, 0x67, 1}, &v, kUsbRequestTimeoutMs);
        });
        QTest::qWait(100); // the transfer is under way; the main loop keeps pumping
        handle->close();
        // Going straight to join() would block the main loop, which has to keep handling libusb's
        // events while the request runs out.
        while (result == 1)
            QTest::qWait(20);
        worker.join();
        QCOMPARE(result.load(), int(UsbErrorTimeout));
        uint8_t v = 0;
        QCOMPARE(handle->controlRequest({0xC0, 0x00, 1, 0x67, 1}, &v, kUsbRequestTimeoutMs),
                 int(UsbErrorNoDevice));
    }

    // The event loop waits on libusb's descriptors instead of polling it.
    void idleLoopDoesNotSpin()
    {
        m_bed->plug();
        start();
        QVERIFY(usbInterfaceHandle);
        // Start-up has already added to both counters, so only their growth during the wait is
        // judged.
        const unsigned long reaps = m_bed->emptyReaps();
        const double cpu = cpuSeconds();
        QTest::qWait(500);
        // A spinning loop would use close to the full 0.5 s of processor time, well over the 0.2 s
        // allowed.
        QVERIFY2(cpuSeconds() - cpu < 0.2, qPrintable(QString::number(cpuSeconds() - cpu)));
        // Even polling every 10 ms would come to about 50 in this half second.
        QVERIFY(m_bed->emptyReaps() - reaps < 10);
    }
};

QTEST_GUILESS_MAIN(LibusbHostUmockdevTest)
#include "LibusbHostUmockdevTest.moc"
