#include "platform/foundation/UserDefaults.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

class UserDefaultsTest : public QObject {
    Q_OBJECT
private slots:
    void valuesComeBackWithTheirTypeAfterReload()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath("defaults.json");
        QVariantList matrix;
        for (int r = 0; r < 12; ++r) {
            QVariantList row;
            for (int s = 0; s < 14; ++s)
                row.append(r == s);
            matrix.append(QVariant(row));
        }
        {
            UserDefaults d(path);
            d.set("channelK7MapArray", matrix);
            d.set("channelRowName2", QStringLiteral("麦克风"));
            d.set("HPVolume", 57.0);
            d.set("volume110", 0);
            d.set("startup", true);
        }
        UserDefaults d(path);
        const QVariantList back = d.arrayForKey("channelK7MapArray");
        QCOMPARE(back.size(), 12);
        const QVariant cell = back[3].toList()[3];
        QCOMPARE(cell.typeId(), int(QMetaType::Bool));
        QCOMPARE(back, matrix);
        QCOMPARE(d.stringForKey("channelRowName2"), QStringLiteral("麦克风"));
        QCOMPARE(d.doubleForKey("HPVolume"), 57.0);
        QVERIFY(d.contains("volume110"));
        QCOMPARE(d.integerForKey("volume110"), 0);
        QCOMPARE(d.object("startup").typeId(), int(QMetaType::Bool));
    }

    void missingOrMistypedValuesGiveEmptyResults()
    {
        QTemporaryDir dir;
        UserDefaults d(dir.filePath("d.json"));
        d.set("text", "abc");
        QVERIFY(d.arrayForKey("absent").isEmpty());
        QVERIFY(d.arrayForKey("text").isEmpty());
        QCOMPARE(d.integerForKey("text"), 0);
        QCOMPARE(d.boolForKey("absent"), false);
        QVERIFY(!d.contains("absent"));
        d.remove("text");
        QVERIFY(!d.contains("text"));
    }

    void corruptFileIsKeptAsideAndDefaultsStartEmpty()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath("bad.json");
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("{ not json at all");
        f.close();
        UserDefaults d(path);
        QVERIFY(d.arrayForKey("channelK7MapArray").isEmpty());
        // The unreadable file is kept aside before anything overwrites it.
        d.set("startup", true);
        const QStringList kept = QDir(dir.path()).entryList({"bad.json.unreadable-*"});
        QCOMPARE(kept.size(), 1);
        QFile keptFile(dir.filePath(kept.first()));
        QVERIFY(keptFile.open(QIODevice::ReadOnly));
        QCOMPARE(keptFile.readAll(), QByteArray("{ not json at all"));
    }
};

QTEST_GUILESS_MAIN(UserDefaultsTest)
#include "UserDefaultsTest.moc"
