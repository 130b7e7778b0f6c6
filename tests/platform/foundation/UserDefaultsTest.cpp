#include "platform/foundation/UserDefaults.h"
#include "tests/support/ReadOnlyFolder.h"
#include "tests/support/StdoutCapture.h"

#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace {

QJsonObject onDisk(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? QJsonDocument::fromJson(f.readAll()).object()
                                       : QJsonObject();
}

// Another process with the same defaults file, as a second desktop session's panel.
class Peer {
public:
    explicit Peer(const QString &path, const QStringList &options = {})
    {
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_process.start(QStringLiteral(K7_DEFAULTS_PEER), QStringList{path} + options);
        m_process.waitForStarted();
    }
    ~Peer()
    {
        m_process.closeWriteChannel();
        if (!m_process.waitForFinished(5000))
            m_process.kill();
        m_process.waitForFinished();
    }
    void post(const QByteArray &command)
    {
        m_process.write(command + '\n');
        m_process.waitForBytesWritten(); // now, not when this process next runs its events
    }
    QByteArray answer()
    {
        while (!m_process.canReadLine() && m_process.waitForReadyRead(20000)) {
        }
        return m_process.readLine().trimmed();
    }
    QByteArray send(const QByteArray &command)
    {
        post(command);
        return answer();
    }

private:
    QProcess m_process;
};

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

    // A file the defaults cannot use is kept aside, said so, and never overwritten; the
    // defaults start empty and the next write makes a good file.
    void anUnusableFileIsKeptAsideAndDefaultsStartEmpty_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<qint64>("sparseSize"); // > 0: a file of this size, all zero bytes
        QTest::addColumn<QString>("says");
        QTest::newRow("not json") << QByteArray("{ not json at all") << qint64(0)
                                  << "unterminated object";
        QTest::newRow("json array") << QByteArray("[true]") << qint64(0) << "not a JSON object";
        // Far above anything the program writes: refused unread, however it starts.
        QTest::newRow("300 MiB") << QByteArray() << (qint64(300) << 20)
                                 << "314572800 bytes, more than the 4194304";
        QByteArray justOver = R"({"startup":true})";
        justOver.insert(1, QByteArray(UserDefaults::maximumFileSize + 1 - justOver.size(), ' '));
        QTest::newRow("valid, a byte over the limit")
            << justOver << qint64(0) << "4194305 bytes, more than the 4194304";
    }
    void anUnusableFileIsKeptAsideAndDefaultsStartEmpty()
    {
        QFETCH(QByteArray, content);
        QFETCH(qint64, sparseSize);
        QFETCH(QString, says);
        QTemporaryDir dir;
        const QString path = dir.filePath("bad.json");
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(content);
        if (sparseSize > 0)
            QVERIFY(f.resize(sparseSize));
        f.close();
        const qint64 size = QFileInfo(path).size();
        {
            StdoutCapture err(stderr);
            UserDefaults d(path);
            QVERIFY(d.arrayForKey("channelK7MapArray").isEmpty());
            QVERIFY(!d.contains("startup"));
            const QString printed = err.text();
            QCOMPARE(printed.count('\n'), 1);
            QVERIFY2(printed.contains(says), qPrintable(printed));
            QVERIFY2(printed.contains("kept as") && printed.contains("the defaults start empty"),
                     qPrintable(printed));

            d.set("channelName2", QStringLiteral("Mic"));
            QVERIFY(d.synchronize());
            QCOMPARE(err.text(), printed); // said once
        }
        QCOMPARE(onDisk(path).value("channelName2").toString(), QStringLiteral("Mic"));
        const QStringList kept = QDir(dir.path()).entryList({"bad.json.unreadable-*"});
        QCOMPARE(kept.size(), 1);
        QFile keptFile(dir.filePath(kept.first()));
        QCOMPARE(keptFile.size(), size);
        if (sparseSize == 0) {
            QVERIFY(keptFile.open(QIODevice::ReadOnly));
            QCOMPARE(keptFile.readAll(), content);
        }
    }

    // Two panels of one user share the file: each write keeps the other's keys, and each
    // sees the other's changes at its next read, with their types.
    void twoProcessesShareTheFile()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath("defaults.json");
        UserDefaults a(path);
        Peer b(path);
        QCOMPARE(b.send("get channelName2"), QByteArray("none")); // b has read the empty file

        a.set("channelName2", QStringLiteral("from a"));
        QVERIFY(a.synchronize());
        QCOMPARE(b.send(R"(set channelName4 "from b")"), QByteArray("ok"));
        QCOMPARE(b.send("sync"), QByteArray("ok"));
        QCOMPARE(onDisk(path).value("channelName2").toString(), QStringLiteral("from a"));
        QCOMPARE(onDisk(path).value("channelName4").toString(), QStringLiteral("from b"));
        QCOMPARE(a.stringForKey("channelName4"), QStringLiteral("from b"));
        QCOMPARE(b.send("get channelName2"), QByteArray(R"(QString "from a")"));

        // The routing matrix crosses as booleans, both ways.
        QCOMPARE(b.send("set channelK7MapArray [[true,false],[false,true]]"), QByteArray("ok"));
        QCOMPARE(b.send("sync"), QByteArray("ok"));
        const QVariantList matrix = a.arrayForKey("channelK7MapArray");
        QCOMPARE(matrix.size(), 2);
        QCOMPARE(matrix[1].toList()[1].typeId(), int(QMetaType::Bool));
        QCOMPARE(matrix, (QVariantList{QVariantList{true, false}, QVariantList{false, true}}));
        a.set("channelK7MapArray", QVariantList{QVariantList{false, true}});
        QVERIFY(a.synchronize());
        QCOMPARE(b.send("get channelK7MapArray"), QByteArray("QVariantList [[false,true]]"));

        // A change not yet written stays over what the other process wrote meanwhile.
        a.set("channelName6", QStringLiteral("a, unwritten"));
        QCOMPARE(b.send(R"(set channelName6 "from b")"), QByteArray("ok"));
        QCOMPARE(b.send(R"(set channelName8 "from b")"), QByteArray("ok"));
        QCOMPARE(b.send("sync"), QByteArray("ok"));
        QCOMPARE(a.stringForKey("channelName6"), QStringLiteral("a, unwritten"));
        QCOMPARE(a.stringForKey("channelName8"), QStringLiteral("from b"));
        QVERIFY(a.synchronize()); // the later write of one key wins
        QCOMPARE(b.send("get channelName6"), QByteArray(R"(QString "a, unwritten")"));

        // A removal reaches the other process and is not undone by its next write.
        a.remove("channelName4");
        QVERIFY(a.synchronize());
        QCOMPARE(b.send("set startup true"), QByteArray("ok"));
        QCOMPARE(b.send("sync"), QByteArray("ok"));
        QVERIFY(!onDisk(path).contains("channelName4"));
        QCOMPARE(b.send("get channelName4"), QByteArray("none"));
        QCOMPARE(b.send("get startup"), QByteArray("bool true"));
        QCOMPARE(a.object("startup").typeId(), int(QMetaType::Bool));
    }

    // Both write at the same time, each after every change: the lock keeps every key.
    void writesAtTheSameTimeLoseNothing()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath("defaults.json");
        UserDefaults a(path);
        // A file of some size widens the time between each write's read and its rename.
        a.set("pad", QString(512 * 1024, QLatin1Char('-')));
        QVERIFY(a.synchronize());
        Peer b(path);
        QCOMPARE(b.send("get x"), QByteArray("none"));
        constexpr int n = 100;
        b.post("burst b " + QByteArray::number(n));
        for (int i = 0; i < n; ++i) {
            a.set(QStringLiteral("a%1").arg(i), i);
            // On a busy machine a write may find the lock taken longer than it waits; then it
            // is kept for a retry, which must lose nothing either.
            QVERIFY(a.synchronize() || a.waitsForLock());
        }
        QCOMPARE(b.answer(), QByteArray("ok"));
        QTRY_COMPARE_WITH_TIMEOUT(onDisk(path).size(), 2 * n + 1, 30000);
        QVERIFY(!a.hasPendingChanges());
        const QJsonObject disk = onDisk(path);
        for (int i = 0; i < n; ++i) {
            QCOMPARE(disk.value(QStringLiteral("a%1").arg(i)).toInt(-1), i);
            QCOMPARE(disk.value(QStringLiteral("b%1").arg(i)).toInt(-1), i);
        }
        QCOMPARE(a.integerForKey(QStringLiteral("b%1").arg(n - 1)), n - 1);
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

    // Another process keeps the lock (a panel stalled mid-write on a slow disk): a write
    // gives up soon, the changes stay readable and are written, without another change,
    // once the lock is free.
    void aHeldLockKeepsTheChangesUntilItIsFree()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath("defaults.json");
        UserDefaults d(path);
        d.set("channelName2", QStringLiteral("before"));
        QVERIFY(d.synchronize());
        Peer holder(path);
        QCOMPARE(holder.send("hold"), QByteArray("ok"));

        StdoutCapture err(stderr);
        d.set("channelName2", QStringLiteral("while held"));
        d.set("startup", true);
        QElapsedTimer clock;
        clock.start();
        QVERIFY(!d.synchronize());
        // Far above the wait, far below forever.
        QVERIFY2(clock.elapsed() < 10000, qPrintable(QString::number(clock.elapsed())));
        QVERIFY(d.waitsForLock());
        QVERIFY(d.hasPendingChanges());
        QCOMPARE(d.stringForKey("channelName2"), QStringLiteral("while held"));
        QVERIFY(d.boolForKey("startup"));
        QCOMPARE(onDisk(path).value("channelName2").toString(), QStringLiteral("before"));

        // Said once, however often it is tried again meanwhile.
        QVERIFY(!d.synchronize());
        QTest::qWait(2 * int(UserDefaults::lockRetryInterval.count()) + 500);
        const QString printed = err.text();
        QCOMPARE(printed.count('\n'), 1);
        QVERIFY2(printed.contains(path + ".lock") && printed.contains("could not be saved") &&
                     printed.contains("yet"),
                 qPrintable(printed));
        QVERIFY(d.hasPendingChanges());

        QCOMPARE(holder.send("release"), QByteArray("ok"));
        QTRY_VERIFY_WITH_TIMEOUT(!d.hasPendingChanges(), 30000);
        QCOMPARE(onDisk(path).value("channelName2").toString(), QStringLiteral("while held"));
        QVERIFY(onDisk(path).value("startup").toBool());
        QVERIFY(!d.waitsForLock());
        QCOMPARE(err.text(), printed);
    }

    // The signal that ends a wait for the lock has its handler from the start: one that comes
    // before any save waited leaves the process running.
    void theLockWaitSignalIsHarmlessBeforeAnyWait()
    {
        QTemporaryDir dir;
        Peer peer(dir.filePath("defaults.json"));
        QCOMPARE(peer.send("raise " + QByteArray::number(SIGRTMAX)), QByteArray("ok"));
        QCOMPARE(peer.send("set startup true"), QByteArray("ok"));
        QCOMPARE(peer.send("sync"), QByteArray("ok"));
    }

    // Where sigaction() refuses a handler for that signal, a save does not wait for a held
    // lock: it says once that the wait cannot be bounded, keeps the changes and saves them
    // once the lock is free.
    void withoutTheLockWaitSignalAHeldLockIsNotWaitedFor()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath("defaults.json");
        const int held = ::open(QFile::encodeName(path + ".lock").constData(),
                                O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        QVERIFY(held >= 0);
        QCOMPARE(flock(held, LOCK_EX | LOCK_NB), 0);
        StdoutCapture err(stderr);
        Peer peer(path, {"refuse-lock-signal"});
        for (const char *key : {"startup", "other"}) {
            QCOMPARE(peer.send(QByteArray("set ") + key + " true"), QByteArray("ok"));
            QElapsedTimer clock;
            clock.start();
            QCOMPARE(peer.send("sync"), QByteArray("failed"));
            QVERIFY2(clock.elapsed() < 10000, qPrintable(QString::number(clock.elapsed())));
        }
        ::close(held);
        QTRY_VERIFY_WITH_TIMEOUT(onDisk(path).value("other").toBool(), 30000);
        QVERIFY(onDisk(path).value("startup").toBool());
        QCOMPARE(peer.send("get other"), QByteArray("bool true"));
        const QString printed = err.text();
        QCOMPARE(printed.count("cannot be bounded"), 1);
        QVERIFY2(printed.contains("does not wait"), qPrintable(printed));
    }

    // The lock is the program's own file: a link in its place is not followed, whether it
    // leads nowhere or to a file of the user's; saving goes on as when the lock is held.
    void aLinkInPlaceOfTheLockIsNeverFollowed_data()
    {
        QTest::addColumn<bool>("targetExists");
        QTest::newRow("dangling") << false;
        QTest::newRow("to a file") << true;
    }
    void aLinkInPlaceOfTheLockIsNeverFollowed()
    {
        QFETCH(bool, targetExists);
        QTemporaryDir dir;
        const QString path = dir.filePath("defaults.json");
        const QString target = dir.filePath("elsewhere");
        if (targetExists) {
            QFile f(target);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write("the user's own file\n");
        }
        const QDateTime modified = QFileInfo(target).lastModified();
        QVERIFY(QFile::link(target, path + ".lock"));

        StdoutCapture err(stderr);
        UserDefaults d(path);
        d.set("channelName2", QStringLiteral("Mic"));
        QVERIFY(!d.synchronize());
        QVERIFY(d.waitsForLock());
        QCOMPARE(d.stringForKey("channelName2"), QStringLiteral("Mic"));
        QVERIFY(!QFile::exists(path));
        QCOMPARE(QFileInfo::exists(target), targetExists);
        if (targetExists) {
            QFile f(target);
            QVERIFY(f.open(QIODevice::ReadOnly));
            QCOMPARE(f.readAll(), QByteArray("the user's own file\n"));
            QCOMPARE(QFileInfo(target).lastModified(), modified);
        }
        const QString printed = err.text();
        QCOMPARE(printed.count('\n'), 1);
        QVERIFY2(printed.contains(path + ".lock") && printed.contains("symbolic link"),
                 qPrintable(printed));

        // Once the link is gone, the kept change reaches the disk by itself.
        QVERIFY(QFile::remove(path + ".lock"));
        QTRY_VERIFY_WITH_TIMEOUT(!d.hasPendingChanges(), 30000);
        QCOMPARE(onDisk(path).value("channelName2").toString(), QStringLiteral("Mic"));
        QVERIFY(!QFileInfo(path + ".lock").isSymLink());
        QCOMPARE(err.text(), printed);
    }

    // The program's end does not wait for the lock: what could not be written is named.
    void theLastWriteNamesWhatTheHeldLockKeptBack()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath("defaults.json");
        Peer holder(path);
        QCOMPARE(holder.send("hold"), QByteArray("ok"));
        StdoutCapture err(stderr);
        {
            UserDefaults d(path);
            d.set("startup", true);
            d.set("channelName4", QStringLiteral("Game"));
            d.remove("absent");
            QElapsedTimer clock;
            clock.start();
            d.saveBeforeQuit();
            QVERIFY2(clock.elapsed() < 10000, qPrintable(QString::number(clock.elapsed())));
            QVERIFY(!d.hasPendingChanges());
        } // nothing is left for the destructor to wait for or say
        const QString printed = err.text();
        QCOMPARE(printed.count('\n'), 1);
        QVERIFY2(printed.contains(path) && printed.contains("another process holds its lock") &&
                     printed.endsWith("these changes are lost: channelName4, startup.\n"),
                 qPrintable(printed));
        QVERIFY(!QFile::exists(path));
    }

    // A relative $XDG_CONFIG_HOME would put the settings under the folder the program was
    // started from: it is ignored, with one message.
    void theStandardFileIgnoresARelativeConfigHome()
    {
        QTemporaryDir home;
        const QString before = QDir::currentPath();
        QVERIFY(QDir::setCurrent(home.path()));
        qputenv("HOME", home.filePath("user").toUtf8());
        qputenv("XDG_CONFIG_HOME", "relative/config");
        qunsetenv("K7_DEFAULTS_FILE");
        StdoutCapture err(stderr);
        UserDefaults &d = UserDefaults::standard();
        QCOMPARE(d.filePath(), home.filePath("user/.config/zyl/com.zyl.zylTarn.k7.json"));
        d.set("startup", true);
        QVERIFY(d.synchronize());
        QVERIFY(QFile::exists(d.filePath()));
        QVERIFY(!QFileInfo::exists(home.filePath("relative")));
        const QString printed = err.text();
        QCOMPARE(printed.count('\n'), 1);
        QVERIFY2(printed.contains("XDG_CONFIG_HOME") && printed.contains("relative/config"),
                 qPrintable(printed));
        d.remove("startup");
        QVERIFY(d.synchronize());
        QVERIFY(QDir::setCurrent(before));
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
            StdoutCapture err(stderr);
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
