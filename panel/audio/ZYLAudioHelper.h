#pragma once

#include "panel/audio/ReplacedDefaultOutput.h"
#include "platform/audio/AudioSystem.h"
#include "platform/audio/CoreAudioDevice.h"

#include <QList>
#include <QStringList>
#include <QVariantList>

#include <functional>
#include <memory>
#include <vector>

class AudioUnitParameterTarget;
class Engine;
class Output;

/** The audio-unit manager: one capture engine per input channel and one output mixer per
    output channel of the hardware device and of the virtual device, built from their channel
    counts, with the routing restored from the previous mixers or the saved matrix
    ("channelK7MapArray"), published in ZYLShareHelper and saved after every change. It
    rebuilds everything when the aggregate device's nominal rate changes.

    Main thread, except the rate listener, which runs on the audio system's listener thread
    and hands the rebuild over to the main thread: every reader of the unit lists and of the
    shared state is on the main thread, and a render thread only touches its own units, which
    are stopped before they are released, so nothing is freed while it is being read. */
class ZYLAudioHelper : public std::enable_shared_from_this<ZYLAudioHelper> {
public:
    /** Creates the manager, registers the rate listener on `aggregationDevice` (once, for the
        manager's lifetime) and builds every unit, restoring the saved routing. Main thread. */
    static std::shared_ptr<ZYLAudioHelper> init(std::shared_ptr<CoreAudioDevice> aggregationDevice,
                                                std::shared_ptr<CoreAudioDevice> nullAudioDevice,
                                                std::shared_ptr<CoreAudioDevice> hardwareDevice);
    /** Unregisters the rate listener. */
    ~ZYLAudioHelper();
    ZYLAudioHelper(const ZYLAudioHelper &) = delete;
    ZYLAudioHelper &operator=(const ZYLAudioHelper &) = delete;

    /** Takes the devices of a set-up, publishes them and the aggregate's rate, brings the
        virtual device to that rate and rebuilds. Main thread. */
    void setDevices(std::shared_ptr<CoreAudioDevice> aggregationDevice,
                    std::shared_ptr<CoreAudioDevice> nullAudioDevice,
                    std::shared_ptr<CoreAudioDevice> hardwareDevice, bool restore);
    /** Stops and replaces every unit; started mixers pass their routing on, and with
        `restore` the saved matrix starts the mixers that have a routed source. Main thread. */
    void buildUnit(bool restore);
    /** Builds the mixer of output `index` and appends it to outputUnits. Main thread. */
    void makeOutputUnit(int index, int hardwareOutputs,
                        const std::vector<std::shared_ptr<Output>> &previous, bool restore,
                        const QVariantList &saved);
    /** Routes source `input` (0 to 13) into output mixer `output` (0 to 11), or removes it;
        an idle mixer that gains a source starts 200 ms later. Saves the matrix. Indexes out
        of range print a line and change nothing. Main thread. */
    void setChannelMap(int input, int output, bool on);
    /** The rate listener's body, for the manager `clientData`. Listener thread: prints, then
        queues the rest to the main thread, where reports within 3.0 s of a device arrival or
        removal, while no units are built, or without a manager are ignored. Returns noErr. */
    static OSStatus sampleRateChanged(const std::weak_ptr<ZYLAudioHelper> &clientData);
    /** Re-ticks the Sample Rate menu from the aggregate's nominal rate through
        sampleRateMenuRefresher. Main thread. */
    static void refreshSampleRateMenu();
    /** For the end of the program: gives the default output that the builds replaced with the
        virtual device back, or keeps the user's choice made meanwhile (ReplacedDefaultOutput).
        Main thread; waits for the audio server ReplacedDefaultOutput::kEndWaitMs at most. */
    void giveBackDefaultOutput();
    /** The same when the interface goes away, on the audio system's worker; never waits. */
    void giveBackDefaultOutputLater();

    /** Provided by the application delegate: ticks the Sample Rate menu's items for the
        nominal rate (see sampleRateMenuTicks). Unset, the menu is left alone. */
    static std::function<void(double nominalRate)> sampleRateMenuRefresher;
    /** For menu items titled `titles`: whether each is ticked, i.e. its title without "Hz"
        reads as a number equal to `nominalRate`. The last ticked one is the menu's lastItem. */
    static QList<bool> sampleRateMenuTicks(const QStringList &titles, double nominalRate);

    /** The matrix mixer of output mixer `outputIndex` (0-based) among the published units,
        or null. Main thread. Meant for HoverButton::mixerUnitForOutput. */
    static AudioUnitParameterTarget *mixerUnitForOutput(int outputIndex);

    /** "<rate truncated>Hz", as the shared state keeps the rate. */
    static QString sampleRateText(double rate);

    std::vector<std::shared_ptr<Engine>> inputUnits;
    std::vector<std::shared_ptr<Output>> outputUnits;
    std::shared_ptr<CoreAudioDevice> aggregationDevice;
    std::shared_ptr<CoreAudioDevice> nullAudioDevice;
    std::shared_ptr<CoreAudioDevice> hardwareDevice;

private:
    ZYLAudioHelper() = default;

    void applySampleRateChange(double reportTime);
    void saveChannelMap() const;
    static void scheduleStart(const std::shared_ptr<Output> &output);

    std::shared_ptr<AudioSystem> m_listenerSystem;
    AudioSystem::ListenerID m_listener = 0;
    std::shared_ptr<ReplacedDefaultOutput> m_replacedDefaultOutput =
        ReplacedDefaultOutput::shared();
};
