#pragma once

#include "panel/audio/AggregateDevice.h"
#include "panel/grid/ZYLMainContainView.h"

#include <QPointer>
#include <QString>
#include <QWidget>

#include <memory>

class AppDelegate;
class CoreAudioDevice;
class CoreAudioDeviceMonitor;
class ZYLAudioHelper;
class ZYLUnconnectedView;
struct Notification;

/** The main window's content: shows the not-connected screen until the interface's audio
    device is found, then sets up audio (aggregate device, audio-unit manager) and shows the
    mixer window's content, which it builds once and keeps across replugs. On removal it
    shows the not-connected screen again, disables the menus and stops every engine.

    Everything runs on the main thread: the notification observers are delivered there and
    the delayed steps are queued to the main event loop. */
class ViewController : public QWidget {
    Q_OBJECT
public:
    /** The content's fixed size, the menu bar not included. */
    static constexpr QSize kContentSize{945, 750};

    explicit ViewController(QWidget *parent = nullptr);
    ~ViewController() override;

    /** Load step: not-connected screen, the three observers, the "startup" default and the
        login item. Called once by the window that holds the controller. */
    void viewDidLoad();
    /** Holds the window's content at 945 by 750 and centres the window the first time. Runs
        each time the content is about to show. */
    void viewWillAppear();

    /** Observer of "rawDeviceAdded": sets up the USB device's audio device named by "uid". */
    void addDeviceFunc(const Notification &notification);
    /** Observer of the device list's change: back to the not-connected screen when the set-up
        interface's audio device is among the removed ones (the audio server went away); sets up
        an added interface found by model UID, and finishes a set-up that waits for the virtual
        device when that device is added. */
    void deviceListChanged(const Notification &notification);
    /** Observer of "rawDeviceRemoved": back to the not-connected screen, audio stopped. */
    void removeDeviceFunc();
    /** Resolves the aggregate, creates or re-targets the audio-unit manager, shows the mixer
        content and schedules the menu step (2.0 s) and the crash-report step (4.0 s). */
    void setupAudio(const std::shared_ptr<CoreAudioDevice> &hardwareDevice);
    /** Creates the mixer window's content the first time; later calls keep it. */
    void buildMainView();
    /** Ticks the Sample Rate item of the aggregate's rate and enables the main menu. */
    void updateSampleRateMenu(AppDelegate *delegate);

    /** Whether a model UID names the interface: exactly three parts split at ":", the
        second "309C" and the third "0007", as the audio layer writes them. Pure. */
    static bool isInterfaceModelUID(const QString &modelUID);

    std::shared_ptr<ZYLAudioHelper> audio() const { return m_audio; }
    std::shared_ptr<CoreAudioDevice> hardwareDevice() const { return m_devices.hardwareDevice; }
    std::shared_ptr<CoreAudioDevice> aggregationDevice() const
    {
        return m_devices.aggregationDevice;
    }
    std::shared_ptr<CoreAudioDevice> nullAudioDevice() const { return m_devices.nullAudioDevice; }
    QString preAggregationDeviceUid() const { return m_devices.preAggregationDeviceUid; }
    CoreAudioDeviceMonitor &deviceMonitor() const { return *m_deviceMonitor; }
    ZYLMainContainView *mainContainView() const { return m_zylMainContaiView; }
    ZYLUnconnectedView *unconnectedView() const { return m_uncontectView; }

    static inline const QString kSettingUpText = QStringLiteral("初始化中...");
    static inline const QString kNotConnectedText =
        QStringLiteral("当前设备未连接，请连接设备后使用！");

protected:
    void showEvent(QShowEvent *event) override;

private:
    /** Sets up the interface's audio device found by an arrival path once both its sides are
        there: the audio server may show a card's playback and capture one after the other. */
    void takeHardwareDevice(const std::shared_ptr<CoreAudioDevice> &device);

    /** Finishes the set-up that waits for the virtual device once `device` (the virtual
        device) shows both its sides. */
    void takeVirtualDevice(const std::shared_ptr<CoreAudioDevice> &device);

    /** Runs `step` on the main loop after `seconds` unless the device has gone or was set up
        again by then. */
    void afterSetup(double seconds, std::function<void()> step);

    std::shared_ptr<ZYLAudioHelper> m_audio;
    /** The aggregate, virtual and hardware devices, the last device list and the UID of the
        aggregate created last. */
    AggregateDeviceLookup m_devices;
    std::unique_ptr<CoreAudioDeviceMonitor> m_deviceMonitor;
    QPointer<ZYLMainContainView> m_zylMainContaiView;
    ZYLUnconnectedView *m_uncontectView;
    /** Counts set-ups and removals: a delayed step belongs to the set-up it was made for. */
    quint64 m_setupGeneration = 0;
    /** The interface's audio device while it waits for its other side. */
    std::shared_ptr<CoreAudioDevice> m_incompleteDevice;
    /** The set-up of hardwareDevice stopped because the virtual device was missing. */
    bool m_waitingForVirtualDevice = false;
    /** The virtual device while it waits for its other side. */
    std::shared_ptr<CoreAudioDevice> m_incompleteVirtualDevice;
    bool m_centred = false;
};
