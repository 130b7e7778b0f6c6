#include "platform/audio/pipewire/PipeWireAudioSystem.h"

#include "platform/audio/AggregateDescription.h"
#include "platform/audio/pipewire/PipeWireBackend.h"
#include "platform/foundation/Console.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <cmath>

namespace {

// The server refuses a rate its graph does not allow ('!dat', as the device layer says it).
constexpr OSStatus kUnsupportedRateStatus = 0x21646174;

std::optional<QString> nameFromJson(const QString &json)
{
    const QJsonDocument doc = QJsonDocument::fromJson(json.toUtf8());
    const QString name = doc.object().value(QStringLiteral("name")).toString();
    if (name.isEmpty())
        return std::nullopt;
    return name;
}

} // namespace

// ---- PipeWireBackend -------------------------------------------------------------------

PipeWireBackend::PipeWireBackend(PipeWireAudioSystem *owner)
    : owner(owner), connection(*this), mirror(*this), streams(*this)
{
}

std::optional<double> PipeWireBackend::nominalRate(AudioObjectID id) const
{
    auto entry = mirror.clockDevice(id);
    if (!entry)
        return std::nullopt;
    if (const PipeWireStreams::Running r = streams.running(entry->id); r.rate)
        return double(r.rate);
    std::lock_guard lock(mirror.mutex);
    if (const uint32_t forced = mirror.settingLocked("clock.force-rate"))
        return double(forced);
    if (const uint32_t rate = mirror.settingLocked("clock.rate"))
        return double(rate);
    return std::nullopt;
}

void PipeWireBackend::checkRates()
{
    std::vector<AudioObjectID> ids;
    {
        std::lock_guard lock(mirror.mutex);
        for (const auto &entry : mirror.devices)
            ids.push_back(entry->id);
    }
    std::map<AudioObjectID, double> next;
    for (AudioObjectID id : ids) {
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

void PipeWireBackend::noteRate(AudioObjectID id, double rate)
{
    connection.lock();
    m_reportedRates[id] = rate;
    connection.unlock();
}

void PipeWireBackend::forgetServer()
{
    mirror.forget();
    m_reportedRates.clear();
    streams.forgetServer();
}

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
    d->connection.close();
}

std::shared_ptr<PipeWireAudioSystem> PipeWireAudioSystem::connect(QString *error,
                                                                  ServerAbsent absent)
{
    std::shared_ptr<PipeWireAudioSystem> system(new PipeWireAudioSystem());
    system->d->mirror.loadAggregates();
    QString why;
    bool loopRunning = false;
    if (!system->d->connection.open(&why, &loopRunning)) {
        if (error)
            *error = why;
        if (absent == ServerAbsent::Fail || !loopRunning)
            return nullptr;
        // A panel started at login may be up before the user's audio server.
        console::log(QStringLiteral("%1; trying again every second").arg(why));
        // Listed again, as after a lost connection, once the server answers.
        system->d->mirror.parkAll();
        PipeWireConnection &connection = system->d->connection;
        connection.post([&connection] { connection.retryEverySecond(); });
    }
    return system;
}

bool PipeWireAudioSystem::sync(int timeoutMs)
{
    d->connection.lock();
    const bool ok = d->connection.syncLocked(timeoutMs);
    d->connection.unlock();
    return ok;
}

std::vector<AudioObjectID> PipeWireAudioSystem::deviceIDs() const
{
    std::lock_guard lock(d->mirror.mutex);
    std::vector<AudioObjectID> out;
    for (const auto &entry : d->mirror.devices)
        out.push_back(entry->id);
    return out;
}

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
    std::lock_guard lock(d->mirror.mutex);
    std::vector<AudioObjectID> out;
    auto entry = d->mirror.findLocked(device);
    if (entry && entry->aggregate)
        for (const auto &sub : d->mirror.subDevicesLocked(*entry))
            out.push_back(sub->id);
    return out;
}

std::optional<uint32_t> PipeWireAudioSystem::deviceChannelCount(AudioObjectID device,
                                                                AudioDeviceScope scope) const
{
    if (scope == AudioDeviceScope::Global)
        return std::nullopt;
    std::lock_guard lock(d->mirror.mutex);
    auto entry = d->mirror.findLocked(device);
    if (!entry)
        return std::nullopt;
    if (!entry->aggregate)
        return uint32_t(d->mirror.channelsLocked(*entry, scope).size());
    uint32_t sum = 0;
    for (const auto &sub : d->mirror.subDevicesLocked(*entry))
        sum += uint32_t(d->mirror.channelsLocked(*sub, scope).size());
    return sum;
}

std::optional<double> PipeWireAudioSystem::deviceNominalSampleRate(AudioObjectID device) const
{
    return d->nominalRate(device);
}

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

OSStatus PipeWireAudioSystem::setDeviceNominalSampleRate(AudioObjectID device, double rate)
{
    if (!d->connection.isConnected())
        return kAudioHardwareNotRunningError;
    if (!d->mirror.find(device))
        return kAudioHardwareBadDeviceError;
    if (!(rate > 0) || rate != std::floor(rate) || rate > 1e6)
        return kUnsupportedRateStatus;
    {
        std::lock_guard lock(d->mirror.mutex);
        if (d->mirror.settings.empty())
            return kAudioHardwareUnsupportedOperationError;
        auto allowed = d->mirror.settings.find("clock.allowed-rates");
        if (allowed != d->mirror.settings.end()) {
            const auto list =
                PipeWireRegistryMirror::wordList(QString::fromStdString(allowed->second));
            if (std::find(list.begin(), list.end(), std::to_string(int64_t(rate))) == list.end())
                return kUnsupportedRateStatus;
        }
        if (d->mirror.settingLocked("clock.force-rate") == uint32_t(rate))
            return noErr;
    }
    if (!d->mirror.setMetadata("settings", "clock.force-rate", nullptr,
                               QString::number(int64_t(rate))))
        return kAudioHardwareUnsupportedOperationError;
    return noErr;
}

std::optional<uint32_t> PipeWireAudioSystem::deviceSafetyOffset(AudioObjectID device,
                                                                AudioDeviceScope scope) const
{
    if (scope == AudioDeviceScope::Global)
        return std::nullopt;
    auto entry = d->mirror.clockDevice(device);
    if (!entry)
        return std::nullopt;
    const double rate = d->nominalRate(device).value_or(48000.0);
    std::lock_guard lock(d->mirror.mutex);
    const auto &nodeIds = scope == AudioDeviceScope::Input ? entry->inputNodes : entry->outputNodes;
    for (uint32_t id : nodeIds) {
        auto it = d->mirror.nodes.find(id);
        if (it == d->mirror.nodes.end())
            continue;
        const PipeWireRegistryMirror::Props &p = it->second->props;
        const double frames =
            PipeWireRegistryMirror::prop(p, "latency.internal.rate").toDouble() +
            PipeWireRegistryMirror::prop(p, "latency.internal.ns").toDouble() * rate / 1e9 +
            PipeWireRegistryMirror::prop(p, "api.alsa.headroom").toDouble();
        return uint32_t(std::lround(frames));
    }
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
    if (const PipeWireStreams::Running r = d->streams.running(entry->id); r.rate && r.quantum)
        return r.quantum;
    std::lock_guard lock(d->mirror.mutex);
    if (const uint32_t forced = d->mirror.settingLocked("clock.force-quantum"))
        return forced;
    if (const uint32_t quantum = d->mirror.settingLocked("clock.quantum"))
        return quantum;
    return std::nullopt;
}

std::optional<AudioObjectID> PipeWireAudioSystem::defaultOutputDevice() const
{
    std::lock_guard lock(d->mirror.mutex);
    for (const char *key : {"default.configured.audio.sink", "default.audio.sink"}) {
        auto it = d->mirror.defaults.find(key);
        if (it == d->mirror.defaults.end())
            continue;
        const auto name = nameFromJson(QString::fromStdString(it->second));
        if (!name)
            continue;
        for (const auto &entry : d->mirror.devices)
            if (entry->playbackNode)
                if (auto n = d->mirror.nodes.find(*entry->playbackNode);
                    n != d->mirror.nodes.end() &&
                    PipeWireRegistryMirror::prop(n->second->props, PW_KEY_NODE_NAME) == *name)
                    return entry->id;
    }
    return std::nullopt;
}

OSStatus PipeWireAudioSystem::setDefaultOutputDevice(AudioObjectID device)
{
    if (!d->connection.isConnected())
        return kAudioHardwareNotRunningError;
    QString name;
    {
        std::lock_guard lock(d->mirror.mutex);
        auto entry = d->mirror.findLocked(device);
        if (!entry)
            return kAudioHardwareBadDeviceError;
        if (entry->aggregate)
            return kAudioHardwareUnsupportedOperationError;
        if (!entry->playbackNode)
            return kAudioHardwareBadDeviceError;
        auto n = d->mirror.nodes.find(*entry->playbackNode);
        if (n == d->mirror.nodes.end())
            return kAudioHardwareBadDeviceError;
        name = PipeWireRegistryMirror::prop(n->second->props, PW_KEY_NODE_NAME);
    }
    const QString value = QString::fromUtf8(
        QJsonDocument(QJsonObject{{QStringLiteral("name"), name}}).toJson(QJsonDocument::Compact));
    if (!d->mirror.setMetadata("default", "default.configured.audio.sink", "Spa:String:JSON",
                               value))
        return kAudioHardwareUnsupportedOperationError;
    return noErr;
}

OSStatus PipeWireAudioSystem::createAggregateDevice(const QVariantMap &description,
                                                    AudioObjectID &device)
{
    if (!d->connection.isConnected())
        return kAudioHardwareNotRunningError;
    const std::optional<AggregateDescription> parsed = AggregateDescription::parse(description);
    if (!parsed)
        return kAudioHardwareIllegalOperationError;
    std::shared_ptr<PipeWireRegistryMirror::DeviceEntry> entry;
    {
        std::lock_guard lock(d->mirror.mutex);
        if (d->mirror.findByUIDLocked(parsed->uid))
            return kAudioHardwareIllegalOperationError;
        for (const QString &uid : parsed->subDeviceUIDs) {
            auto sub = d->mirror.findByUIDLocked(uid);
            if (!sub || sub->aggregate)
                return kAudioHardwareBadDeviceError;
        }
        QString error;
        if (!d->mirror.store.add(description, &error)) {
            console::log(QStringLiteral("aggregate device not kept: %1").arg(error));
            return kAudioHardwareUnspecifiedError;
        }
        entry = d->mirror.addAggregateLocked(description);
    }
    device = entry->id;
    if (auto rate = d->nominalRate(device))
        d->noteRate(device, *rate);
    d->postDeviceListChanged();
    return noErr;
}

OSStatus PipeWireAudioSystem::startCapture(AudioObjectID device, const AudioChannelMap &map,
                                           AudioCaptureClient *client, IOID &io)
{
    if (!client)
        return kAudioHardwareIllegalOperationError;
    return d->streams.start(true, device, map, 0, client, nullptr, io);
}

OSStatus PipeWireAudioSystem::startPlayback(AudioObjectID device, const AudioChannelMap &map,
                                            uint32_t streamChannels, AudioPlaybackClient *client,
                                            IOID &io)
{
    if (!client)
        return kAudioHardwareIllegalOperationError;
    return d->streams.start(false, device, map, streamChannels, nullptr, client, io);
}

void PipeWireAudioSystem::stopIO(IOID io)
{
    d->streams.stop(io);
}

uint64_t PipeWireAudioSystem::deviceMissedCycles(AudioObjectID device, AudioDeviceScope scope) const
{
    return d->streams.missedCycles(device, scope == AudioDeviceScope::Input);
}

std::shared_ptr<AudioSystem> createPipeWireAudioSystem(QString *error)
{
    return PipeWireAudioSystem::connect(error, PipeWireAudioSystem::ServerAbsent::Wait);
}
