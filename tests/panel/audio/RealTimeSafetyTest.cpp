// The audio threads of the simulated audio system, traced for a whole run of the routing
// engine: from before the capture engines exist until after every unit is released.
#include "RealTimeWorkout.h"
#include "SimulatedRig.h"
#include "tests/support/realtime/AudioThreadWatch.h"
#include "tests/support/realtime/SyscallTrace.h"

#include <QTemporaryDir>
#include <QTest>

#include <pthread.h>
#include <semaphore.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <thread>

namespace {

/** What a simulated device clock may call: its sleep until the next cycle, and the kernel's
    resumption of that sleep when the tracer attached. */
const QStringList kAllowed = {QStringLiteral("clock_nanosleep"), QStringLiteral("restart_syscall")};

/** A tone whose generator, called on the device's clock thread for every frame, marks that
    thread as an audio thread before any unit exists. */
SimulatedAudioSystem::Signal markingTone(double frequency)
{
    return [tone = SimulatedAudioSystem::sine(frequency, 0.2f)](int64_t t, double rate) {
        AudioThreadWatch::markCurrentThread();
        return tone(t, rate);
    };
}

} // namespace

class RealTimeSafetyTest : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;

private slots:
    void initTestCase() { qputenv("K7_DEFAULTS_FILE", m_dir.filePath("defaults.json").toUtf8()); }

    // The check itself: a marked thread that does what an audio thread must not is caught,
    // call by call, by name.
    void theWatchSeesForbiddenCalls()
    {
        const size_t before = AudioThreadWatch::threads().size();
        std::atomic<int> phase{0};
        std::thread offender([&phase] {
            AudioThreadWatch::markCurrentThread();
            phase = 1;
            while (phase.load() == 1)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            void *volatile block = std::malloc(64);
            std::free(block);
            pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
            pthread_mutex_lock(&mutex);
            pthread_mutex_unlock(&mutex);
            sem_t semaphore;
            sem_init(&semaphore, 0, 0);
            sem_post(&semaphore);
            sem_trywait(&semaphore);
            // What a contended lock ends in.
            int word = 0;
            syscall(SYS_futex, &word, 1 /* FUTEX_WAKE */, 1, nullptr, nullptr, 0);
            int pipeEnds[2];
            if (pipe(pipeEnds) == 0) {
                const char byte = 1;
                (void)!write(pipeEnds[1], &byte, 1);
                close(pipeEnds[0]);
                close(pipeEnds[1]);
            }
            phase = 3;
            while (phase.load() == 3)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        });
        QTRY_COMPARE(phase.load(), 1);
        const std::vector<pid_t> marked = AudioThreadWatch::threads(before);
        QCOMPARE(marked.size(), size_t(1));

        SyscallTrace trace;
        QString error;
        QVERIFY2(trace.start(marked, &error), qPrintable(error));
        AudioThreadWatch::openWindow();
        phase = 2;
        QTRY_COMPARE(phase.load(), 3);
        AudioThreadWatch::closeWindow();
        QVERIFY2(trace.stop(&error), qPrintable(error));
        phase = 4;
        offender.join();

        const std::map<QString, int64_t> calls = AudioThreadWatch::calls();
        for (const char *name : {"malloc", "free", "pthread_mutex_lock", "sem_post", "sem_trywait"})
            QVERIFY2(calls.count(QString::fromLatin1(name)), name);
        const QString outside = trace.callsOutside(kAllowed).join('\n');
        for (const char *name : {"futex", "pipe2", "write pipe", "close pipe"})
            QVERIFY2(outside.contains(QString::fromLatin1(name)), qPrintable(outside));
        QVERIFY2(!outside.contains(QStringLiteral("clock_nanosleep")), qPrintable(outside));
    }

    void straceLinesNameTheirCall_data()
    {
        QTest::addColumn<QString>("line");
        QTest::addColumn<QString>("call");
        QTest::newRow("plain") << "getppid()                         = 1"
                               << "getppid";
        QTest::newRow("descriptor kind") << "write(3<anon_inode:[eventfd]>, \"\"..., 8) = 8"
                                         << "write anon_inode:[eventfd]";
        QTest::newRow("numbered object") << "read(7<pipe:[8812]>, \"\", 1) = 1"
                                         << "read pipe";
        QTest::newRow("unfinished") << "epoll_wait(4<anon_inode:[eventpoll]>,  <unfinished ...>"
                                    << "epoll_wait anon_inode:[eventpoll]";
        QTest::newRow("resumed") << "<... epoll_wait resumed>[], 8, -1) = 1"
                                 << "";
        QTest::newRow("restart")
            << "restart_syscall(<... resuming interrupted clock_nanosleep ...>) = 0"
            << "restart_syscall";
        QTest::newRow("signal") << "--- SIGCHLD {si_signo=SIGCHLD} ---"
                                << "signal SIGCHLD";
        QTest::newRow("exit") << "+++ exited with 0 +++"
                              << "";
    }

    void straceLinesNameTheirCall()
    {
        QFETCH(QString, line);
        QFETCH(QString, call);
        QCOMPARE(SyscallTrace::callOf(line), call);
    }

    void audioThreadsOnlyAllocateNothingLockNothingAndSleep()
    {
        const size_t before = AudioThreadWatch::threads().size();
        SimulatedRig rig;
        for (uint32_t c = 0; c < 6; ++c)
            rig.system->setInputSignal(rig.hardware->id(), c, markingTone(300 + 100 * c));
        for (uint32_t c = 0; c < 8; ++c)
            rig.system->setInputSignal(rig.virtualDevice->id(), c, markingTone(900 + 100 * c));
        QTRY_COMPARE(AudioThreadWatch::threads(before).size(), size_t(2));

        // From before the first capture engine exists until after the last unit is released.
        double meters = 0;
        RealTimeWorkout::verifyAudioThreadsWhile(AudioThreadWatch::threads(before), kAllowed, [&] {
            auto helper = ZYLAudioHelper::init(rig.aggregate, rig.virtualDevice, rig.hardware);
            RealTimeWorkout::markUnits(*helper);
            RealTimeWorkout::routeEverySource(*helper);
            for (const auto &o : helper->outputUnits)
                QTRY_VERIFY_WITH_TIMEOUT(o->outputEngine->isRunning(), 3000);
            QTest::qWait(300);
            RealTimeWorkout::exercise(*helper, 6, 150);
            meters = RealTimeWorkout::readMeters(*helper);
            ZYLShareHelper::shared().inputUnits.reset();
            ZYLShareHelper::shared().outputUnits.reset();
            helper.reset();
            // The clocks run on without clients: the release left nothing behind for them.
            QTest::qWait(100);
        });
        // The run was real: the tones reached the meters.
        QVERIFY2(meters > 1.0, qPrintable(QString::number(meters)));
    }
};

QTEST_GUILESS_MAIN(RealTimeSafetyTest)
#include "RealTimeSafetyTest.moc"
