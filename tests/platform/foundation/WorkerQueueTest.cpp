#include "platform/foundation/WorkerQueue.h"

#include <QTest>

#include <atomic>
#include <mutex>
#include <vector>

/** The worker queue the back ends and the drift controllers share: posted work keeps its
    order and goes ahead of due timers, and stopping waits for the work under way and runs
    nothing after. (Its timers are covered where the drift controllers use them.) */
class WorkerQueueTest : public QObject {
    Q_OBJECT

private slots:
    void postedWorkRunsInOrderAheadOfTimers()
    {
        std::mutex mutex;
        std::vector<int> ran;
        auto record = [&](int v) {
            std::lock_guard lock(mutex);
            ran.push_back(v);
        };
        std::atomic<bool> release{false};
        std::atomic<bool> started{false};
        bool threadStarted = false;
        WorkerQueue queue([&] { threadStarted = true; });
        // Holds the worker while the rest is queued behind it.
        queue.post([&] {
            started = true;
            while (!release)
                std::this_thread::yield();
        });
        QTRY_VERIFY(started.load());
        auto timer = queue.schedule(std::chrono::milliseconds(1000), [&] { record(-1); });
        for (int i = 0; i < 5; ++i)
            queue.post([&, i] { record(i); });
        release = true;
        QTRY_COMPARE(int([&] {
                         std::lock_guard lock(mutex);
                         return ran.size();
                     }()),
                     6);
        timer->cancelAndWait();
        QVERIFY(threadStarted);
        QCOMPARE(ran, (std::vector<int>{0, 1, 2, 3, 4, -1}));
    }

    void aFirstTickLaterThanAtOnceWaitsItsTime()
    {
        std::atomic<int> late{0}, soon{0};
        std::atomic<bool> marker{false};
        WorkerQueue queue;
        auto lateTimer = queue.schedule(
            std::chrono::milliseconds(10), [&] { ++late; }, std::chrono::milliseconds(60000));
        auto soonTimer = queue.schedule(
            std::chrono::milliseconds(20), [&] { ++soon; }, std::chrono::milliseconds(20));
        queue.post([&] { marker = true; });
        QTRY_VERIFY(marker.load());
        QTRY_VERIFY(soon.load() >= 3); // then every period
        QCOMPARE(late.load(), 0);
        lateTimer->cancelAndWait();
        soonTimer->cancelAndWait();
    }

    void stopFinishesTheWorkUnderWayAndRunsNothingAfter()
    {
        std::atomic<int> ran{0};
        std::atomic<bool> started{false}, release{false};
        WorkerQueue queue;
        queue.post([&] {
            started = true;
            while (!release)
                std::this_thread::yield();
            ++ran;
        });
        QTRY_VERIFY(started.load());
        std::thread stopper([&] { queue.stop(); });
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        release = true;
        stopper.join();
        QCOMPARE(ran.load(), 1);
        queue.post([&] { ran += 100; });
        queue.stop();
        QCOMPARE(ran.load(), 1);
    }
};

QTEST_GUILESS_MAIN(WorkerQueueTest)
#include "WorkerQueueTest.moc"
