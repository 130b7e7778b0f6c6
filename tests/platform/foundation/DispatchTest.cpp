#include "platform/foundation/Dispatch.h"

#include <QElapsedTimer>
#include <QTest>
#include <QThread>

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
};

QTEST_GUILESS_MAIN(DispatchTest)
#include "DispatchTest.moc"
