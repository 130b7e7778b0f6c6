#include "platform/audio/pipewire/AggregateDeviceStore.h"
#include "platform/audio/pipewire/PipeWireDeviceIdentity.h"

#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

class PipeWireIdentityTest : public QObject {
    Q_OBJECT

private slots:
    void modelUID_data()
    {
        QTest::addColumn<QString>("product");
        QTest::addColumn<QString>("vendor");
        QTest::addColumn<QString>("productId");
        QTest::addColumn<QString>("expected");
        QTest::newRow("server form") << "K7"
                                     << "0x309c"
                                     << "0x0007"
                                     << "K7:309C:0007";
        QTest::newRow("bare hex") << "K7"
                                  << "309c"
                                  << "7"
                                  << "K7:309C:0007";
        QTest::newRow("upper-case prefix") << "K7"
                                           << "0X309C"
                                           << "0X0007"
                                           << "K7:309C:0007";
        QTest::newRow("no product") << ""
                                    << "0x309c"
                                    << "0x0007"
                                    << "";
        QTest::newRow("no vendor") << "K7"
                                   << ""
                                   << "0x0007"
                                   << "";
        QTest::newRow("not hex") << "K7"
                                 << "0x30zz"
                                 << "0x0007"
                                 << "";
        QTest::newRow("too wide") << "K7"
                                  << "0x1309c"
                                  << "0x0007"
                                  << "";
    }

    void modelUID()
    {
        QFETCH(QString, product);
        QFETCH(QString, vendor);
        QFETCH(QString, productId);
        QFETCH(QString, expected);
        QCOMPARE(PipeWireDeviceIdentity::modelUID(product, vendor, productId).value_or(QString()),
                 expected);
    }

    void transportType_data()
    {
        QTest::addColumn<QString>("bus");
        QTest::addColumn<bool>("virtualNode");
        QTest::addColumn<int>("expected");
        QTest::newRow("usb") << "usb" << false << int(AudioTransportType::Usb);
        QTest::newRow("usb null sink") << "usb" << true << int(AudioTransportType::Usb);
        QTest::newRow("bluetooth") << "bluetooth" << false << int(AudioTransportType::Bluetooth);
        QTest::newRow("pci") << "pci" << false << int(AudioTransportType::BuiltIn);
        QTest::newRow("null sink") << "" << true << int(AudioTransportType::Virtual);
        QTest::newRow("unknown") << "" << false << int(AudioTransportType::Unknown);
    }

    void transportType()
    {
        QFETCH(QString, bus);
        QFETCH(bool, virtualNode);
        QFETCH(int, expected);
        QCOMPARE(int(PipeWireDeviceIdentity::transportType(bus, virtualNode)), expected);
    }

    void storeKeepsDescriptionsAcrossInstances()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath("k7/aggregate-devices.json");
        const QVariantMap description{
            {"name", "ZYL Tarn Aggregation K7"},
            {"uid", "aggregationX"},
            {"subdevices", QVariantList{QVariantMap{{"uid", "X"}, {"drift", 1}}}},
            {"master", "X"}};
        AggregateDeviceStore first(path);
        QVERIFY(first.load()); // no file yet: nothing stored, no error
        QVERIFY(first.descriptions().isEmpty());
        QVERIFY(first.add(description));

        AggregateDeviceStore second(path);
        QVERIFY(second.load());
        QCOMPARE(second.descriptions().size(), 1);
        const QVariantMap found = second.find("aggregationX");
        QCOMPARE(found.value("name").toString(), QStringLiteral("ZYL Tarn Aggregation K7"));
        QCOMPARE(found.value("master").toString(), QStringLiteral("X"));
        QCOMPARE(found.value("subdevices").toList().first().toMap().value("drift").toInt(), 1);
        QVERIFY(second.find("other").isEmpty());
    }

    void corruptStoreIsKeptAside()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath("aggregate-devices.json");
        {
            QFile f(path);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write("{ not json");
        }
        AggregateDeviceStore store(path);
        QString error;
        QVERIFY(!store.load(&error));
        QVERIFY(error.contains(path));
        QVERIFY(store.descriptions().isEmpty());
        QVERIFY(store.add(QVariantMap{{"name", "n"}, {"uid", "u"}}));
        QFile aside(path + ".corrupt");
        QVERIFY(aside.open(QIODevice::ReadOnly));
        QCOMPARE(aside.readAll(), QByteArray("{ not json"));
        AggregateDeviceStore reread(path);
        QVERIFY(reread.load());
        QCOMPARE(reread.descriptions().size(), 1);
    }

    void unwritableStoreKeepsNothing()
    {
        QTemporaryDir dir;
        QFile blocker(dir.filePath("file"));
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        blocker.close();
        // The folder the record would go into is a file: the write fails.
        AggregateDeviceStore store(dir.filePath("file/aggregate-devices.json"));
        QString error;
        QVERIFY(!store.add(QVariantMap{{"name", "n"}, {"uid", "u"}}, &error));
        QVERIFY(!error.isEmpty());
        QVERIFY(store.descriptions().isEmpty());
    }
};

QTEST_GUILESS_MAIN(PipeWireIdentityTest)
#include "PipeWireIdentityTest.moc"
