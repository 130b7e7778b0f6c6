/*
 * Follows a K7 through arrival, removal and return, and checks the notifications posted, the
 * identity texts stored and the messages printed. Two observers registered once write what they
 * receive into a shared list, which is cleared before each test. A test installs a host, with the
 * device plugged in or not, and then starts monitoring: a device already present is reported
 * within that call, while a later one comes through the event loop. The identity ends up in a
 * shared helper object that keeps its values until the next arrival, so it is read right after
 * one.
 */
#include "panel/device/UsbMonitoring.h"
#include "panel/device/IOUSBHelper.h"
#include "panel/device/UsbControl.h"
#include "panel/device/ZYLShareHelper.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/usb/EmulatedUsbHost.h"
#include "platform/usb/K7DeviceModel.h"
#include "platform/usb/UsbDevice.h"
#include "tests/support/StdoutCapture.h"

#include <QTemporaryDir>
#include <QTest>

#include <array>

class UsbMonitoringTest : public QObject {
    Q_OBJECT
    QTemporaryDir m_dir;
    std::shared_ptr<K7DeviceModel> m_model;
    QStringList m_posted; // "added:<uid>" and "removed", in order
    NotificationToken m_added;
    NotificationToken m_removed;

    // Prepares the bus but does not start monitoring, so a test can still change the model's
    // identity or make it fail before the first read.
    void install(bool plugged)
    {
        m_model = std::make_shared<K7DeviceModel>();
        if (plugged)
            m_model->plug();
        usbInstallHost(std::make_shared<EmulatedUsbHost>(m_model));
    }

private slots:
    void initTestCase()
    {
        // Set before any monitoring starts, so stored defaults go to a temporary directory and not
        // to the user's file.
        qputenv("K7_DEFAULTS_FILE", m_dir.filePath("defaults.json").toUtf8());
        auto &center = NotificationCenter::defaultCenter();
        // A failed check in the observer returns before the list is appended to, so a notification
        // of the wrong form also shows up as a missing entry in the test that caused it.
        m_added = center.addObserver("rawDeviceAdded", [this](const Notification &n) {
            QVERIFY(!n.object.isValid());
            QCOMPARE(n.userInfo.keys(), QStringList{"uid"});
            m_posted << "added:" + n.userInfo.value("uid").toString();
        });
        // A removal carries no details. An observer learns that the device is gone but not its
        // uid, and has to remember that from the arrival.
        m_removed = center.addObserver("rawDeviceRemoved", [this](const Notification &n) {
            QVERIFY(n.userInfo.isEmpty());
            m_posted << "removed";
        });
    }

    // Clears before each test because the observers and their list live as long as the whole test
    // object.
    void init() { m_posted.clear(); }
    void cleanup() { usbInstallHost(nullptr); }

    void presentDeviceIsReportedDuringStart()
    {
        install(true);
        const QString printed = captureStdout([] { usbStartMonitoring(); });
        // posted before usbStartMonitoring returned
        QCOMPARE(m_posted, QStringList{"added:pci-0000:00:14.0-usb-0:1:1.0"});
        QCOMPARE(printed, QString("while .....1\ncreate interface iterator\n"));
        const ZYLShareHelper &s = ZYLShareHelper::shared();
        // The two suffix bytes 0x4B and 0x37 become four hex digits, which also follow the dash in
        // the combined name. The four serial bytes become eight digits in the same way.
        QCOMPARE(s.mac, QString("4B37"));
        QCOMPARE(s.deviceName, QString("K7"));
        QCOMPARE(s.deviceNameAndMac, QString("K7-4B37"));
        QCOMPARE(s.deviceVersion, QString("1.05"));
        QCOMPARE(s.deviceSn, QString("12345678"));
        QVERIFY(usbInterfaceHandle && usbDeviceHandle);

        // a second start does nothing
        captureStdout([] { usbStartMonitoring(); });
        // Still one entry: starting again must not report the present device a second time.
        QCOMPARE(m_posted.size(), 1);
    }

    void noDeviceAtStartPostsNothing()
    {
        install(false);
        const QString printed = captureStdout([] { usbStartMonitoring(); });
        // Gives a late notification the chance to arrive, so the empty list means that none was
        // posted, not that none was delivered yet.
        QCoreApplication::processEvents();
        QVERIFY(m_posted.isEmpty());
        QCOMPARE(printed, QString());
        QVERIFY(!usbInterfaceHandle);
    }

    void unplugAndReplug()
    {
        install(false);
        captureStdout([] { usbStartMonitoring(); });

        m_model->plug();
        QVERIFY(m_posted.isEmpty()); // arrives through the event loop, like a real bus
        // Waits inside the capture, because the arrival prints its messages while the event loop
        // is running.
        captureStdout([this] { QTRY_COMPARE(m_posted.size(), 1); });
        // A failed QTRY_COMPARE leaves only the lambda. Without this stop the code below would
        // call last() on an empty list.
        if (QTest::currentTestFailed())
            return; // failed inside the capture
        QVERIFY(m_posted.last().startsWith("added:"));
        const auto firstHandle = usbInterfaceHandle;

        m_model->unplug();
        QTRY_COMPARE(m_posted.size(), 2);
        QCOMPARE(m_posted.last(), QString("removed"));
        // One more turn of the event loop would bring out a second removal notice for the same
        // unplugging.
        QCoreApplication::processEvents();
        QCOMPARE(m_posted.size(), 2);              // once
        QCOMPARE(usbInterfaceHandle, firstHandle); // handles stay until the next arrival

        // Changed while the device is away, so the new suffix can only appear if the identity is
        // read afresh on arrival and not kept from the first time.
        m_model->setIdSuffix({0x00, 0x01});
        captureStdout([this] {
            m_model->plug();
            QTRY_COMPARE(m_posted.size(), 3);
        });
        if (QTest::currentTestFailed())
            return;
        QVERIFY(m_posted.last().startsWith("added:"));
        QVERIFY(usbInterfaceHandle != firstHandle);
        QCOMPARE(ZYLShareHelper::shared().mac, QString("0001"));
        uint8_t gain = 0x5A;
        // A read through the new handle proves that it leads to the device. The marker in gain is
        // replaced by 7 and nothing is printed.
        m_model->setLevel(1, 1, 7);
        QCOMPARE(captureStdout([&] { usbGetVolume(1, 1, &gain); }), QString());
        QCOMPARE(gain, uint8_t(7));
    }

    void identityTexts_data()
    {
        QTest::addColumn<QByteArray>("suffix");
        QTest::addColumn<int>("bcdDevice");
        QTest::addColumn<QByteArray>("serial");
        QTest::addColumn<QString>("soundCard");
        QTest::addColumn<QString>("mac");
        QTest::addColumn<QString>("nameAndMac");
        QTest::addColumn<QString>("version");
        QTest::addColumn<QString>("sn");
        QTest::addColumn<QString>("uid");

        // The lengths are passed because the arrays contain zero bytes, which would otherwise end
        // them. A suffix of 0000 still counts as a mac text but is left out of the combined name,
        // which then ends in the dash.
        QTest::newRow("suffix 0000 leaves the name and a dash")
            << QByteArray("\x00\x00", 2) << 0x0105 << QByteArray("\x12\x34\x56\x78", 4) << "pci-x"
            << "0000"
            << "K7-"
            << "1.05"
            << "12345678"
            << "pci-x";
        // Every byte gives two digits: 0x0c becomes 0C and the leading 0x00 of the serial stays as
        // 00. Release 0x0100 gives 1.00.
        QTest::newRow("lower-case hex comes out upper-case")
            << QByteArray("\xab\x0c", 2) << 0x0100 << QByteArray("\x00\xfe\x0a\xb1", 4) << "pci-x"
            << "AB0C"
            << "K7-AB0C"
            << "1.00"
            << "00FE0AB1"
            << "pci-x";
        // The release is written as hex digits without leading zeros, and the point goes after the
        // first digit: 0x0105 is 105 and becomes 1.05, while 0x0012 is 12 and becomes 1.2.
        QTest::newRow("two-digit firmware")
            << QByteArray("\x4b\x37", 2) << 0x0012 << QByteArray("\x12\x34\x56\x78", 4) << "pci-x"
            << "4B37"
            << "K7-4B37"
            << "1.2"
            << "12345678"
            << "pci-x";
        // The device is announced even without a sound card. Observers have to expect a uid that
        // is empty.
        QTest::newRow("no sound card gives an empty uid")
            << QByteArray("\x4b\x37", 2) << 0x0105 << QByteArray("\x12\x34\x56\x78", 4) << ""
            << "4B37"
            << "K7-4B37"
            << "1.05"
            << "12345678"
            << "";
    }

    void identityTexts()
    {
        QFETCH(QByteArray, suffix);
        QFETCH(int, bcdDevice);
        QFETCH(QByteArray, serial);
        QFETCH(QString, soundCard);
        install(false);
        // The casts go through uint8_t because char may be signed, which would make 0xab negative
        // and a narrowing error inside the braces.
        m_model->setIdSuffix({uint8_t(suffix[0]), uint8_t(suffix[1])});
        m_model->setBcdDevice(uint16_t(bcdDevice));
        m_model->setSerialNumber(
            {uint8_t(serial[0]), uint8_t(serial[1]), uint8_t(serial[2]), uint8_t(serial[3])});
        m_model->setSoundCardIdPath(soundCard);
        // Plugged in only after its identity is complete and before monitoring starts, so the
        // start reads the values of this row.
        m_model->plug();
        captureStdout([] { usbStartMonitoring(); });

        const ZYLShareHelper &s = ZYLShareHelper::shared();
        // QTEST compares with the column of the given name in the current row, so these columns
        // need no QFETCH.
        QTEST(s.mac, "mac");
        QTEST(s.deviceNameAndMac, "nameAndMac");
        QTEST(s.deviceVersion, "version");
        QTEST(s.deviceSn, "sn");
        QFETCH(QString, uid);
        QCOMPARE(m_posted, QStringList{"added:" + uid});
    }

    // Failed identity reads count as zero bytes; the device is still reported.
    void failingDeviceIsReportedWithZeroIdentity()
    {
        install(true);
        // The device is present but refuses requests, and this is set before the start so that the
        // very first identity read fails.
        m_model->setFailure(K7DeviceModel::Failure::Stall);
        const QString printed = captureStdout([] { usbStartMonitoring(); });
        // Two errors are printed, one for the suffix and one for the serial number. Only the first
        // ends with a line break, which fixes their order too.
        QCOMPARE(printed, QString("while .....1\ncreate interface iterator\n"
                                  "do request error\ndo request error"));
        const ZYLShareHelper &s = ZYLShareHelper::shared();
        QCOMPARE(s.mac, QString("0000"));
        QCOMPARE(s.deviceNameAndMac, QString("K7-"));
        QCOMPARE(s.deviceSn, QString("00000000"));
        QCOMPARE(s.deviceVersion, QString("0.0"));
        QCOMPARE(m_posted.size(), 1);
    }

    // The lookups ask the installed host directly, so monitoring is not started. Both numbers must
    // match: product 8 of the same vendor gives an empty text.
    void registryLookups()
    {
        install(true);
        QCOMPARE(IOUSBHelper::getpNameWitKidVendor(0x309C, 7), QString("K7"));
        QCOMPARE(IOUSBHelper::getpNameWitKidVendor(0x309C, 8), QString());
        QCOMPARE(IOUSBHelper::getUSBDeviceUidWitKidVendor(0x309C, 7),
                 QString("pci-0000:00:14.0-usb-0:1:1.0"));
        // The lookup sees the removal at once, without a turn of the event loop, unlike the
        // notifications.
        m_model->unplug();
        QCOMPARE(IOUSBHelper::getpNameWitKidVendor(0x309C, 7), QString());
        QCOMPARE(IOUSBHelper::getUSBDeviceUidWitKidVendor(0x309C, 7), QString());
    }

    // Unwanted devices are skipped with their message; the next good one is taken.
    void unwantedDeviceIsSkipped()
    {
        // Shares product number 7 with the K7 and differs by vendor, so matching on the product
        // alone would accept it. Opening an interface fails, as a skipped device is not meant to
        // get that far.
        class Foreign : public UsbDevice {
        public:
            int readDescriptor(UsbDeviceDescriptor *d) const override
            {
                *d = {0x1234, 7, 0x0200};
                return 0;
            }
            int interfaceNumbers(std::vector<uint8_t> *) const override { return 0; }
            int openInterface(uint8_t, std::shared_ptr<UsbInterface> *) override { return -1; }
        };
        install(false);
        UsbDeviceList list{std::make_shared<Foreign>()};
        // Called directly with a hand-made list, which puts a foreign device in front of the code
        // without the emulated host. The message prints the numbers in decimal: 0x1234 is 4660 and
        // 0x0200 is 512.
        const QString printed = captureStdout([&] { usbDeviceAdded(nullptr, list); });
        QCOMPARE(printed,
                 QString("while .....1\n"
                         "Found unwanted device (vendor = 4660, product = 7 ，release = 512)\n"));
        QVERIFY(m_posted.isEmpty());
        // The handler takes devices out of the list as it goes, including those it rejects.
        QVERIFY(list.empty());
    }

    void armingCallPostsNothing()
    {
        install(false);
        // A context that is not null marks the call made while monitoring is being set up. With a
        // null context the same empty list posts a removal, so the context decides and not the
        // list.
        char tag[] = "remove";
        UsbDeviceList list;
        usbDeviceRemoved(tag, list);
        QVERIFY(m_posted.isEmpty());
        usbDeviceRemoved(nullptr, list);
        QCOMPARE(m_posted, QStringList{"removed"});
    }

    void environmentSelectsTheHost()
    {
        qputenv("K7_USB", "emulated");
        std::unique_ptr<UsbHost> host = UsbHost::createDefault();
        // Unset before the first check, because a failing check returns at once and would leave
        // the variable set for later tests.
        qunsetenv("K7_USB");
        // Gives null for another kind of host, so the next line checks the choice before the model
        // is used.
        auto *emulated = dynamic_cast<EmulatedUsbHost *>(host.get());
        QVERIFY(emulated);
        QVERIFY(emulated->model()->isPlugged()); // the panel under emulation has its K7
    }
};

// Notifications and emulated plugging need only an event loop, so the tests run without a display.
QTEST_GUILESS_MAIN(UsbMonitoringTest)
#include "UsbMonitoringTest.moc"
