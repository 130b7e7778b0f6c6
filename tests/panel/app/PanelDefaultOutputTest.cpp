// The real panel K7_Controller with an emulated interface against a headless PipeWire with
// WirePlumber (with-audio-session.sh): its set-up takes the default output for the loopback
// device, and its end gives the desktop the default back that it took, unless the user chose
// another meanwhile. The default is read and chosen with pw-metadata, as the desktop's sound
// settings do.
#include "PanelEnvironment.h"
#include "tests/support/ProcessEnd.h"
#include "tests/support/pipewire/DefaultSink.h"
#include "tests/support/pipewire/PipeWireDaemons.h"

#include <QDBusConnection>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>

namespace {

constexpr int kStepMs = 30000;
const QString kLoopback = QStringLiteral("ZYL Tarn Device_UID");
const QString kSpeakers = QStringLiteral("k7_test_speakers");
const QString kHeadphones = QStringLiteral("k7_test_headphones");

/** Another output of the desktop: a sink of its own, as a sound card's. */
bool addSink(const QString &name)
{
    QProcess p;
    p.start("pw-cli", {"create-node", "adapter",
                       QStringLiteral("{ factory.name=support.null-audio-sink node.name=%1 "
                                      "node.description=\"%1\" media.class=Audio/Sink "
                                      "audio.channels=2 audio.position=[ FL FR ] "
                                      "object.linger=true }")
                           .arg(name)});
    return p.waitForFinished(10000) && p.exitCode() == 0;
}

/** Whether both the recorded choice and the session manager's pick are `node`. */
bool defaultIs(const QString &node)
{
    return DefaultSink::read(DefaultSink::kConfigured) == node &&
           DefaultSink::read(DefaultSink::kEffective) == node;
}

/** The user's choice, once the session manager follows it. */
bool choose(const QString &node)
{
    return DefaultSink::choose(node) && QTest::qWaitFor([&] { return defaultIs(node); }, kStepMs);
}

} // namespace

class PanelDefaultOutputTest : public QObject {
    Q_OBJECT
    QTemporaryDir m_dir;
    QProcess m_panel;
    QString m_output;

    QString record() const
    {
        return qEnvironmentVariable("XDG_STATE_HOME") + "/k7/replaced-default-output.json";
    }

    /** Starts the panel and waits until its audio set-up has begun (its quit steps are ready
        by then) and the loopback device is the default. */
    bool startPanel()
    {
        QProcessEnvironment env = panelEnvironment(m_dir.filePath("defaults.json"), m_dir.path());
        env.remove("K7_AUDIO"); // the real server's
        m_panel.setProcessEnvironment(env);
        m_panel.setProcessChannelMode(QProcess::MergedChannels);
        m_output.clear();
        m_panel.start(K7_PANEL_PROGRAM, {});
        return m_panel.waitForStarted(kStepMs) &&
               QTest::qWaitFor([this] { return output().contains("The  address of the class"); },
                               kStepMs) &&
               QTest::qWaitFor([] { return defaultIs(kLoopback); }, kStepMs);
    }

    /** What the panel printed so far. */
    const QString &output()
    {
        m_output += QString::fromLocal8Bit(m_panel.readAll());
        return m_output;
    }
    /** Its last lines, for a failure's message. */
    QByteArray said() { return output().right(3000).toLocal8Bit(); }

private slots:
    void initTestCase()
    {
        QVERIFY2(PipeWireDaemons::available() && QDBusConnection::sessionBus().isConnected(),
                 "run under with-audio-session.sh");
        QVERIFY(addSink(kSpeakers));
        QVERIFY(addSink(kHeadphones));
    }

    // Each case: the speakers are the desktop's default and nothing is kept from a former run.
    void init()
    {
        QVERIFY(choose(kSpeakers));
        QFile::remove(record());
    }

    void cleanup()
    {
        if (m_panel.state() != QProcess::NotRunning) {
            m_panel.kill();
            m_panel.waitForFinished();
        }
    }

    void theEndGivesTheTakenDefaultBack()
    {
        QVERIFY2(startPanel(), said().constData());
        m_panel.terminate();
        verifyCleanEnd(m_panel, kStepMs);
        QVERIFY2(QTest::qWaitFor([] { return defaultIs(kSpeakers); }, kStepMs), said().constData());
        QVERIFY(!QFile::exists(record()));
    }

    void aChoiceTheUserMadeMeanwhileStays()
    {
        QVERIFY2(startPanel(), said().constData());
        QVERIFY(choose(kHeadphones));
        m_panel.terminate();
        verifyCleanEnd(m_panel, kStepMs);
        QTest::qWait(500); // a give-back, if any, would be there by now
        QVERIFY2(defaultIs(kHeadphones), said().constData());
    }

    // A panel that never reached its end (a crash, a kill) leaves the loopback device the
    // default, which the session manager keeps; the next panel ends by giving back the
    // default the earlier one took.
    void aPanelAfterACrashGivesBackWhatTheCrashedOneTook()
    {
        QVERIFY2(startPanel(), said().constData());
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(record()), kStepMs);
        m_panel.kill();
        QVERIFY(m_panel.waitForFinished(kStepMs));
        QVERIFY(defaultIs(kLoopback));

        QVERIFY2(startPanel(), said().constData());
        m_panel.terminate();
        verifyCleanEnd(m_panel, kStepMs);
        QVERIFY2(QTest::qWaitFor([] { return defaultIs(kSpeakers); }, kStepMs), said().constData());
    }

    // A server that does not answer holds the panel's end for a few seconds at most; what was
    // to be given back is kept for the next end.
    void aServerThatDoesNotAnswerDoesNotHoldTheEnd()
    {
        QVERIFY2(startPanel(), said().constData());
        const int pid = qEnvironmentVariableIntValue("K7_PIPEWIRE_PID");
        QVERIFY(PipeWireDaemons::isRunning(pid, "pipewire"));
        QCOMPARE(::kill(pid_t(pid), SIGSTOP), 0);
        struct Resumed {
            int pid;
            ~Resumed() { ::kill(pid_t(pid), SIGCONT); }
        } resumed{pid};
        m_panel.terminate();
        verifyCleanEnd(m_panel, kStepMs);
        QVERIFY2(output().contains("does not answer"), said().constData());
        QVERIFY(QFile::exists(record()));
    }
};

QTEST_MAIN(PanelDefaultOutputTest)
#include "PanelDefaultOutputTest.moc"
