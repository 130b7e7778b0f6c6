#pragma once

#include "platform/audio/AudioSystem.h"
#include "platform/audio/pipewire/StreamTimeline.h"

#include <QString>

#include <memory>
#include <vector>

struct PipeWireBackend;

/** The AudioSystem over a PipeWire server (libpipewire-0.3).

    Devices are the server's audio nodes grouped by the device they belong to
    (PipeWireDeviceGroups): a USB card's source and sink node become one device with both
    sides, and so do the virtual device's sink (its input side: what applications play) and
    source (its output side: what applications record). Its UID is the device's
    "device.bus-path" (the node name for nodes without one), its model UID
    "<product>:<VID>:<PID>" for USB devices. Rates and buffer sizes come from the graph clock;
    the nominal rate is set for the whole graph through the "settings" metadata
    (clock.force-rate), the default output through the "default" metadata. Aggregate devices
    are records of this program kept in AggregateDeviceStore; they carry no I/O of their own.

    An IO carries one device channel (maps that name more channels are refused with
    kAudioHardwareUnsupportedOperationError). The IOs on one device node in one direction share
    one stream with a port for every channel of the node, so the graph holds one node of ours
    per device node and direction, however many channels are in use; the clients run on the
    server connection's real-time data thread. The session manager links the streams (we link
    only playback into a source node, which its policy leaves alone); IOs still unlinked a few
    seconds after the last start are reported once on the console. A stream whose last IO
    stopped stays linked, silent, for a few seconds (or until its device node is removed) and
    takes the next IO on its node; a device node that our streams then leave idle is suspended
    at once.

    When the server goes away every stream ends (its client's ioFailed is called), no device
    is listed (the device-list listeners are told) and setters fail with
    kAudioHardwareNotRunningError; the connection is tried again every second and, once the
    server is back, its devices are listed again (aggregates with their former ids). Streams
    and links the server ends or refuses end their IO the same way, with one console line.

    Listeners run on a worker thread of this object (never the main thread or an I/O
    thread). Control calls: any thread but an I/O thread; they may block briefly. */
class PipeWireAudioSystem : public AudioSystem {
public:
    /** What connect() does when no server answers. */
    enum class ServerAbsent {
        Fail, ///< returns nullptr
        Wait, ///< returns a system that lists no device and connects once the server is there
    };

    /** Connects to the server named by the environment ($PIPEWIRE_REMOTE, $XDG_RUNTIME_DIR)
        and waits until its devices and settings are known. When no server answers, sets
        `error` and returns nullptr or, with ServerAbsent::Wait, a system that behaves as after
        a lost connection. Any thread; blocks up to a few seconds. */
    static std::shared_ptr<PipeWireAudioSystem> connect(QString *error = nullptr,
                                                        ServerAbsent absent = ServerAbsent::Fail);

    ~PipeWireAudioSystem() override;
    PipeWireAudioSystem(const PipeWireAudioSystem &) = delete;
    PipeWireAudioSystem &operator=(const PipeWireAudioSystem &) = delete;

    /** Waits until every request sent so far has been answered by the server (a round trip).
        False when the server does not answer within `timeoutMs`. Control threads. */
    bool sync(int timeoutMs = 2000);

    QString backendName() const override { return QStringLiteral("pipewire"); }
    std::vector<AudioObjectID> deviceIDs() const override;
    std::optional<QString> deviceUID(AudioObjectID device) const override;
    std::optional<QString> deviceName(AudioObjectID device) const override;
    std::optional<QString> deviceModelUID(AudioObjectID device) const override;
    std::optional<AudioTransportType> deviceTransportType(AudioObjectID device) const override;
    std::vector<AudioObjectID> deviceOwnedSubDevices(AudioObjectID device) const override;
    /** From the node's ports (the node's audio.channels before its ports exist). */
    std::optional<uint32_t> deviceChannelCount(AudioObjectID device,
                                               AudioDeviceScope scope) const override;
    /** The rate the device's graph runs at while a stream of ours runs on it; otherwise the
        rate the graph will run at (clock.force-rate, else clock.rate). */
    std::optional<double> deviceNominalSampleRate(AudioObjectID device) const override;
    /** The nominal rate corrected by the driver's measured rate difference. */
    std::optional<double> deviceActualSampleRate(AudioObjectID device) const override;
    /** The server has one rate for the whole graph: this sets clock.force-rate. Rates outside
        clock.allowed-rates are refused. */
    OSStatus setDeviceNominalSampleRate(AudioObjectID device, double rate) override;
    /** From the node's latency properties; 0 when it has none. */
    std::optional<uint32_t> deviceSafetyOffset(AudioObjectID device,
                                               AudioDeviceScope scope) const override;
    /** The graph's quantum. */
    std::optional<uint32_t> deviceBufferFrameSize(AudioObjectID device,
                                                  AudioDeviceScope scope) const override;
    /** From the "default" metadata: the configured sink's device when it has one, else the
        session manager's pick (default.audio.sink). */
    std::optional<AudioObjectID> defaultOutputDevice() const override;
    /** Writes the device's sink node as default.configured.audio.sink. */
    OSStatus setDefaultOutputDevice(AudioObjectID device) override;
    /** The node name in default.configured.audio.sink; empty without one. Read afresh. */
    std::optional<QString> defaultOutputChoice() const override;
    /** From the "default" metadata and the Audio/Sink and Audio/Duplex nodes, after a round
        trip. */
    std::optional<DefaultOutputState> defaultOutputState() const override;
    void refreshDefaultOutputState() override;
    /** On the connection's worker. */
    void postDefaultOutputWork(std::function<void()> work) override;
    OSStatus setDefaultOutputChoice(const QString &choice) override;
    /** The node name of the device's sink. */
    std::optional<QString> defaultOutputChoiceNaming(AudioObjectID device) const override;
    OSStatus createAggregateDevice(const QVariantMap &description, AudioObjectID &device) override;
    /** Aggregates carry no I/O (kAudioHardwareUnsupportedOperationError). */
    OSStatus startCapture(AudioObjectID device, const AudioChannelMap &map,
                          AudioCaptureClient *client, IOID &io) override;
    OSStatus startPlayback(AudioObjectID device, const AudioChannelMap &map,
                           uint32_t streamChannels, AudioPlaybackClient *client, IOID &io) override;
    void stopIO(IOID io) override;

private:
    friend struct PipeWireBackend;   // tells the listeners
    friend class PipeWireOwnStreams; // what benches and tests measure of our streams
    PipeWireAudioSystem();

    std::unique_ptr<PipeWireBackend> d;
};

/** The real backend for AudioSystem::create(). */
std::shared_ptr<AudioSystem> createPipeWireAudioSystem(QString *error);
