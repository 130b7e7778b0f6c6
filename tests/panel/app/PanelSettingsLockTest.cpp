// The real panel K7_Controller while another process keeps the lock of its defaults file (a
// second panel stalled mid-write on a slow disk, a sync tool): the window's event loop keeps
// answering, the settings reach the disk once the lock is free, and the end of the session
// ends the panel at once, naming what stayed unsaved.
#include "PanelEnvironment.h"
#include "panel/app/ApplicationInstance.h"
#include "tests/support/ProcessEnd.h"

#include <QDBusConnection>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace {

constexpr int kStartMs = 30000;

QJsonObject onDisk(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? QJsonDocument::fromJson(f.readAll()).object()
                                       : QJsonObject();
}

} // namespace

class PanelSettingsLockTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase()
    {
        QVERIFY2(QDBusConnection::sessionBus().isConnected(), "run under with-session-bus.sh");
    }

    void aHeldLockNeitherFreezesNorHoldsThePanel_data()
    {
        QTest::addColumn<bool>("freedBeforeQuit");
        QTest::newRow("freed while it runs") << true;
        QTest::newRow("held until the end") << false;
    }
    void aHeldLockNeitherFreezesNorHoldsThePanel()
    {
        QFETCH(bool, freedBeforeQuit);
        QTemporaryDir dir;
        const QString defaults = dir.filePath("defaults.json");
        const QString lockPath = defaults + ".lock";
        int held =
            ::open(QFile::encodeName(lockPath).constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        QVERIFY(held >= 0);
        QCOMPARE(flock(held, LOCK_EX | LOCK_NB), 0);

        QProcess panel;
        panel.setProcessEnvironment(panelEnvironment(defaults, dir.path()));
        QString errors;
        connect(&panel, &QProcess::readyReadStandardError, this,
                [&] { errors += QString::fromLocal8Bit(panel.readAllStandardError()); });
        panel.start(K7_PANEL_PROGRAM, {});
        QVERIFY(panel.waitForStarted(kStartMs));

        // Its start-up stores the routing and the volumes: kept back, said once.
        const QString keptBack = "could not be saved to " + defaults + " yet";
        QTRY_VERIFY_WITH_TIMEOUT(errors.contains(keptBack), kStartMs);
        // The event loop keeps turning: a second launch's Reopen is answered, each time.
        for (int i = 0; i < 3; ++i) {
            QVERIFY(ApplicationInstance::reopenRunning());
            QTest::qWait(700);
        }
        QCOMPARE(errors.count(keptBack), 1);
        QCOMPARE(panel.state(), QProcess::Running);
        QVERIFY(!QFile::exists(defaults));

        if (freedBeforeQuit) {
            ::close(held);
            held = -1;
            QTRY_VERIFY_WITH_TIMEOUT(onDisk(defaults).value("startup").toBool(), kStartMs);
            QCOMPARE(onDisk(defaults).value("channelK7MapArray").toArray().size(), 12);
        }

        QElapsedTimer clock;
        clock.start();
        panel.terminate();
        // Generous for a busy machine; it used to take until SIGKILL.
        verifyCleanEnd(panel, 15000);
        qInfo("ended %lld ms after SIGTERM", clock.elapsed());
        errors += QString::fromLocal8Bit(panel.readAllStandardError());
        if (freedBeforeQuit) {
            QVERIFY2(!errors.contains("lost"), qPrintable(errors));
        } else {
            const qsizetype lost = errors.indexOf("these changes are lost: ");
            QVERIFY2(lost >= 0, qPrintable(errors));
            const QString named = errors.mid(lost).section(u'\n', 0, 0);
            QVERIFY2(named.contains("channelK7MapArray") && named.contains("startup"),
                     qPrintable(named));
            QVERIFY(!QFile::exists(defaults));
            ::close(held);
        }
    }

    // The signal that ends a save's wait for the lock is handled from the start: one that
    // comes before any save waited leaves the panel running.
    void theLockWaitSignalBeforeAnyWaitLeavesThePanelRunning()
    {
        QTemporaryDir dir;
        const QString defaults = dir.filePath("defaults.json");
        QProcess panel;
        panel.setProcessEnvironment(panelEnvironment(defaults, dir.path()));
        panel.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        panel.start(K7_PANEL_PROGRAM, {});
        QVERIFY(panel.waitForStarted(kStartMs));
        // Its start-up has saved without waiting: the lock was free.
        QTRY_VERIFY_WITH_TIMEOUT(onDisk(defaults).value("startup").toBool(), kStartMs);
        QCOMPARE(::kill(pid_t(panel.processId()), SIGRTMAX), 0);
        QVERIFY(stillRunningAfter(panel, 500));
        QVERIFY(ApplicationInstance::reopenRunning());
        panel.terminate();
        verifyCleanEnd(panel, 15000);
    }
};

QTEST_MAIN(PanelSettingsLockTest)
#include "PanelSettingsLockTest.moc"
