// The default output the panel replaces with the virtual device, and its return at the panel's
// end, on the simulated audio system, which records the choice as the real session manager does.
#include "panel/audio/ReplacedDefaultOutput.h"
#include "platform/audio/SimulatedAudioSystem.h"
#include "tests/support/StdoutCapture.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

namespace {

const QString kSpeakers = QStringLiteral("speakers");

/** A server that stops answering on request, as one that hangs at the panel's end. */
class FallingSilent : public SimulatedAudioSystem {
public:
    FallingSilent() : SimulatedAudioSystem(1.0, Clocks::Manual) {}
    bool answers = true;
    std::optional<QString> defaultOutputChoice() const override
    {
        return answers ? SimulatedAudioSystem::defaultOutputChoice() : std::nullopt;
    }
    OSStatus setDefaultOutputChoice(const QString &choice) override
    {
        return answers ? SimulatedAudioSystem::setDefaultOutputChoice(choice)
                       : kAudioHardwareNotRunningError;
    }
};

/** The interface, the virtual device and a pair of speakers. */
struct Desk {
    std::shared_ptr<FallingSilent> system = std::make_shared<FallingSilent>();
    AudioObjectID interface = system->addDevice(SimulatedAudioSystem::interfaceConfig());
    AudioObjectID virtualDevice = system->addDevice(SimulatedAudioSystem::virtualDeviceConfig());
    AudioObjectID speakers = system->addDevice(speakersConfig());

    static SimulatedAudioSystem::DeviceConfig speakersConfig()
    {
        SimulatedAudioSystem::DeviceConfig c;
        c.uid = kSpeakers;
        c.transport = AudioTransportType::BuiltIn;
        c.inputChannels = 0;
        return c;
    }
    QString defaultUID() const
    {
        const std::optional<AudioObjectID> id = system->defaultOutputDevice();
        return id ? system->deviceUID(*id).value_or(QString()) : QString();
    }
};

enum class During {
    Nothing,
    UserChoosesInterface,
    UserChoosesThenRebuild,
    SpeakersUnplugged,
    ServerFallsSilent
};

QString fileText(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

} // namespace

Q_DECLARE_METATYPE(During)

class ReplacedDefaultOutputTest : public QObject {
    Q_OBJECT
    QTemporaryDir m_dir;
    QString path() const { return m_dir.filePath("state/k7/replaced-default-output.json"); }

private slots:
    void init() { QFile::remove(path()); }

    // The end gives the replaced default back only while the default is still the panel's.
    void theEndGivesBackWhatThePanelReplaced_data()
    {
        QTest::addColumn<bool>("speakersChosen"); // else no choice: the server picks
        QTest::addColumn<During>("during");
        QTest::addColumn<QString>("choiceAfter");
        QTest::addColumn<QString>("defaultAfter");
        QTest::addColumn<bool>("keptForNextEnd");
        const QString iface = SimulatedAudioSystem::kInterfaceUID;
        const QString virt = SimulatedAudioSystem::kVirtualDeviceUID;
        QTest::newRow("still the panel's: given back")
            << true << During::Nothing << kSpeakers << kSpeakers << false;
        QTest::newRow("no choice before: the server picks again")
            << false << During::Nothing << QString() << iface << false;
        QTest::newRow("the user's choice meanwhile stays")
            << true << During::UserChoosesInterface << iface << iface << false;
        QTest::newRow("taken again after the user's choice: that one comes back")
            << true << During::UserChoosesThenRebuild << iface << iface << false;
        QTest::newRow("gone: the server picks until it is back")
            << true << During::SpeakersUnplugged << kSpeakers << iface << false;
        QTest::newRow("no answer at the end: kept for the next end")
            << true << During::ServerFallsSilent << virt << virt << true;
    }
    void theEndGivesBackWhatThePanelReplaced()
    {
        QFETCH(bool, speakersChosen);
        QFETCH(During, during);
        QFETCH(QString, choiceAfter);
        QFETCH(QString, defaultAfter);
        QFETCH(bool, keptForNextEnd);
        Desk desk;
        if (speakersChosen)
            QCOMPARE(desk.system->setDefaultOutputDevice(desk.speakers), noErr);

        ReplacedDefaultOutput replaced(path());
        QCOMPARE(replaced.makeDefault(*desk.system, desk.virtualDevice), noErr);
        QCOMPARE(desk.system->defaultOutputDevice(), desk.virtualDevice);
        switch (during) {
        case During::Nothing:
            break;
        case During::UserChoosesInterface:
            desk.system->setDefaultOutputDevice(desk.interface);
            break;
        case During::UserChoosesThenRebuild:
            desk.system->setDefaultOutputDevice(desk.interface);
            QCOMPARE(replaced.makeDefault(*desk.system, desk.virtualDevice), noErr);
            break;
        case During::SpeakersUnplugged:
            desk.system->removeDevice(desk.speakers);
            break;
        case During::ServerFallsSilent:
            desk.system->answers = false;
            break;
        }
        {
            StdoutCapture printed(stdout), logged(stderr);
            replaced.giveBack(*desk.system);
            QCOMPARE(printed.text(), QString());
            if (during == During::ServerFallsSilent)
                QVERIFY2(logged.text().contains("does not answer"), qPrintable(logged.text()));
            else
                QCOMPARE(logged.text(), QString());
        }
        desk.system->answers = true;
        QCOMPARE(desk.system->defaultOutputChoice(), choiceAfter);
        QCOMPARE(desk.defaultUID(), defaultAfter);
        QCOMPARE(QFile::exists(path()), keptForNextEnd);

        if (during == During::SpeakersUnplugged) {
            desk.system->addDevice(Desk::speakersConfig());
            QCOMPARE(desk.defaultUID(), kSpeakers);
        }
    }

    // A run that ends without its end step (a crash, a kill) leaves the virtual device the
    // default; the next run finds it so, and its end gives back what the earlier run replaced.
    void aRunAfterACrashGivesBackWhatTheEarlierRunReplaced()
    {
        Desk desk;
        QCOMPARE(desk.system->setDefaultOutputDevice(desk.speakers), noErr);
        {
            ReplacedDefaultOutput crashed(path());
            QCOMPARE(crashed.makeDefault(*desk.system, desk.virtualDevice), noErr);
        }
        ReplacedDefaultOutput next(path());
        QCOMPARE(next.makeDefault(*desk.system, desk.virtualDevice), noErr);
        QCOMPARE(next.kept(), kSpeakers);
        next.giveBack(*desk.system);
        QCOMPARE(desk.system->defaultOutputDevice(), desk.speakers);
        QVERIFY(!QFile::exists(path()));

        // With nothing kept there is nothing better than the default as it is.
        QCOMPARE(desk.system->setDefaultOutputDevice(desk.virtualDevice), noErr);
        ReplacedDefaultOutput nothingKept(path());
        QCOMPARE(nothingKept.makeDefault(*desk.system, desk.virtualDevice), noErr);
        nothingKept.giveBack(*desk.system);
        QCOMPARE(desk.system->defaultOutputDevice(), desk.virtualDevice);
        QVERIFY(!QFile::exists(path()));
    }

    // A run that never made the virtual device the default has nothing to give back, and
    // leaves what an earlier run kept for a run that does.
    void aRunThatNeverTookTheDefaultLeavesItAlone()
    {
        Desk desk;
        QCOMPARE(desk.system->setDefaultOutputDevice(desk.speakers), noErr);
        ReplacedDefaultOutput(path()).makeDefault(*desk.system, desk.virtualDevice);
        const QString kept = fileText(path());
        QVERIFY(kept.contains(kSpeakers));
        ReplacedDefaultOutput idle(path());
        idle.giveBack(*desk.system);
        QCOMPARE(desk.system->defaultOutputDevice(), desk.virtualDevice);
        QCOMPARE(fileText(path()), kept);
    }

    // An unreadable record says so on the console and is left as it is.
    void anUnreadableRecordGivesNothingBackAndStays()
    {
        Desk desk;
        QCOMPARE(desk.system->setDefaultOutputDevice(desk.virtualDevice), noErr);
        QVERIFY(QDir().mkpath(QFileInfo(path()).absolutePath()));
        QFile f(path());
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("not json");
        f.close();
        ReplacedDefaultOutput replaced(path());
        StdoutCapture errors(stderr);
        QCOMPARE(replaced.makeDefault(*desk.system, desk.virtualDevice), noErr);
        replaced.giveBack(*desk.system);
        QVERIFY2(errors.text().contains(path() + " does not hold a default output"),
                 qPrintable(errors.text()));
        QCOMPARE(desk.system->defaultOutputDevice(), desk.virtualDevice);
        QCOMPARE(fileText(path()), QString("not json"));
    }
};

QTEST_GUILESS_MAIN(ReplacedDefaultOutputTest)
#include "ReplacedDefaultOutputTest.moc"
