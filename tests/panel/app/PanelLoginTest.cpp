// The real panel K7_Controller and the real launch helper K7LaunchHelper on a private session
// bus (with-session-bus.sh): the panel owns its name, registers its login item and sends the
// helper away; a helper or a second panel started while the panel runs starts nothing new.
#include "panel/app/AppDelegate.h"
#include "panel/app/ApplicationInstance.h"
#include "panel/app/MainWindow.h"
#include "platform/login/BundleIdentifiers.h"
#include "platform/login/DesktopEntry.h"
#include "platform/login/LoginItems.h"
#include "platform/login/Workspace.h"
#include "tests/support/ProcessEnd.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <signal.h>

#include <memory>

namespace {

constexpr int kStartMs = 15000;

/** Ends a process this test started, by its PID, when the test leaves. */
struct Stopper {
    qint64 pid = 0;
    ~Stopper()
    {
        if (pid > 0)
            ::kill(pid_t(pid), SIGTERM);
    }
};

} // namespace

class PanelLoginTest : public QObject {
    Q_OBJECT
    std::unique_ptr<QTemporaryDir> m_dir;

    QString path(const QString &relative) const { return m_dir->filePath(relative); }

    QProcessEnvironment panelEnvironment() const
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("K7_USB", "emulated");
        env.insert("K7_AUDIO", "simulated");
        env.insert("QT_QPA_PLATFORM", "offscreen");
        env.insert("K7_DEFAULTS_FILE", path("defaults.json"));
        env.remove("K7_LAUNCH_HELPER");
        return env;
    }

    /** The helper in a folder of its own; beside it `panel` (a program, or nothing). */
    std::unique_ptr<QProcess> startHelper(const QString &panel)
    {
        QDir().mkpath(path("bin"));
        QFile::copy(K7_HELPER_PROGRAM, path("bin/K7LaunchHelper"));
        if (!panel.isEmpty())
            QFile::link(panel, path("bin/K7_Controller"));
        auto helper = std::make_unique<QProcess>();
        helper->setProcessEnvironment(panelEnvironment());
        helper->start(path("bin/K7LaunchHelper"), {});
        helper->waitForStarted(5000);
        return helper;
    }

    static qint64 ownerPid(const QString &name)
    {
        const QDBusReply<uint> pid = QDBusConnection::sessionBus().interface()->servicePid(name);
        return pid.isValid() ? qint64(pid.value()) : 0;
    }

    static void verifyQuit(QProcess &process) { verifyCleanEnd(process, kStartMs); }

private slots:
    void initTestCase()
    {
        QVERIFY2(QDBusConnection::sessionBus().isConnected(), "run under with-session-bus.sh");
    }
    void init()
    {
        m_dir = std::make_unique<QTemporaryDir>();
        QVERIFY(m_dir->isValid());
        QFile::remove(LoginItems::entryPath(bundle::launchHelperIdentifier));
        // A panel of the case before has left the bus.
        QTRY_VERIFY_WITH_TIMEOUT(!Workspace::isApplicationRunning(bundle::panelIdentifier),
                                 kStartMs);
    }

    void aHelperStartedWhileThePanelRunsQuits()
    {
        QProcess panel;
        panel.setProcessEnvironment(panelEnvironment());
        panel.start(K7_PANEL_PROGRAM, {});
        Stopper stop{panel.processId()};
        QTRY_VERIFY_WITH_TIMEOUT(Workspace::isApplicationRunning(bundle::panelIdentifier),
                                 kStartMs);
        QCOMPARE(ownerPid(bundle::panelIdentifier), panel.processId());
        // The panel registered the real helper beside it as its login item.
        QTRY_VERIFY_WITH_TIMEOUT(
            QFile::exists(LoginItems::entryPath(bundle::launchHelperIdentifier)), kStartMs);
        const auto entry =
            DesktopEntry::readFile(LoginItems::entryPath(bundle::launchHelperIdentifier));
        QVERIFY2(entry.value("Exec").contains(QFileInfo(K7_HELPER_PROGRAM).fileName()),
                 qPrintable(entry.value("Exec")));

        // A stand-in beside the helper would record a second panel: it must never run.
        QDir().mkpath(path("stand-in"));
        QFile standIn(path("stand-in/K7_Controller"));
        QVERIFY(standIn.open(QIODevice::WriteOnly));
        standIn.write("#!/bin/sh\ntouch '" + path("second-panel").toUtf8() + "'\n");
        standIn.close();
        standIn.setPermissions(standIn.permissions() | QFile::ExeOwner);
        auto helper = startHelper(path("stand-in/K7_Controller"));
        verifyQuit(*helper);
        QTest::qWait(300);
        QVERIFY(!QFile::exists(path("second-panel")));
        QCOMPARE(panel.state(), QProcess::Running);
        QCOMPARE(ownerPid(bundle::panelIdentifier), panel.processId());

        // The end of the session quits it in order.
        panel.terminate();
        verifyQuit(panel);
    }

    void theHelperStartsThePanelWhichSendsItAway()
    {
        auto helper = startHelper(K7_PANEL_PROGRAM);
        QTRY_VERIFY_WITH_TIMEOUT(Workspace::isApplicationRunning(bundle::panelIdentifier),
                                 kStartMs);
        Stopper stop{ownerPid(bundle::panelIdentifier)};
        QVERIFY(stop.pid > 0);
        // The panel's view loaded with the helper running: it told the helper to quit.
        verifyQuit(*helper);
        QVERIFY(QFile::exists(LoginItems::entryPath(bundle::launchHelperIdentifier)));
        // The panel outlives the helper whose output it inherited; its 4.0 s step prints.
        QTest::qWait(5000);
        QVERIFY(Workspace::isApplicationRunning(bundle::panelIdentifier));
        QVERIFY(!Workspace::isApplicationRunning(bundle::launchHelperIdentifier));
    }

    void aSecondLaunchBringsTheRunningPanelForward()
    {
        // This process is the running panel, its window hidden.
        qputenv("K7_DEFAULTS_FILE", path("defaults.json").toUtf8());
        qputenv("K7_LAUNCH_HELPER", path("no-helper").toUtf8());
        MainWindow window;
        AppDelegate delegate(&window);
        ApplicationInstance instance;
        instance.setDelegate(&delegate);
        QVERIFY(instance.registerRunning());
        QVERIFY(!window.isVisible());

        // The real program started again asks this one to reopen and leaves at once. The
        // call is answered by this process's event loop, so wait for it here.
        QProcess second;
        second.setProcessEnvironment(panelEnvironment());
        second.start(K7_PANEL_PROGRAM, {});
        QTRY_VERIFY_WITH_TIMEOUT(second.state() == QProcess::NotRunning, kStartMs);
        QCOMPARE(second.exitStatus(), QProcess::NormalExit);
        QCOMPARE(second.exitCode(), 0);
        QVERIFY(window.isVisible());
        QCOMPARE(ownerPid(bundle::panelIdentifier), QCoreApplication::applicationPid());

        // Another process holding the name without answering: the second launch says so.
        QDBusConnection::sessionBus().unregisterObject(ApplicationInstance::objectPath);
        QProcess third;
        third.setProcessEnvironment(panelEnvironment());
        third.start(K7_PANEL_PROGRAM, {});
        QTRY_VERIFY_WITH_TIMEOUT(third.state() == QProcess::NotRunning, kStartMs);
        QCOMPARE(third.exitCode(), 1);
        QVERIFY(third.readAllStandardOutput().contains("runs already but does not answer"));
        QDBusConnection::sessionBus().unregisterService(bundle::panelIdentifier);
    }
};

QTEST_MAIN(PanelLoginTest)
#include "PanelLoginTest.moc"
