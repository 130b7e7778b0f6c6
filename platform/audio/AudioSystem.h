#pragma once

#include "platform/audio/AudioDeviceTypes.h"
#include "platform/audio/AudioIOClient.h"
#include "platform/audio/AudioUnitTypes.h"

#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

/** The audio devices of the machine and their I/O: the stand-in for the platform's audio
    hardware layer. Two implementations: the real one over the audio server and
    SimulatedAudioSystem (in-process devices on clock threads, for tests and screenshots).

    Property reads and writes may be called from any thread except a device I/O thread; they
    may block briefly on the backend. A read that fails (unknown device, property not
    available) returns std::nullopt; a write or request that fails returns a non-zero status. */
class AudioSystem : public std::enable_shared_from_this<AudioSystem> {
public:
    virtual ~AudioSystem();

    /** Creates the backend chosen by the environment: K7_AUDIO=simulated gives a
        SimulatedAudioSystem with the interface and the virtual device; anything else the real
        backend. Returns nullptr and sets `error` when the backend is not available. */
    static std::shared_ptr<AudioSystem> create(QString *error = nullptr);

    /** The process-wide system, created with create() on first use (and logged once when not
        available, in which case this returns nullptr). Any thread. */
    static std::shared_ptr<AudioSystem> shared();
    /** Replaces the process-wide system (tests install their own). Any thread. */
    static void setShared(std::shared_ptr<AudioSystem> system);

    /** A short name of the backend ("simulated", "pipewire"). */
    virtual QString backendName() const = 0;

    // Devices --------------------------------------------------------------------------

    /** Every device, aggregates included, in a stable order (creation order). */
    virtual std::vector<AudioObjectID> deviceIDs() const = 0;
    virtual std::optional<QString> deviceUID(AudioObjectID device) const = 0;
    virtual std::optional<QString> deviceName(AudioObjectID device) const = 0;
    /** "product:VID:PID" for USB devices; backends may give other devices a model UID too. */
    virtual std::optional<QString> deviceModelUID(AudioObjectID device) const = 0;
    virtual std::optional<AudioTransportType> deviceTransportType(AudioObjectID device) const = 0;
    /** The sub-devices of an aggregate, main sub-device first; empty for other devices. */
    virtual std::vector<AudioObjectID> deviceOwnedSubDevices(AudioObjectID device) const = 0;
    /** Channels of the input or output side (0 when the device has no such side). */
    virtual std::optional<uint32_t> deviceChannelCount(AudioObjectID device,
                                                       AudioDeviceScope scope) const = 0;
    virtual std::optional<double> deviceNominalSampleRate(AudioObjectID device) const = 0;
    /** The rate measured against the system clock (differs from the nominal by drift). */
    virtual std::optional<double> deviceActualSampleRate(AudioObjectID device) const = 0;
    /** Asks the device to run at `rate`. Returns before the change takes effect; the
        NominalSampleRate listeners of the device are told when it has. */
    virtual OSStatus setDeviceNominalSampleRate(AudioObjectID device, double rate) = 0;
    /** Frames of latency the device keeps beyond its buffer on that side. */
    virtual std::optional<uint32_t> deviceSafetyOffset(AudioObjectID device,
                                                       AudioDeviceScope scope) const = 0;
    /** Frames per I/O cycle on that side. */
    virtual std::optional<uint32_t> deviceBufferFrameSize(AudioObjectID device,
                                                          AudioDeviceScope scope) const = 0;

    /** The device the system plays to by default. */
    virtual std::optional<AudioObjectID> defaultOutputDevice() const = 0;
    /** Records `device` as the user's choice of default output, the one the server keeps
        across its own restarts. Returns once the server has it, or with an error after a short
        wait for a server that does not answer. */
    virtual OSStatus setDefaultOutputDevice(AudioObjectID device) = 0;
    /** The user's choice of default output as the server records it: a name that outlives this
        program, empty while no choice is recorded (the server picks). The device it names may be
        absent; the server then plays to one of its own choice until it is back. Asks the server,
        so a choice made a moment ago by another program is seen; std::nullopt when the server
        does not answer within a short wait. */
    virtual std::optional<QString> defaultOutputChoice() const = 0;
    /** Records a choice that defaultOutputChoice() gave, in this run or an earlier one, as the
        user's choice again; an empty one withdraws the recorded choice. Returns like
        setDefaultOutputDevice(). */
    virtual OSStatus setDefaultOutputChoice(const QString &choice) = 0;
    /** The choice that names `device`, as setDefaultOutputDevice() records it; std::nullopt for
        a device that cannot be the default output. Asks nothing of the server. */
    virtual std::optional<QString> defaultOutputChoiceNaming(AudioObjectID device) const = 0;

    /** The default output as the server has it now. */
    struct DefaultOutputState {
        QString configured; ///< the user's recorded choice; empty while none is recorded
        QString effective;  ///< where the desktop plays: the server's own pick; empty: nowhere
        /** The choices naming every present output that can be the default, the one the
            server prefers first. */
        QStringList outputs;
    };
    /** Reads the default output from the server after a round trip; std::nullopt when it does
        not answer within a short wait. Waits: call it on the default-output worker
        (postDefaultOutputWork) or at the end. */
    virtual std::optional<DefaultOutputState> defaultOutputState() const = 0;
    /** Follows the server's default-output record anew, so that the next read cannot come from
        a copy that stopped following it. Only the end asks for it: the session manager may
        fall over when a client keeps doing it while nodes come and go. Same threads as
        defaultOutputState(). */
    virtual void refreshDefaultOutputState() {}
    /** Runs `work` on a thread of this system where calls about the default output may wait
        for the server, in the order posted. Any thread. */
    virtual void postDefaultOutputWork(std::function<void()> work) = 0;

    /** Creates an aggregate device from `description` (keys in AudioAggregateKey: name, uid,
        subdevices as a list of {uid, drift}, master). The aggregate persists and is never
        destroyed by this program. On success stores its id in `device`. */
    virtual OSStatus createAggregateDevice(const QVariantMap &description,
                                           AudioObjectID &device) = 0;

    // Listeners ------------------------------------------------------------------------

    using ListenerID = uint64_t;
    using DeviceListListener = std::function<void()>;
    using PropertyListener = std::function<void(AudioObjectID, AudioDeviceProperty)>;

    /** Calls `listener` whenever devices appear or disappear, on a backend thread (never an
        I/O thread). A call already under way may finish after removeListener returns, so
        listeners should capture weak references. Returns an id for removeListener. */
    ListenerID addDeviceListListener(DeviceListListener listener);
    /** Calls `listener` when `property` of `device` changes, on a backend thread (never an
        I/O thread and never the main thread). */
    ListenerID addPropertyListener(AudioObjectID device, AudioDeviceProperty property,
                                   PropertyListener listener);
    void removeListener(ListenerID id);

    // I/O ------------------------------------------------------------------------------

    using IOID = uint64_t;

    /** Starts delivering the input of `device` to `client`: one stream channel per entry of
        `map` (entry k = the device input channel for stream channel k, -1 for silence; an
        empty map delivers every input channel in order). `client` must outlive stopIO.
        Control threads only; may block. On success stores the stream's id in `io`. */
    virtual OSStatus startCapture(AudioObjectID device, const AudioChannelMap &map,
                                  AudioCaptureClient *client, IOID &io) = 0;
    /** Starts pulling `streamChannels` channels from `client` and playing them on `device`:
        entry d of `map` is the stream channel that feeds device output channel d (-1: none;
        an empty map feeds channel d from stream channel d). Several streams on one device
        are summed. Same threads and ownership as startCapture. */
    virtual OSStatus startPlayback(AudioObjectID device, const AudioChannelMap &map,
                                   uint32_t streamChannels, AudioPlaybackClient *client,
                                   IOID &io) = 0;
    /** Stops a stream. When it returns the client is not being called and never will be
        again. Control threads only (never the stream's own I/O thread); blocks up to one
        I/O cycle. Unknown ids are ignored. */
    virtual void stopIO(IOID io) = 0;

protected:
    AudioSystem() = default;

    /** For backends: run the device-list listeners, on the calling (backend) thread. */
    void notifyDeviceListChanged();
    /** For backends: run the listeners of `property` on `device`, on the calling thread. */
    void notifyPropertyChanged(AudioObjectID device, AudioDeviceProperty property);

private:
    struct Listener {
        ListenerID id = 0;
        bool deviceList = false;
        AudioObjectID device = kAudioObjectUnknown;
        AudioDeviceProperty property = AudioDeviceProperty::NominalSampleRate;
        DeviceListListener onDeviceList;
        PropertyListener onProperty;
    };
    std::mutex m_listenerMutex;
    std::vector<std::shared_ptr<const Listener>> m_listeners;
    ListenerID m_nextListener = 1;
};
