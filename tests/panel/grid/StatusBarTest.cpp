/*
 * Checks the bar by filling the shared ZYLShareHelper values, posting notifications and reading
 * the label texts back. The expected lists show which labels a notification refreshes and which
 * keep an older value although the shared one has changed. A refresh for changeSampeRate goes
 * through the event loop, so its tests look at the time between the post and the delivery. The
 * last test follows the label positions as texts get wider.
 */
#include "GridFixture.h"
#include "panel/controls/KZLabel.h"
#include "panel/controls/NSColor.h"
#include "panel/device/K7Notifications.h"
#include "panel/grid/ZYLBottomView.h"

#include <QTest>

#include <thread>

/** The status bar's texts after each notification it observes, and its label chain. */
class StatusBarTest : public QObject {
    Q_OBJECT
    QTemporaryDir m_dir;

    // Writes the shared values without posting anything, so an existing bar keeps its old texts
    // until a notification follows.
    static void setDevice(const QString &nameAndMac, const QString &sn, const QString &version,
                          const QString &rate)
    {
        ZYLShareHelper &s = ZYLShareHelper::shared();
        s.deviceNameAndMac = nameAndMac;
        s.deviceSn = sn;
        s.deviceVersion = version;
        s.sampleRate = rate;
    }

    // The order is fixed and the tests index into it: 0 is the name, 1 the serial number and 4 the
    // sample rate.
    static QStringList texts(const ZYLBottomView &bar)
    {
        QStringList out;
        for (KZLabel *l :
             {bar.namel, bar.snl, bar.softVersionl, bar.statuel, bar.samplel, bar.bufferl})
            out.append(l->stringValue());
        return out;
    }

    static void post(const QString &name) { NotificationCenter::defaultCenter().post(name); }

private slots:
    void initTestCase() { qputenv("K7_DEFAULTS_FILE", m_dir.filePath("defaults.json").toUtf8()); }

    // The shared values outlive each bar, so they are put back before every test. With the other
    // three empty, their labels show bare captions.
    void init() { setDevice(QStringLiteral("0000"), {}, {}, {}); }

    void beforeAnyDeviceShowsCaptionsOnly()
    {
        ZYLBottomView bar;
        QCOMPARE(texts(bar),
                 QStringList({"0000", QString::fromUtf8("序列号："), QString::fromUtf8("固件:v"),
                              "OTG MAX:", QString::fromUtf8("采样率:"), ""}));
        // Both names must point to the same label; the pointers are compared, not the texts.
        QCOMPARE(bar.temL, bar.bufferl);
        QCOMPARE(bar.namel->textColor(), labelTextColor());
        QCOMPARE(bar.namel->font().pixelSize(), 12);
        QCOMPARE(bar.namel->alignment(), Qt::AlignHCenter);
    }

    void textsFollowEveryNotification()
    {
        ZYLBottomView bar;
        // Written by hand first, so that the bare "OTG MAX:" expected below shows that
        // rawDeviceAdded rewrites this label too.
        bar.statuel->setStringValue(QString::fromUtf8("OTG MAX:已连接"));
        setDevice(QStringLiteral("K7-1A2B"), QStringLiteral("0011AABB"), QStringLiteral("1.05"),
                  QStringLiteral("48000Hz"));
        const QStringList added = {
            "K7-1A2B",  QString::fromUtf8("序列号：0011AABB"), QString::fromUtf8("固件:v1.05"),
            "OTG MAX:", QString::fromUtf8("采样率:48000Hz"),   ""};
        post(K7Notification::rawDeviceAdded);
        QCOMPARE(texts(bar), added);

        // Removal blanks the captions as well, but leaves the shared values alone: the name is
        // back after initFinish without being set again.
        post(K7Notification::rawDeviceRemoved);
        QCOMPARE(texts(bar), QStringList(6, QString()));

        // "initFinish" refreshes the same labels, the rate written by the audio set-up too.
        ZYLShareHelper::shared().sampleRate = QStringLiteral("96000Hz");
        post(K7Notification::initFinish);
        QCOMPARE(texts(bar).at(4), QString::fromUtf8("采样率:96000Hz"));
        QCOMPARE(texts(bar).at(0), QStringLiteral("K7-1A2B"));

        // "deviceNameGet" changes the name only.
        setDevice(QStringLiteral("K7-FFFF"), QStringLiteral("X"), QStringLiteral("Y"),
                  QStringLiteral("44100Hz"));
        // All four shared values differ by now, yet the serial number and the rate still read
        // 0011AABB and 96000Hz.
        post(K7Notification::deviceNameGet);
        QStringList expected = texts(bar);
        QCOMPARE(expected.at(0), QStringLiteral("K7-FFFF"));
        QCOMPARE(expected.at(1), QString::fromUtf8("序列号：0011AABB"));
        QCOMPARE(expected.at(4), QString::fromUtf8("采样率:96000Hz"));
    }

    void sampleRateFromAnotherThreadChangesOnTheMainThread()
    {
        ZYLBottomView bar;
        setDevice(QStringLiteral("K7-1A2B"), QStringLiteral("0011AABB"), QStringLiteral("1.05"),
                  QStringLiteral("44100Hz"));
        QString before = bar.samplel->stringValue();
        std::thread poster(
            [] { NotificationCenter::defaultCenter().post(K7Notification::changeSampeRate); });
        // Joining makes sure the post has returned, and the main thread has not run its event loop
        // since, so the comparison below cannot race with the refresh.
        poster.join();
        // Nothing has changed on the posting thread: the refresh waits for the main thread.
        QCOMPARE(bar.samplel->stringValue(), before);
        QTRY_COMPARE(bar.samplel->stringValue(), QString::fromUtf8("采样率:44100Hz"));
        // Only the rate changed.
        QCOMPARE(bar.namel->stringValue(), QStringLiteral("0000"));
        QCOMPARE(bar.snl->stringValue(), QString::fromUtf8("序列号："));
    }

    void aRefreshQueuedForADestroyedBarIsDropped()
    {
        auto *bar = new ZYLBottomView;
        post(K7Notification::changeSampeRate);
        // The bar goes away between the post and the next run of the event loop, while the refresh
        // is still pending.
        delete bar;
        QTest::qWait(20); // the queued refresh must not touch the deleted bar
    }

    void labelsChainSeventyApart()
    {
        QWidget window;
        auto *bar = new ZYLBottomView(&window);
        window.resize(945, 750);
        bar->setGeometry(0, 708, 945, 42);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        const QList<KZLabel *> chain = {bar->namel,   bar->snl,     bar->softVersionl,
                                        bar->statuel, bar->samplel, bar->bufferl};
        auto verifyChain = [&] {
            QCOMPARE(bar->namel->x(), 70);
            // QRect::right() is the last pixel inside the label, hence the 1. A label at 70 that
            // is 40 wide ends at 109, so the next one starts at 109 + 1 + 70 = 180.
            for (int i = 1; i < chain.size(); ++i)
                QCOMPARE(chain[i]->x(), chain[i - 1]->geometry().right() + 1 + 70);
            for (KZLabel *l : chain) {
                QCOMPARE(l->width(), l->sizeHint().width());
                // 21 is half of the bar's height of 42; one pixel of slack covers the rounding of
                // the centre for even heights.
                QVERIFY(qAbs(l->geometry().center().y() - 21) <= 1);
            }
        };
        verifyChain();
        const int snX = bar->snl->x();
        ZYLShareHelper::shared().deviceNameAndMac =
            QStringLiteral("A much longer device name-1A2B");
        // The new positions are checked right after the post, without running the event loop in
        // between.
        post(K7Notification::deviceNameGet);
        QVERIFY(bar->snl->x() > snX);
        verifyChain();
        // A text written from outside (the root view's OTG tick) moves the labels after it.
        const int rateX = bar->samplel->x();
        // Setting the text directly moves the later labels by way of the event loop, so the check
        // has to wait for it.
        bar->statuel->setStringValue(QString::fromUtf8("OTG MAX:已连接"));
        QTRY_VERIFY(bar->samplel->x() > rateX);
        verifyChain();
    }
};

QTEST_MAIN(StatusBarTest)
#include "StatusBarTest.moc"
