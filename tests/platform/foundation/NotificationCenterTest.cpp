/*
 * Exercises how observers are registered, called and removed, and on which thread they run. The
 * tests share the one default center, so each uses its own notification name and leaves no
 * observer that refers to its locals. A registration ends with its token or its owner; a post runs
 * observers before it returns, unless they asked for main-thread delivery.
 */
#include "platform/foundation/NotificationCenter.h"

#include <QTest>
#include <QThread>

class NotificationCenterTest : public QObject {
    Q_OBJECT
private slots:
    void deliversNameObjectAndUserInfoSynchronously()
    {
        auto &nc = NotificationCenter::defaultCenter();
        QList<Notification> seen;
        NotificationToken token = nc.addObserver("rawDeviceAdded", [&](const Notification &n) {
            seen.append(n);
        });
        // Must not reach the observer: the count of 1 below covers both posts, and is read without
        // running an event loop.
        nc.post("otherName");
        nc.post("rawDeviceAdded", QVariantMap{{"row", 3}, {"col", 5}}, {{"uid", "pci-0000:00:14.0"}});
        QCOMPARE(seen.size(), 1);
        QCOMPARE(seen[0].name, QString("rawDeviceAdded"));
        QCOMPARE(seen[0].object.toMap().value("row").toInt(), 3);
        QCOMPARE(seen[0].userInfo.value("uid").toString(), QString("pci-0000:00:14.0"));
    }

    void tokenRemovesObserverWhenDestroyed()
    {
        auto &nc = NotificationCenter::defaultCenter();
        int calls = 0;
        {
            NotificationToken token = nc.addObserver("n1", [&](const Notification &) { ++calls; });
            nc.post("n1");
            // The registration moves along with the token, so the second post still counts; the
            // third comes after the block has destroyed both tokens and does not.
            NotificationToken moved = std::move(token);
            nc.post("n1");
        }
        nc.post("n1");
        QCOMPARE(calls, 2);
        QCOMPARE(nc.observerCount("n1"), 0);
    }

    void ownerBoundObserverNeverOutlivesOwner()
    {
        auto &nc = NotificationCenter::defaultCenter();
        int calls = 0;
        auto *owner = new QObject;
        // No token is kept here; deleting the owner is what ends the registration.
        nc.addObserver(owner, "n2", [&](const Notification &) { ++calls; });
        nc.post("n2");
        delete owner;
        nc.post("n2");
        QCOMPARE(calls, 1);
        QCOMPARE(nc.observerCount("n2"), 0);
    }

    void observerMayRemoveItselfWhilePosting()
    {
        auto &nc = NotificationCenter::defaultCenter();
        int first = 0, second = 0;
        // Declared before the first callback, which captures b by reference and resets it before
        // the second observer has had its turn.
        NotificationToken a, b;
        a = nc.addObserver("n3", [&](const Notification &) {
            ++first;
            b.reset();
        });
        b = nc.addObserver("n3", [&](const Notification &) { ++second; });
        nc.post("n3");
        nc.post("n3");
        QCOMPARE(first, 2);
        // Zero holds only if observers run in the order they were added and a post skips one
        // removed while it is under way. The second post resets an already empty token.
        QCOMPARE(second, 0);
    }

    void mainThreadDeliveryFromAnotherThread()
    {
        auto &nc = NotificationCenter::defaultCenter();
        QThread *deliveredOn = nullptr;
        QThread *postedOn = nullptr;
        NotificationToken token = nc.addObserver(
            "changeSampeRate", [&](const Notification &) { deliveredOn = QThread::currentThread(); },
            NotificationCenter::Delivery::MainThread);
        std::unique_ptr<QThread> worker(QThread::create([&] {
            postedOn = QThread::currentThread();
            nc.post("changeSampeRate");
        }));
        worker->start();
        // Blocks the main thread until the post has returned, so a post that waited for its
        // main-thread observer would hang here. Delivery happens later, when QTRY_VERIFY runs the
        // event loop.
        worker->wait();
        QTRY_VERIFY(deliveredOn != nullptr);
        QCOMPARE(deliveredOn, QThread::currentThread());
        QVERIFY(postedOn != deliveredOn);
    }
};

QTEST_GUILESS_MAIN(NotificationCenterTest)
#include "NotificationCenterTest.moc"
