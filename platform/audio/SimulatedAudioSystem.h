#pragma once

#include "platform/audio/AudioSystem.h"
#include "platform/foundation/WorkerQueue.h"

#include <QString>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

/** An in-process AudioSystem for tests and screenshots. Every device runs its own clock
    thread that wakes once per buffer at the device's true rate, which may differ from its
    nominal rate, so two devices drift apart as real ones do. Capture clients get what the
    test feeds into the inputs; what playback clients render is summed per output channel
    and can be read back at the device's sample times.

    Control calls: any thread but a clock thread. Listeners run on the system's own listener
    thread. Capture and playback clients run on the device's clock thread. */
class SimulatedAudioSystem : public AudioSystem {
public:
    /** The interface's audio device as the USB layer's emulated host describes it. */
    static inline const QString kInterfaceUID = QStringLiteral("pci-0000:00:14.0-usb-0:1:1.0");
    static inline const QString kInterfaceName = QStringLiteral("K7");
    static inline const QString kInterfaceModelUID = QStringLiteral("K7:309C:0007");
    static inline const QString kVirtualDeviceUID = QStringLiteral("ZYL Tarn Device_UID");

    struct DeviceConfig {
        QString uid;
        QString name;
        QString modelUID;
        AudioTransportType transport = AudioTransportType::Usb;
        uint32_t inputChannels = 2;
        uint32_t outputChannels = 2;
        double nominalRate = 48000;
        /** Frames per second the clock really runs at; 0 means the nominal rate. Kept as a
            ratio to the nominal rate when the nominal rate changes. */
        double trueRate = 0;
        uint32_t bufferFrames = 256;
        uint32_t inputSafetyOffset = 0;
        uint32_t outputSafetyOffset = 0;
        /** Up to how late (seconds of the device's clock, uniformly spread, from a fixed
            seed) each I/O cycle runs after its deadline, as a thread the system schedules
            late would; the sample times stay exact. */
        double wakeJitter = 0;
        /** Stamps each stream's blocks with a clock of its own, as a server that drives the
            streams from separate groups would: no mixer finds a source on its own clock, so
            every source is resampled. */
        bool clockPerStream = false;
    };

    /** How the device clocks advance. */
    enum class Clocks {
        /** Each device on a clock thread of its own, in step with the wall clock. */
        Wall,
        /** Only when advanceClocks() is called, on the calling thread: a run that depends on
            nothing but the devices' rates, for tests that must not depend on how busy the
            machine is. */
        Manual,
    };

    /** `timeScale` > 1 runs every clock that many times faster than the wall clock (rates
        and drift stay as configured in the devices' own time). */
    explicit SimulatedAudioSystem(double timeScale = 1.0, Clocks clocks = Clocks::Wall);
    ~SimulatedAudioSystem() override;

    /** A system with the interface (USB, 6 in, 4 out) and the virtual device (8 in, 8 out),
        both at 48000 Hz with 256-frame buffers. */
    static std::shared_ptr<SimulatedAudioSystem> createWithStandardDevices(double timeScale = 1.0);
    static DeviceConfig interfaceConfig();
    static DeviceConfig virtualDeviceConfig();

    // Test hooks ------------------------------------------------------------------------

    /** Plugs a device in (its clock starts) and tells the device-list listeners. */
    AudioObjectID addDevice(const DeviceConfig &config);
    /** Unplugs a device: its clock stops, its streams end (each client's ioFailed is called
        with kAudioHardwareBadDeviceError, on the calling thread) and the device-list
        listeners are told. */
    void removeDevice(AudioObjectID device);
    /** Changes the rate the device's clock really runs at (frames per second of its own). */
    void setTrueRate(AudioObjectID device, double framesPerSecond);
    /** Changes the frames per I/O cycle of a running device (1 to kMaxBlockFrames), as a
        server does when an application asks it for another block size: the clock goes on
        from its current sample time, and its streams get blocks of the new size from the next
        cycle on. No listener is told (the block size has none). Control call; ignored for an
        aggregate. */
    void setBufferFrames(AudioObjectID device, uint32_t frames);
    /** Changes up to how late (seconds of the device's clock) each of the device's next I/O
        cycles runs; see DeviceConfig::wakeJitter. Any thread. */
    void setWakeJitter(AudioObjectID device, double seconds);
    /** The device's next `cycles` I/O cycles play silence without calling its playback
        clients, as a server does with a client that missed its deadline; their sample times
        pass all the same. Any thread. */
    void dropPlaybackCycles(AudioObjectID device, int cycles);
    /** The time of the device's capture (or playback) streams stands still for its next
        `cycles` cycles, as the real back end's does to fall back onto the server's clock: the
        captured blocks are dropped (or silence is played without calling the clients), the
        stamps of that side lag the clock by as many blocks from then on, and the first block
        after carries kAudioTimeStampTimelineResumed. Any thread. */
    void standStill(AudioObjectID device, bool capture, int cycles);
    /** The next block of the device's capture (or playback) streams is stamped `cycles`
        cycles later in host time than its sample time says, as the real back end stamps a
        stream's first block when its first read came late: nothing can tell then. Any
        thread. */
    void stampNextBlockLate(AudioObjectID device, bool capture, int cycles);
    /** The device's capture (or playback) side loses its next `cycles` cycles, and its
        timeline takes them only `spell` cycles later, as the real back end's does while it
        cannot yet tell a loss from a late spell: the blocks of the spell hold their own
        cycle's frames but are stamped `cycles` cycles behind the clock, sample time and host
        time alike, so that they follow the block before the loss; the block after the spell
        is on the clock again. Any thread. */
    void trailClock(AudioObjectID device, bool capture, int cycles, int spell);
    /** Makes the next aggregate creations fail (as a platform error would). */
    void setAggregateCreationFails(bool fails);
    /** The description an aggregate was created from; empty for other devices. */
    QVariantMap aggregateDescription(AudioObjectID device) const;
    int aggregateCreationCount() const;

    /** A sample generator for one input channel: value at a sample time, given the device's
        nominal rate. Called on the clock thread; must not allocate or lock. */
    using Signal = std::function<float(int64_t sampleTime, double sampleRate)>;
    static Signal sine(double frequency, float amplitude);
    /** A ramp that is a function of the sample time: ((t mod 65536) + 1) / 65536 x amplitude. */
    static Signal ramp(float amplitude = 1.0f);
    /** Feeds `channel` of the device's input (an empty signal gives silence). */
    void setInputSignal(AudioObjectID device, uint32_t channel, Signal signal);

    /** Keeps the last `frames` frames of every output channel of the device for reading. */
    void recordOutput(AudioObjectID device, uint32_t frames = 1u << 20);
    /** Copies what output `channel` played for sample times [start, start + frames) into
        `out`. False when that range is not (or no longer) recorded. */
    bool recordedOutput(AudioObjectID device, uint32_t channel, int64_t start, uint32_t frames,
                        std::vector<float> &out) const;
    /** With manual clocks: runs every device's I/O cycles that fall within the next `seconds`,
        in the order of their deadlines, on the calling thread; the clients run there too.
        Ignored with wall clocks. Any thread but a client's. */
    void advanceClocks(double seconds);

    /** The device's sample time: frames the clock has run since the device was plugged in.
        -1 for an unknown device. Any thread. */
    int64_t sampleTime(AudioObjectID device) const;

    // AudioSystem ------------------------------------------------------------------------

    QString backendName() const override { return QStringLiteral("simulated"); }
    std::vector<AudioObjectID> deviceIDs() const override;
    std::optional<QString> deviceUID(AudioObjectID device) const override;
    std::optional<QString> deviceName(AudioObjectID device) const override;
    std::optional<QString> deviceModelUID(AudioObjectID device) const override;
    std::optional<AudioTransportType> deviceTransportType(AudioObjectID device) const override;
    std::vector<AudioObjectID> deviceOwnedSubDevices(AudioObjectID device) const override;
    std::optional<uint32_t> deviceChannelCount(AudioObjectID device,
                                               AudioDeviceScope scope) const override;
    std::optional<double> deviceNominalSampleRate(AudioObjectID device) const override;
    std::optional<double> deviceActualSampleRate(AudioObjectID device) const override;
    /** Accepts 44100, 48000, 88200, 96000, 176400 and 192000. The clock restarts at the new
        rate (its sample time goes on) on the listener thread, which then tells the device's
        listeners and those of every aggregate it is the main sub-device of. An aggregate
        passes the rate to its sub-devices. */
    OSStatus setDeviceNominalSampleRate(AudioObjectID device, double rate) override;
    std::optional<uint32_t> deviceSafetyOffset(AudioObjectID device,
                                               AudioDeviceScope scope) const override;
    std::optional<uint32_t> deviceBufferFrameSize(AudioObjectID device,
                                                  AudioDeviceScope scope) const override;
    /** As the session manager picks: the device of the recorded choice while it is there,
        else the newest present one of the choices recorded before (the history, kept even
        when the choice is withdrawn), else the first device that can play; none while no
        device can play. */
    std::optional<AudioObjectID> defaultOutputDevice() const override;
    /** Records the device's UID as the choice; an aggregate is refused, as by the real server. */
    OSStatus setDefaultOutputDevice(AudioObjectID device) override;
    /** The recorded UID, which may name a device that is not there; empty while none. */
    std::optional<QString> defaultOutputChoice() const override;
    /** A non-empty choice also goes to the front of the history (once; 16 at most). */
    OSStatus setDefaultOutputChoice(const QString &choice) override;
    /** The device's UID. */
    std::optional<QString> defaultOutputChoiceNaming(AudioObjectID device) const override;
    /** The outputs in creation order, the server's preference. */
    std::optional<DefaultOutputState> defaultOutputState() const override;
    /** On the listener thread. */
    void postDefaultOutputWork(std::function<void()> work) override;
    /** The choices recorded before, newest first, as the session manager keeps them. */
    QStringList defaultOutputHistory() const;
    OSStatus createAggregateDevice(const QVariantMap &description, AudioObjectID &device) override;
    /** Aggregates carry no I/O here: capture and playback need a device with a clock. */
    OSStatus startCapture(AudioObjectID device, const AudioChannelMap &map,
                          AudioCaptureClient *client, IOID &io) override;
    OSStatus startPlayback(AudioObjectID device, const AudioChannelMap &map,
                           uint32_t streamChannels, AudioPlaybackClient *client, IOID &io) override;
    void stopIO(IOID io) override;

private:
    struct Stream;
    struct Recorder;
    struct Device;

    std::shared_ptr<Device> find(AudioObjectID device) const;
    OSStatus startStream(AudioObjectID device, std::unique_ptr<Stream> stream, IOID &io);
    void runClock(Device *device);
    /** One cycle of the device's I/O: runs its clients, with the real-time role. */
    void cycle(Device &device, int64_t sampleTime, uint64_t hostTime) REQUIRES(realTimeThread);
    void startClock(Device &device);
    void stopClock(Device &device);
    void post(std::function<void()> work);

    const double m_timeScale;
    const Clocks m_clocks;
    double m_manualNow = 0;     // seconds of manual clock time; under m_clockMutex
    std::mutex m_clockMutex;    // serialises clock restarts and unplugging
    mutable std::mutex m_mutex; // guards the device table and the stream index
    std::map<AudioObjectID, std::shared_ptr<Device>> m_devices;
    std::map<IOID, AudioObjectID> m_streams;
    AudioObjectID m_nextDevice = 100;
    IOID m_nextStream = 1;
    QString m_defaultChoice;      // the UID recorded as the default output; empty: none
    QStringList m_defaultHistory; // the choices recorded before, newest first
    bool m_aggregateFails = false;
    int m_aggregateCount = 0;

    WorkerQueue m_listener; // the listener thread
};
