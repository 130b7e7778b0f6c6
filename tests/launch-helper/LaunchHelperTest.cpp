#include "panel/services/AppAutoStartUtils.h"

#include "platform/login/BundleIdentifiers.h"
#include "platform/login/DistributedNotificationCenter.h"
#include "platform/login/Workspace.h"
#include "tests/support/ProcessEnd.h"
#include "tests/support/QuitRequestRecorder.h"
#include "tests/support/StdoutCapture.h"

#include <QDBusConnection>
#include <QDir>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

// Runs the real K7LaunchHelper in a private session bus (see with-session-bus.sh). Each case
// gets a copy of the helper in a folder of its own, so the panel program it falls back to
// beside itself is whatever the case puts there.
class LaunchHelperTest : public QObject {
    Q_OBJECT
private:
    // Replaced before each case, which also deletes the previous case's folder with its record and
    // helper copy.
    std::unique_ptr<QTemporaryDir> m_dir;
    // Started once and listening for the whole run, so its list has to be cleared wherever a case
    // counts requests.
    QuitRequestRecorder m_quitRequests;

    QString path(const QString &relative) const { return m_dir->filePath(relative); }
    QString record() const { return path("panel-started"); }

    // A panel stand-in that writes its arguments to the record file.
    void writeStandIn(const QString &file)
    {
        // The folder may not exist yet, and opening a file for writing doesn't create it.
        QDir().mkpath(QFileInfo(file).path());
        QFile script(file);
        QVERIFY(script.open(QIODevice::WriteOnly));
        script.write("#!/bin/sh\necho started \"$@\" > '" + record().toUtf8() + "'\n");
        script.close();
        // Without the execute bit the script could not be started as a program.
        script.setPermissions(script.permissions() | QFile::ExeOwner);
    }
    // The folder name "stand in" has a space, so the entry works only if the helper honours the
    // quotes in Exec. `%U` stands for a list of URLs and expands to nothing here, which leaves
    // `--from-entry` as the sole argument. `extra` is appended to the same group, so it can add
    // further keys.
    void writeEntry(const QByteArray &extra = {})
    {
        const QString standIn = path("stand in/panel.sh");
        writeStandIn(standIn);
        QDir().mkpath(path("data/applications"));
        QFile entry(path("data/applications/com.zyl.zylTarn.k7.desktop"));
        QVERIFY(entry.open(QIODevice::WriteOnly));
        entry.write("[Desktop Entry]\nType=Application\nName=K7 Controller\nExec=\"" +
                    standIn.toUtf8() + "\" --from-entry %U\n" + extra);
    }
    // The caller owns the process. If a check fails and the case returns early, destroying the
    // QProcess kills the helper, so it doesn't linger on the bus into the next case.
    std::unique_ptr<QProcess> startHelper()
    {
        QDir().mkpath(path("bin"));
        const QString helper = path("bin/K7LaunchHelper");
        if (!QFile::exists(helper))
            QFile::copy(K7_HELPER_PROGRAM, helper);
        auto process = std::make_unique<QProcess>();
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // Both variables are set so that the helper finds only the entry written by the case. The
        // second names a folder that is never created, which hides any panel installed on the
        // machine.
        env.insert("XDG_DATA_HOME", path("data"));
        env.insert("XDG_DATA_DIRS", path("no-data-dirs"));
        process->setProcessEnvironment(env);
        process->start(helper, {});
        // A failed start only warns. The process is returned all the same, and the checks of the
        // case then fail.
        if (!process->waitForStarted(5000))
            qWarning() << "helper did not start:" << process->errorString();
        return process;
    }
    static QByteArray readRecord(const QString &file)
    {
        QFile f(file);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }
    static void verifyQuit(QProcess &helper) { verifyCleanEnd(helper, 5000); }

private slots:
    void initTestCase()
    {
        QVERIFY2(QDBusConnection::sessionBus().isConnected(), "run under with-session-bus.sh");
        QVERIFY(m_quitRequests.start());
    }
    void init()
    {
        m_dir = std::make_unique<QTemporaryDir>();
        QVERIFY(m_dir->isValid());
        m_quitRequests.objects.clear();
    }
    // Runs after failed cases too. A panel name left registered would make the next helper believe
    // the panel is running.
    void cleanup() { QDBusConnection::sessionBus().unregisterService(bundle::panelIdentifier); }

    void quitsAtOnceWhenThePanelRuns()
    {
        writeEntry();
        // Owning the panel's name on the bus makes this test process look like a running panel.
        QVERIFY(QDBusConnection::sessionBus().registerService(bundle::panelIdentifier));
        auto helper = startHelper();
        verifyQuit(*helper);
        QVERIFY(!QFile::exists(record()));
        QCOMPARE(helper->readAllStandardOutput(), QByteArray());
    }

    void startsThePanelAndWaitsForItsQuitRequest()
    {
        writeEntry();
        auto helper = startHelper();
        // Compares the content, not mere existence: the shell creates the file before echo writes
        // to it.
        QTRY_COMPARE_WITH_TIMEOUT(readRecord(record()), QByteArray("started --from-entry\n"),
                                  10000);
        // The record shows only that the panel was launched. Waiting for the helper's own bus name
        // as well confirms that it is up before requests are posted.
        QTRY_VERIFY_WITH_TIMEOUT(Workspace::isApplicationRunning(bundle::launchHelperIdentifier),
                                 5000);

        // A request meant for another program's helper leaves it waiting.
        DistributedNotificationCenter::defaultCenter().post(bundle::terminateHelperNotification,
                                                            "com.other.app");
        QVERIFY(m_quitRequests.drain());
        QVERIFY(stillRunningAfter(*helper, 500));

        // The panel's own call: exactly one request with the panel's identifier, and it quits.
        qputenv("K7_LAUNCH_HELPER", path("bin/K7LaunchHelper").toUtf8());
        // Forgets the request for com.other.app, so that the count below covers only what
        // setAutoStart sends.
        m_quitRequests.objects.clear();
        {
            StdoutCapture quiet;
            AppAutoStartUtils::setAutoStart(true);
        }
        verifyQuit(*helper);
        QVERIFY(m_quitRequests.drain());
        QCOMPARE(m_quitRequests.objects, QStringList{bundle::panelIdentifier});
        QCOMPARE(helper->readAllStandardOutput(), QByteArray());
        qunsetenv("K7_LAUNCH_HELPER");
    }

    // Two helpers on one bus: the second cannot own the helper's name and must not start a
    // second panel.
    void aSecondHelperQuitsWithoutLaunching()
    {
        writeEntry();
        auto first = startHelper();
        QTRY_COMPARE_WITH_TIMEOUT(readRecord(record()), QByteArray("started --from-entry\n"),
                                  10000);
        QTRY_VERIFY_WITH_TIMEOUT(Workspace::isApplicationRunning(bundle::launchHelperIdentifier),
                                 5000);
        // With the first launch's record gone, a record that appears later can only come from
        // another launch.
        QVERIFY(QFile::remove(record()));

        auto second = startHelper();
        verifyQuit(*second);
        QVERIFY(second->readAllStandardError().contains("another launch helper is running"));
        // A launch it had started would have written the record by now.
        QTest::qWait(500);
        QVERIFY(!QFile::exists(record()));
        QVERIFY(stillRunningAfter(*first, 100));

        DistributedNotificationCenter::defaultCenter().post(bundle::terminateHelperNotification,
                                                            bundle::panelIdentifier);
        verifyQuit(*first);
    }

    // With no desktop entry the helper falls back to K7_Controller in its own folder. It passes no
    // arguments, so the record reads "started" alone, without `--from-entry`.
    void startsTheProgramBesideItWithoutAnEntry()
    {
        writeStandIn(path("bin/K7_Controller"));
        auto helper = startHelper();
        QTRY_COMPARE_WITH_TIMEOUT(readRecord(record()), QByteArray("started\n"), 10000);
        QVERIFY(stillRunningAfter(*helper, 300));
        DistributedNotificationCenter::defaultCenter().post(bundle::terminateHelperNotification,
                                                            bundle::panelIdentifier);
        verifyQuit(*helper);
    }

    void reportsAMissingPanelAndKeepsWaiting_data()
    {
        QTest::addColumn<bool>("hiddenEntry");
        QTest::newRow("nothing installed") << false;
        QTest::newRow("entry turned off by the user") << true;
    }
    void reportsAMissingPanelAndKeepsWaiting()
    {
        QFETCH(bool, hiddenEntry);
        if (hiddenEntry)
            writeEntry("Hidden=true\n");
        auto helper = startHelper();
        QByteArray out;
        const QByteArray expected("bundleId not found(com.zyl.zylTarn.k7\n");
        // Each read empties the process's buffer, so the pieces are collected across polls. The
        // wait ends once enough bytes have come, and the exact comparison after it also catches
        // surplus output.
        QTRY_VERIFY_WITH_TIMEOUT((out += helper->readAllStandardOutput()).size() >= expected.size(),
                                 10000);
        QCOMPARE(out, expected);
        // Finding no panel must not end the helper: it still waits for the quit request sent
        // below.
        QVERIFY(stillRunningAfter(*helper, 300));
        QVERIFY(!QFile::exists(record()));
        DistributedNotificationCenter::defaultCenter().post(bundle::terminateHelperNotification,
                                                            bundle::panelIdentifier);
        verifyQuit(*helper);
    }
};

// The guiless main provides the event loop that D-Bus and QProcess need, without requiring a
// display.
QTEST_GUILESS_MAIN(LaunchHelperTest)
#include "LaunchHelperTest.moc"
