#include "platform/foundation/WorkerQueue.h"

#include <QTest>

#include <atomic>
#include <mutex>
#include <vector>

/** The worker queue the back ends and the drift controllers share: posted work keeps its
    order and goes ahead of due timers, and stopping waits for the work under way and runs
    nothing after, also when a handler ends the queue itself. (Its timers are covered where the
    drift controllers use them.) */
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

    // A task that took a strong reference from a weak one can end up holding the last
    // reference to the queue's owner, and so destroy the queue on its own worker.
    void aHandlerThatDestroysItsQueueEndsTheWorker()
    {
        struct Owner {
            explicit Owner(std::shared_ptr<std::atomic<bool>> d) : destroyed(std::move(d)) {}
            ~Owner()
            {
                queue.stop();
                destroyed->store(true);
            }
            std::shared_ptr<std::atomic<bool>> destroyed;
            WorkerQueue queue;
        };
        auto destroyed = std::make_shared<std::atomic<bool>>(false);
        auto ranAfter = std::make_shared<std::atomic<int>>(0);
        auto owner = std::make_shared<Owner>(destroyed);
        std::atomic<bool> started{false}, release{false};
        owner->queue.post([weak = std::weak_ptr<Owner>(owner), &started, &release] {
            const std::shared_ptr<Owner> held = weak.lock();
            started = true;
            while (!release)
                std::this_thread::yield();
        });
        owner->queue.post([ranAfter] { ++*ranAfter; });
        QTRY_VERIFY(started.load());
        owner.reset();
        QVERIFY(!destroyed->load());
        release = true;
        QTRY_VERIFY(destroyed->load());
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        QCOMPARE(ranAfter->load(), 0);
    }
};

QTEST_GUILESS_MAIN(WorkerQueueTest)
#include "WorkerQueueTest.moc"
