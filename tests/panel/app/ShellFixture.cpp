/*
 * Builds an emulated USB bus and a simulated audio system, installs both process-wide, and runs
 * the real window and delegate on top of them. The constructor prepares devices only; launch()
 * creates the window and delegate, so a test can still change signals or rates in between. The
 * screen and menu accessors read live widgets and actions and therefore need launch() to have run.
 */
#include "ShellFixture.h"

#include "panel/app/ZYLUnconnectedView.h"
#include "panel/controls/KZLabel.h"
#include "panel/device/UsbMonitoring.h"
#include "panel/device/ZYLShareHelper.h"
#include "platform/usb/EmulatedUsbHost.h"

#include <QMenu>
#include <QMenuBar>
#include <QTest>

ShellFixture::ShellFixture(Options options)
{
    resetSharedState();
    // The observer is registered without a name and stores each n.name, so one list serves
    // whatever name posted() is asked to count.
    m_token = NotificationCenter::defaultCenter().addObserver(
        QString(), [this](const Notification &n) { m_posted << n.name; });

    audio = options.system ? options.system : std::make_shared<SimulatedAudioSystem>();
    if (options.interfaceAudio)
        interfaceId = addInterfaceAudio();
    if (options.virtualDevice)
        virtualId = audio->addDevice(SimulatedAudioSystem::virtualDeviceConfig());
    AudioSystem::setShared(audio);

    model = std::make_shared<K7DeviceModel>();
    model->setSoundCardIdPath(options.soundCardIdPath);
    if (options.plugged)
        model->plug();
    usbInstallHost(std::make_shared<EmulatedUsbHost>(model));
}

ShellFixture::~ShellFixture()
{
    // The delegate goes first because it was built with a raw pointer to the window.
    delegate.reset();
    window.reset();
    resetSharedState();
    usbInstallHost(nullptr);
    AudioSystem::setShared(nullptr);
    // Device-list changes queued for the controller die with it; let them drain.
    QTest::qWait(20);
}

void ShellFixture::resetSharedState()
{
    ZYLShareHelper &share = ZYLShareHelper::shared();
    share.releaseAudio();
    share.sampleRate.clear();
    share.timestamp.reset();
    share.isInit = false;
}

void ShellFixture::keepUserFilesIn(const QString &dir)
{
    qputenv("K7_DEFAULTS_FILE", (dir + "/defaults.json").toUtf8());
    qputenv("XDG_CONFIG_HOME", (dir + "/config").toUtf8());
    qputenv("XDG_STATE_HOME", (dir + "/state").toUtf8());
    qputenv("K7_LAUNCH_HELPER", (dir + "/no-helper").toUtf8());
}

AudioObjectID ShellFixture::addInterfaceAudio(const QString &modelUID)
{
    SimulatedAudioSystem::DeviceConfig config = SimulatedAudioSystem::interfaceConfig();
    config.modelUID = modelUID;
    // The new ID is only returned: a caller that adds the interface again must store it in
    // interfaceId itself.
    return audio->addDevice(config);
}

void ShellFixture::launch()
{
    window = std::make_unique<MainWindow>();
    delegate = std::make_unique<AppDelegate>(window.get());
    window->show();
    delegate->applicationDidFinishLaunching();
}

QString ShellFixture::message() const
{
    return controller().unconnectedView()->label->stringValue();
}

bool ShellFixture::notConnectedShown() const
{
    // isVisible() also depends on the parents, so this reads false while the window itself is
    // closed or hidden.
    return controller().unconnectedView()->isVisible();
}

bool ShellFixture::mixerShown() const
{
    // The view pointer may still be null before the first set-up, hence the test ahead of
    // isVisible().
    return controller().mainContainView() && controller().mainContainView()->isVisible();
}

QList<bool> ShellFixture::topLevelEnabled() const
{
    QList<bool> enabled;
    for (const QAction *item : delegate->mainMenu()->actions())
        enabled << item->isEnabled();
    return enabled;
}

QStringList ShellFixture::tickedRates() const
{
    QStringList ticked;
    for (const QAction *item : delegate->sanpleMenu->actions())
        if (AppDelegate::isTicked(item))
            ticked << item->text();
    return ticked;
}

QAction *ShellFixture::rateItem(const QString &title) const
{
    for (QAction *item : delegate->sanpleMenu->actions())
        if (item->text() == title)
            return item;
    return nullptr;
}
