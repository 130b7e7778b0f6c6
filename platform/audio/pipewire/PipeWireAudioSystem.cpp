/*
 * Answers questions about audio devices and starts streams on top of one backend object, which
 * joins the server connection, a mirror of the server's registry and metadata, and the streams.
 * Queries read the mirror; rates and buffer sizes come from a running stream first and from the
 * server's settings otherwise. Changes to the sample rate and the default output are metadata
 * writes, and the latter is then followed with round trips until the mirror shows the outcome.
 * Rate changes are found by comparing with the rates last reported, and their notifications are
 * queued on the connection.
 */
#include "platform/audio/pipewire/PipeWireAudioSystem.h"

#include "platform/audio/AggregateDescription.h"
#include "platform/audio/pipewire/PipeWireBackend.h"
#include "platform/foundation/Console.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>

namespace {

// The server refuses a rate its graph does not allow ('!dat', as the device layer says it).
constexpr OSStatus kUnsupportedRateStatus = 0x21646174;
// How long a default-output call waits for the server; the panel's quit waits this at most a
// few times, so a server that does not answer cannot hold it.
constexpr int kDefaultOutputWaitMs = 2000;
// The user's choice of default output, as the session manager keeps it across restarts and
// the desktop's sound settings write it (default.audio.sink is the session manager's result).
constexpr const char *kConfiguredSinkKey = "default.configured.audio.sink";
constexpr const char *kEffectiveSinkKey = "default.audio.sink";

// Takes the name out of a metadata value: {"name":"x"} gives x. Malformed JSON, a value that is
// not an object and a missing or empty name all end as an empty string in Qt's conversions, and so
// as nullopt.
std::optional<QString> nameFromJson(const QString &json)
{
    const QJsonDocument doc = QJsonDocument::fromJson(json.toUtf8());
    const QString name = doc.object().value(QStringLiteral("name")).toString();
    if (name.isEmpty())
        return std::nullopt;
    return name;
}

// The choice as our copy of the "default" metadata has it; empty without one.
QString recordedChoice(const PipeWireRegistryMirror &mirror)
{
    return nameFromJson(PipeWireRegistryMirror::prop(mirror.defaults(), kConfiguredSinkKey))
        .value_or(QString());
}

// Takes the loop lock itself, so callers must not hold it; EXCLUDES lets the thread-safety
// analysis check that.
bool roundTrip(PipeWireConnection &connection, int timeoutMs) EXCLUDES(connection.loopLock())
{
    connection.lock();
    const bool ok = connection.syncLocked(timeoutMs);
    connection.unlock();
    return ok;
}

} // namespace

// ---- PipeWireBackend -------------------------------------------------------------------

PipeWireBackend::PipeWireBackend(PipeWireAudioSystem *owner)
    : owner(owner), connection(*this), mirror(*this), streams(*this)
{
}

// The first source with a nonzero value wins: the running stream, then the forced rate, then the
// graph's default. A stream running at 44100 thus gives 44100 even while clock.rate says 48000.
std::optional<double> PipeWireBackend::nominalRate(AudioObjectID id) const
{
    auto entry = mirror.clockDevice(id);
    if (!entry)
        return std::nullopt;
    if (const PipeWireStreams::Running r = streams.running(entry->id); r.rate)
        return double(r.rate);
    if (const uint32_t forced = mirror.setting("clock.force-rate"))
        return double(forced);
    if (const uint32_t rate = mirror.setting("clock.rate"))
        return double(rate);
    return std::nullopt;
}

// Compares each device's rate with the one last reported and queues a notification where they
// differ. A device seen for the first time is only recorded. Since the map is built anew, devices
// that are gone or have no known rate drop out, and count as new if they return.
void PipeWireBackend::checkRates()
{
    std::map<AudioObjectID, double> next;
    for (AudioObjectID id : mirror.deviceIDs()) {
        const auto rate = nominalRate(id);
        if (!rate)
            continue;
        next[id] = *rate;
        auto it = m_reportedRates.find(id);
        if (it != m_reportedRates.end() && it->second != *rate)
            connection.post([owner = owner, id] {
                owner->notifyPropertyChanged(id, AudioDeviceProperty::NominalSampleRate);
            });
    }
    m_reportedRates = std::move(next);
}

// Records a rate as already known, so that checkRates() reports only a departure from it. The lock
// is there because the map is shared with checkRates().
void PipeWireBackend::noteRate(AudioObjectID id, double rate)
{
    connection.lock();
    m_reportedRates[id] = rate;
    connection.unlock();
}

// Expects the loop lock to be held; the assertSame() calls state that the mirror and the streams
// mean that same lock. With the reported rates cleared, the first rates seen after a reconnect are
// recorded without a notification.
void PipeWireBackend::forgetServer()
{
    loopLock().assertSame(mirror.loopLock());
    mirror.forget();
    loopLock().assertSame(streams.loopLock());
    m_reportedRates.clear();
    streams.forgetServer();
}

// Queues the notification, for callers that should not run listeners inside their own call;
// deviceListChanged() below calls the owner directly on the current thread.
void PipeWireBackend::postDeviceListChanged()
{
    connection.post([owner = owner] { owner->notifyDeviceListChanged(); });
}

void PipeWireBackend::deviceListChanged()
{
    owner->notifyDeviceListChanged();
}

// ---- PipeWireAudioSystem ---------------------------------------------------------------

PipeWireAudioSystem::PipeWireAudioSystem() : d(std::make_unique<PipeWireBackend>(this)) {}

PipeWireAudioSystem::~PipeWireAudioSystem()
{
    // The worker goes first: a reconnect attempt of its own must not meet the teardown.
    d->connection.stopWorker();
    // Closed explicitly while the mirror and the streams still exist, not left to the destruction
    // of the backend's members.
    d->connection.close();
}

// Returns null if the connection fails and the caller chose Fail, or if the loop itself is not
// running. Otherwise the caller gets a usable object that may still be unconnected, with `error`
// set although the result is not null.
std::shared_ptr<PipeWireAudioSystem> PipeWireAudioSystem::connect(QString *error,
                                                                  ServerAbsent absent)
{
    std::shared_ptr<PipeWireAudioSystem> system(new PipeWireAudioSystem());
    // Loaded before the connection opens, so the stored aggregates are known before the server's
    // objects can arrive.
    system->d->mirror.loadAggregates();
    QString why;
    bool loopRunning = false;
    if (!system->d->connection.open(&why, &loopRunning)) {
        if (error)
            *error = why;
        // Retrying needs a running loop, so without one even a caller that is willing to wait gets
        // null.
        if (absent == ServerAbsent::Fail || !loopRunning)
            return nullptr;
        // A panel started at login may be up before the user's audio server.
        console::log(QStringLiteral("%1; trying again every second").arg(why));
        // Listed again, as after a lost connection, once the server answers.
        system->d->mirror.parkAll();
        // The queued work holds a plain reference, as a copy of `system` in it would keep the
        // object alive. The reference stays valid because the destructor stops the worker before
        // the backend is destroyed.
        PipeWireConnection &connection = system->d->connection;
        connection.post([&connection] { connection.retryEverySecond(); });
    }
    return system;
}

bool PipeWireAudioSystem::sync(int timeoutMs)
{
    return roundTrip(d->connection, timeoutMs);
}

std::vector<AudioObjectID> PipeWireAudioSystem::deviceIDs() const
{
    return d->mirror.deviceIDs();
}

// This getter and the similar ones below look the device up in the mirror and give nullopt for an
// id it does not hold.
std::optional<QString> PipeWireAudioSystem::deviceUID(AudioObjectID device) const
{
    auto entry = d->mirror.find(device);
    return entry ? std::optional(entry->uid) : std::nullopt;
}

std::optional<QString> PipeWireAudioSystem::deviceName(AudioObjectID device) const
{
    auto entry = d->mirror.find(device);
    return entry ? std::optional(entry->name) : std::nullopt;
}

std::optional<QString> PipeWireAudioSystem::deviceModelUID(AudioObjectID device) const
{
    auto entry = d->mirror.find(device);
    // The model UID is itself optional, so nullopt here means either an unknown device or one
    // without a model UID.
    return entry ? entry->modelUID : std::nullopt;
}

std::optional<AudioTransportType>
PipeWireAudioSystem::deviceTransportType(AudioObjectID device) const
{
    auto entry = d->mirror.find(device);
    return entry ? std::optional(entry->transport) : std::nullopt;
}

std::vector<AudioObjectID> PipeWireAudioSystem::deviceOwnedSubDevices(AudioObjectID device) const
{
    return d->mirror.subDeviceIDs(device);
}

std::optional<uint32_t> PipeWireAudioSystem::deviceChannelCount(AudioObjectID device,
                                                                AudioDeviceScope scope) const
{
    if (scope == AudioDeviceScope::Global)
        return std::nullopt;
    return d->mirror.channelCount(device, scope);
}

std::optional<double> PipeWireAudioSystem::deviceNominalSampleRate(AudioObjectID device) const
{
    return d->nominalRate(device);
}

// The nominal rate corrected by the rate ratio of the running stream: 48000 with a rateDiff of
// 1.0001 gives 48004.8. With no stream running there is nothing to measure, and the nominal rate
// is returned as it is.
std::optional<double> PipeWireAudioSystem::deviceActualSampleRate(AudioObjectID device) const
{
    const auto nominal = d->nominalRate(device);
    if (!nominal)
        return std::nullopt;
    auto entry = d->mirror.clockDevice(device);
    const PipeWireStreams::Running r =
        entry ? d->streams.running(entry->id) : PipeWireStreams::Running{};
    return r.rate ? *nominal * r.rateDiff : *nominal;
}

// The rate is forced through a setting of the whole graph, so it affects more than `device`, which
// is only checked for existence.
OSStatus PipeWireAudioSystem::setDeviceNominalSampleRate(AudioObjectID device, double rate)
{
    if (!d->connection.isConnected())
        return kAudioHardwareNotRunningError;
    if (!d->mirror.find(device))
        return kAudioHardwareBadDeviceError;
    // The negated comparison also refuses NaN. Only whole rates pass, since the rate is matched
    // and written as integer text; 44100.5 is refused. The upper limit catches infinity and keeps
    // the integer casts below in range.
    if (!(rate > 0) || rate != std::floor(rate) || rate > 1e6)
        return kUnsupportedRateStatus;
    const PipeWireRegistryMirror::Props settings = d->mirror.settings();
    // With no settings mirrored there is no metadata to write the rate to.
    if (settings.empty())
        return kAudioHardwareUnsupportedOperationError;
    auto allowed = settings.find("clock.allowed-rates");
    if (allowed != settings.end()) {
        // The list is compared as text: with 44100 and 48000 allowed, a rate of 96000 becomes
        // "96000", is not found and is refused. If the server publishes no list, the rate goes
        // through unchecked.
        const auto list = PipeWireRegistryMirror::wordList(QString::fromStdString(allowed->second));
        if (std::find(list.begin(), list.end(), std::to_string(int64_t(rate))) == list.end())
            return kUnsupportedRateStatus;
    }
    // Compared with the forced rate, not the current one: asking for 48000 on a graph that merely
    // runs at 48000 still writes the setting and so pins it.
    if (d->mirror.setting("clock.force-rate") == uint32_t(rate))
        return noErr;
    if (!d->mirror.setMetadata("settings", "clock.force-rate", nullptr,
                               QString::number(int64_t(rate))))
        return kAudioHardwareUnsupportedOperationError;
    return noErr;
}

// Adds up, in frames, the latencies that the first node with known properties declares. At 48000
// Hz, 1000000 ns count as 48 frames, so with a headroom of 256 the result is 304. Missing
// properties convert to 0.
std::optional<uint32_t> PipeWireAudioSystem::deviceSafetyOffset(AudioObjectID device,
                                                                AudioDeviceScope scope) const
{
    if (scope == AudioDeviceScope::Global)
        return std::nullopt;
    auto entry = d->mirror.clockDevice(device);
    if (!entry)
        return std::nullopt;
    // The fallback rate matters only for the part given in nanoseconds; the other two are in
    // frames already.
    const double rate = d->nominalRate(device).value_or(48000.0);
    const auto &nodeIds = scope == AudioDeviceScope::Input ? entry->inputNodes : entry->outputNodes;
    for (uint32_t id : nodeIds) {
        const auto props = d->mirror.nodeProps(id);
        if (!props)
            continue;
        const PipeWireRegistryMirror::Props &p = *props;
        const double frames =
            PipeWireRegistryMirror::prop(p, "latency.internal.rate").toDouble() +
            PipeWireRegistryMirror::prop(p, "latency.internal.ns").toDouble() * rate / 1e9 +
            PipeWireRegistryMirror::prop(p, "api.alsa.headroom").toDouble();
        return uint32_t(std::lround(frames));
    }
    // A known device without a usable node in this direction has an offset of 0; nullopt is kept
    // for an unknown device or the global scope.
    return 0u;
}

std::optional<uint32_t> PipeWireAudioSystem::deviceBufferFrameSize(AudioObjectID device,
                                                                   AudioDeviceScope scope) const
{
    if (scope == AudioDeviceScope::Global)
        return std::nullopt;
    auto entry = d->mirror.clockDevice(device);
    if (!entry)
        return std::nullopt;
    // Same order of sources as nominalRate(). A stream counts only once both its rate and its
    // quantum are known.
    if (const PipeWireStreams::Running r = d->streams.running(entry->id); r.rate && r.quantum)
        return r.quantum;
    if (const uint32_t forced = d->mirror.setting("clock.force-quantum"))
        return forced;
    if (const uint32_t quantum = d->mirror.setting("clock.quantum"))
        return quantum;
    return std::nullopt;
}

std::optional<AudioObjectID> PipeWireAudioSystem::defaultOutputDevice() const
{
    const PipeWireRegistryMirror::Props defaults = d->mirror.defaults();
    // The user's choice comes first. If it names a node that no present device has, such as one
    // that was unplugged, the session manager's current sink is tried instead.
    for (const char *key : {kConfiguredSinkKey, kEffectiveSinkKey}) {
        const auto name = nameFromJson(PipeWireRegistryMirror::prop(defaults, key));
        if (!name)
            continue;
        if (const auto id = d->mirror.deviceWithPlaybackNode(*name))
            return id;
    }
    return std::nullopt;
}

OSStatus PipeWireAudioSystem::setDefaultOutputDevice(AudioObjectID device)
{
    if (!d->connection.isConnected())
        return kAudioHardwareNotRunningError;
    auto entry = d->mirror.find(device);
    if (!entry)
        return kAudioHardwareBadDeviceError;
    // Answered here with a status of its own: defaultOutputChoiceNaming() gives nullopt for an
    // aggregate too, which would be reported as a bad device.
    if (entry->aggregate)
        return kAudioHardwareUnsupportedOperationError;
    const std::optional<QString> name = defaultOutputChoiceNaming(device);
    if (!name)
        return kAudioHardwareBadDeviceError;
    return setDefaultOutputChoice(*name);
}

std::optional<QString> PipeWireAudioSystem::defaultOutputChoiceNaming(AudioObjectID device) const
{
    auto entry = d->mirror.find(device);
    // Each condition guards the next: the playback node is dereferenced only for a known device
    // that is not an aggregate and has such a node.
    const auto props = entry && !entry->aggregate && entry->playbackNode
                           ? d->mirror.nodeProps(*entry->playbackNode)
                           : std::nullopt;
    const QString name = props ? PipeWireRegistryMirror::prop(*props, PW_KEY_NODE_NAME) : QString();
    if (name.isEmpty()) // an empty choice would withdraw the user's
        return std::nullopt;
    return name;
}

std::optional<QString> PipeWireAudioSystem::defaultOutputChoice() const
{
    // The round trip lets changes the server has already sent reach the mirror before it is read.
    // An empty string means that no choice is recorded, while nullopt means that the server could
    // not be asked.
    if (!d->connection.isConnected() || !roundTrip(d->connection, kDefaultOutputWaitMs))
        return std::nullopt;
    return recordedChoice(d->mirror);
}

std::optional<AudioSystem::DefaultOutputState> PipeWireAudioSystem::defaultOutputState() const
{
    if (!d->connection.isConnected() || !roundTrip(d->connection, kDefaultOutputWaitMs))
        return std::nullopt;
    DefaultOutputState state;
    const PipeWireRegistryMirror::Props defaults = d->mirror.defaults();
    state.configured = recordedChoice(d->mirror);
    // A missing key gives an empty string here and in `configured`, so a caller can tell "none
    // set" from the nullopt of a failed round trip.
    state.effective =
        nameFromJson(PipeWireRegistryMirror::prop(defaults, kEffectiveSinkKey)).value_or(QString());
    state.outputs = d->mirror.outputNodeNames();
    return state;
}

void PipeWireAudioSystem::postDefaultOutputWork(std::function<void()> work)
{
    d->connection.post(std::move(work));
}

void PipeWireAudioSystem::refreshDefaultOutputState()
{
    if (d->connection.isConnected())
        d->mirror.refreshDefaults();
}

// Writes the choice, then polls the mirror until the outcome is known: noErr once the choice is
// recorded, kAudioHardwareUnspecifiedError if a different new value turns up, and
// kAudioHardwareNotRunningError if a round trip fails or the time runs out. It blocks for about
// kDefaultOutputWaitMs at worst, so it does not belong on a thread that must stay responsive.
OSStatus PipeWireAudioSystem::setDefaultOutputChoice(const QString &choice)
{
    if (!d->connection.isConnected())
        return kAudioHardwareNotRunningError;
    // A null value removes the key: the session manager picks and forgets the choice.
    const QString value =
        choice.isEmpty()
            ? QString()
            : QString::fromUtf8(QJsonDocument(QJsonObject{{QStringLiteral("name"), choice}})
                                    .toJson(QJsonDocument::Compact));
    // Read before the write, to tell a late answer from a competing one. With A recorded and B
    // chosen, reading A means keep waiting, B means done, and C means that another program chose.
    const QString before = recordedChoice(d->mirror);
    if (!d->mirror.setMetadata("default", kConfiguredSinkKey, "Spa:String:JSON", value))
        return kAudioHardwareUnsupportedOperationError;
    // The metadata belongs to the session manager: the server passes the write on to it and its
    // answer comes back after the server's own. Once it is here the write is done, even if the
    // connection closes next (the panel's end), and a read that follows sees it.
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(kDefaultOutputWaitMs);
    // The server may answer while no change comes back: a write of the value already there,
    // or a copy that stopped following the record. Binding it once more settles which; once
    // only, as a session manager may fall over when a client keeps doing it.
    const auto rebindAt = std::chrono::steady_clock::now() + std::chrono::milliseconds(250);
    bool rebound = false;
    for (;;) {
        const auto now = std::chrono::steady_clock::now();
        // The time left is worked out anew on each pass and also limits the round trip below, so
        // the passes share one deadline and do not each get the full wait.
        const int left =
            int(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count());
        if (left <= 0)
            break;
        if (!rebound && now >= rebindAt) {
            d->mirror.refreshDefaults();
            rebound = true;
        }
        if (!roundTrip(d->connection, left))
            break;
        const QString recorded = recordedChoice(d->mirror);
        // Tested before the comparison with `before`: if the choice was already recorded, both are
        // equal and the call succeeds after the first good round trip.
        if (recorded == choice)
            return noErr;
        if (recorded != before) // another program chose after us: the session manager answered
            return kAudioHardwareUnspecifiedError;
        // A short pause, so that waiting for the session manager does not flood the server with
        // round trips.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return kAudioHardwareNotRunningError;
}

OSStatus PipeWireAudioSystem::createAggregateDevice(const QVariantMap &description,
                                                    AudioObjectID &device)
{
    if (!d->connection.isConnected())
        return kAudioHardwareNotRunningError;
    // Parsed before the mirror is touched, so a malformed description leaves nothing behind.
    const std::optional<AggregateDescription> parsed = AggregateDescription::parse(description);
    if (!parsed)
        return kAudioHardwareIllegalOperationError;
    const OSStatus status =
        d->mirror.addAggregate(description, parsed->uid, parsed->subDeviceUIDs, device);
    if (status != noErr)
        return status;
    // Without this, a rate that changes before the next checkRates() would be taken as the
    // device's first and go unreported.
    if (auto rate = d->nominalRate(device))
        d->noteRate(device, *rate);
    // Queued, so that listeners do not run inside this call.
    d->postDeviceListChanged();
    return noErr;
}

OSStatus PipeWireAudioSystem::startCapture(AudioObjectID device, const AudioChannelMap &map,
                                           AudioCaptureClient *client, IOID &io)
{
    if (!client)
        return kAudioHardwareIllegalOperationError;
    // The flag selects capture. The stream channel count is 0 and the playback client null, as
    // both belong to playback only.
    return d->streams.start(true, device, map, 0, client, nullptr, io);
}

OSStatus PipeWireAudioSystem::startPlayback(AudioObjectID device, const AudioChannelMap &map,
                                            uint32_t streamChannels, AudioPlaybackClient *client,
                                            IOID &io)
{
    if (!client)
        return kAudioHardwareIllegalOperationError;
    // The playback counterpart of startCapture(): the capture client is null, and the caller's
    // channel count is passed on.
    return d->streams.start(false, device, map, streamChannels, nullptr, client, io);
}

void PipeWireAudioSystem::stopIO(IOID io)
{
    d->streams.stop(io);
}

std::shared_ptr<AudioSystem> createPipeWireAudioSystem(QString *error)
{
    // With Wait, an absent server still gives a system that keeps trying to connect; null is left
    // for the case where the loop does not run.
    return PipeWireAudioSystem::connect(error, PipeWireAudioSystem::ServerAbsent::Wait);
}
