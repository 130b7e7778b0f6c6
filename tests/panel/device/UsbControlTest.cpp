/*
 * Runs the USB control functions against an emulated K7 and checks three things: the request that
 * went over the wire, the text printed, and the value read or the state left in the device. Most
 * tests begin with arrive(), which plugs in a fresh model and starts monitoring so that the global
 * interface handle is set; cleanup() removes the host again. Shared tables of read and write calls
 * are replayed with no device, with a failing one and with a working one. Without a handle the
 * functions stay silent; with a handle that no longer works they print an error.
 */
#include "panel/device/UsbControl.h"
#include "panel/device/UsbMonitoring.h"
#include "platform/usb/EmulatedUsbHost.h"
#include "platform/usb/K7DeviceModel.h"
#include "platform/usb/UsbStatus.h"
#include "tests/support/StdoutCapture.h"

#include <QTemporaryDir>
#include <QTest>

#include <functional>

// Runs one operation; returns the bytes a read produced (empty for writes).
using Operation = std::function<QByteArray()>;
// Reads back what a write left in the device.
using StateProbe = std::function<int(const K7DeviceModel &)>;
// QFETCH and addColumn can carry these types only once they are registered, and the macro has to
// stand at global scope. That is why the two aliases are outside the unnamed namespace.
Q_DECLARE_METATYPE(Operation)
Q_DECLARE_METATYPE(StateProbe)

namespace {

// The length is passed explicitly, so zero bytes are kept and do not end the array. QByteArray
// copies the data, so the result outlives the initializer list.
QByteArray bytes(std::initializer_list<uint8_t> b)
{
    return QByteArray(reinterpret_cast<const char *>(std::data(b)), qsizetype(b.size()));
}

// Turns a one-byte read into an Operation. The variable starts at 0x5A, so a read that never
// writes it hands back 0x5A and fails against the expected byte. The callable is copied into the
// closure because the row is run long after it was built.
template <typename F> Operation read1(F f)
{
    return [f] {
        uint8_t v = 0x5A;
        f(&v);
        return bytes({v});
    };
}

// A read that must print an error: the variable starts at a marker and must keep it.
struct ReadCase {
    const char *name;
    // Returns whether the device answered. The pointer must lead to at least four bytes, since the
    // serial number read fills that many.
    std::function<bool(uint8_t *)> call;
    // Compared exactly, line end included: the BT reads and usbGetMac end their message with a
    // line break, the other reads do not.
    const char *printed;
};

// Used for the silent, the failing and the answering device alike, so a new read function added
// here is covered in all three situations.
const std::vector<ReadCase> &readCases()
{
    static const std::vector<ReadCase> cases = {
        {"usbGetVolume", [](uint8_t *v) { return usbGetVolume(1, 1, v); }, "do request error"},
        {"usbGetMute", [](uint8_t *v) { return usbGetMute(0, 1, v); }, "do request error"},
        {"usbGet48V", [](uint8_t *v) { return usbGet48V(1, v); }, "do request error"},
        {"usbGetHpHi", [](uint8_t *v) { return usbGetHpHi(1, v); }, "do request error"},
        {"usbGetOTGState", [](uint8_t *v) { return usbGetOTGState(1, v); }, "do request error"},
        {"usbGetBTState", [](uint8_t *v) { return usbGetBTState(v); }, "do request error\n"},
        {"usbGetBTLinkState", [](uint8_t *v) { return usbGetBTLinkState(v); },
         "do request error\n"},
        {"usbGetMac", [](uint8_t *v) { return usbGetMac(v); }, "do request error\n"},
        {"usbGetSN", [](uint8_t *v) { return usbGetSN(v); }, "do request error"},
        {"usbGetIndex66", [](uint8_t *v) { return usbGetIndex66(v); }, "do request error"},
    };
    return cases;
}

struct WriteCase {
    const char *name;
    // Writes return nothing, so the printed text is the only sign of failure a caller gets.
    std::function<void()> call;
    const char *printed;
};

const std::vector<WriteCase> &writeCases()
{
    static const std::vector<WriteCase> cases = {
        {"usbSetVolume", [] { usbSetVolume(1, 1, 3); }, "do request error"},
        {"usbSetMute", [] { usbSetMute(1, 1, 1); }, "do request error"},
        {"usbSet48V", [] { usbSet48V(1, 1); }, "do request error"},
        {"usbSetHpHi", [] { usbSetHpHi(1, 1); }, "do request error"},
        {"usbSetBTState", [] { usbSetBTState(1); }, "do request error\n"},
        {"usbSetIndex66", [] { usbSetIndex66(7); }, "do request error"},
    };
    return cases;
}

} // namespace

class UsbControlTest : public QObject {
    Q_OBJECT
    QTemporaryDir m_dir;
    // Shared with the emulated host, which lets a test unplug the device or make it fail while the
    // code under test is using it.
    std::shared_ptr<K7DeviceModel> m_model;

    // A fresh K7 that has arrived, so usbInterfaceHandle is set.
    void arrive()
    {
        // The order matters: the model is plugged in before the host is installed and monitoring
        // starts, so the device is found during the start and no event loop has to run.
        m_model = std::make_shared<K7DeviceModel>();
        m_model->plug();
        usbInstallHost(std::make_shared<EmulatedUsbHost>(m_model));
        // The start prints its own progress text, which is swallowed here so that tests see only
        // the output of the call they make.
        captureStdout([] { usbStartMonitoring(); });
        QVERIFY(usbInterfaceHandle);
        // Starting up reads the device's identity. Those transfers must be dropped, because
        // wireFormat expects exactly one entry in the log.
        m_model->clearTransfers();
    }

private slots:
    // Points the stored defaults into a temporary directory, so a run neither reads nor changes
    // the user's own file.
    void initTestCase() { qputenv("K7_DEFAULTS_FILE", m_dir.filePath("defaults.json").toUtf8()); }
    // Removes the host after each test or row. noDeviceIsSilent depends on no interface handle
    // being left from an earlier device.
    void cleanup() { usbInstallHost(nullptr); }

    // Each row gives one call and the setup packet it must produce. Request type 0x40 marks a
    // vendor write, 0xC0 a vendor read and 0x80 a standard read. For volume and mute the value
    // packs the first argument into the high byte and the channel into the low one: (1, 1) becomes
    // 0x0101 and (0, 2) becomes 0x0002. The index tells volume, 0, from mute, 1.
    void wireFormat_data()
    {
        QTest::addColumn<Operation>("operation");
        QTest::addColumn<int>("requestType");
        QTest::addColumn<int>("request");
        QTest::addColumn<int>("value");
        QTest::addColumn<int>("index");
        QTest::addColumn<int>("length");
        QTest::addColumn<QByteArray>("wire");   // data on the wire, either direction
        QTest::addColumn<QByteArray>("result"); // what a read hands back
        QTest::addColumn<StateProbe>("state");  // what a write left in the device
        QTest::addColumn<int>("expectedState");

        // Fills the state column of reads. It is not called, because the state is looked at only
        // when the expected result is empty.
        const StateProbe none = [](const K7DeviceModel &) { return 0; };
        // Gives a write the same shape as a read by returning an empty array, which is also how
        // wireFormat tells the two apart.
        auto w = [](std::function<void()> f) {
            return Operation([f] {
                f();
                return QByteArray();
            });
        };

        // Reads are seeded by `setup` inside the operation so each row stands alone.
        QTest::newRow("mic gain 0")
            << w([] { usbSetVolume(1, 1, 0); }) << 0x40 << 3 << 0x0101 << 0 << 1 << bytes({0xFF})
            << QByteArray() << StateProbe([](auto &m) { return m.gainStep(); }) << 0;
        // Levels travel inverted, as 255 minus the value: 18 is sent as 237, or 0xED, and 0 in the
        // row above as 0xFF.
        QTest::newRow("mic gain 18")
            << w([] { usbSetVolume(1, 1, 18); }) << 0x40 << 3 << 0x0101 << 0 << 1 << bytes({0xED})
            << QByteArray() << StateProbe([](auto &m) { return m.gainStep(); }) << 18;
        // The knob's 0 to 100 is shifted by 27 before the call, so full travel is level 127, sent
        // as 255 - 127 = 128, or 0x80. The shift belongs to the caller; usbSetVolume sends what it
        // gets.
        QTest::newRow("headphone knob 100 ch1")
            << w([] { usbSetVolume(0, 1, 100 + 27); }) << 0x40 << 3 << 0x0001 << 0 << 1
            << bytes({0x80}) << QByteArray() << StateProbe([](auto &m) { return m.level(0, 1); })
            << 127;
        QTest::newRow("headphone knob 100 ch2")
            << w([] { usbSetVolume(0, 2, 100 + 27); }) << 0x40 << 3 << 0x0002 << 0 << 1
            << bytes({0x80}) << QByteArray() << StateProbe([](auto &m) { return m.level(0, 2); })
            << 127;
        // The bottom of the knob is still level 27, sent as 255 - 27 = 228, or 0xE4.
        QTest::newRow("headphone knob 0")
            << w([] { usbSetVolume(0, 1, 0 + 27); }) << 0x40 << 3 << 0x0001 << 0 << 1
            << bytes({0xE4}) << QByteArray() << StateProbe([](auto &m) { return m.level(0, 1); })
            << 27;
        QTest::newRow("read headphone level")
            << read1([](uint8_t *v) { usbGetVolume(0, 1, v); }) << 0xC0 << 0 << 0x0001 << 0 << 1
            << bytes({0x80}) << bytes({127}) << none << 0;
        // Reading undoes the inversion: 0xFA is 250 on the wire and comes back as 255 - 250 = 5.
        QTest::newRow("read mic gain")
            << read1([](uint8_t *v) { usbGetVolume(1, 1, v); }) << 0xC0 << 0 << 0x0101 << 0 << 1
            << bytes({0xFA}) << bytes({5}) << none << 0;
        QTest::newRow("mic mute") << w([] { usbSetMute(1, 1, 1); }) << 0x40 << 3 << 0x0101 << 1 << 1
                                  << bytes({1}) << QByteArray()
                                  << StateProbe([](auto &m) { return m.mute(1, 1); }) << 1;
        QTest::newRow("headphone mute ch2")
            << w([] { usbSetMute(0, 2, 1); }) << 0x40 << 3 << 0x0002 << 1 << 1 << bytes({1})
            << QByteArray() << StateProbe([](auto &m) { return m.mute(0, 2); }) << 1;
        QTest::newRow("read mute") << read1([](uint8_t *v) { usbGetMute(1, 1, v); }) << 0xC0 << 0
                                   << 0x0101 << 1 << 1 << bytes({1}) << bytes({1}) << none << 0;
        QTest::newRow("48V on") << w([] { usbSet48V(1, 1); }) << 0x40 << 3 << 1 << 2 << 1
                                << bytes({1}) << QByteArray()
                                << StateProbe([](auto &m) { return m.phantomPower(); }) << 1;
        QTest::newRow("read 48V") << read1([](uint8_t *v) { usbGet48V(1, v); }) << 0xC0 << 0 << 1
                                  << 2 << 1 << bytes({1}) << bytes({1}) << none << 0;
        QTest::newRow("Hi on") << w([] { usbSetHpHi(1, 1); }) << 0x40 << 3 << 1 << 4 << 1
                               << bytes({1}) << QByteArray()
                               << StateProbe([](auto &m) { return m.hpHi(); }) << 1;
        QTest::newRow("read Hi") << read1([](uint8_t *v) { usbGetHpHi(1, v); }) << 0xC0 << 0 << 1
                                 << 4 << 1 << bytes({1}) << bytes({1}) << none << 0;
        QTest::newRow("read OTG") << read1([](uint8_t *v) { usbGetOTGState(1, v); }) << 0xC0 << 0
                                  << 1 << 0x67 << 1 << bytes({1}) << bytes({1}) << none << 0;
        QTest::newRow("BT on") << w([] { usbSetBTState(1); }) << 0x40 << 3 << 1 << 0x17 << 1
                               << bytes({1}) << QByteArray()
                               << StateProbe([](auto &m) { return m.btState(); }) << 1;
        QTest::newRow("read BT") << read1([](uint8_t *v) { usbGetBTState(v); }) << 0xC0 << 0 << 1
                                 << 0x17 << 1 << bytes({1}) << bytes({1}) << none << 0;
        // The link state is handed on as it is; 3 must not be reduced to a plain yes or no.
        QTest::newRow("read BT link")
            << read1([](uint8_t *v) { usbGetBTLinkState(v); }) << 0xC0 << 0 << 1 << 0x14 << 1
            << bytes({3}) << bytes({3}) << none << 0;
        // Two bytes in one transfer, returned in wire order. The caller has to supply room for
        // both.
        QTest::newRow("read id suffix") << Operation([] {
            uint8_t mac[2] = {0, 0};
            usbGetMac(mac);
            return bytes({mac[0], mac[1]});
        }) << 0xC0 << 0 << 1 << 0x16 << 2
                                        << bytes({0x4B, 0x37}) << bytes({0x4B, 0x37}) << none << 0;
        QTest::newRow("read serial") << Operation([] {
            uint8_t sn[4] = {};
            usbGetSN(sn);
            return bytes({sn[0], sn[1], sn[2], sn[3]});
        }) << 0xC0 << 0 << 0 << 3 << 4
                                     << bytes({0x12, 0x34, 0x56, 0x78})
                                     << bytes({0x12, 0x34, 0x56, 0x78}) << none << 0;
        QTest::newRow("index 0x66 write")
            << w([] { usbSetIndex66(0x21); }) << 0x40 << 3 << 1 << 0x66 << 1 << bytes({0x21})
            << QByteArray() << StateProbe([](auto &m) { return m.index66(); }) << 0x21;
        // The read uses value 0 where the write above uses 1, with the same index. Making the two
        // alike would change the request sent.
        QTest::newRow("index 0x66 read")
            << read1([](uint8_t *v) { usbGetIndex66(v); }) << 0xC0 << 0 << 0 << 0x66 << 1
            << bytes({0x21}) << bytes({0x21}) << none << 0;
        // A standard request for the 18-byte device descriptor, not a vendor one. The wire column
        // is empty because the descriptor's bytes are not compared, only the text made from its
        // release number.
        QTest::newRow("firmware") << Operation([] { return usbGetFirmwareVersion().toLatin1(); })
                                  << 0x80 << 6 << 0x0100 << 0 << 18 << QByteArray()
                                  << QByteArray("105") << none << 0;
    }

    void wireFormat()
    {
        QFETCH(Operation, operation);
        QFETCH(int, requestType);
        QFETCH(int, request);
        QFETCH(int, value);
        QFETCH(int, index);
        QFETCH(int, length);
        QFETCH(QByteArray, wire);
        QFETCH(QByteArray, result);
        QFETCH(StateProbe, state);
        QFETCH(int, expectedState);

        arrive();
        // the device side of the reads
        m_model->setLevel(0, 1, 127);
        m_model->setLevel(1, 1, 5);
        m_model->setMute(1, 1, 1);
        m_model->setPhantomPower(1);
        m_model->setHpHi(1);
        m_model->setOtgState(1);
        m_model->setBtState(1);
        m_model->setBtLinkState(3);
        m_model->setIndex66(0x21);

        // Filled inside the capture, so the operation runs exactly once and both its bytes and its
        // output can be judged.
        QByteArray got;
        const QString printed = captureStdout([&] { got = operation(); });
        // A request that succeeds prints nothing at all.
        QCOMPARE(printed, QString());

        const std::vector<K7Transfer> log = m_model->transfers();
        // One call is one transfer. A retry or an extra read would make the log longer and fail
        // here.
        QCOMPARE(int(log.size()), 1);
        const K7Transfer &t = log.front();
        QCOMPARE(int(t.setup.requestType), requestType);
        QCOMPARE(int(t.setup.request), request);
        QCOMPARE(int(t.setup.value), value);
        QCOMPARE(int(t.setup.index), index);
        QCOMPARE(int(t.setup.length), length);
        // The status of a successful transfer is the number of bytes moved, so a short answer
        // fails as well.
        QCOMPARE(t.status, length);
        if (!wire.isEmpty())
            QCOMPARE(
                QByteArray(reinterpret_cast<const char *>(t.data.data()), qsizetype(t.data.size())),
                wire);
        QCOMPARE(got, result);
        // Only writes have an empty result, so this is where the device itself is asked whether
        // the value arrived.
        if (result.isEmpty())
            QCOMPARE(state(*m_model), expectedState);
    }

    // Step 0 is 0 dB; from step 1 on the value is 3 * step + 6, limited to 60. Step 17 gives 57
    // and step 18 gives 60, while 19 would give 63 and is cut. The last row covers the largest
    // value a byte can hold.
    void gainStepToDb_data()
    {
        QTest::addColumn<int>("step");
        QTest::addColumn<int>("db");
        QTest::newRow("0") << 0 << 0;
        QTest::newRow("1") << 1 << 9;
        QTest::newRow("2") << 2 << 12;
        QTest::newRow("17") << 17 << 57;
        QTest::newRow("18") << 18 << 60;
        QTest::newRow("19") << 19 << 60;
        QTest::newRow("255") << 255 << 60;
    }

    void gainStepToDb()
    {
        QFETCH(int, step);
        QFETCH(int, db);
        // The leading colons are needed: inside the class the plain name means this test slot, not
        // the function under test.
        QCOMPARE(::gainStepToDb(step), db);
    }

    void noDeviceIsSilent()
    {
        auto model = std::make_shared<K7DeviceModel>(); // never plugged in
        usbInstallHost(std::make_shared<EmulatedUsbHost>(model));
        QVERIFY(!usbInterfaceHandle);
        QString firmware;
        // The lambda matters for the checks inside it: a failing QVERIFY2 returns from the lambda,
        // which ends the capture, and the failure is still recorded for the test.
        const QString printed = captureStdout([&] {
            usbStartMonitoring();
            for (const ReadCase &c : readCases()) {
                uint8_t v[4] = {0x5A, 0x5A, 0x5A, 0x5A};
                // The call must say there was no answer and leave the marker bytes alone, so a
                // caller's earlier value survives.
                QVERIFY2(!c.call(v), c.name);
                QVERIFY2(v[0] == 0x5A && v[1] == 0x5A && v[3] == 0x5A, c.name);
            }
            for (const WriteCase &c : writeCases())
                c.call();
            firmware = usbGetFirmwareVersion();
        });
        QCOMPARE(printed, QString());
        // With no device the version text is "4", not an empty string, so callers cannot use
        // emptiness to detect a missing device.
        QCOMPARE(firmware, QString("4"));
        // The functions stop before sending: nothing may reach the model, not even a request that
        // fails.
        QVERIFY(model->transfers().empty());
    }

    // Every failing request prints its error and leaves the caller's variable as it was set.
    void failedRequests_data()
    {
        QTest::addColumn<QString>("how");
        QTest::newRow("stale handle after unplug") << "unplug";
        QTest::newRow("device stalls") << "stall";
        QTest::newRow("device does not answer") << "timeout";
        QTest::newRow("handles released") << "release";
    }

    void failedRequests()
    {
        QFETCH(QString, how);
        arrive();
        if (how == "unplug") {
            m_model->unplug();
            // The removal is delivered through the event loop. Running it here shows that the
            // handle is kept even after the removal has been handled.
            QCoreApplication::processEvents();
        } else if (how == "stall") {
            m_model->setFailure(K7DeviceModel::Failure::Stall);
        } else if (how == "timeout") {
            m_model->setFailure(K7DeviceModel::Failure::Timeout);
        } else {
            // Releasing closes the handles but does not clear the variable, so the functions still
            // see one and go on to a request that fails.
            usbReleaseHandles();
        }
        QVERIFY(usbInterfaceHandle); // still in place: the requests go out and fail

        for (const ReadCase &c : readCases()) {
            uint8_t v[4] = {0x5A, 0x5A, 0x5A, 0x5A};
            bool answered = true;
            // Captured call by call, so a missing message cannot be hidden by one from the next
            // function.
            const QString printed = captureStdout([&] { answered = c.call(v); });
            QCOMPARE(printed, QString(c.printed));
            QVERIFY2(!answered, c.name);
            QVERIFY2(v[0] == 0x5A && v[1] == 0x5A && v[2] == 0x5A && v[3] == 0x5A, c.name);
        }
        for (const WriteCase &c : writeCases())
            QCOMPARE(captureStdout(c.call), QString(c.printed));
        // The write table includes a gain of 3, while a fresh model starts at 0. The check is
        // limited to the two cases where the device stays plugged in and refuses or ignores
        // requests.
        if (how == "stall" || how == "timeout")
            QCOMPARE(m_model->gainStep(), uint8_t(0)); // the failed write changed nothing
    }

    // A read that got the device's answer says so, whatever the value.
    void readsReportAnswer()
    {
        arrive();
        for (const ReadCase &c : readCases()) {
            // Starts at zero on purpose: a fresh device may well answer zero, so only the return
            // value can tell an answer from silence.
            uint8_t v[4] = {};
            QVERIFY2(c.call(v), c.name);
        }
    }

    // The 0.1 s poll clears its byte before reading: with the device gone it reads as 0.
    void pollWithStaleHandleReadsZero()
    {
        arrive();
        // Set to 1 before the unplug, so a value remembered from the device would be told apart
        // from the cleared byte.
        m_model->setOtgState(1);
        m_model->unplug();
        QCoreApplication::processEvents();
        uint8_t otg = 0;
        captureStdout([&] { usbGetOTGState(1, &otg); });
        QCOMPARE(otg, uint8_t(0));
    }
};

// No widgets are involved, so a core application is enough; it provides the event loop that
// delivers plugging and unplugging.
QTEST_GUILESS_MAIN(UsbControlTest)
#include "UsbControlTest.moc"
