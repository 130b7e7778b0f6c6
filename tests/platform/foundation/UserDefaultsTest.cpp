#include "platform/foundation/UserDefaults.h"
#include "tests/support/ReadOnlyFolder.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTemporaryFile>
#include <QTest>

#include <cstdio>
#include <unistd.h>

namespace {

// What this process writes to standard error while it lives.
class StderrCapture {
public:
    StderrCapture()
    {
        m_file.open();
        std::fflush(stderr);
        m_saved = dup(STDERR_FILENO);
        dup2(m_file.handle(), STDERR_FILENO);
    }
    ~StderrCapture()
    {
        std::fflush(stderr);
        dup2(m_saved, STDERR_FILENO);
        close(m_saved);
    }
    QString text()
    {
        std::fflush(stderr);
        QFile reader(m_file.fileName());
        reader.open(QIODevice::ReadOnly);
        return QString::fromUtf8(reader.readAll());
    }

private:
    QTemporaryFile m_file;
    int m_saved = -1;
};

QJsonObject onDisk(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? QJsonDocument::fromJson(f.readAll()).object()
                                       : QJsonObject();
}

} // namespace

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

    // A wheel gesture over a crosspoint stores a volume at every notch: one write, later.
    void aBurstOfChangesIsWrittenOnce()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath("defaults.json");
        UserDefaults d(path);
        for (int step = 0; step < 200; ++step)
            d.set("volume35", double(step) / 2);
        QCOMPARE(d.writeCount(), quint64(0));
        QVERIFY(d.hasPendingChanges());
        QVERIFY(!QFile::exists(path));
        QCOMPARE(d.doubleForKey("volume35"), 99.5);

        // The delayed write comes by itself, once.
        QTRY_VERIFY_WITH_TIMEOUT(!d.hasPendingChanges(), 10000);
        QCOMPARE(d.writeCount(), quint64(1));
        QCOMPARE(onDisk(path).value("volume35").toDouble(), 99.5);

        // synchronize() writes at once, and only when something changed.
        d.set("startup", true);
        QVERIFY(d.synchronize());
        QCOMPARE(d.writeCount(), quint64(2));
        QVERIFY(onDisk(path).value("startup").toBool());
        QVERIFY(d.synchronize());
        QCOMPARE(d.writeCount(), quint64(2));
    }

    void pendingChangesAreWrittenWhenTheDefaultsGo()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath("defaults.json");
        {
            UserDefaults d(path);
            d.set("channelName2", QStringLiteral("Mic"));
            d.remove("absent");
        }
        QCOMPARE(UserDefaults(path).stringForKey("channelName2"), QStringLiteral("Mic"));
    }

    void aFailedWriteSaysWhereAndWhyAndKeepsTheChanges()
    {
        QTemporaryDir dir;
        const QString folder = dir.filePath("settings");
        const QString path = folder + "/defaults.json";
        QVERIFY(QDir().mkpath(folder));
        {
            UserDefaults d(path);
            d.set("channelName2", QStringLiteral("before"));
        }
        UserDefaults d(path);
        d.set("channelName2", QStringLiteral("after"));
        {
            ReadOnlyFolder readOnly(folder);
            QVERIFY(readOnly.holds());
            StderrCapture err;
            QVERIFY(!d.synchronize());
            const QString printed = err.text();
            QCOMPARE(printed.count('\n'), 1);
            QVERIFY2(printed.contains(path), qPrintable(printed));
            QVERIFY2(printed.contains("Permission denied"), qPrintable(printed));
            QVERIFY(d.hasPendingChanges());
            QCOMPARE(d.stringForKey("channelName2"), QStringLiteral("after"));
            QCOMPARE(onDisk(path).value("channelName2").toString(), QStringLiteral("before"));

            // The same failure again is not repeated on the console.
            QVERIFY(!d.synchronize());
            QCOMPARE(err.text(), printed);
        }
        // Once the folder takes files again the kept changes reach the disk.
        QVERIFY(d.synchronize());
        QCOMPARE(onDisk(path).value("channelName2").toString(), QStringLiteral("after"));
    }
};

QTEST_GUILESS_MAIN(UserDefaultsTest)
#include "UserDefaultsTest.moc"
