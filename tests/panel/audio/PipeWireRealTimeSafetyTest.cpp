// Runs under with-pipewire.sh: the audio thread of the PipeWire back end (the server
// connection's data loop), traced while the routing engine runs on a real server with every
// source routed, while the routing changes, and while every unit is rebuilt and released.
#include "RealTimeWorkout.h"
#include "tests/support/pipewire/PipeWireProbe.h"
#include "tests/support/realtime/AudioThreadWatch.h"

#include "panel/audio/AggregateDevice.h"
#include "panel/device/ZYLShareHelper.h"
#include "platform/audio/CoreAudioDeviceMonitor.h"
#include "platform/audio/pipewire/PipeWireAudioSystem.h"

#include <QTemporaryDir>
#include <QTest>

namespace {

const QString kInterfaceUID = QStringLiteral("pci-0000:00:14.0-usb-0:1:1.0");

/** The data loop's wake-ups: it waits on its epoll set, reads the eventfd through which the
    server (or a node before it) starts each of its streams' cycles, and writes the eventfds of
    the nodes its streams drive. */
const QStringList kWakeUps = {QStringLiteral("epoll_wait anon_inode:[eventpoll]"),
                              QStringLiteral("read anon_inode:[eventfd]"),
                              QStringLiteral("write anon_inode:[eventfd]")};

/** While streams join and leave the graph, the data loop also adds and removes their
    descriptors in its epoll set: the back end's bookkeeping, asked for from the control side,
    not a call of the audio path. On a busy machine a stream may join after its mixer reports
    running. */
QStringList wakeUpsAndStreamChanges()
{
    return kWakeUps + QStringList{QStringLiteral("epoll_ctl anon_inode:[eventpoll]")};
}

} // namespace

class PipeWireRealTimeSafetyTest : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;

private slots:
    void initTestCase() { qputenv("K7_DEFAULTS_FILE", m_dir.filePath("defaults.json").toUtf8()); }

    void audioThreadsOnlyAllocateNothingLockNothingAndWait()
    {
        QString error;
        std::shared_ptr<PipeWireAudioSystem> system = PipeWireAudioSystem::connect(&error);
        QVERIFY2(system, qPrintable(error));
        AudioSystem::setShared(system);
        auto monitor = std::make_unique<CoreAudioDeviceMonitor>(system);
        AggregateDeviceLookup lookup;
        for (const auto &device : monitor->devices())
            if (device->uid() == kInterfaceUID)
                lookup.hardwareDevice = device;
        QVERIFY(lookup.hardwareDevice);
        QVERIFY(lookup.resolve(*monitor));
        auto tone = PipeWireProbe::tone(kVirtualDeviceUID, 3, 1000, 0.5);
        QVERIFY(tone);

        auto helper = ZYLAudioHelper::init(lookup.aggregationDevice, lookup.nullAudioDevice,
                                           lookup.hardwareDevice);
        QCOMPARE(int(helper->outputUnits.size()), 12);
        const size_t before = AudioThreadWatch::threads().size();
        RealTimeWorkout::markUnits(*helper);
        RealTimeWorkout::routeEverySource(*helper);
        for (const auto &o : helper->outputUnits)
            QTRY_VERIFY_WITH_TIMEOUT(o->outputEngine->isRunning(), 3000);
        QTRY_VERIFY_WITH_TIMEOUT(RealTimeWorkout::readMeters(*helper) > 1.0, 5000);
        const std::vector<pid_t> threads = AudioThreadWatch::threads(before);
        QVERIFY(!threads.empty());

        // Every stream rendering: routes, mutes and gains change, every meter is read.
        double meters = 0;
        RealTimeWorkout::verifyAudioThreadsWhile(threads, wakeUpsAndStreamChanges(), [&] {
            RealTimeWorkout::exercise(*helper, 6, 150);
            // The newest blocks' levels: one a busy server skipped is silent.
            const bool sounding = QTest::qWaitFor(
                [&] { return (meters = RealTimeWorkout::readMeters(*helper)) > 1.0; }, 2000);
            Q_UNUSED(sounding); // checked below, outside the watch
        });
        QVERIFY2(meters > 1.0, qPrintable(QString::number(meters)));
        if (QTest::currentTestFailed())
            return;

        // Every unit rebuilt as after a rate change, run, then released: the first blocks of
        // each new mixer take their offsets on the data loop.
        RealTimeWorkout::verifyAudioThreadsWhile(threads, wakeUpsAndStreamChanges(), [&] {
            helper->buildUnit(true);
            RealTimeWorkout::markUnits(*helper);
            for (const auto &o : helper->outputUnits)
                QTRY_VERIFY_WITH_TIMEOUT(o->outputEngine->isRunning(), 3000);
            QTRY_VERIFY_WITH_TIMEOUT(RealTimeWorkout::readMeters(*helper) > 1.0, 5000);
            ZYLShareHelper::shared().inputUnits.reset();
            ZYLShareHelper::shared().outputUnits.reset();
            helper.reset();
            QTest::qWait(200);
        });

        tone.reset();
        monitor.reset();
        AudioSystem::setShared(nullptr);
    }
};

QTEST_GUILESS_MAIN(PipeWireRealTimeSafetyTest)
#include "PipeWireRealTimeSafetyTest.moc"
