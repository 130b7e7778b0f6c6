#include "panel/audio/DriftTimerQueue.h"
#include "panel/device/UsbRequestWorker.h"
#include "platform/audio/SimulatedAudioSystem.h"

#include <QTest>
#include <QThread>
#include <QThreadPool>

#include <atomic>
#include <csignal>
#include <thread>

namespace {

// 1 when the calling thread has an alternate signal stack, 0 when not.
int hasSignalStack()
{
    stack_t current{};
    return sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE) ? 1 : 0;
}

} // namespace

// A stack overflow is captured only on a thread with an alternate signal stack: the threads
// the program starts itself each have one.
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

    // Threads that libraries start, which never ask for a stack themselves.
    void threadsLibrariesStartHaveASignalStack_data()
    {
        QTest::addColumn<int>("starter");
        QTest::newRow("QThread") << 0;
        QTest::newRow("Qt's thread pool") << 1;
        QTest::newRow("std::thread") << 2;
    }
    void threadsLibrariesStartHaveASignalStack()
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
        QCOMPARE(seen.load(), 1);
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
