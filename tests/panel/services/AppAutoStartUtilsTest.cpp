/*
 * Runs AppAutoStartUtils::setAutoStart against a real autostart folder and session bus, and judges
 * it by three effects: the text printed, the desktop entry on disk and the quit requests sent over
 * the bus. An empty script takes the place of the helper program, and a running helper is imitated
 * by owning its bus name. init clears the folder and the recorded requests before each test and
 * cleanup gives the name back, so a test starts with no entry and no helper.
 */
#include "panel/services/AppAutoStartUtils.h"

#include "platform/login/BundleIdentifiers.h"
#include "platform/login/DistributedNotificationCenter.h"
#include "platform/login/LoginItems.h"
#include "platform/login/Workspace.h"
#include "tests/support/QuitRequestRecorder.h"
#include "tests/support/StdoutCapture.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDir>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

// Runs in a private session bus with its own XDG folders (see with-session-bus.sh).
class AppAutoStartUtilsTest : public QObject {
    Q_OBJECT
private:
    QTemporaryDir m_dir;
    QString m_helper;
    // Started once for the whole class and emptied before each test, so its list holds the
    // requests of the current test.
    QuitRequestRecorder m_quitRequests;

    // Owning the helper's bus name on the test's own connection is enough for Workspace to report
    // the helper as running. The last check confirms that the imitation works in both directions.
    void setHelperRunning(bool running)
    {
        QDBusConnection bus = QDBusConnection::sessionBus();
        if (running)
            QVERIFY(bus.registerService(bundle::launchHelperIdentifier));
        else
            bus.unregisterService(bundle::launchHelperIdentifier);
        QCOMPARE(Workspace::isApplicationRunning(bundle::launchHelperIdentifier), running);
    }
    // The capture starts before the call and its text is taken while it is still in place, so the
    // result is what this one call printed.
    static QByteArray run(bool enable)
    {
        StdoutCapture capture;
        AppAutoStartUtils::setAutoStart(enable);
        return capture.text().toUtf8();
    }

private slots:
    void initTestCase()
    {
        QVERIFY2(QDBusConnection::sessionBus().isConnected(), "run under with-session-bus.sh");
        // init deletes the autostart folder with all its contents. This check stops the run before
        // that could hit the real settings of the person running it.
        QVERIFY(qEnvironmentVariable("XDG_CONFIG_HOME").startsWith(QDir::tempPath()));
        // A stand-in for the helper program, in a folder whose name needs quoting.
        QVERIFY(QDir().mkpath(m_dir.filePath("K7 Panel")));
        m_helper = m_dir.filePath("K7 Panel/K7LaunchHelper");
        QFile helper(m_helper);
        QVERIFY(helper.open(QIODevice::WriteOnly));
        helper.write("#!/bin/sh\n");
        helper.close();
        // A newly written file has no execute permission, so it is added for the owner on top of
        // the existing ones.
        helper.setPermissions(helper.permissions() | QFile::ExeOwner);

        QVERIFY(m_quitRequests.start());
    }
    void init()
    {
        // Set again for each test, because the missing-helper test points it at a path that does
        // not exist.
        qputenv("K7_LAUNCH_HELPER", m_helper.toUtf8());
        QDir(LoginItems::autostartDirectory()).removeRecursively();
        m_quitRequests.objects.clear();
    }
    // Runs after a failed test too, so the bus name does not carry over into the next one.
    void cleanup() { setHelperRunning(false); }

    void registeringWritesAValidEntryAndUnregisteringRemovesIt()
    {
        QCOMPARE(run(true), QByteArray("auto start register ok\n"));
        const QString entry = LoginItems::entryPath(bundle::launchHelperIdentifier);
        QVERIFY(QFile::exists(entry));
        QProcess validate;
        validate.start("desktop-file-validate", {entry});
        QVERIFY(validate.waitForFinished(10000));
        const QByteArray complaints = validate.readAll();
        // The validator can print warnings and still exit with 0, so its output has to be empty as
        // well.
        QVERIFY2(validate.exitStatus() == QProcess::NormalExit && validate.exitCode() == 0,
                 complaints.constData());
        QVERIFY2(complaints.isEmpty(), complaints.constData());

        QCOMPARE(run(false), QByteArray("auto start unregister ok\n"));
        QVERIFY(!QFile::exists(entry));
    }

    void failuresPrintTheError_data()
    {
        QTest::addColumn<bool>("enable");
        QTest::addColumn<QByteArray>("entry");
        QTest::addColumn<QString>("expected");
        // An entry with Hidden=true already in place counts as the user's own choice, so
        // registering must report an error instead of replacing it.
        QTest::newRow("turned off by the user")
            << true
            << QByteArray("[Desktop Entry]\nType=Application\nName=x\nExec=x\nHidden=true\n")
            << "Operation not permitted: the login item was turned off by the user";
        // The empty entry means that no file is written, so there is nothing to remove.
        QTest::newRow("nothing to unregister") << false << QByteArray() << "is not registered";
    }
    void failuresPrintTheError()
    {
        QFETCH(bool, enable);
        QFETCH(QByteArray, entry);
        QFETCH(QString, expected);
        const QString path = LoginItems::entryPath(bundle::launchHelperIdentifier);
        if (!entry.isEmpty()) {
            QDir().mkpath(LoginItems::autostartDirectory());
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(entry);
        }
        const QByteArray out = run(enable);
        // The one newline has to be the last character, so the error is a single complete line.
        QVERIFY2(out.contains(expected.toUtf8()) && out.endsWith('\n') && out.count('\n') == 1,
                 out.constData());
    }

    void missingHelperIsReportedAndNothingHappens_data()
    {
        QTest::addColumn<bool>("enable");
        QTest::newRow("enable") << true;
        QTest::newRow("disable") << false;
    }
    void missingHelperIsReportedAndNothingHappens()
    {
        QFETCH(bool, enable);
        const QString missing = m_dir.filePath("gone/K7LaunchHelper");
        qputenv("K7_LAUNCH_HELPER", missing.toUtf8());
        // The helper counts as running, so the empty request list below shows that the call
        // stopped at the missing file and not that there was nobody to tell.
        setHelperRunning(true);

        QCOMPARE(run(enable), ("launcherApp no exist\n(" + missing + ")\n").toUtf8());
        // init removed the folder, so its absence shows that nothing was written, not even an
        // empty directory.
        QVERIFY(!QDir(LoginItems::autostartDirectory()).exists());
        // Requests travel over the bus, so those still on their way are collected before the list
        // is read.
        QVERIFY(m_quitRequests.drain());
        QVERIFY(m_quitRequests.objects.isEmpty());
    }

    // The quit request goes out whatever registration gave, once, and only to a running helper.
    void runningHelperIsToldToQuitOnce_data()
    {
        QTest::addColumn<bool>("enable");
        QTest::addColumn<bool>("helperRunning");
        QTest::addColumn<bool>("turnedOff");
        QTest::newRow("register, helper running") << true << true << false;
        QTest::newRow("unregister, helper running") << false << true << false;
        // Registration fails in this row because of the hidden entry, and the running helper is
        // still told to quit.
        QTest::newRow("register fails, helper running") << true << true << true;
        QTest::newRow("register, no helper") << true << false << false;
        QTest::newRow("unregister, no helper") << false << false << false;
    }
    void runningHelperIsToldToQuitOnce()
    {
        QFETCH(bool, enable);
        QFETCH(bool, helperRunning);
        QFETCH(bool, turnedOff);
        // The same kind of entry as in failuresPrintTheError, written before the call so that
        // registration is refused.
        if (turnedOff) {
            QDir().mkpath(LoginItems::autostartDirectory());
            QFile file(LoginItems::entryPath(bundle::launchHelperIdentifier));
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write("[Desktop Entry]\nType=Application\nName=x\nExec=x\nHidden=true\n");
        }
        setHelperRunning(helperRunning);

        run(enable);
        QVERIFY(m_quitRequests.drain());
        // The request carries the panel's identifier, not the helper's. Comparing whole lists also
        // catches a second request or one sent with no helper running.
        const QStringList expected =
            helperRunning ? QStringList{bundle::panelIdentifier} : QStringList{};
        QCOMPARE(m_quitRequests.objects, expected);
    }
};

QTEST_GUILESS_MAIN(AppAutoStartUtilsTest)
#include "AppAutoStartUtilsTest.moc"
