// The real panel K7_Controller with an emulated interface against a headless PipeWire with
// WirePlumber, a session bus and an X server (with-real-stack.sh): its set-up makes the loopback
// device the default output, and after each of its ends the desktop plays to a real output
// again: the user's choice, else the output it played to before. The default is read and chosen
// with pw-metadata, in the server's "default" metadata, from outside the panel, and what is
// checked is the output the session manager picked (default.audio.sink), not only the recorded
// choice.
#include "PanelEnvironment.h"
#include "tests/support/ProcessEnd.h"
#include "tests/support/SpawnedProcess.h"
#include "tests/support/pipewire/DefaultSink.h"
#include "tests/support/pipewire/PipeWireDaemons.h"

#include <QDBusConnection>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <sys/stat.h>

namespace {

constexpr int kStepMs = 30000;
const QString kLoopback = QStringLiteral("ZYL Tarn Device_UID");
const QString kSpeakers = QStringLiteral("k7_test_speakers");
const QString kHeadphones = QStringLiteral("k7_test_headphones");
const QString kInterfacePlayback = QStringLiteral("k7_usb_playback");
const QString kInterfaceCapture = QStringLiteral("k7_usb_capture");

QByteArray run(const QString &program, const QStringList &arguments)
{
    QByteArray said;
    SpawnedProcess::run(program, arguments, &said);
    return said;
}

/** Another output of the desktop: a sink of its own, as a sound card's. */
bool addSink(const QString &name, int priority)
{
    return SpawnedProcess::run(
               "pw-cli",
               {"create-node", "adapter",
                QStringLiteral("{ factory.name=support.null-audio-sink node.name=%1 "
                               "node.description=\"%1\" media.class=Audio/Sink "
                               "audio.channels=2 audio.position=[ FL FR ] priority.session=%2 "
                               "object.linger=true }")
                    .arg(name)
                    .arg(priority)}) == 0;
}

/** The server's id of each audio node by name; empty when the server does not answer. */
QHash<QString, int> audioNodes()
{
    QHash<QString, int> nodes;
    int id = -1;
    static const QRegularExpression idLine(
        QStringLiteral("^\\s*id (\\d+), type PipeWire:Interface:Node"));
    static const QRegularExpression nameLine(QStringLiteral("node.name = \"(.*)\""));
    for (const QString &line : QString::fromUtf8(run("pw-cli", {"ls", "Node"})).split(u'\n')) {
        if (const QRegularExpressionMatch m = idLine.match(line); m.hasMatch())
            id = m.captured(1).toInt();
        else if (const QRegularExpressionMatch n = nameLine.match(line); n.hasMatch() && id >= 0)
            nodes.insert(n.captured(1), id);
    }
    return nodes;
}

/** Removes the named nodes, as an unplug does; true once they are gone. */
bool removeNodes(const QStringList &names)
{
    return QTest::qWaitFor(
        [&] {
            const QHash<QString, int> nodes = audioNodes();
            if (!nodes.contains(kLoopback)) // no answer from the server
                return false;
            bool gone = true;
            for (const QString &name : names)
                if (nodes.contains(name)) {
                    run("pw-cli", {"destroy", QString::number(nodes.value(name))});
                    gone = false;
                }
            return gone;
        },
        kStepMs);
}

/** The interface's audio nodes as with-pipewire.sh makes them. */
bool addInterfaceAudio()
{
    const auto node = [](const QString &name, const QString &mediaClass, int channels) {
        QStringList positions;
        for (int c = 0; c < channels; ++c)
            positions << QStringLiteral("AUX%1").arg(c);
        return QStringLiteral("{ factory.name=support.null-audio-sink node.name=%1 "
                              "media.class=%2 audio.channels=%3 audio.position=[ %4 ] "
                              "device.bus=usb device.bus-path=\"pci-0000:00:14.0-usb-0:1:1.0\" "
                              "device.vendor.id=\"0x309c\" device.product.id=\"0x0007\" "
                              "device.product.name=\"K7\" object.linger=true }")
            .arg(name, mediaClass)
            .arg(channels)
            .arg(positions.join(u' '));
    };
    const QHash<QString, int> nodes = audioNodes();
    if (!nodes.contains(kInterfacePlayback))
        run("pw-cli", {"create-node", "adapter", node(kInterfacePlayback, "Audio/Sink", 4)});
    if (!nodes.contains(kInterfaceCapture))
        run("pw-cli",
            {"create-node", "adapter", node(kInterfaceCapture, "Audio/Source/Virtual", 6)});
    return QTest::qWaitFor(
        [] {
            const QHash<QString, int> now = audioNodes();
            return now.contains(kInterfacePlayback) && now.contains(kInterfaceCapture);
        },
        kStepMs);
}

/** The output the desktop plays to: the session manager's pick. */
QString plays()
{
    return DefaultSink::read(DefaultSink::kEffective).value_or(QStringLiteral("(no answer)"));
}

/** The user's choice, once the session manager follows it. */
bool choose(const QString &node)
{
    return DefaultSink::choose(node) && QTest::qWaitFor([&] { return plays() == node; }, kStepMs);
}

/** How the panel ends. */
enum class End {
    CtrlQ,                  // the File menu's Quit from the keyboard
    SigTerm,                // the session's end
    SigHup,                 // the terminal gone
    SigInt,                 // Ctrl+C in the terminal
    KillThenStart,          // SIGKILL; the next start, the interface still there, ends with SIGTERM
    KillThenStartUnplugged, // SIGKILL; the next start, the interface gone, ends with SIGTERM
};

/** What the desktop had, or what happens while the panel runs. */
enum class Case {
    SpeakersChosen,     // the user chose the speakers before
    NothingChosen,      // no choice: the session manager picks
    ReplacedGone,       // the speakers unplugged while the panel runs
    UserChoseMeanwhile, // the headphones chosen while the panel runs
    InterfaceUnplugged, // the interface's audio gone while the panel runs
    RecordUnwritable,   // the state folder cannot take the record
    RecordIsAFifo,      // a FIFO where the record belongs
    StaleMirror,        // the session manager stopped and continued while the panel runs
};

} // namespace

Q_DECLARE_METATYPE(End)
Q_DECLARE_METATYPE(Case)

class PanelDefaultOutputTest : public QObject {
    Q_OBJECT
    QTemporaryDir m_dir;
    QProcess m_panel;
    QString m_output;
    // A session manager stopped while a writer went away may not recover fully: such a case
    // starts a fresh pair in the same folders for the cases after it.
    PipeWireDaemons m_daemons;
    bool m_restartDaemons = false;

    QString stateFolder() const { return qEnvironmentVariable("XDG_STATE_HOME") + "/k7"; }
    QString record() const { return stateFolder() + "/replaced-default-output.json"; }

    /** Starts the panel and waits until its window is up and, with the interface there, until
        its set-up has made the loopback device the default. */
    bool startPanel(bool interfaceThere = true)
    {
        QProcessEnvironment env = panelEnvironment(m_dir.filePath("defaults.json"), m_dir.path());
        env.remove("K7_AUDIO"); // the real server's
        env.insert("QT_QPA_PLATFORM", "xcb");
        m_panel.setProcessEnvironment(env);
        m_panel.setProcessChannelMode(QProcess::MergedChannels);
        m_output.clear();
        m_panel.start(K7_PANEL_PROGRAM, {});
        if (!m_panel.waitForStarted(kStepMs))
            return false;
        if (!interfaceThere)
            return QTest::qWaitFor([this] { return !window().isEmpty(); }, kStepMs);
        return QTest::qWaitFor([this] { return output().contains("The  address of the class"); },
                               kStepMs) &&
               QTest::qWaitFor([] { return plays() == kLoopback; }, kStepMs);
    }

    QString window() const
    {
        return QString::fromUtf8(
            run("xdotool", {"search", "--onlyvisible", "--name", "^K7_Controller$"})
                .split('\n')
                .value(0));
    }

    /** Ends the panel with `signal`, or with Ctrl+Q, and checks it ended cleanly. */
    void endPanel(End end)
    {
        switch (end) {
        case End::CtrlQ: {
            QString shown;
            QTRY_VERIFY_WITH_TIMEOUT(!(shown = window()).isEmpty(), kStepMs);
            run("xdotool", {"windowfocus", "--sync", shown});
            run("xdotool", {"key", "--clearmodifiers", "ctrl+q"});
            break;
        }
        case End::SigHup:
            ::kill(pid_t(m_panel.processId()), SIGHUP);
            break;
        case End::SigInt:
            ::kill(pid_t(m_panel.processId()), SIGINT);
            break;
        default:
            m_panel.terminate();
            break;
        }
        verifyCleanEnd(m_panel, kStepMs);
    }

    /** A fresh server and session manager in the same folders. */
    void restartDaemons()
    {
        const int server = m_daemons.serverPid(), manager = m_daemons.sessionManagerPid();
        QVERIFY(m_daemons.stop());
        QVERIFY(QTest::qWaitFor(
            [&] {
                return !PipeWireDaemons::isRunning(server, "pipewire") &&
                       !PipeWireDaemons::isRunning(manager, "wireplumber");
            },
            kStepMs));
        QVERIFY(m_daemons.start());
        QVERIFY(QTest::qWaitFor(
            [] { return audioNodes().contains(kLoopback) && !plays().isEmpty(); }, kStepMs));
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
                 "run under with-real-stack.sh");
        QVERIFY(addSink(kSpeakers, 900));
        QVERIFY(addSink(kHeadphones, 800));
    }

    // Each case: the speakers are the desktop's default, the interface is there and nothing is
    // kept from a former run.
    void init()
    {
        // WirePlumber 0.4.13 may crash when the interface's nodes come back after some of these
        // cases; a case starts with a fresh pair then (its state folder, and so its memory of
        // earlier choices, stays).
        for (int attempt = 0;; ++attempt) {
            QVERIFY(addInterfaceAudio());
            const QHash<QString, int> nodes = audioNodes();
            if (!nodes.contains(kSpeakers))
                QVERIFY(addSink(kSpeakers, 900));
            if (!nodes.contains(kHeadphones))
                QVERIFY(addSink(kHeadphones, 800));
            DefaultSink::choose(kSpeakers); // fails without a session manager
            QVERIFY(QTest::qWaitFor(
                [this] {
                    return plays() == kSpeakers ||
                           !PipeWireDaemons::isRunning(m_daemons.sessionManagerPid(),
                                                       "wireplumber");
                },
                kStepMs));
            if (plays() == kSpeakers)
                break;
            QVERIFY2(attempt == 0, "the session manager ended twice");
            qWarning("the session manager ended; a fresh pair for this case");
            restartDaemons();
        }
        QDir(record()).removeRecursively();
        QFile::remove(record());
    }

    void cleanup()
    {
        if (m_panel.state() != QProcess::NotRunning) {
            m_panel.kill();
            m_panel.waitForFinished();
        }
        ::kill(pid_t(m_daemons.sessionManagerPid()), SIGCONT);
        if (m_restartDaemons) {
            m_restartDaemons = false;
            restartDaemons();
        }
    }

    void afterEveryEndTheDesktopPlaysToARealOutput_data()
    {
        QTest::addColumn<End>("end");
        QTest::addColumn<Case>("case");
        QTest::addColumn<QString>("chosenAfter");
        QTest::addColumn<QString>("playsAfter");
        const std::pair<End, const char *> ends[] = {
            {End::CtrlQ, "Ctrl+Q"},
            {End::SigTerm, "SIGTERM"},
            {End::SigHup, "SIGHUP"},
            {End::SigInt, "SIGINT"},
            {End::KillThenStart, "SIGKILL, next start"},
            {End::KillThenStartUnplugged, "SIGKILL, next start unplugged"},
        };
        const struct {
            Case c;
            const char *name;
            QString chosenAfter;
            QString playsAfter;
        } cases[] = {
            {Case::SpeakersChosen, "speakers chosen", kSpeakers, kSpeakers},
            {Case::NothingChosen, "nothing chosen", QString(), kSpeakers},
            {Case::ReplacedGone, "speakers unplugged", kSpeakers, kHeadphones},
            {Case::UserChoseMeanwhile, "headphones chosen meanwhile", kHeadphones, kHeadphones},
            {Case::InterfaceUnplugged, "interface unplugged", kSpeakers, kSpeakers},
            {Case::RecordUnwritable, "record unwritable", kSpeakers, kSpeakers},
            {Case::RecordIsAFifo, "record a FIFO", kSpeakers, kSpeakers},
            {Case::StaleMirror, "session manager stopped and continued", kSpeakers, kSpeakers},
        };
        const auto killed = [](End end) {
            return end == End::KillThenStart || end == End::KillThenStartUnplugged;
        };
        for (const auto &[end, endName] : ends)
            for (const auto &c : cases) {
                // The next start has a copy of its own, never a stale one; and a start after
                // an unplug while running is unplugged in either column.
                if ((c.c == Case::StaleMirror && killed(end)) ||
                    (c.c == Case::InterfaceUnplugged && end == End::KillThenStartUnplugged))
                    continue;
                // WirePlumber 0.4.13 crashes or hangs now and then after a case of this column
                // (the interface's nodes gone under the killed panel's streams, then back): one
                // case, and a fresh pair after it.
                if (end == End::KillThenStartUnplugged && c.c != Case::SpeakersChosen)
                    continue;
                QString plays = c.playsAfter;
                QString chosen = c.chosenAfter;
                // Nothing kept on disk: the next start cannot know the speakers; the virtual
                // device is never what is left.
                if (c.c == Case::RecordUnwritable && killed(end))
                    plays = chosen = "(a real output)";
                QTest::addRow("%s, %s", endName, c.name) << end << c.c << chosen << plays;
            }
    }
    void afterEveryEndTheDesktopPlaysToARealOutput()
    {
        QFETCH(End, end);
        // "case" is a keyword: fetched by hand.
        const Case situation = *static_cast<Case *>(QTest::qData("case", qMetaTypeId<Case>()));
        QFETCH(QString, chosenAfter);
        QFETCH(QString, playsAfter);
        if (situation == Case::NothingChosen) {
            QCOMPARE(SpawnedProcess::run("pw-metadata", {"-d", "0", DefaultSink::kConfigured}), 0);
            QTRY_COMPARE_WITH_TIMEOUT(DefaultSink::read(DefaultSink::kConfigured), QString(),
                                      kStepMs);
            QCOMPARE(plays(), kSpeakers);
        }
        if (situation == Case::RecordUnwritable) // a folder where the record belongs
            QVERIFY(QDir().mkpath(record()));
        if (situation == Case::RecordIsAFifo) {
            QVERIFY(QDir().mkpath(stateFolder()));
            QCOMPARE(::mkfifo(QFile::encodeName(record()).constData(), 0600), 0);
        }

        QVERIFY2(startPanel(), said().constData());
        if (situation == Case::RecordIsAFifo)
            QCOMPARE(output().count(record() + " is ignored"), 1);
        switch (situation) {
        case Case::ReplacedGone:
            QVERIFY(removeNodes({kSpeakers}));
            break;
        case Case::UserChoseMeanwhile:
            QVERIFY(choose(kHeadphones));
            break;
        case Case::InterfaceUnplugged:
            QVERIFY(removeNodes({kInterfacePlayback, kInterfaceCapture}));
            // Nothing routes the loopback device now: the desktop has its output back.
            QTRY_COMPARE_WITH_TIMEOUT(plays(), kSpeakers, kStepMs);
            break;
        case Case::StaleMirror: {
            const int pid = m_daemons.sessionManagerPid();
            QVERIFY(PipeWireDaemons::isRunning(pid, "wireplumber"));
            m_restartDaemons = true;
            QCOMPARE(::kill(pid_t(pid), SIGSTOP), 0);
            // A writer that is gone before the session manager takes its write.
            SpawnedProcess::run("pw-metadata", {"0", "k7.test.key", "stale", "Spa:String"}, nullptr,
                                1000);
            QCOMPARE(::kill(pid_t(pid), SIGCONT), 0);
            break;
        }
        default:
            break;
        }

        if (end == End::KillThenStart || end == End::KillThenStartUnplugged) {
            m_panel.kill();
            QVERIFY(m_panel.waitForFinished(kStepMs));
            if (situation != Case::InterfaceUnplugged && situation != Case::ReplacedGone &&
                situation != Case::UserChoseMeanwhile)
                QCOMPARE(plays(), kLoopback);
            const bool unplugged = end == End::KillThenStartUnplugged;
            m_restartDaemons = m_restartDaemons || unplugged; // see the table
            if (unplugged)
                QVERIFY(removeNodes({kInterfacePlayback, kInterfaceCapture}));
            QVERIFY2(startPanel(!unplugged && situation != Case::InterfaceUnplugged),
                     said().constData());
            if (unplugged)
                QTRY_VERIFY2_WITH_TIMEOUT(plays() != kLoopback, said().constData(), kStepMs);
            endPanel(End::SigTerm);
        } else {
            endPanel(end);
        }

        QVERIFY2(!output().contains("does not answer"), said().constData());
        if (situation == Case::RecordUnwritable && end != End::KillThenStartUnplugged)
            QCOMPARE(output().count("cannot write " + record()), 1); // the last run's set-up
        if (playsAfter == "(a real output)") {
            QTRY_VERIFY2_WITH_TIMEOUT(plays() != kLoopback, said().constData(), kStepMs);
        } else {
            QTRY_COMPARE_WITH_TIMEOUT(plays(), playsAfter, kStepMs);
            QCOMPARE(DefaultSink::read(DefaultSink::kConfigured), chosenAfter);
        }
        if (situation == Case::ReplacedGone) { // the speakers come back: the user's choice again
            QVERIFY(addSink(kSpeakers, 900));
            QTRY_COMPARE_WITH_TIMEOUT(plays(), kSpeakers, kStepMs);
        }
        // Another day the output it plays to is unplugged: another real output, never the
        // loopback device, which nothing routes without the panel.
        if (situation == Case::NothingChosen || situation == Case::SpeakersChosen) {
            const QString playing = plays();
            QVERIFY(removeNodes({playing}));
            QTRY_VERIFY2_WITH_TIMEOUT(plays() != kLoopback && plays() != playing,
                                      qPrintable(plays()), kStepMs);
            QVERIFY(addSink(playing, playing == kSpeakers ? 900 : 800));
        }
    }

    // A server that does not answer holds the panel's end for a few seconds at most; what was
    // to be given back is kept for the next end.
    void aServerThatDoesNotAnswerDoesNotHoldTheEnd()
    {
        QVERIFY2(startPanel(), said().constData());
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(record()), kStepMs);
        const int pid = m_daemons.serverPid();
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
