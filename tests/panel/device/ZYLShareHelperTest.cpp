/*
 * Checks the process-wide shared state: its values before anything has written to it, then the
 * routing matrix as it goes through the defaults store and comes back.
 */
#include "panel/device/ZYLShareHelper.h"
#include "platform/foundation/UserDefaults.h"

#include <QTemporaryDir>
#include <QTest>

class ZYLShareHelperTest : public QObject {
    Q_OBJECT
    QTemporaryDir m_dir;

private slots:
    void initTestCase() { qputenv("K7_DEFAULTS_FILE", m_dir.filePath("defaults.json").toUtf8()); }

    // Has to run before the routing test: Qt Test calls slots in declaration order, and both share
    // one instance, whose matrix the other test changes.
    void startsWithTheDocumentedValues()
    {
        auto &s = ZYLShareHelper::shared();
        QCOMPARE(&s, &ZYLShareHelper::shared());
        QCOMPARE(s.mac, QString("0000"));
        QCOMPARE(s.deviceNameAndMac, QString("0000"));
        QVERIFY(s.deviceName.isEmpty() && s.deviceSn.isEmpty() && s.deviceVersion.isEmpty());
        QVERIFY(s.sampleRate.isEmpty());
        QVERIFY(!s.inputUnits && !s.outputUnits && !s.audio && !s.hardwareDevice);
        QCOMPARE(s.indexQuoteArray, QList<int>(14, 0));
        QVERIFY(s.channelMapArray().isEmpty());
    }

    void routingMatrixIsStoredWholeInTheDefaults()
    {
        auto &s = ZYLShareHelper::shared();
        const QVariantList a{QVariant(QVariantList{true, false}), QVariant(QVariantList{false, true})};
        s.setChannelMapArray(a);
        QCOMPARE(s.channelMapArray(), a);
        const QVariantList b{QVariant(QVariantList{false})};
        s.setChannelMapArray(b);
        QCOMPARE(s.channelMapArray(), b);
        // Both indices count from 0, row first. Row 5 and column 14 lie outside the 2 by 2 matrix
        // and read as not routed.
        QVERIFY(ZYLShareHelper::isRouted(a, 1, 1));
        QVERIFY(!ZYLShareHelper::isRouted(a, 1, 0));
        QVERIFY(!ZYLShareHelper::isRouted(a, 5, 0));
        QVERIFY(!ZYLShareHelper::isRouted(a, 0, 14));
        UserDefaults::standard().set("channelK7MapArray", "not a matrix");
        QVERIFY(s.channelMapArray().isEmpty());
    }
};

QTEST_GUILESS_MAIN(ZYLShareHelperTest)
#include "ZYLShareHelperTest.moc"
