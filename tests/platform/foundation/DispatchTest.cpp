#include "platform/foundation/Dispatch.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTest>
#include <QThread>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

class DispatchTest : public QObject {
    Q_OBJECT
private slots:
    void delayedWorkRunsOnMainThreadAfterTheDelay()
    {
        QThread *ranOn = nullptr;
        QElapsedTimer clock;
        qint64 elapsed = -1;
        clock.start();
        std::unique_ptr<QThread> worker(QThread::create([&] {
            dispatchAfterMilliseconds(200, [&] {
                ranOn = QThread::currentThread();
                elapsed = clock.elapsed();
            });
        }));
        worker->start();
        worker->wait();
        QTRY_VERIFY_WITH_TIMEOUT(ranOn != nullptr, 5000);
        QCOMPARE(ranOn, QThread::currentThread());
        QVERIFY(elapsed >= 190);
    }

    void mainAsyncRunsInOrder()
    {
        QList<int> order;
        dispatchMainAsync([&] { order.append(1); });
        dispatchMainAsync([&] { order.append(2); });
        QVERIFY(isMainThread());
        QTRY_COMPARE(order, (QList<int>{1, 2}));
    }

    /** Several threads post while the main thread posts and runs what came: each thread's
        work runs on the main thread in the order it was posted. Under ThreadSanitizer this is
        what grows Qt's posted-event list from several threads at once. */
    void postsFromManyThreadsRunInTheirOrder()
    {
        constexpr int kThreads = 4, kPosts = 300;
        std::vector<QList<int>> ran(kThreads + 1);
        std::atomic<int> offMain{0};
        std::vector<std::thread> posters;
        for (int t = 0; t < kThreads; ++t)
            posters.emplace_back([&, t] {
                for (int i = 0; i < kPosts; ++i)
                    dispatchMainAsync([&, t, i] {
                        if (!isMainThread())
                            offMain.fetch_add(1, std::memory_order_relaxed);
                        ran[size_t(t)].append(i);
                    });
            });
        for (int i = 0; i < kPosts; ++i) {
            dispatchMainAsync([&, i] { ran[kThreads].append(i); });
            if (i % 50 == 0)
                QCoreApplication::processEvents();
        }
        for (std::thread &poster : posters)
            poster.join();
        QList<int> expected;
        for (int i = 0; i < kPosts; ++i)
            expected.append(i);
        for (const QList<int> &list : ran)
            QTRY_COMPARE(list, expected);
        QCOMPARE(offMain.load(), 0);
    }

    void workForAContextThatWentFirstNeverRuns()
    {
        bool ran = false;
        auto context = std::make_unique<QObject>();
        std::thread poster([&] { postToThreadOf(context.get(), [&] { ran = true; }); });
        poster.join();
        context.reset();
        QCoreApplication::processEvents();
        QVERIFY(!ran);
    }
};

QTEST_GUILESS_MAIN(DispatchTest)
#include "DispatchTest.moc"
