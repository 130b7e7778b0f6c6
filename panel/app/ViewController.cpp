/*
 * Follows the interface as it comes and goes and switches between the unconnected view and the
 * main view. A USB notification or a change in the audio device list leads to takeHardwareDevice,
 * which waits until the device has both directions and then calls setupAudio. If the virtual
 * device is missing, set-up stops there and takeVirtualDevice resumes it later. removeDeviceFunc
 * undoes a set-up but keeps the audio helper and the main view for the next one. A generation
 * number, raised by set-up and removal alike, makes delayed steps of an earlier state do nothing.
 */
#include "panel/app/ViewController.h"

#include "panel/app/AppDelegate.h"
#include "panel/app/ZYLUnconnectedView.h"
#include "panel/audio/Engine.h"
#include "panel/audio/Output.h"
#include "panel/audio/ReplacedDefaultOutput.h"
#include "panel/audio/ZYLAudioHelper.h"
#include "panel/controls/KZLabel.h"
#include "panel/device/K7DefaultsKeys.h"
#include "panel/device/K7Notifications.h"
#include "panel/device/ZYLShareHelper.h"
#include "panel/grid/ZYLMainContainView.h"
#include "panel/services/AppAutoStartUtils.h"
#include "panel/services/BugReport.h"
#include "platform/audio/CoreAudioDevice.h"
#include "platform/audio/CoreAudioDeviceMonitor.h"
#include "platform/foundation/Console.h"
#include "platform/foundation/Dispatch.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/ui/Anchor.h"

#include <QDateTime>
#include <QLayout>
#include <QScreen>

namespace {

constexpr double kMenuStepSeconds = 2.0;
constexpr double kCrashReportStepSeconds = 4.0;
constexpr int kIncompleteDeviceRecheckMs = 250;

double secondsSince1970()
{
    return double(QDateTime::currentMSecsSinceEpoch()) / 1000.0;
}

QRect fill(const QSize &size)
{
    return QRect(QPoint(0, 0), size);
}

} // namespace

ViewController::ViewController(QWidget *parent)
    : QWidget(parent), m_deviceMonitor(std::make_unique<CoreAudioDeviceMonitor>()),
      m_uncontectView(new ZYLUnconnectedView(this))
{
    setFixedSize(kContentSize);
}

ViewController::~ViewController() = default;

void ViewController::viewDidLoad()
{
    setAutoFillBackground(true);
    QPalette black = palette();
    black.setColor(QPalette::Window, Qt::black);
    setPalette(black);

    Anchor::follow(m_uncontectView, fill);

    NotificationCenter &center = NotificationCenter::defaultCenter();
    // Observed while the main window is being built, before the application delegate starts USB
    // monitoring, which can report a device already plugged in from inside that call.
    center.addObserver(this, K7Notification::rawDeviceAdded,
                       [this](const Notification &n) { addDeviceFunc(n); });
    center.addObserver(this, K7Notification::rawDeviceRemoved,
                       [this](const Notification &) { removeDeviceFunc(); });
    // Delivered on the main thread because the handler changes widgets and the device state, which
    // the other methods use there without a lock.
    center.addObserver(
        this, CoreAudioDeviceMonitor::deviceListChangedNotification,
        [this](const Notification &n) { deviceListChanged(n); },
        NotificationCenter::Delivery::MainThread);

    UserDefaults::standard().set(K7DefaultsKey::startup, true);
    AppAutoStartUtils::setAutoStart(true);

    // A run that never reached its end (a crash, a kill) left the desktop on the virtual
    // device; it gets its output back now, plugged in or not, before any set-up takes it.
    if (const std::shared_ptr<AudioSystem> system = AudioSystem::shared();
        system && ReplacedDefaultOutput::shared()->kept())
        ReplacedDefaultOutput::shared()->giveBackLater(system);
}

void ViewController::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    viewWillAppear();
}

void ViewController::viewWillAppear()
{
    // The menu bar lives inside the window here, so the content, not the frame, is held.
    setFixedSize(kContentSize);
    QWidget *w = window();
    if (w == this)
        return;
    if (w->layout())
        w->layout()->setSizeConstraint(QLayout::SetFixedSize);
    // Centred on the first show only; when the window is hidden and shown again it stays where the
    // user moved it.
    if (!m_centred) {
        m_centred = true;
        w->adjustSize();
        if (const QScreen *screen = w->screen())
            w->move(screen->availableGeometry().center() - w->rect().center());
    }
}

void ViewController::addDeviceFunc(const Notification &notification)
{
    m_uncontectView->label->setStringValue(kSettingUpText);
    ZYLShareHelper::shared().timestamp = secondsSince1970();
    if (m_devices.hardwareDevice)
        return;

    const QVariant uidValue = notification.userInfo.value(K7Notification::uidKey);
    if (uidValue.typeId() != QMetaType::QString)
        return;
    const QString uid = uidValue.toString();
    if (uid.isEmpty())
        return;

    // The USB device can be reported before its audio device is listed. The loop then finds
    // nothing, and deviceListChanged takes the interface when it appears.
    m_devices.alldevice = m_deviceMonitor->devices();
    for (const std::shared_ptr<CoreAudioDevice> &device : m_devices.alldevice) {
        if (device->transportType() == AudioTransportType::Usb && device->uid() == uid) {
            takeHardwareDevice(device);
            return;
        }
    }
}

// Splits at the colons and wants exactly three parts, compared with case: "Name:309C:0007"
// matches, while "309C:0007" has two parts and "A:B:309C:0007" four, so both fail.
bool ViewController::isInterfaceModelUID(const QString &modelUID)
{
    const QStringList parts = modelUID.split(u':');
    return parts.size() == 3 && parts[1] == QLatin1String("309C") &&
           parts[2] == QLatin1String("0007");
}

void ViewController::deviceListChanged(const Notification &notification)
{
    // The USB device may stay while its audio device goes (the audio server stopped): that is
    // an unplug for the audio, and the device's return below sets it up again.
    const CoreAudioDeviceList removed =
        notification.userInfo.value(CoreAudioDeviceMonitor::removedKey)
            .value<CoreAudioDeviceList>();
    // This clears hardwareDevice, so when one notification both removes the interface and adds it
    // anew, the search below can take the new one.
    if (m_devices.hardwareDevice && removed.contains(m_devices.hardwareDevice))
        removeDeviceFunc();

    const CoreAudioDeviceList added = notification.object.value<CoreAudioDeviceList>();
    if (added.isEmpty())
        return;
    if (m_devices.hardwareDevice) {
        // Installed, or its audio server started, after the interface arrived.
        if (m_waitingForVirtualDevice)
            for (const std::shared_ptr<CoreAudioDevice> &item : added)
                if (item && item->uid() == kVirtualDeviceUID) {
                    takeVirtualDevice(item);
                    break;
                }
        // While an interface is held, even one still waiting for the virtual device, a second
        // interface is ignored.
        return;
    }

    for (const std::shared_ptr<CoreAudioDevice> &item : added) {
        if (!item || item->transportType() != AudioTransportType::Usb)
            continue;
        const std::optional<QString> modelUID = item->modelUID();
        console::print(QStringLiteral("item.modelUID==") + modelUID.value_or(QString()));
        if (!modelUID || !isInterfaceModelUID(*modelUID))
            continue;
        takeHardwareDevice(item);
        return;
    }
}

// Sets the interface up once it has inputs and outputs; until then it calls itself again every 250
// ms. hardwareDevice stays empty during the wait, so the other paths still see no interface.
void ViewController::takeHardwareDevice(const std::shared_ptr<CoreAudioDevice> &device)
{
    const auto channels = [&device](AudioDeviceScope scope) {
        // A count that cannot be read is taken as 0, so the device is treated as incomplete and
        // checked again.
        return device->channelCount(scope).value_or(0);
    };
    if (channels(AudioDeviceScope::Input) > 0 && channels(AudioDeviceScope::Output) > 0) {
        m_incompleteDevice.reset();
        m_devices.hardwareDevice = device;
        setupAudio(device);
        return;
    }
    // Built now, the units would number the loopback's channels as the interface's inputs.
    if (m_incompleteDevice != device)
        console::print(QStringLiteral("The interface's audio device has %1 inputs and %2 outputs "
                                      "so far; waiting for the rest of it.")
                           .arg(channels(AudioDeviceScope::Input))
                           .arg(channels(AudioDeviceScope::Output)));
    // Marks which device the pending recheck is for. A removal clears it and another device
    // replaces it, and either makes the older recheck return without effect.
    m_incompleteDevice = device;
    QPointer<ViewController> self(this);
    // The step holds the device itself, so its address cannot be reused by a new device and pass
    // the comparison by chance. Should two rechecks be pending for one device, the second finds
    // hardwareDevice set and returns.
    dispatchAfterMilliseconds(kIncompleteDeviceRecheckMs, [self, device] {
        if (!self || self->m_devices.hardwareDevice || self->m_incompleteDevice != device)
            return;
        // A device that has left the list ends the polling; its return comes through
        // deviceListChanged as a new arrival.
        if (self->m_deviceMonitor->devices().contains(device))
            self->takeHardwareDevice(device);
        else
            self->m_incompleteDevice.reset();
    });
}

// The same wait as in takeHardwareDevice, for the virtual device, but it ends in a complete new
// run of setupAudio with the interface already held. It goes on only while
// m_waitingForVirtualDevice is set, which a removal clears.
void ViewController::takeVirtualDevice(const std::shared_ptr<CoreAudioDevice> &device)
{
    const auto channels = [&device](AudioDeviceScope scope) {
        return device->channelCount(scope).value_or(0);
    };
    if (channels(AudioDeviceScope::Input) > 0 && channels(AudioDeviceScope::Output) > 0) {
        m_incompleteVirtualDevice.reset();
        setupAudio(m_devices.hardwareDevice);
        return;
    }
    // Its sink and its source come as separate nodes; routing needs both.
    m_incompleteVirtualDevice = device;
    QPointer<ViewController> self(this);
    dispatchAfterMilliseconds(kIncompleteDeviceRecheckMs, [self, device] {
        if (!self || !self->m_waitingForVirtualDevice || !self->m_devices.hardwareDevice ||
            self->m_incompleteVirtualDevice != device)
            return;
        if (self->m_deviceMonitor->devices().contains(device))
            self->takeVirtualDevice(device);
        else
            self->m_incompleteVirtualDevice.reset();
    });
}

// Runs for the first interface, for each return of it and again when a missing virtual device
// arrives, so it must cope with a helper and a main view that exist already.
void ViewController::setupAudio(const std::shared_ptr<CoreAudioDevice> &hardwareDevice)
{
    m_devices.hardwareDevice = hardwareDevice;
    // One kept from before an audio server restart is gone with that server.
    if (m_devices.nullAudioDevice &&
        !m_deviceMonitor->devices().contains(m_devices.nullAudioDevice))
        m_devices.nullAudioDevice.reset();
    m_devices.resolve(*m_deviceMonitor);
    m_waitingForVirtualDevice = !m_devices.nullAudioDevice;
    if (m_waitingForVirtualDevice) {
        console::print(QStringLiteral("The virtual loopback device \"%1\" is not there; audio "
                                      "is set up when it appears.")
                           .arg(kVirtualDeviceUID));
        // hardwareDevice stays set on this path; together with the waiting flag it sends
        // deviceListChanged to the search for the virtual device.
        return;
    }

    const std::shared_ptr<CoreAudioDevice> &a = m_devices.aggregationDevice;
    const std::shared_ptr<CoreAudioDevice> &v = m_devices.nullAudioDevice;
    const std::shared_ptr<CoreAudioDevice> &h = m_devices.hardwareDevice;
    // The helper is made once and outlives an unplug. Later set-ups hand it the new devices, and
    // only when the aggregate really holds both parts, at least two sub-devices.
    if (m_audio) {
        if (a && v && h && a->ownedSubDevices().size() >= 2)
            m_audio->setDevices(a, v, h, false);
    } else {
        if (!a || !v || !h) {
            console::print(QStringLiteral("No aggregate device of the interface and the virtual "
                                          "device could be made; audio is not set up."));
            return;
        }
        m_audio = ZYLAudioHelper::init(a, v, h);
        // Shared as well because the application delegate reaches the helper from there at the
        // program's end, to give the default output back.
        ZYLShareHelper::shared().audio = m_audio;
        buildMainView();
    }

    m_uncontectView->hide();
    if (m_zylMainContaiView)
        m_zylMainContaiView->show();

    NotificationCenter::defaultCenter().post(K7Notification::initFinish);

    // Raised before the steps below are queued, since afterSetup notes the number at that moment.
    // If set-up makes it 3 and an unplug makes it 4, the steps queued with 3 do nothing when their
    // time comes.
    ++m_setupGeneration;
    if (AppDelegate *delegate = AppDelegate::applicationDelegate()) {
        QPointer<AppDelegate> weakDelegate(delegate);
        // A plain this is enough in the step, as afterSetup runs it only while this view exists;
        // the delegate has no such check and needs its own weak pointer.
        afterSetup(kMenuStepSeconds, [this, weakDelegate] {
            if (weakDelegate)
                updateSampleRateMenu(weakDelegate);
        });
    }
    afterSetup(kCrashReportStepSeconds, [] { BugReport::checkAndUploadCrashReport(); });
}

// Runs the step after the delay only if the view still exists, no set-up or removal has happened
// since and an interface is held.
void ViewController::afterSetup(double seconds, std::function<void()> step)
{
    const quint64 generation = m_setupGeneration;
    QPointer<ViewController> self(this);
    dispatchAfterSeconds(seconds, [self, generation, step = std::move(step)] {
        // A removal or a newer set-up in between makes this step stale.
        if (self && self->m_setupGeneration == generation && self->m_devices.hardwareDevice)
            step();
    });
}

void ViewController::buildMainView()
{
    if (m_zylMainContaiView)
        return;
    m_zylMainContaiView = new ZYLMainContainView(this);
    Anchor::follow(m_zylMainContaiView, fill);
    m_zylMainContaiView->raise();
}

void ViewController::updateSampleRateMenu(AppDelegate *delegate)
{
    const std::shared_ptr<CoreAudioDevice> aggregate = ZYLShareHelper::shared().aggregationDevice;
    if (const std::optional<double> rate =
            aggregate ? aggregate->nominalSampleRate() : std::nullopt)
        delegate->tickSampleRateItems(*rate);
    // The menu is enabled even when the rate could not be read; the ticks then stay as they were.
    delegate->setMainMenuEnabled(true);
}

// One unplug can lead here twice: the audio list may report the loss first and the USB removal
// follow. In the other order deviceListChanged finds no interface held and skips the call.
void ViewController::removeDeviceFunc()
{
    m_uncontectView->show();
    if (m_zylMainContaiView)
        m_zylMainContaiView->hide();
    m_uncontectView->label->setStringValue(kNotConnectedText);
    if (AppDelegate *delegate = AppDelegate::applicationDelegate())
        delegate->setMainMenuEnabled(false);

    ZYLShareHelper &share = ZYLShareHelper::shared();
    share.timestamp = secondsSince1970();
    share.isInit = false;

    // Cancels the menu and crash report steps still waiting; without it the menu step of a quick
    // unplug and replug could run early, on the new set-up.
    ++m_setupGeneration;
    // Nothing routes the virtual device now: the desktop plays to a real output meanwhile.
    if (m_audio)
        m_audio->giveBackDefaultOutputLater();
    // Ends a recheck still pending for either device, as each compares its device with these
    // members.
    m_incompleteDevice.reset();
    m_waitingForVirtualDevice = false;
    m_incompleteVirtualDevice.reset();
    // nullAudioDevice is left in place, since the virtual device does not go with the interface;
    // setupAudio drops it if it is no longer listed.
    m_devices.hardwareDevice.reset();
    m_devices.aggregationDevice.reset();

    // Stopped first: a render cycle under way would otherwise leave its level on a meter.
    if (share.inputUnits)
        for (const std::shared_ptr<Engine> &engine : *share.inputUnits) {
            if (engine->engine)
                engine->engine->stop();
            // Zeroed after the stop, so the meters show silence when the main view comes back.
            // Relaxed order is enough, as the level stands alone and no other data is published
            // with it.
            engine->volumeIntensity.store(0.0, std::memory_order_relaxed);
        }
    if (share.outputUnits)
        for (const std::shared_ptr<Output> &output : *share.outputUnits) {
            output->outputEngine->stop();
            output->volumeIntensity.store(0.0, std::memory_order_relaxed);
        }
}
