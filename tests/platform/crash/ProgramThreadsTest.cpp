// Runs under with-pipewire.sh, built twice: linked as the panel program is (with
// k7threadstart), and as any other program that links the audio and device libraries.
#include "panel/audio/DriftTimerQueue.h"
#include "panel/device/UsbRequestWorker.h"
#include "platform/audio/SimulatedAudioSystem.h"
#include "platform/audio/pipewire/PipeWireAudioSystem.h"
#include "platform/crash/ThreadSignalStack.h"
#include "tests/support/pipewire/TestServerDevices.h"

#include <QTest>
#include <QThread>
#include <QThreadPool>

#include <atomic>
#include <csignal>
#include <dlfcn.h>
#include <thread>

namespace {

#ifndef K7_THREAD_START_HOOK
#error "say whether the program links k7threadstart"
#endif
// Whether threads that libraries start begin on a signal stack: only in a program that links
// the replacement of pthread_create.
constexpr int kLibraryThreadsHaveOne = K7_THREAD_START_HOOK;

// 1 when the calling thread has an alternate signal stack the crash handler can run on, as
// ThreadSignalStack::install() counts it, 0 when not (a sanitizer's own smaller one is not).
int hasSignalStack()
{
    stack_t current{};
    return sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE) &&
                   current.ss_size >= ThreadSignalStack::size / 2
               ? 1
               : 0;
}

// Looks at the thread of the first captured block: the audio server's data loop.
class DataLoopProbe : public AudioCaptureClient {
public:
    void capturedBlock(const AudioTimeStamp &, uint32_t, AudioBufferList &) override
    {
        if (seen.load(std::memory_order_relaxed) == -1)
            seen.store(hasSignalStack(), std::memory_order_release);
    }
    std::atomic<int> seen{-1};
};

} // namespace

// A stack overflow is captured only on a thread with an alternate signal stack: the threads
// the program starts itself each have one, and so does the audio server's data loop.
class ProgramThreadsTest : public QObject {
    Q_OBJECT
private slots:
    void theDriftTimerThreadHasASignalStack()
    {
        std::atomic<int> seen{-1};
        auto timer = DriftTimerQueue::utility().schedule(std::chrono::milliseconds(100),
                                                         [&seen] { seen = hasSignalStack(); });
        QTRY_VERIFY_WITH_TIMEOUT(seen != -1, 10000);
        timer->cancel();
        QCOMPARE(seen.load(), 1);
    }

    void theUsbWorkerThreadHasASignalStack()
    {
        std::atomic<int> seen{-1};
        UsbRequestWorker::shared().submit(QString(), [&seen] { seen = hasSignalStack(); });
        QTRY_VERIFY_WITH_TIMEOUT(seen != -1, 10000);
        QCOMPARE(seen.load(), 1);
    }

    void theAudioServersDataLoopHasASignalStack()
    {
        QString error;
        auto system = PipeWireAudioSystem::connect(&error);
        QVERIFY2(system, qPrintable(error));
        const AudioObjectID device =
            TestServerDevices::deviceWithUID(*system, TestServerDevices::kVirtualUID);
        QVERIFY(device != kAudioObjectUnknown);
        DataLoopProbe probe;
        AudioSystem::IOID io = 0;
        QCOMPARE(system->startCapture(device, {0}, &probe, io), noErr);
        QTRY_VERIFY_WITH_TIMEOUT(probe.seen.load(std::memory_order_acquire) != -1, 10000);
        system->stopIO(io);
        QCOMPARE(probe.seen.load(), 1);
    }

    // Threads that libraries start, which never ask for a stack themselves: given one by the
    // panel's pthread_create, which reaches no other program.
    void threadsLibrariesStartHaveASignalStackInThePanelOnly_data()
    {
        QTest::addColumn<int>("starter");
        QTest::newRow("QThread") << 0;
        QTest::newRow("Qt's thread pool") << 1;
        QTest::newRow("std::thread") << 2;
    }
    void threadsLibrariesStartHaveASignalStackInThePanelOnly()
    {
        QFETCH(int, starter);
        std::atomic<int> seen{-1};
        auto look = [&seen] { seen = hasSignalStack(); };
        if (starter == 0) {
            std::unique_ptr<QThread> thread(QThread::create(look));
            thread->start();
            QVERIFY(thread->wait(10000));
        } else if (starter == 1) {
            QThreadPool pool;
            pool.start(look);
            QVERIFY(pool.waitForDone(10000));
        } else {
            std::thread(look).join();
        }
        QCOMPARE(seen.load(), kLibraryThreadsHaveOne);
        // The program's own pthread_create is the one shared libraries bind to, or there is
        // none.
        const bool replaced =
            dlsym(RTLD_DEFAULT, "pthread_create") != dlsym(RTLD_NEXT, "pthread_create");
        QCOMPARE(int(replaced), kLibraryThreadsHaveOne);
    }

    void theSimulatedListenerThreadHasASignalStack()
    {
        auto system = SimulatedAudioSystem::createWithStandardDevices();
        std::atomic<int> seen{-1};
        system->addDeviceListListener([&seen] { seen = hasSignalStack(); });
        system->addDevice(SimulatedAudioSystem::interfaceConfig());
        QTRY_VERIFY_WITH_TIMEOUT(seen != -1, 10000);
        QCOMPARE(seen.load(), 1);
    }
};

QTEST_GUILESS_MAIN(ProgramThreadsTest)
#include "ProgramThreadsTest.moc"
