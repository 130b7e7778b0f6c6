// The application shell in-process: emulated USB bus, simulated audio system, offscreen
// window. Menus, sample-rate choices, the not-connected screen, replugs and the window size.
#include "ShellFixture.h"

#include "panel/app/AppDelegate.h"
#include "panel/app/MainWindow.h"
#include "panel/app/QuitOnSignals.h"
#include "panel/app/ViewController.h"
#include "panel/app/ZYLUnconnectedView.h"
#include "panel/audio/Engine.h"
#include "panel/audio/Output.h"
#include "panel/audio/ZYLAudioHelper.h"
#include "panel/controls/HoverButton.h"
#include "panel/device/K7Notifications.h"
#include "panel/device/ZYLShareHelper.h"
#include "panel/grid/ZYLMainContainView.h"
#include "panel/services/ZYLExportFileHelper.h"
#include "platform/audio/CoreAudioDevice.h"

#include <QMenuBar>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <csignal>

namespace {

// One entry per top-level menu, File and then Settings. The comparison covers the length too, so
// another menu in the bar would fail every check against these lists until they are extended.
const QList<bool> kMenusOff{false, false};
const QList<bool> kMenusOn{true, true};

/** A simulated system whose devices refuse one rate, as a real device may. */
class RefusingSystem : public SimulatedAudioSystem {
public:
    explicit RefusingSystem(double refused) : m_refused(refused) {}
    OSStatus setDeviceNominalSampleRate(AudioObjectID device, double rate) override
    {
        // The refusal comes before the base class is reached, so the device keeps the rate it had.
        // It applies to whichever device is asked, and the exact comparison of doubles works
        // because the rates used are whole numbers.
        if (rate == m_refused)
            return kAudioHardwareIllegalOperationError;
        return SimulatedAudioSystem::setDeviceNominalSampleRate(device, rate);
    }

private:
    double m_refused;
};

/** A settings panel that records which flow asked for it and is cancelled. */
class RecordingPanel : public ZYLFilePanel {
public:
    // The answer is given inside begin() itself, so no dialog stays open and the flow has ended by
    // the time the key press or trigger returns.
    void begin(std::function<void(int)> completion) override { completion(0); }
    QUrl url() const override { return {}; }
};

/** Counts the quit requests the application receives: every way of quitting, and the quit on
    closing the last window, reaches it as a quit event. */
class QuitEvents : public QObject {
public:
    // A filter on the application object sees events for other objects as well, which is why
    // eventFilter() also compares the receiver.
    QuitEvents() { qApp->installEventFilter(this); }
    int count = 0;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (watched == qApp && event->type() == QEvent::Quit)
            ++count;
        // The event is counted but not consumed: returning true would swallow the quit, and the
        // event loop in the closing test would not end.
        return false;
    }
};

// Lets a case state only what differs from the default options, in the same expression that
// constructs the fixture.
ShellFixture::Options with(const std::function<void(ShellFixture::Options &)> &change)
{
    ShellFixture::Options options;
    change(options);
    return options;
}

// Reads the rate of the shared aggregate device, or nothing while there is none. Because the
// result is optional, a QTRY_COMPARE can keep polling through a moment without a device instead of
// dereferencing null.
std::optional<double> aggregateRate()
{
    const auto aggregate = ZYLShareHelper::shared().aggregationDevice;
    return aggregate ? aggregate->nominalSampleRate() : std::nullopt;
}

} // namespace

// Each test case builds its own ShellFixture, so devices, plug state and notification counts start
// anew. The shell reacts to many changes asynchronously: expected results are therefore polled
// with the QTRY macros, while a check that something does not happen first waits a fixed time,
// long enough for a wrong reaction to show.
class ShellTest : public QObject {
    Q_OBJECT
    QTemporaryDir m_dir;

private slots:
    // Qt Test runs this once before the other cases, which puts the environment variables in place
    // before the first window is made. The directory lives as long as the test object.
    void initTestCase() { ShellFixture::keepUserFilesIn(m_dir.path()); }

    void menusAreOffUntilTwoSecondsAfterTheSetUp()
    {
        ShellFixture shell;
        shell.launch();
        // A device plugged in before launch is set up from inside the launch step.
        QVERIFY(shell.mixerShown());
        QVERIFY(!shell.notConnectedShown());
        QCOMPARE(shell.posted(K7Notification::initFinish), 1);
        QCOMPARE(shell.topLevelEnabled(), kMenusOff);
        QCOMPARE(shell.tickedRates(), QStringList());

        // The menu step is due 2000 ms after the set-up. At about 1500 ms the menus must still be
        // off, and the poll after that allows them until about 3500 ms. The tick is then compared
        // without another wait, so it must be there once the menus are on.
        QTest::qWait(1500);
        QCOMPARE(shell.topLevelEnabled(), kMenusOff);
        QTRY_COMPARE_WITH_TIMEOUT(shell.topLevelEnabled(), kMenusOn, 2000);
        QCOMPARE(shell.tickedRates(), QStringList{"48000Hz"});
        QCOMPARE(shell.delegate->lastItem.data(), shell.rateItem("48000Hz"));
        QCOMPARE(ZYLShareHelper::shared().sampleRate, QString("48000Hz"));

        // The menu bar holds File, then Settings with Sample Rate and its six rates.
        const QList<QAction *> top = shell.delegate->mainMenu()->actions();
        // A failed QCOMPARE returns from the test function, so this size check also protects the
        // indexing of top[0] and top[1] below.
        QCOMPARE(top.size(), 2);
        QCOMPARE(top[0]->menu(), shell.window->fileMenu);
        QCOMPARE(top[1]->menu()->actions().size(), 1);
        QCOMPARE(top[1]->menu()->actions()[0]->menu(), shell.delegate->sanpleMenu);
        QStringList titles;
        for (const QAction *item : shell.delegate->sanpleMenu->actions())
            titles << item->text();
        QCOMPARE(titles, AppDelegate::sampleRateTitles());
    }

    void theAudioSideReachesTheMenuAndTheGrid()
    {
        ShellFixture shell;
        shell.launch();
        // A crosspoint finds its destination's mixer through the manager.
        const auto &outputs = *ZYLShareHelper::shared().outputUnits;
        // The hook is a static member that start-up fills in; calling it while empty would throw,
        // so it is tested first.
        QVERIFY(HoverButton::mixerUnitForOutput);
        // Destinations are numbered 0 to 11. The last valid one must give the mixer of that very
        // output, and 12, the first number past the end, must give null rather than read beyond
        // the list.
        QCOMPARE(HoverButton::mixerUnitForOutput(11),
                 static_cast<AudioUnitParameterTarget *>(outputs[11]->mixerUnit.get()));
        QCOMPARE(HoverButton::mixerUnitForOutput(12), nullptr);
        // The manager's menu refresh ticks the delegate's items.
        QVERIFY(ZYLAudioHelper::sampleRateMenuRefresher);
        // The rate is set on the device directly, past the menu, and takes effect asynchronously.
        // Only once 88200 reads back is the refresh called, so the tick it sets can come from the
        // device's rate and not from a menu choice.
        ZYLShareHelper::shared().aggregationDevice->setNominalSampleRate(88200);
        QTRY_COMPARE(aggregateRate(), std::optional<double>(88200));
        ZYLAudioHelper::refreshSampleRateMenu();
        QCOMPARE(shell.tickedRates(), QStringList{"88200Hz"});
        QCOMPARE(shell.delegate->lastItem.data(), shell.rateItem("88200Hz"));
    }

    // Runs unplugged, so no set-up enables the menus during the case and their state is entirely
    // in the test's hands. The window has to be active first, since Qt delivers action shortcuts
    // only there.
    void shortcuts()
    {
        ShellFixture shell(with([](auto &o) { o.plugged = false; }));
        shell.launch();
        QVERIFY(QTest::qWaitForWindowActive(shell.window.get()));
        QStringList flows;
        // The factory stands in for the file dialogs: it notes the mode each flow asks for and
        // returns a panel that answers by itself.
        ZYLExportFileHelper::shared().setPanelFactory([&flows](ZYLFilePanel::Mode mode) {
            flows << (mode == ZYLFilePanel::Mode::Open ? "open" : "save");
            return std::make_shared<RecordingPanel>();
        });
        // The null arguments act as wildcards and cut every connection from the action to the
        // application. The shortcut can then be pressed for real and counted by the spy without
        // ending the test program.
        QObject::disconnect(shell.window->quitAction, nullptr, qApp, nullptr);
        QSignalSpy quit(shell.window->quitAction, &QAction::triggered);

        // Menus off: Open and Save do nothing, Quit still answers.
        QCOMPARE(shell.topLevelEnabled(), kMenusOff);
        QTest::keySequence(shell.window.get(), QKeySequence::Open);
        QTest::keySequence(shell.window.get(), QKeySequence::Save);
        QTest::keySequence(shell.window.get(), shell.window->quitAction->shortcut());
        // An empty shortcut would make the key sequence above press nothing, so this tells a
        // missing shortcut apart from one that does not answer.
        QVERIFY(!shell.window->quitAction->shortcut().isEmpty());
        QCOMPARE(flows, QStringList());
        QCOMPARE(quit.size(), 1);

        shell.delegate->setMainMenuEnabled(true);
        QTest::keySequence(shell.window.get(), QKeySequence::Open);
        QTest::keySequence(shell.window.get(), QKeySequence::Save);
        QCOMPARE(flows, (QStringList{"open", "save"}));
        // The same action triggered without the keyboard. The list ended in "save" before this
        // line, so a last entry of "open" can only come from the trigger.
        shell.window->openAction->trigger();
        QCOMPARE(flows.last(), QString("open"));
        // The factory refers to the local list and the helper outlives this case, so it is taken
        // out before the list goes out of scope.
        ZYLExportFileHelper::shared().setPanelFactory({});
    }

    void choosingARate_data()
    {
        // A refused rate of 0.0 means that no rate is refused. The choices are made in order; the
        // ticks, shared text and device rate are those after the last choice, and the notices are
        // the total over all of them.
        QTest::addColumn<bool>("plugged");
        QTest::addColumn<double>("refused");
        QTest::addColumn<QStringList>("choices");
        QTest::addColumn<QStringList>("ticked");
        QTest::addColumn<QString>("sharedText");
        QTest::addColumn<int>("rateNotices");
        QTest::addColumn<double>("deviceRate");

        // Unplugged concerns the USB bus only. The interface's audio device still exists in the
        // simulated system, which is why its rate can be read and must still be 48000.
        QTest::newRow("no interface: nothing changes")
            << false << 0.0 << QStringList{"96000Hz"} << QStringList{} << QString() << 0 << 48000.0;
        QTest::newRow("the rate it runs at: text and notice only")
            << true << 0.0 << QStringList{"48000Hz"} << QStringList{"48000Hz"} << QString("48000Hz")
            << 1 << 48000.0;
        QTest::newRow("another rate: ticked and set")
            << true << 0.0 << QStringList{"96000Hz"} << QStringList{"96000Hz"} << QString("96000Hz")
            << 1 << 96000.0;
        QTest::newRow("two choices: the first is unticked")
            << true << 0.0 << QStringList{"96000Hz", "44100Hz"} << QStringList{"44100Hz"}
            << QString("44100Hz") << 2 << 44100.0;
        // One choice, two notices: the 192000 attempt fails, and afterwards the tick and the
        // shared text must both be back at 48000Hz, the rate the device never left.
        QTest::newRow("a refused rate leaves the rate it runs at ticked")
            << true << 192000.0 << QStringList{"192000Hz"} << QStringList{"48000Hz"}
            << QString("48000Hz") << 2 << 48000.0;
    }
    void choosingARate()
    {
        QFETCH(bool, plugged);
        QFETCH(double, refused);
        QFETCH(QStringList, choices);
        QFETCH(QStringList, ticked);
        QFETCH(QString, sharedText);
        QFETCH(int, rateNotices);
        QFETCH(double, deviceRate);

        ShellFixture::Options options;
        options.plugged = plugged;
        // Without a refused rate the option stays null and the fixture makes a plain simulated
        // system.
        if (refused > 0)
            options.system = std::make_shared<RefusingSystem>(refused);
        ShellFixture shell(options);
        shell.launch();
        if (plugged) {
            // Ticks the running rate at once, which saves waiting for the delayed menu step. The
            // choices then start from a menu with 48000Hz ticked, so a tick that is not removed
            // shows up as a second entry.
            shell.controller().updateSampleRateMenu(shell.delegate.get());
            QCOMPARE(shell.tickedRates(), QStringList{"48000Hz"});
        }
        // Set-up may already have written the text and posted notices. Clearing the one and
        // remembering the count of the other leaves only what the choices below cause.
        ZYLShareHelper::shared().sampleRate.clear();
        const int before = shell.posted(K7Notification::changeSampeRate);

        // The expected rate comes from the title: "96000Hz" without its last two characters is
        // "96000", read as 96000.0. In the refused row the device is expected to stay at 48000, so
        // that wait can succeed at its first look.
        for (const QString &choice : choices) {
            shell.rateItem(choice)->trigger();
            // The rate takes effect on the system's own thread; wait before the next one.
            if (plugged)
                QTRY_COMPARE(
                    shell.audio->deviceNominalSampleRate(shell.interfaceId),
                    std::optional<double>(refused == 0 ? choice.chopped(2).toDouble() : 48000.0));
        }
        QCOMPARE(shell.tickedRates(), ticked);
        QCOMPARE(ZYLShareHelper::shared().sampleRate, sharedText);
        QCOMPARE(shell.posted(K7Notification::changeSampeRate) - before, rateNotices);
        QCOMPARE(shell.audio->deviceNominalSampleRate(shell.interfaceId),
                 std::optional<double>(deviceRate));
    }

    void theItemTickedLastStaysTickedWhenChosenAgain()
    {
        ShellFixture shell;
        shell.launch();
        shell.rateItem("96000Hz")->trigger();
        QTRY_COMPARE(aggregateRate(), std::optional<double>(96000));
        // The rate moves behind the menu's back (the listener ignores reports so soon after
        // the arrival); choosing the item ticked last must not untick it.
        ZYLShareHelper::shared().aggregationDevice->setNominalSampleRate(44100);
        QTRY_COMPARE(aggregateRate(), std::optional<double>(44100));
        // The item ticked last and the item chosen are the same object here. Ticking the new one
        // and then unticking the old one would leave the menu with no tick at all, so the order
        // inside the delegate matters.
        shell.rateItem("96000Hz")->trigger();
        QTRY_COMPARE(aggregateRate(), std::optional<double>(96000));
        QCOMPARE(shell.tickedRates(), QStringList{"96000Hz"});
    }

    void theNotConnectedScreen()
    {
        // Without the loopback device the set-up cannot finish: the screen stays.
        ShellFixture shell(with([](auto &o) {
            o.plugged = false;
            o.virtualDevice = false;
        }));
        shell.launch();
        QVERIFY(shell.notConnectedShown());
        QVERIFY(!shell.mixerShown());
        QCOMPARE(shell.message(), ViewController::kNotConnectedText);
        // Repeats the wording as a literal, so that an accidental change to the constant fails
        // too; comparing with the constant alone would follow the change.
        QCOMPARE(shell.message(), QString("当前设备未连接，请连接设备后使用！"));

        shell.model->plug();
        QTRY_COMPARE(shell.message(), QString("初始化中..."));
        // The text has already changed, so this pause only gives a set-up that wrongly goes ahead
        // the time to show the mixer or create the audio manager.
        QTest::qWait(100);
        QVERIFY(shell.notConnectedShown());
        QVERIFY(!ZYLShareHelper::shared().audio);
        QCOMPARE(shell.posted(K7Notification::initFinish), 0);

        shell.model->unplug();
        QTRY_COMPARE(shell.message(), ViewController::kNotConnectedText);
        QVERIFY(shell.notConnectedShown());
    }

    // The virtual device shows up after the interface (installed late, or its audio server
    // started late): the waiting set-up finishes then, once the device has both its sides.
    void aSetUpWaitingForTheVirtualDeviceFinishesWhenItAppears()
    {
        ShellFixture shell(with([](auto &o) { o.virtualDevice = false; }));
        shell.launch();
        QTRY_COMPARE(shell.message(), QString("初始化中..."));
        // The interface is already taken although the set-up is unfinished: what is missing is the
        // other device only.
        QVERIFY(shell.controller().hardwareDevice());
        QTest::qWait(100);
        QVERIFY(shell.notConnectedShown());

        // Only its playback side so far: routing would miss the other.
        SimulatedAudioSystem::DeviceConfig playbackOnly =
            SimulatedAudioSystem::virtualDeviceConfig();
        // With no inputs the device has the virtual device's identity but only half its channels,
        // so recognising it by identity is not enough to finish the set-up.
        playbackOnly.inputChannels = 0;
        const AudioObjectID partial = shell.audio->addDevice(playbackOnly);
        QTest::qWait(600);
        QVERIFY(shell.notConnectedShown());
        QVERIFY(!ZYLShareHelper::shared().audio);
        // The half device leaves before the whole one arrives, as both come from the same
        // configuration and would otherwise be present together.
        shell.audio->removeDevice(partial);

        shell.virtualId = shell.audio->addDevice(SimulatedAudioSystem::virtualDeviceConfig());
        QTRY_VERIFY(shell.mixerShown());
        QVERIFY(!shell.notConnectedShown());
        QCOMPARE(shell.controller().nullAudioDevice()->id(), shell.virtualId);
        QVERIFY(ZYLShareHelper::shared().audio);
        QCOMPARE(shell.posted(K7Notification::initFinish), 1);
        QTRY_COMPARE_WITH_TIMEOUT(shell.topLevelEnabled(), kMenusOn, 4000);
        // The label keeps its last text after the screen is hidden. The message alone does not
        // tell what is on show; notConnectedShown() does.
        QCOMPARE(shell.message(), ViewController::kSettingUpText);
    }

    // The audio server comes back with the interface before the virtual device: the set-up
    // waits for the new virtual device instead of taking the one that went with the server.
    void aServerThatReturnsInterfaceFirstWaitsForItsVirtualDevice()
    {
        ShellFixture shell;
        shell.launch();
        QTRY_COMPARE_WITH_TIMEOUT(shell.topLevelEnabled(), kMenusOn, 4000);
        // Kept to prove at the end that the return reuses this very manager instead of building a
        // second one.
        const std::shared_ptr<ZYLAudioHelper> manager = shell.controller().audio();
        shell.audio->removeDevice(shell.interfaceId);
        shell.audio->removeDevice(shell.virtualId);
        QTRY_VERIFY(shell.notConnectedShown());

        shell.interfaceId = shell.addInterfaceAudio();
        QTRY_VERIFY(shell.controller().hardwareDevice());
        QTest::qWait(100);
        QVERIFY(shell.notConnectedShown());
        // The single post is the one from launch; a second one here would mean that the set-up
        // finished with the virtual device that has gone.
        QCOMPARE(shell.posted(K7Notification::initFinish), 1);

        shell.virtualId = shell.audio->addDevice(SimulatedAudioSystem::virtualDeviceConfig());
        QTRY_VERIFY(shell.mixerShown());
        // Comparing IDs shows that the controller holds the device added just now and not its
        // predecessor.
        QCOMPARE(shell.controller().nullAudioDevice()->id(), shell.virtualId);
        QCOMPARE(shell.controller().audio(), manager);
        QCOMPARE(shell.posted(K7Notification::initFinish), 2);
    }

    // A USB removal ends the wait: the virtual device arriving later sets nothing up.
    void aRemovalEndsTheWaitForTheVirtualDevice()
    {
        ShellFixture shell(with([](auto &o) { o.virtualDevice = false; }));
        shell.launch();
        QTRY_VERIFY(shell.controller().hardwareDevice());
        shell.model->unplug();
        QTRY_COMPARE(shell.message(), ViewController::kNotConnectedText);
        shell.virtualId = shell.audio->addDevice(SimulatedAudioSystem::virtualDeviceConfig());
        // By now the interface is gone from the bus but its audio device is not, so both audio
        // devices are present. The pause would let a wait that survived the removal complete a
        // set-up.
        QTest::qWait(300);
        QVERIFY(shell.notConnectedShown());
        QVERIFY(!ZYLShareHelper::shared().audio);
        QCOMPARE(shell.posted(K7Notification::initFinish), 0);
    }

    void removalStopsAudioAndDisablesTheMenus()
    {
        ShellFixture shell;
        shell.launch();
        QTRY_COMPARE_WITH_TIMEOUT(shell.topLevelEnabled(), kMenusOn, 4000);
        // A reference to the shared object, so the checks after the unplug see its current fields
        // and not a copy from before.
        const ZYLShareHelper &share = ZYLShareHelper::shared();
        QCOMPARE(share.inputUnits->size(), size_t(14));
        QCOMPARE(share.outputUnits->size(), size_t(12));
        // Some level to silence: a routed output and a signal on every input.
        shell.audio->setInputSignal(shell.virtualId, 0, SimulatedAudioSystem::sine(1000, 0.5f));
        shell.audio->setInputSignal(shell.interfaceId, 0, SimulatedAudioSystem::sine(1000, 0.5f));
        // Sources 0 to 5 are the interface's inputs and 6 to 13 the loopback's eight channels, 14
        // in all. Source 6 is thus the loopback's channel 0, which carries the sine set above, and
        // it is routed to output 0.
        share.audio->setChannelMap(6, 0, true);
        // Both levels must first rise above zero; otherwise the zeros checked after the removal
        // would prove nothing.
        QTRY_VERIFY((*share.inputUnits)[6]->volumeIntensity.load() > 0);
        QTRY_VERIFY((*share.outputUnits)[0]->volumeIntensity.load() > 0);

        shell.model->unplug();
        QTRY_COMPARE(shell.message(), ViewController::kNotConnectedText);
        QVERIFY(shell.notConnectedShown());
        QVERIFY(!shell.mixerShown());
        // No polling from here: once the message has changed, the menus, flags and device pointers
        // must already be in their unplugged state.
        QCOMPARE(shell.topLevelEnabled(), kMenusOff);
        QVERIFY(!share.isInit);
        QVERIFY(!shell.controller().hardwareDevice());
        QVERIFY(!shell.controller().aggregationDevice());
        // The virtual device is still installed and the controller keeps it, unlike the interface
        // and the aggregate, which it lets go.
        QVERIFY(shell.controller().nullAudioDevice());
        // A level written late by audio still winding down would land in this interval and fail
        // the zero checks.
        QTest::qWait(100);
        for (const auto &engine : *share.inputUnits) {
            QCOMPARE(engine->volumeIntensity.load(), 0.0);
            QVERIFY(!engine->engine->isRunning());
        }
        for (const auto &output : *share.outputUnits) {
            QCOMPARE(output->volumeIntensity.load(), 0.0);
            QVERIFY(!output->outputEngine->isRunning());
        }
    }

    void aReplugReusesTheMixerAndTheManager()
    {
        ShellFixture shell;
        shell.launch();
        QTRY_COMPARE_WITH_TIMEOUT(shell.topLevelEnabled(), kMenusOn, 4000);
        ZYLMainContainView *content = shell.controller().mainContainView();
        const std::shared_ptr<ZYLAudioHelper> manager = shell.controller().audio();
        const std::shared_ptr<CoreAudioDevice> aggregate = shell.controller().aggregationDevice();
        QVERIFY(content && manager && aggregate);
        // The count is compared again after the replug: an unchanged number means that the
        // existing aggregate was taken up and no further one created.
        const int aggregatesMade = shell.audio->aggregateCreationCount();

        shell.model->unplug();
        QTRY_VERIFY(shell.notConnectedShown());
        // The interface comes back at another rate.
        shell.audio->setDeviceNominalSampleRate(shell.interfaceId, 96000);
        // The change is asynchronous, so it has to be in effect before the plug; the set-up would
        // otherwise find the old rate and tick 48000Hz.
        QTRY_COMPARE(shell.audio->deviceNominalSampleRate(shell.interfaceId),
                     std::optional<double>(96000));
        shell.model->plug();
        QTRY_VERIFY(shell.mixerShown());
        QCOMPARE(shell.message(), ViewController::kSettingUpText);
        QVERIFY(!shell.notConnectedShown());
        QCOMPARE(shell.controller().mainContainView(), content);
        QCOMPARE(shell.controller().audio(), manager);
        QCOMPARE(ZYLShareHelper::shared().audio, manager);
        // Compared by UID, not by pointer, because the controller drops its device object on
        // removal and may hold a new one for the same aggregate.
        QCOMPARE(shell.controller().aggregationDevice()->uid(), aggregate->uid());
        QCOMPARE(shell.audio->aggregateCreationCount(), aggregatesMade);
        QCOMPARE(shell.posted(K7Notification::initFinish), 2);
        QTRY_COMPARE_WITH_TIMEOUT(shell.topLevelEnabled(), kMenusOn, 4000);
        QCOMPARE(shell.tickedRates(), QStringList{"96000Hz"});
    }

    void theInterfacesAudioGoingAwayIsAnUnplugUntilItReturns()
    {
        // The USB device stays while the audio server loses the interface's audio device.
        ShellFixture shell;
        shell.launch();
        QTRY_COMPARE_WITH_TIMEOUT(shell.topLevelEnabled(), kMenusOn, 4000);
        ZYLMainContainView *content = shell.controller().mainContainView();
        const std::shared_ptr<ZYLAudioHelper> manager = shell.controller().audio();
        const ZYLShareHelper &share = ZYLShareHelper::shared();
        // A route to output 0 makes its engine run, which gives the removal something to stop and
        // the return something to restart.
        share.audio->setChannelMap(6, 0, true);
        QTRY_VERIFY((*share.outputUnits)[0]->outputEngine->isRunning());

        // Only the audio device disappears; the USB model stays plugged throughout, so no USB
        // event can be what changes the screen or brings it back.
        shell.audio->removeDevice(shell.interfaceId);
        QTRY_VERIFY(shell.notConnectedShown());
        QCOMPARE(shell.message(), ViewController::kNotConnectedText);
        QVERIFY(!shell.mixerShown());
        QCOMPARE(shell.topLevelEnabled(), kMenusOff);
        QVERIFY(!share.isInit);
        QVERIFY(!shell.controller().hardwareDevice());
        for (const auto &engine : *share.inputUnits)
            QVERIFY(!engine->engine->isRunning());
        for (const auto &output : *share.outputUnits)
            QVERIFY(!output->outputEngine->isRunning());

        // Back (as when the server returns): the same mixer and manager, the routing restarted.
        shell.interfaceId = shell.addInterfaceAudio();
        QTRY_VERIFY(shell.mixerShown());
        QVERIFY(!shell.notConnectedShown());
        QCOMPARE(shell.controller().mainContainView(), content);
        QCOMPARE(shell.controller().audio(), manager);
        QCOMPARE(shell.controller().hardwareDevice()->id(), shell.interfaceId);
        // The route was set once, before the removal. Finding source 6 still enabled and the
        // engine running without another setChannelMap() shows that the routing was kept and
        // started again.
        const std::shared_ptr<Output> routed = (*share.outputUnits)[0];
        QVERIFY(routed->enableArray[6]);
        QTRY_VERIFY(routed->outputEngine->isRunning());
        QTRY_COMPARE_WITH_TIMEOUT(shell.topLevelEnabled(), kMenusOn, 4000);
    }

    void aDelayedStepBelongsToItsSetUp()
    {
        ShellFixture shell;
        shell.launch();
        // Gone before the menu step: the menus stay off.
        QTest::qWait(1000);
        // Removed about 1000 ms after the set-up, then checked 1500 ms later. That is past the
        // 2000 ms at which the first set-up's step was due, so the step must have lapsed.
        shell.model->unplug();
        QTest::qWait(1500);
        QCOMPARE(shell.topLevelEnabled(), kMenusOff);

        // Back and gone and back again: only the last set-up's step enables them, 2.0 s after
        // that set-up, not after the earlier one.
        shell.model->plug();
        QTRY_VERIFY(shell.mixerShown());
        QTest::qWait(700);
        shell.model->unplug();
        QTRY_VERIFY(shell.notConnectedShown());
        shell.model->plug();
        QTRY_VERIFY(shell.mixerShown());
        // The earlier set-up is now at least 2300 ms old (700 + 1600) and the latest about 1600
        // ms. Menus that are on here would have been enabled by the earlier one's step; the latest
        // one's is due about 400 ms from now.
        QTest::qWait(1600);
        QCOMPARE(shell.topLevelEnabled(), kMenusOff);
        QTRY_COMPARE_WITH_TIMEOUT(shell.topLevelEnabled(), kMenusOn, 2000);
    }

    void aSecondArrivalOnlyMovesTheArrivalTime()
    {
        ShellFixture shell;
        shell.launch();
        const auto hardware = shell.controller().hardwareDevice();
        const double firstArrival = *ZYLShareHelper::shared().timestamp;
        // Puts a measurable gap between the two arrivals, so the strict comparison of the times
        // cannot fail on equal readings.
        QTest::qWait(20);
        // Posts the arrival by hand, since the bus has only one device and it is already plugged
        // in. The checks follow without polling, so they rely on the observers having run before
        // post() returns.
        NotificationCenter::defaultCenter().post(
            K7Notification::rawDeviceAdded, {},
            {{K7Notification::uidKey, SimulatedAudioSystem::kInterfaceUID}});
        QVERIFY(*ZYLShareHelper::shared().timestamp > firstArrival);
        QCOMPARE(shell.controller().hardwareDevice(), hardware);
        QCOMPARE(shell.posted(K7Notification::initFinish), 1);
    }

    void modelUIDs_data()
    {
        QTest::addColumn<QString>("modelUID");
        QTest::addColumn<bool>("interface");
        // A model UID matches when it has exactly three parts between colons and the last two are
        // 309C and 0007, upper case included. The first part is free and may be empty, so
        // ":309C:0007" matches, while "309C:0007" has only two parts and does not.
        QTest::newRow("the interface") << "K7:309C:0007" << true;
        QTest::newRow("another product name") << "USB Audio:309C:0007" << true;
        QTest::newRow("empty name") << ":309C:0007" << true;
        QTest::newRow("lower-case vendor") << "K7:309c:0007" << false;
        QTest::newRow("a fourth part") << "K7:309C:0007:1" << false;
        QTest::newRow("no name") << "309C:0007" << false;
        QTest::newRow("another product") << "K7:309C:0008" << false;
        QTest::newRow("another vendor") << "K7:309D:0007" << false;
        QTest::newRow("nothing") << "" << false;
    }
    void modelUIDs()
    {
        QFETCH(QString, modelUID);
        QFETCH(bool, interface);
        // The rule is tested by itself first and then through a whole plug, so a failure shows
        // whether the rule or its use in the shell is at fault.
        QCOMPARE(ViewController::isInterfaceModelUID(modelUID), interface);

        // The order of a real plug: the USB arrival comes while the sound card is not in the
        // device database yet (an empty "uid"), the audio device after it.
        ShellFixture shell(with([](auto &o) {
            o.interfaceAudio = false;
            o.soundCardIdPath.clear();
        }));
        shell.launch();
        // The USB arrival alone changes the message, although no interface has been found among
        // the audio devices yet.
        QCOMPARE(shell.message(), ViewController::kSettingUpText);
        QVERIFY(!shell.controller().hardwareDevice());
        shell.addInterfaceAudio(modelUID);
        if (interface) {
            QTRY_VERIFY(shell.mixerShown());
            QCOMPARE(shell.posted(K7Notification::initFinish), 1);
            QCOMPARE(shell.controller().hardwareDevice()->modelUID(), std::optional(modelUID));
        } else {
            // There is no event to wait for when a device is ignored, so a fixed pause stands in
            // for one.
            QTest::qWait(200);
            QVERIFY(!shell.controller().hardwareDevice());
            QVERIFY(shell.notConnectedShown());
        }
    }

    void anInterfaceWithOneSideWaitsForTheOther()
    {
        ShellFixture shell(with([](auto &o) {
            o.interfaceAudio = false;
            o.soundCardIdPath.clear();
        }));
        shell.launch();
        // Playback only, as the audio server may show a card's first node: no set-up yet,
        // since the loopback's channels would be numbered as the interface's inputs.
        SimulatedAudioSystem::DeviceConfig playbackOnly = SimulatedAudioSystem::interfaceConfig();
        playbackOnly.inputChannels = 0;
        const AudioObjectID partial = shell.audio->addDevice(playbackOnly);
        QTest::qWait(600);
        // Unlike the wait for the virtual device, the interface itself is not taken yet while it
        // lacks its inputs.
        QVERIFY(!shell.controller().hardwareDevice());
        QVERIFY(shell.notConnectedShown());
        QVERIFY(!ZYLShareHelper::shared().audio);

        // The whole device: set up with all 14 sources.
        shell.audio->removeDevice(partial);
        shell.addInterfaceAudio();
        QTRY_VERIFY(shell.mixerShown());
        // Fourteen sources need the interface's six inputs; with the playback side alone only the
        // loopback's eight would be there.
        QCOMPARE(ZYLShareHelper::shared().inputUnits->size(), size_t(14));
    }

    void theWindowCannotBeResized()
    {
        ShellFixture shell;
        shell.launch();
        MainWindow &w = *shell.window;
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        const QSize content(945, 750);
        QCOMPARE(shell.controller().size(), content);
        // Equal minimum and maximum sizes are what fix the window. The resizes below, one smaller
        // and one larger, then check both limits in practice.
        QCOMPARE(w.minimumSize(), w.maximumSize());
        // The menu bar is inside the window, above the content.
        const int bar = w.menuBar()->height();
        QVERIFY(bar > 0);
        // The content keeps its full 750 pixels and the bar's height comes on top, so a bar of 25
        // would make the window 775 high. The height is read at run time because it depends on
        // style and font.
        QCOMPARE(w.size(), QSize(945, 750 + bar));
        QCOMPARE(shell.controller().geometry().topLeft(), QPoint(0, bar));

        w.resize(500, 400);
        QTest::qWait(50);
        QCOMPARE(w.size(), QSize(945, 750 + bar));
        w.resize(1400, 1000);
        QTest::qWait(50);
        QCOMPARE(shell.controller().size(), content);
        QCOMPARE(w.size(), QSize(945, 750 + bar));
        // Both screens fill the content area, so switching between them shifts nothing and leaves
        // no part of the other visible.
        QCOMPARE(shell.controller().mainContainView()->size(), content);
        QCOMPARE(shell.controller().unconnectedView()->size(), content);
    }

    void reopenBringsTheWindowBack()
    {
        ShellFixture shell(with([](auto &o) { o.plugged = false; }));
        shell.launch();
        QVERIFY(shell.delegate->applicationShouldHandleReopen(true));
        const std::function<void(QWidget *)> closeOrHide[] = {[](QWidget *w) { w->close(); },
                                                              [](QWidget *w) { w->hide(); }};
        // Closing and hiding are tried in turn on the same window, so the second round also shows
        // that a reopened window can be sent away again.
        for (const auto &away : closeOrHide) {
            away(shell.window.get());
            QVERIFY(!shell.window->isVisible());
            shell.delegate->reopen();
            QVERIFY(shell.window->isVisible());
        }
        // Minimised needs its own check: Qt still reports such a window as visible, so isVisible()
        // would pass without reopen() doing anything.
        shell.window->showMinimized();
        shell.delegate->reopen();
        QVERIFY(!shell.window->isMinimized());
    }

    // Closing the window hides it and the program runs on, device and audio included, until
    // it is told to end: from the menu, or by the end of the session in each of its forms.
    // Its end then gives the desktop the default output back that the set-up took.
    void closingTheWindowKeepsTheProgramRunning_data()
    {
        QTest::addColumn<QString>("end");
        QTest::newRow("File > Quit") << "quit";
        QTest::newRow("the session manager's die") << "die";
        QTest::newRow("SIGTERM") << "SIGTERM";
        QTest::newRow("SIGHUP") << "SIGHUP";
    }
    void closingTheWindowKeepsTheProgramRunning()
    {
        QFETCH(QString, end);
        ShellFixture shell;
        SimulatedAudioSystem::DeviceConfig speakers;
        speakers.uid = "speakers";
        speakers.transport = AudioTransportType::BuiltIn;
        speakers.inputChannels = 0;
        // The speakers have to be the default before launch, because the set-up replaces the
        // default output and the end of the program is expected to restore this one.
        QCOMPARE(shell.audio->setDefaultOutputDevice(shell.audio->addDevice(speakers)), noErr);
        shell.launch();
        QTRY_VERIFY(shell.mixerShown());
        QTRY_COMPARE(shell.audio->defaultOutputDevice(), shell.virtualId);
        // Must exist before a signal is raised below: the default action of SIGTERM and SIGHUP
        // would end the whole test process.
        QuitOnSignals quitOnSignals;
        const QuitEvents quits;
        QObject steps; // takes its queued steps along when the case ends early
        // The starting value of -1 tells a step that did not run from one that counted no quits.
        int quitsAfterClose = -1;
        bool engineRuns = false;
        bool polling = false;
        // Runs once exec() below has started the event loop. The steps only record values, and the
        // checks come after the loop, since a failed check inside a lambda would return from the
        // lambda alone and leave the loop running.
        QTimer::singleShot(0, &steps, [&] {
            shell.window->close();
            // A quit that the close asked for is on its way by the time this step runs.
            QMetaObject::invokeMethod(
                &steps,
                [&] {
                    quitsAfterClose = quits.count;
                    engineRuns = (*ZYLShareHelper::shared().inputUnits)[0]->engine->isRunning();
                    polling = shell.controller().mainContainView()->timer->isActive();
                    if (end == "quit") {
                        shell.window->quitAction->trigger();
                    } else if (end == "die") {
                        // sendEvent() delivers before it returns, so the event can live on the
                        // stack; a posted one would have to be allocated.
                        QEvent die(QEvent::Quit);
                        QCoreApplication::sendEvent(qApp, &die);
                    } else {
                        std::raise(end == "SIGTERM" ? SIGTERM : SIGHUP);
                    }
                },
                Qt::QueuedConnection);
        });
        QCOMPARE(QCoreApplication::exec(), 0);
        // Zero at the queued step means that closing the window asked for no quit. The later count
        // must be above zero, so it was the chosen way of ending that stopped the loop.
        QCOMPARE(quitsAfterClose, 0);
        QVERIFY(!shell.window->isVisible());
        QVERIFY(engineRuns);
        QVERIFY(polling);
        QVERIFY(quits.count > 0);
        shell.delegate->applicationWillTerminate(); // as main() does once the loop has ended
        QCOMPARE(shell.audio->defaultOutputChoice(), QString("speakers"));
    }
};

// Creates the application object and runs the private slots as test cases, once per row where a
// matching _data slot exists. The moc include has to follow because the Q_OBJECT class is defined
// in this source file.
QTEST_MAIN(ShellTest)
#include "ShellTest.moc"
