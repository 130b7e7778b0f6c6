// The real panel K7_Controller ends in each way a desktop ends it, against a headless PipeWire
// with WirePlumber, an X server and a session bus of the case's own, with an upload whose name
// lookup waits for a name server that never answers (with-ends-stack.sh). After each end: the
// desktop plays to a real output again, the settings kept back until just before are on disk,
// and no thread of the panel ran on into its exit.
#include "PanelEnvironment.h"
#include "PendingReport.h"
#include "tests/support/ProcessEnd.h"
#include "tests/support/SpawnedProcess.h"
#include "tests/support/pipewire/DefaultSink.h"
#include "tests/support/pipewire/PipeWireDaemons.h"

#include <QDBusConnection>
#include <QDir>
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

constexpr int kStepMs = 30000;
const QString kLoopback = QStringLiteral("ZYL Tarn Device_UID");
const QString kSpeakers = QStringLiteral("k7_test_speakers");
// Looked up at the silent name server only.
const QString kReportServer = QStringLiteral("http://reports.k7-ends.test:8080");
// The panel's threads that must not outlive it: the audio system's worker and the upload's,
// with the name lookup it starts.
const QString kOwnThreads = QStringLiteral("k7-audio,k7-upload");

bool run(const QString &program, const QStringList &arguments)
{
    QProcess p;
    p.start(program, arguments);
    return p.waitForFinished(kStepMs) && p.exitStatus() == QProcess::NormalExit &&
           p.exitCode() == 0;
}

/** Another output of the desktop: a sink of its own, as a sound card's. */
bool addSink(const QString &name)
{
    return run("pw-cli", {"create-node", "adapter",
                          QStringLiteral("{ factory.name=support.null-audio-sink node.name=%1 "
                                         "node.description=\"%1\" media.class=Audio/Sink "
                                         "audio.channels=2 audio.position=[ FL FR ] "
                                         "object.linger=true }")
                              .arg(name)});
}

/** The user's choice, once the session manager follows it. */
bool choose(const QString &node)
{
    return DefaultSink::choose(node) &&
           QTest::qWaitFor([&] { return DefaultSink::read(DefaultSink::kEffective) == node; },
                           kStepMs);
}

QJsonObject onDisk(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QJsonDocument::fromJson(file.readAll()).object()
                                          : QJsonObject();
}

/** Waits, by the clock, until the session manager's pick is `node`. Empty when it is; else
    what it was last, for a failure's message. */
QString awaitDefault(const QString &node)
{
    std::optional<QString> last;
    if (QTest::qWaitFor(
            [&] {
                last = DefaultSink::read(DefaultSink::kEffective);
                return last == node;
            },
            kStepMs))
        return {};
    if (last)
        return QStringLiteral("the default is \"%1\", not \"%2\"").arg(*last, node);
    QByteArray said;
    SpawnedProcess::Options options;
    options.mergeErrors = true;
    const int code =
        SpawnedProcess::run("pw-metadata", {"0", DefaultSink::kEffective}, &said, kStepMs, options);
    return QStringLiteral("pw-metadata ended with %1: %2").arg(code).arg(QString::fromUtf8(said));
}

/** How many threads of process `pid` are named `name`. */
int threadsNamed(qint64 pid, const QString &name)
{
    int count = 0;
    const QString tasks = QStringLiteral("/proc/%1/task").arg(pid);
    for (const QString &task : QDir(tasks).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile comm(tasks + '/' + task + "/comm");
        if (comm.open(QIODevice::ReadOnly) && comm.readAll().trimmed() == name.toUtf8())
            ++count;
    }
    return count;
}

/** A service the case starts for the panel alone and ends by its PID. */
struct Service {
    QProcess process;
    QByteArray said; // its first line on standard output

    bool start(const QString &program, const QStringList &arguments)
    {
        process.start(program, arguments);
        return process.waitForStarted(kStepMs) && QTest::qWaitFor(
                                                      [&] {
                                                          said += process.readAllStandardOutput();
                                                          return said.contains('\n');
                                                      },
                                                      kStepMs);
    }
    QString firstLine() const { return QString::fromUtf8(said.left(said.indexOf('\n'))); }
    ~Service()
    {
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished(kStepMs);
        }
    }
};

} // namespace

class PanelEndsTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase()
    {
        QVERIFY2(PipeWireDaemons::available() && QDBusConnection::sessionBus().isConnected(),
                 "run under with-ends-stack.sh");
        QVERIFY2(!qEnvironmentVariableIsEmpty("K7_SILENT_NAME_SERVER"),
                 "run under with-ends-stack.sh");
        QVERIFY(addSink(kSpeakers));
    }

    void everyEndGivesTheDesktopItsSoundBack_data()
    {
        QTest::addColumn<QString>("end");
        QTest::addColumn<int>("status");
        QTest::newRow("SIGTERM") << "SIGTERM" << 0;
        QTest::newRow("SIGHUP") << "SIGHUP" << 0;
        QTest::newRow("SIGINT") << "SIGINT" << 0;
        QTest::newRow("Ctrl+Q") << "Ctrl+Q" << 0;
        // Qt's platform plugin ends the program with status 1 then.
        QTest::newRow("display killed") << "display killed" << 1;
        QTest::newRow("session bus killed") << "session bus killed" << 0;
    }

    void everyEndGivesTheDesktopItsSoundBack()
    {
        QFETCH(QString, end);
        QFETCH(int, status);
        QVERIFY(choose(kSpeakers));

        QTemporaryDir dir;
        Service display;
        QVERIFY2(display.start("Xvfb", {"-displayfd", "1", "-nolisten", "tcp", "-screen", "0",
                                        "1280x1024x24"}),
                 "Xvfb did not start");
        Service bus;
        QVERIFY2(
            bus.start("dbus-daemon", {"--session", "--nofork", "--nopidfile", "--print-address=1",
                                      "--address=unix:path=" + dir.filePath("bus")}),
            "dbus-daemon did not start");

        // A report left by an earlier run, for a server whose name is never found.
        const QString data = dir.filePath("data");
        const QString reports = leavePendingReport(data);
        QVERIFY(!reports.isEmpty());

        // The settings stay in memory, kept back by this lock, until just before the end.
        const QString defaults = dir.filePath("defaults.json");
        QVERIFY(writeFile(
            defaults,
            QJsonDocument(QJsonObject{{"crashReportServerURL", kReportServer}}).toJson()));
        int held = ::open(QFile::encodeName(defaults + ".lock").constData(),
                          O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        QVERIFY(held >= 0);
        QCOMPARE(::flock(held, LOCK_EX | LOCK_NB), 0);
        struct Closed {
            int &fd;
            ~Closed()
            {
                if (fd >= 0)
                    ::close(fd);
            }
        } closed{held};

        QProcess panel;
        QProcessEnvironment env = panelEnvironment(defaults, dir.path());
        env.remove("K7_AUDIO"); // the real server's
        env.insert("QT_QPA_PLATFORM", "xcb");
        env.insert("DISPLAY", ':' + display.firstLine());
        env.insert("DBUS_SESSION_BUS_ADDRESS", bus.firstLine());
        env.insert("XDG_DATA_HOME", data);
        env.insert("XDG_STATE_HOME", dir.filePath("state"));
        for (const char *proxy : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy",
                                  "ALL_PROXY", "no_proxy", "NO_PROXY"})
            env.remove(proxy);
        // Ends the panel with status 4 when one of its threads is still there at its exit.
        env.insert("LD_PRELOAD", K7_THREADS_AT_EXIT);
        env.insert("K7_THREADS_AT_EXIT", kOwnThreads);
        panel.setProcessEnvironment(env);
        panel.setProcessChannelMode(QProcess::MergedChannels);
        QString output;
        const auto said = [&]() -> const QString & {
            output += QString::fromLocal8Bit(panel.readAll());
            return output;
        };
        panel.start(K7_PANEL_PROGRAM, {});
        QVERIFY(panel.waitForStarted(kStepMs));

        // Set up: the loopback device is the default; the start-up's settings wait for the lock.
        const QString notTaken = awaitDefault(kLoopback);
        QVERIFY2(notTaken.isEmpty(), qPrintable(notTaken + '\n' + said().right(3000)));
        QTRY_VERIFY2_WITH_TIMEOUT(said().contains("could not be saved to " + defaults + " yet"),
                                  qPrintable(said().right(3000)), kStepMs);
        // The report's upload waits for its server's name: the upload's thread and the
        // lookup's.
        QTRY_VERIFY2_WITH_TIMEOUT(threadsNamed(panel.processId(), "k7-upload") == 2,
                                  qPrintable(said().right(3000)), kStepMs);

        ::close(held);
        held = -1;
        QElapsedTimer clock;
        clock.start();
        if (end == "SIGTERM") {
            panel.terminate();
        } else if (end == "SIGHUP") {
            QCOMPARE(::kill(pid_t(panel.processId()), SIGHUP), 0);
        } else if (end == "SIGINT") {
            QCOMPARE(::kill(pid_t(panel.processId()), SIGINT), 0);
        } else if (end == "Ctrl+Q") {
            // Typed as a keyboard does (XTEST) into the panel's window, focused first.
            for (const QStringList &step :
                 {QStringList{"search", "--sync", "--onlyvisible", "--name", "^K7_Controller$",
                              "windowfocus", "--sync"},
                  QStringList{"key", "ctrl+q"}}) {
                QProcess xdotool;
                QProcessEnvironment keyEnv = QProcessEnvironment::systemEnvironment();
                keyEnv.insert("DISPLAY", ':' + display.firstLine());
                xdotool.setProcessEnvironment(keyEnv);
                xdotool.setProcessChannelMode(QProcess::MergedChannels);
                xdotool.start("xdotool", step);
                QVERIFY(xdotool.waitForFinished(kStepMs));
                QVERIFY2(xdotool.exitCode() == 0, xdotool.readAll().constData());
            }
        } else if (end == "display killed") {
            display.process.kill();
        } else if (end == "session bus killed") {
            bus.process.kill();
        }

        QVERIFY2(waitForEnd(panel, kStepMs), qPrintable(said().right(3000)));
        const qint64 endedAfter = clock.elapsed();
        said();
        QVERIFY2(panel.exitStatus() == QProcess::NormalExit && panel.exitCode() == status,
                 qPrintable(QString("exit code %1: %2").arg(panel.exitCode()).arg(output)));
        for (const QString &name : kOwnThreads.split(','))
            QVERIFY2(output.contains("threads named " + name + " at exit: 0"),
                     qPrintable(output.right(3000)));
        // The desktop plays to the output it played to before, not to the loopback device.
        const QString notGivenBack = awaitDefault(kSpeakers);
        QVERIFY2(notGivenBack.isEmpty(), qPrintable(notGivenBack + '\n' + output.right(3000)));
        qInfo("%s: ended %lld ms after, status %d, default %s", qPrintable(end), endedAfter,
              panel.exitCode(), qPrintable(kSpeakers));
        const QJsonObject saved = onDisk(defaults);
        QVERIFY2(saved.value("startup").toBool() &&
                     saved.value("channelK7MapArray").toArray().size() == 12,
                 qPrintable(output.right(3000)));
        QVERIFY2(!output.contains("these changes are lost"), qPrintable(output.right(3000)));
        // The report is sent at the next set-up.
        QVERIFY(QFile::exists(reports + "/pending.k7crash"));
    }
};

QTEST_MAIN(PanelEndsTest)
#include "PanelEndsTest.moc"
