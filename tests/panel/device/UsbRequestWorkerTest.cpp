#include "panel/device/UsbRequestWorker.h"

#include "tests/support/StdoutCapture.h"
#include "panel/device/UsbControl.h"
#include "panel/device/UsbMonitoring.h"
#include "platform/usb/EmulatedUsbHost.h"
#include "platform/usb/K7DeviceModel.h"
#include "platform/usb/UsbInterface.h"
#include "platform/usb/UsbStatus.h"

#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <QTimer>

#include <condition_variable>
#include <mutex>

namespace {

// A gate the worker waits at, opened by the test.
class Gate {
public:
    void wait()
    {
        std::unique_lock lock(m_mutex);
        m_reached = true;
        m_changed.notify_all();
        m_changed.wait(lock, [this] { return m_open; });
    }
    bool reached()
    {
        std::lock_guard lock(m_mutex);
        return m_reached;
    }
    void open()
    {
        std::lock_guard lock(m_mutex);
        m_open = true;
        m_changed.notify_all();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_reached = false;
    bool m_open = false;
};

// An interface whose every request hangs until the test lets it answer, like a device that
// stopped answering (the answer is a timeout).
class HangingInterface : public UsbInterface {
public:
    Gate gate;
    int interfaceNumber(uint8_t *number) const override
    {
        *number = 0;
        return UsbSuccess;
    }
    int controlRequest(const UsbControlSetup &, uint8_t *, unsigned) override
    {
        gate.wait();
        return UsbErrorTimeout;
    }
    void close() override {}
};

UsbRequestWorker &worker()
{
    return UsbRequestWorker::shared();
}

bool waitIdle()
{
    return QTest::qWaitFor([] { return worker().isIdle(); }, 5000);
}

} // namespace

class UsbRequestWorkerTest : public QObject {
    Q_OBJECT
    QTemporaryDir m_dir;
    std::shared_ptr<K7DeviceModel> m_model;

private slots:
    void initTestCase() { qputenv("K7_DEFAULTS_FILE", m_dir.filePath("defaults.json").toUtf8()); }

    void init()
    {
        m_model = std::make_shared<K7DeviceModel>();
        m_model->plug();
        usbInstallHost(std::make_shared<EmulatedUsbHost>(m_model));
        captureStdout([] { usbStartMonitoring(); });
        QVERIFY(usbInterfaceHandle);
        m_model->clearTransfers();
    }

    void cleanup()
    {
        QVERIFY(waitIdle());
        usbInstallHost(nullptr);
    }

    // The result part runs on the main thread with what the worker read.
    void resultsReachTheMainThread()
    {
        m_model->setOtgState(1);
        std::optional<uint8_t> seen;
        bool onMain = false;
        QObject context;
        worker().submit(&context, QString(), [&]() -> std::function<void()> {
            uint8_t b = 0;
            const bool ok = usbGetOTGState(1, &b);
            return [&, ok, b] {
                onMain = QThread::currentThread() == qApp->thread();
                if (ok)
                    seen = b;
            };
        });
        QVERIFY(waitIdle());
        QCOMPARE(seen, std::optional<uint8_t>(1));
        QVERIFY(onMain);
    }

    // Requests go through the handle the main thread held when the job was queued, even when
    // the main thread replaces the global before the job runs.
    void jobKeepsTheHandleItWasQueuedWith()
    {
        Gate gate;
        worker().submit(QString(), [&] { gate.wait(); });
        QVERIFY(QTest::qWaitFor([&] { return gate.reached(); }));
        bool answered = false;
        QObject context;
        worker().submit(&context, QString(), [&]() -> std::function<void()> {
            uint8_t b = 0;
            const bool ok = usbGetOTGState(1, &b);
            return [&, ok] { answered = ok; };
        });
        const std::shared_ptr<UsbInterface> queuedWith = usbInterfaceHandle;
        usbInterfaceHandle.reset();
        gate.open();
        QVERIFY(waitIdle());
        QVERIFY(answered);
        usbInterfaceHandle = queuedWith;
    }

    // A job with the key of one still waiting takes its place; other jobs keep their order.
    void sameKeyReplacesTheWaitingJob()
    {
        Gate gate;
        worker().submit(QString(), [&] { gate.wait(); });
        QVERIFY(QTest::qWaitFor([&] { return gate.reached(); }));
        QStringList ran;
        worker().submit(QStringLiteral("gain"), [&] { ran << "gain 1"; });
        worker().submit(QStringLiteral("mute"), [&] { ran << "mute"; });
        worker().submit(QStringLiteral("gain"), [&] { ran << "gain 2"; });
        worker().submit(QString(), [&] { ran << "unkeyed 1"; });
        worker().submit(QString(), [&] { ran << "unkeyed 2"; });
        gate.open();
        QVERIFY(waitIdle());
        QCOMPARE(ran, QStringList({"gain 2", "mute", "unkeyed 1", "unkeyed 2"}));
    }

    // A context destroyed before its results arrive never sees them.
    void goneContextGetsNoResults()
    {
        Gate gate;
        bool applied = false;
        auto context = std::make_unique<QObject>();
        worker().submit(context.get(), QString(), [&]() -> std::function<void()> {
            gate.wait();
            return [&] { applied = true; };
        });
        QVERIFY(QTest::qWaitFor([&] { return gate.reached(); }));
        context.reset();
        gate.open();
        QVERIFY(waitIdle());
        QVERIFY(!applied);
    }

    // While the device hangs in a request, the main thread goes on: its events are handled
    // and it can queue more work; the hung request's result arrives once the device gives up.
    void hangingDeviceHoldsOnlyTheWorker()
    {
        auto hanging = std::make_shared<HangingInterface>();
        const std::shared_ptr<UsbInterface> real = usbInterfaceHandle;
        usbInterfaceHandle = hanging;
        std::optional<bool> answered;
        QObject context;
        QString printed;
        worker().submit(&context, QStringLiteral("poll"), [&]() -> std::function<void()> {
            uint8_t b = 0;
            const bool ok = usbGetOTGState(1, &b);
            return [&, ok] { answered = ok; };
        });
        QVERIFY(QTest::qWaitFor([&] { return hanging->gate.reached(); }));
        bool timerRan = false;
        QTimer::singleShot(0, [&] { timerRan = true; });
        QVERIFY(QTest::qWaitFor([&] { return timerRan; }));
        QVERIFY(!answered);
        // A second poll waits behind the hung one instead of piling up.
        worker().submit(&context, QStringLiteral("poll"), [] { return std::function<void()>(); });
        worker().submit(&context, QStringLiteral("poll"), [] { return std::function<void()>(); });
        QVERIFY(!worker().isIdle());
        printed = captureStdout([&] {
            hanging->gate.open();
            QVERIFY(waitIdle());
        });
        QCOMPARE(answered, std::optional<bool>(false));
        QVERIFY(printed.contains(QStringLiteral("do request error")));
        usbInterfaceHandle = real;
    }

    // Closing the handle while a request is in flight on the worker is safe; later requests
    // fail as for a gone device.
    void closeWhileARequestRuns()
    {
        m_model->setFailure(K7DeviceModel::Failure::None);
        Gate gate;
        std::optional<bool> after;
        QObject context;
        worker().submit(&context, QString(), [&]() -> std::function<void()> {
            uint8_t b = 0;
            usbGetOTGState(1, &b);
            gate.wait();
            const bool ok = usbGetOTGState(1, &b);
            return [&, ok] { after = ok; };
        });
        QVERIFY(QTest::qWaitFor([&] { return gate.reached(); }));
        captureStdout([&] {
            usbReleaseHandles();
            gate.open();
            QVERIFY(waitIdle());
        });
        QCOMPARE(after, std::optional<bool>(false));
    }
};

QTEST_MAIN(UsbRequestWorkerTest)
#include "UsbRequestWorkerTest.moc"
