// The real panel K7_Controller ends while it uploads a crash report to a server that never
// answers: it ends at once and cleanly, and no transfer thread runs on into its exit.
#include "../services/UploadReceiver.h"
#include "PanelEnvironment.h"
#include "PendingReport.h"
#include "tests/support/ProcessEnd.h"

#include <QDBusConnection>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

namespace {

constexpr int kStartMs = 30000;

} // namespace

class PanelUploadAtQuitTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase()
    {
        QVERIFY2(QDBusConnection::sessionBus().isConnected(), "run under with-session-bus.sh");
    }

    void theEndOfTheSessionEndsAnUploadInFlight()
    {
        QTemporaryDir dir;
        UploadReceiver receiver;
        receiver.mode = UploadReceiver::Mode::Silent;

        // A report left by an earlier run, and a server to send it to.
        const QString data = dir.filePath("data");
        const QString reports = leavePendingReport(data);
        QVERIFY(!reports.isEmpty());
        const QString defaults = dir.filePath("defaults.json");
        QVERIFY(writeFile(
            defaults,
            QJsonDocument(QJsonObject{{"crashReportServerURL", receiver.baseUrl()}}).toJson()));

        QProcess panel;
        QProcessEnvironment env = panelEnvironment(defaults, dir.path());
        env.insert("XDG_DATA_HOME", data);
        // Ends the panel with status 4 when an upload's thread is still there at its exit.
        env.insert("LD_PRELOAD", K7_THREADS_AT_EXIT);
        env.insert("K7_THREADS_AT_EXIT", "k7-upload");
        panel.setProcessEnvironment(env);
        QString errors;
        connect(&panel, &QProcess::readyReadStandardError, this,
                [&] { errors += QString::fromLocal8Bit(panel.readAllStandardError()); });
        panel.start(K7_PANEL_PROGRAM, {});
        QVERIFY(panel.waitForStarted(kStartMs));

        // The report goes out a few seconds after the interface is set up; nothing answers.
        QTRY_COMPARE_WITH_TIMEOUT(receiver.requests.size(), 1, kStartMs);
        QCOMPARE(receiver.requests.first().path, QByteArray("/Api/UploadReport"));
        QTest::qWait(200);
        QCOMPARE(panel.state(), QProcess::Running);

        QElapsedTimer clock;
        clock.start();
        panel.terminate();
        QVERIFY(waitForEnd(panel, 15000));
        const qint64 endedAfter = clock.elapsed();
        qInfo("ended %lld ms after SIGTERM", endedAfter);
        errors += QString::fromLocal8Bit(panel.readAllStandardError());
        QVERIFY2(panel.exitStatus() == QProcess::NormalExit && panel.exitCode() == 0,
                 qPrintable(QString("exit code %1: %2").arg(panel.exitCode()).arg(errors)));
        QVERIFY2(errors.contains("threads named k7-upload at exit: 0"), qPrintable(errors));
        QVERIFY2(!errors.contains("did not stop"), qPrintable(errors));
        // It once ran on into the exit with the transfer waiting out its 120 s deadline.
        QVERIFY2(endedAfter < 1000, qPrintable(QString("%1 ms").arg(endedAfter)));
        // The report stays pending, to be sent at the next set-up.
        QVERIFY(QFile::exists(reports + "/pending.k7crash"));
    }
};

QTEST_MAIN(PanelUploadAtQuitTest)
#include "PanelUploadAtQuitTest.moc"
