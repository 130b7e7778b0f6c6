// The default output the panel replaces with the virtual device, and its return, on the simulated
// audio system, which picks the effective default as the real session manager does: the recorded
// choice while its device is there, else the newest present earlier choice, else its own pick.
#include "panel/audio/ReplacedDefaultOutput.h"
#include "platform/audio/SimulatedAudioSystem.h"
#include "tests/support/ReadOnlyFolder.h"
#include "tests/support/StdoutCapture.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>
#include <unistd.h>

namespace {

const QString kSpeakers = QStringLiteral("speakers");
const QString kHeadphones = QStringLiteral("headphones");
const QString kInterface = SimulatedAudioSystem::kInterfaceUID;
const QString kVirtual = SimulatedAudioSystem::kVirtualDeviceUID;

/** A server that stops answering on request, as one that hangs at the panel's end. */
class FallingSilent : public SimulatedAudioSystem {
public:
    FallingSilent() : SimulatedAudioSystem(1.0, Clocks::Manual) {}
    bool answers = true;
    std::optional<DefaultOutputState> defaultOutputState() const override
    {
        return answers ? SimulatedAudioSystem::defaultOutputState() : std::nullopt;
    }
    OSStatus setDefaultOutputChoice(const QString &choice) override
    {
        return answers ? SimulatedAudioSystem::setDefaultOutputChoice(choice)
                       : kAudioHardwareNotRunningError;
    }
};

SimulatedAudioSystem::DeviceConfig outputConfig(const QString &uid)
{
    SimulatedAudioSystem::DeviceConfig c;
    c.uid = uid;
    c.transport = AudioTransportType::BuiltIn;
    c.inputChannels = 0;
    return c;
}

/** The interface, the virtual device, speakers and headphones, preferred in that order. */
struct Desk {
    std::shared_ptr<FallingSilent> system = std::make_shared<FallingSilent>();
    AudioObjectID interface = system->addDevice(SimulatedAudioSystem::interfaceConfig());
    AudioObjectID virtualDevice = system->addDevice(SimulatedAudioSystem::virtualDeviceConfig());
    AudioObjectID speakers = system->addDevice(outputConfig(kSpeakers));
    AudioObjectID headphones = system->addDevice(outputConfig(kHeadphones));

    QString effective() const { return system->defaultOutputState()->effective; }
    QString configured() const { return system->defaultOutputState()->configured; }
    AudioObjectID idOf(const QString &uid) const
    {
        for (AudioObjectID id : system->deviceIDs())
            if (system->deviceUID(id) == uid)
                return id;
        return kAudioObjectUnknown;
    }
};

/** What the desktop had before the panel. */
enum class Before {
    SpeakersChosen,
    NothingChosenHeadphonesEarlier, // no choice; the server plays to an earlier one
    NothingChosenNothingEarlier,    // no choice ever: the server's own pick
};

/** What happens while the panel runs. */
enum class During {
    Nothing,
    UserChoosesHeadphones,
    UserChoosesThenRebuild,
    SpeakersUnplugged,
    ServerFallsSilent,
};

QString fileText(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

} // namespace

Q_DECLARE_METATYPE(Before)
Q_DECLARE_METATYPE(During)

class ReplacedDefaultOutputTest : public QObject {
    Q_OBJECT
    QTemporaryDir m_dir;
    QString path() const { return m_dir.filePath("state/k7/replaced-default-output.json"); }
    QString folder() const { return QFileInfo(path()).absolutePath(); }

private slots:
    void init()
    {
        QDir(folder()).removeRecursively();
        QVERIFY(QDir().mkpath(folder()));
    }

    // After the end the desktop plays to a real output, the user's choice stays, and the
    // session manager's earlier choices send it to another real output, not the virtual
    // device, once that one is unplugged too.
    void theEndLeavesTheDesktopOnARealOutput_data()
    {
        QTest::addColumn<Before>("before");
        QTest::addColumn<During>("during");
        QTest::addColumn<QString>("choiceAfter");
        QTest::addColumn<QString>("playsAfter");
        QTest::addColumn<QString>("logged");
        const QString givenBack = "the default output is given back";
        QTest::newRow("speakers chosen: given back")
            << Before::SpeakersChosen << During::Nothing << kSpeakers << kSpeakers << givenBack;
        QTest::newRow("no choice, played to an earlier one: that one again, still no choice")
            << Before::NothingChosenHeadphonesEarlier << During::Nothing << QString() << kHeadphones
            << givenBack;
        QTest::newRow("no choice ever: the output it played to, still no choice")
            << Before::NothingChosenNothingEarlier << During::Nothing << QString() << kInterface
            << givenBack;
        QTest::newRow("the user's choice meanwhile stays")
            << Before::SpeakersChosen << During::UserChoosesHeadphones << kHeadphones << kHeadphones
            << givenBack;
        QTest::newRow("taken again after the user's choice: that one comes back")
            << Before::SpeakersChosen << During::UserChoosesThenRebuild << kHeadphones
            << kHeadphones << givenBack;
        QTest::newRow("the choice gone: stays chosen, the best output there plays")
            << Before::SpeakersChosen << During::SpeakersUnplugged << kSpeakers << kInterface
            << givenBack;
        QTest::newRow("no answer: kept for the next try")
            << Before::SpeakersChosen << During::ServerFallsSilent << kVirtual << kVirtual
            << "does not answer";
    }
    void theEndLeavesTheDesktopOnARealOutput()
    {
        QFETCH(Before, before);
        QFETCH(During, during);
        QFETCH(QString, choiceAfter);
        QFETCH(QString, playsAfter);
        QFETCH(QString, logged);
        Desk desk;
        switch (before) {
        case Before::SpeakersChosen:
            QCOMPARE(desk.system->setDefaultOutputDevice(desk.speakers), noErr);
            break;
        case Before::NothingChosenHeadphonesEarlier:
            QCOMPARE(desk.system->setDefaultOutputDevice(desk.headphones), noErr);
            QCOMPARE(desk.system->setDefaultOutputChoice(QString()), noErr);
            QCOMPARE(desk.effective(), kHeadphones);
            break;
        case Before::NothingChosenNothingEarlier:
            QCOMPARE(desk.effective(), kInterface);
            break;
        }

        ReplacedDefaultOutput replaced(path());
        QCOMPARE(replaced.takeNow(*desk.system, kVirtual), noErr);
        QCOMPARE(desk.effective(), kVirtual);
        switch (during) {
        case During::Nothing:
            break;
        case During::UserChoosesHeadphones:
            QCOMPARE(desk.system->setDefaultOutputDevice(desk.headphones), noErr);
            break;
        case During::UserChoosesThenRebuild:
            QCOMPARE(desk.system->setDefaultOutputDevice(desk.headphones), noErr);
            QCOMPARE(replaced.takeNow(*desk.system, kVirtual), noErr);
            break;
        case During::SpeakersUnplugged:
            desk.system->removeDevice(desk.speakers);
            break;
        case During::ServerFallsSilent:
            desk.system->answers = false;
            break;
        }
        {
            StdoutCapture printed(stdout), errors(stderr);
            QCOMPARE(replaced.giveBackNow(*desk.system), during != During::ServerFallsSilent);
            QCOMPARE(printed.text(), QString());
            QVERIFY2(errors.text().contains(logged), qPrintable(errors.text()));
        }
        desk.system->answers = true;
        QCOMPARE(desk.configured(), choiceAfter);
        QCOMPARE(desk.effective(), playsAfter);
        const bool kept = during == During::ServerFallsSilent;
        QCOMPARE(QFile::exists(path()), kept);
        QCOMPARE(replaced.kept().has_value(), kept);
        if (kept)
            return;

        // Another day: the output it plays to is unplugged, then the rest but one by one.
        QStringList left = desk.system->defaultOutputState()->outputs;
        left.removeAll(kVirtual);
        while (left.size() > 1) {
            const QString gone = desk.effective();
            desk.system->removeDevice(desk.idOf(gone));
            left.removeAll(gone);
            QVERIFY2(left.contains(desk.effective()), qPrintable(desk.effective()));
        }
        if (during == During::SpeakersUnplugged) {
            desk.system->addDevice(outputConfig(kSpeakers));
            QCOMPARE(desk.effective(), kSpeakers);
        }
    }

    // The set-up goes through the system's worker and returns at once; the end waits for it.
    void theSetUpIsPostedAndTheEndWaits()
    {
        Desk desk;
        QCOMPARE(desk.system->setDefaultOutputDevice(desk.speakers), noErr);
        const auto replaced = std::make_shared<ReplacedDefaultOutput>(path());
        replaced->makeDefault(desk.system, desk.virtualDevice);
        QTRY_COMPARE(desk.effective(), kVirtual);
        replaced->giveBack(desk.system);
        QCOMPARE(desk.effective(), kSpeakers);
        QCOMPARE(desk.configured(), kSpeakers);
    }

    // A run that ends without its end step (a crash, a kill) leaves the virtual device the
    // default; the next run gives back what the earlier one replaced, from the record alone,
    // also when it takes the default again first.
    void aRunAfterACrashGivesBackWhatTheEarlierRunReplaced_data()
    {
        QTest::addColumn<bool>("takesAgain");
        QTest::newRow("started without the interface") << false;
        QTest::newRow("set up again before its end") << true;
    }
    void aRunAfterACrashGivesBackWhatTheEarlierRunReplaced()
    {
        QFETCH(bool, takesAgain);
        Desk desk;
        QCOMPARE(desk.system->setDefaultOutputDevice(desk.speakers), noErr);
        QCOMPARE(ReplacedDefaultOutput(path()).takeNow(*desk.system, kVirtual), noErr);
        ReplacedDefaultOutput next(path());
        QCOMPARE(next.kept()->configured, kSpeakers);
        if (takesAgain)
            QCOMPARE(next.takeNow(*desk.system, kVirtual), noErr);
        QVERIFY(next.giveBackNow(*desk.system));
        QCOMPARE(desk.effective(), kSpeakers);
        QVERIFY(!QFile::exists(path()));
    }

    // The record cannot be written: one console line, and the end gives back all the same.
    void anUnwritableRecordChangesNothingHeard()
    {
        Desk desk;
        QCOMPARE(desk.system->setDefaultOutputDevice(desk.speakers), noErr);
        ReplacedDefaultOutput replaced(path());
        {
            ReadOnlyFolder readOnly(folder());
            QVERIFY(readOnly.holds());
            StdoutCapture errors(stderr);
            QCOMPARE(replaced.takeNow(*desk.system, kVirtual), noErr);
            QCOMPARE(replaced.takeNow(*desk.system, kVirtual), noErr); // a rebuild
            QCOMPARE(errors.text().count("cannot write " + path()), 1);
        }
        QCOMPARE(desk.effective(), kVirtual);
        QVERIFY(!QFile::exists(path()));
        QVERIFY(replaced.giveBackNow(*desk.system));
        QCOMPARE(desk.effective(), kSpeakers);
    }

    // Whatever lies where the record belongs is named once and ignored: never followed,
    // never waited on, never read past a record's size, and a new record replaces it.
    void aBadRecordIsNamedOnceAndIgnored_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("named");
        QTest::newRow("link to a file") << "link"
                                        << "Too many levels of symbolic links";
        QTest::newRow("dangling link") << "dangling"
                                       << "Too many levels of symbolic links";
        QTest::newRow("FIFO") << "fifo"
                              << "not a regular file";
        QTest::newRow("huge") << "huge"
                              << "longer than 4096 bytes";
        QTest::newRow("not JSON") << "text"
                                  << "does not hold a default output";
        QTest::newRow("a folder") << "folder"
                                  << "not a regular file";
    }
    void aBadRecordIsNamedOnceAndIgnored()
    {
        QFETCH(QString, kind);
        QFETCH(QString, named);
        const QString target = m_dir.filePath("target");
        QFile::remove(target);
        const QByteArray at = QFile::encodeName(path());
        const QString targetText = R"({"configured": "headphones"})";
        if (kind == "link" || kind == "dangling") {
            if (kind == "link") {
                QFile t(target);
                QVERIFY(t.open(QIODevice::WriteOnly));
                t.write(targetText.toUtf8());
            }
            QVERIFY(QFile::link(target, path()));
        } else if (kind == "fifo") {
            QCOMPARE(::mkfifo(at.constData(), 0600), 0);
        } else if (kind == "folder") {
            QVERIFY(QDir().mkpath(path()));
        } else {
            QFile f(path());
            QVERIFY(f.open(QIODevice::WriteOnly));
            if (kind == "huge")
                QVERIFY(f.resize(64 << 20));
            else
                f.write("not json");
        }

        Desk desk;
        QCOMPARE(desk.system->setDefaultOutputDevice(desk.virtualDevice), noErr);
        StdoutCapture errors(stderr);
        ReplacedDefaultOutput replaced(path());
        QCOMPARE(replaced.kept(), std::nullopt);
        QCOMPARE(replaced.kept(), std::nullopt);
        QVERIFY(replaced.giveBackNow(*desk.system)); // nothing kept: nothing to give back
        QCOMPARE(errors.text().count(path() + " is ignored"), 1);
        QVERIFY2(errors.text().contains(named), qPrintable(errors.text()));
        QCOMPARE(desk.effective(), kVirtual);

        // The desktop's output is kept anew; a link's target is never written nor made.
        QCOMPARE(desk.system->setDefaultOutputDevice(desk.speakers), noErr);
        QCOMPARE(replaced.takeNow(*desk.system, kVirtual), noErr);
        if (kind == "link")
            QCOMPARE(fileText(target), targetText);
        if (kind == "dangling")
            QVERIFY(!QFile::exists(target));
        if (kind != "folder") {
            QVERIFY(QFileInfo(path()).isFile() && !QFileInfo(path()).isSymLink());
            QCOMPARE(ReplacedDefaultOutput(path()).kept()->configured, kSpeakers);
        }
        QVERIFY(replaced.giveBackNow(*desk.system));
        QCOMPARE(desk.effective(), kSpeakers);
    }
};

QTEST_GUILESS_MAIN(ReplacedDefaultOutputTest)
#include "ReplacedDefaultOutputTest.moc"
