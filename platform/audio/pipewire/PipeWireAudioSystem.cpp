#include "platform/audio/pipewire/PipeWireAudioSystem.h"

#include "platform/audio/AggregateDescription.h"
#include "platform/audio/pipewire/AggregateDeviceStore.h"
#include "platform/audio/pipewire/PipeWireDeviceGroups.h"
#include "platform/audio/pipewire/StreamTimeline.h"
#include "platform/crash/ThreadSignalStack.h"
#include "platform/foundation/Console.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>

#include <pipewire/extensions/metadata.h>
#include <pipewire/pipewire.h>
#include <spa/node/command.h>
#include <spa/node/io.h>
#include <spa/param/audio/format-utils.h>
#include <spa/param/audio/type-info.h>
#include <spa/pod/builder.h>
#include <spa/utils/result.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

namespace {

// The server refuses a rate its graph does not allow ('!dat', as the device layer says it).
constexpr OSStatus kUnsupportedRateStatus = 0x21646174;

// How often a lost server is looked for again.
constexpr std::chrono::milliseconds kReconnectInterval{1000};

// How long after the last start our streams may wait for the session manager to link them.
constexpr time_t kLinkCheckSeconds = 5;

using Props = PipeWireDeviceGroups::Props;

Props propsFrom(const spa_dict *dict)
{
    Props out;
    if (!dict)
        return out;
    const spa_dict_item *item;
    spa_dict_for_each(item, dict)
    {
        if (item->key && item->value)
            out[item->key] = item->value;
    }
    return out;
}

QString prop(const Props &props, const char *key)
{
    auto it = props.find(key);
    return it == props.end() ? QString() : QString::fromStdString(it->second);
}

/** Sinks and duplex nodes: capturing from them records what is played into them. */
bool isSinkClass(const std::string &mediaClass)
{
    return mediaClass == "Audio/Sink" || mediaClass == "Audio/Duplex";
}

uint32_t channelFromName(const std::string &name)
{
    for (const spa_type_info *t = spa_type_audio_channel; t->name; ++t) {
        const char *shortName = std::strrchr(t->name, ':');
        if (shortName && name == shortName + 1)
            return t->type;
    }
    return SPA_AUDIO_CHANNEL_UNKNOWN;
}

std::vector<std::string> positionList(const QString &text)
{
    std::vector<std::string> out;
    static const QRegularExpression word(QStringLiteral("[A-Za-z0-9_]+"));
    for (auto it = word.globalMatch(text); it.hasNext();)
        out.push_back(it.next().captured().toStdString());
    return out;
}

std::optional<QString> nameFromJson(const QString &json)
{
    const QJsonDocument doc = QJsonDocument::fromJson(json.toUtf8());
    const QString name = doc.object().value(QStringLiteral("name")).toString();
    if (name.isEmpty())
        return std::nullopt;
    return name;
}

} // namespace

struct PipeWireAudioSystem::Impl {
    /** A node or device of the server that we bound to learn its full properties. */
    struct BoundObj {
        Impl *impl = nullptr;
        uint32_t id = 0;
        pw_proxy *proxy = nullptr;
        spa_hook listener{};
        Props props;
        bool hasInfo = false;
    };
    using NodeObj = BoundObj;
    using DeviceObj = BoundObj;
    struct PortObj {
        uint32_t id = 0;
        uint32_t node = 0;
        bool output = false;
        uint32_t index = 0;
        std::string channel;
    };
    struct MetadataObj {
        Impl *impl = nullptr;
        std::string name;
        pw_proxy *proxy = nullptr;
        spa_hook listener{};
    };
    /** A listed device: a group of the server's nodes, or one of our aggregates (which has
        no nodes). */
    struct DeviceEntry : PipeWireDeviceGroups::DeviceGroup {
        AudioObjectID id = kAudioObjectUnknown;
        bool aggregate = false;
        QVariantMap description;
    };
    /** One channel of a device side: the node and its port that carry it. */
    struct ChannelPort {
        uint32_t node = 0;
        std::string nodeName;
        std::string mediaClass;
        uint32_t port = 0; // 0 until the port exists
        std::string channel;
    };

    /** One IO: a mono stream carrying one device channel, which is one of the client's
        stream channels (the others stay silent). */
    struct IO {
        Impl *impl = nullptr;
        IOID id = 0;
        AudioObjectID device = kAudioObjectUnknown;
        bool capture = true;
        AudioCaptureClient *captureClient = nullptr;
        AudioPlaybackClient *playbackClient = nullptr;
        uint32_t streamChannels = 0;
        uint32_t streamChannel = 0; // the one the stream carries
        ChannelPort target;
        bool manualLink = false;
        pw_stream *stream = nullptr;
        spa_hook listener{};
        pw_proxy *link = nullptr;
        spa_hook linkListener{};      // the link's info (its state)
        spa_hook linkProxyListener{}; // errors and removal of the link object
        std::atomic<spa_io_position *> position{nullptr};
        std::vector<float> scratch;
        std::atomic<bool> active{false};
        // Set once when the stream ended without stopIO; the client is told once.
        std::atomic<bool> failed{false};
        // Published by the data thread for the control side.
        std::atomic<uint32_t> quantum{0};
        std::atomic<double> rateDiff{1.0};
        std::atomic<uint32_t> formatRate{0};
        // The sample times of the blocks handed to the client (data thread).
        StreamTimeline timeline;

        float *channel(uint32_t k) { return scratch.data() + size_t(k) * kMaxBlockFrames; }
    };

    explicit Impl(PipeWireAudioSystem *owner) : owner(owner) {}

    PipeWireAudioSystem *owner;
    pw_thread_loop *loop = nullptr;
    pw_context *context = nullptr;
    pw_core *core = nullptr;
    spa_hook coreListener{};
    pw_registry *registry = nullptr;
    spa_hook registryListener{};
    int doneSeq = -1;
    // Loop lock: the connection broke; `connection` counts connections made so far.
    bool broken = false;
    uint64_t connection = 0;
    // While false the server is gone: no devices are listed and setters fail.
    std::atomic<bool> connected{false};

    // Graph state: written on the loop thread, read from any control thread.
    mutable std::mutex stateMutex;
    std::map<uint32_t, std::unique_ptr<NodeObj>> nodes;
    std::map<uint32_t, std::unique_ptr<DeviceObj>> pwDevices;
    std::map<uint32_t, PortObj> ports;
    std::map<uint32_t, std::unique_ptr<MetadataObj>> metadata;
    Props settings;
    Props defaults;
    std::vector<std::shared_ptr<DeviceEntry>> devices;
    // Our aggregates while the server is gone; listed again, with their ids, when it is back.
    std::vector<std::shared_ptr<DeviceEntry>> parkedAggregates;
    AudioObjectID nextDevice = 100;
    AggregateDeviceStore store;

    mutable std::mutex ioMutex;
    std::map<IOID, std::unique_ptr<IO>> ios;
    IOID nextIO = 1;

    std::map<AudioObjectID, double> reportedRates; // loop lock

    // Device nodes our streams left; the loop thread suspends those that fall idle.
    std::set<uint32_t> leftNodes; // loop lock
    // Fires kLinkCheckSeconds after the last start; its line is printed once per spell.
    spa_source *linkCheck = nullptr;
    bool unlinkedReported = false; // loop lock

    std::mutex queueMutex;
    std::condition_variable queueCondition;
    std::deque<std::function<void()>> queue;
    bool quit = false;
    std::optional<std::chrono::steady_clock::time_point> retryAt; // next reconnect attempt
    std::thread notifier;

    // ---- notifier thread -------------------------------------------------------------

    void post(std::function<void()> work)
    {
        {
            std::lock_guard lock(queueMutex);
            queue.push_back(std::move(work));
        }
        queueCondition.notify_one();
    }

    /** Runs posted work and, while the server is gone, the reconnect attempts. */
    void notifierLoop()
    {
        ThreadSignalStack::install();
        std::unique_lock lock(queueMutex);
        for (;;) {
            if (quit)
                return;
            std::function<void()> work;
            if (!queue.empty()) {
                work = std::move(queue.front());
                queue.pop_front();
            } else if (retryAt && std::chrono::steady_clock::now() >= *retryAt) {
                retryAt.reset();
                work = [this] { reconnect(); };
            } else {
                // No predicate: a wake-up may bring a new retry time, which is looked at above.
                if (retryAt)
                    queueCondition.wait_until(lock, *retryAt);
                else
                    queueCondition.wait(lock);
                continue;
            }
            lock.unlock();
            work();
            lock.lock();
        }
    }

    /** Schedules the next reconnect attempt. Any thread. */
    void retryLater()
    {
        {
            std::lock_guard lock(queueMutex);
            retryAt = std::chrono::steady_clock::now() + kReconnectInterval;
        }
        queueCondition.notify_one();
    }

    // ---- server events (loop thread) ---------------------------------------------------

    static void onCoreDone(void *data, uint32_t id, int seq)
    {
        auto *self = static_cast<Impl *>(data);
        if (id == PW_ID_CORE) {
            self->doneSeq = seq;
            pw_thread_loop_signal(self->loop, false);
        }
    }

    static void onCoreError(void *data, uint32_t id, int, int res, const char *message)
    {
        auto *self = static_cast<Impl *>(data);
        if (id == PW_ID_CORE && res == -EPIPE && !self->broken) {
            self->broken = true;
            console::log(QStringLiteral("audio server connection lost: %1")
                             .arg(QString::fromUtf8(message ? message : "")));
            // The proxies are torn down outside the server's own callback.
            self->post([self, connection = self->connection] { self->dropConnection(connection); });
            pw_thread_loop_signal(self->loop, false);
        }
    }

    /** Takes the full properties of a bound node or device. State-only updates come with
        an empty property list and keep the ones we have. Loop thread. */
    static void takeInfo(BoundObj *obj, const spa_dict *props, bool propsChanged)
    {
        Impl *self = obj->impl;
        {
            std::lock_guard lock(self->stateMutex);
            if (props && propsChanged)
                obj->props = propsFrom(props);
            obj->hasInfo = true;
        }
        self->rebuildDevices();
    }

    static void onNodeInfo(void *data, const pw_node_info *info)
    {
        auto *node = static_cast<BoundObj *>(data);
        if (info->change_mask & PW_NODE_CHANGE_MASK_STATE)
            node->impl->nodeStateChanged(*node, info->state);
        takeInfo(node, info->props, info->change_mask & PW_NODE_CHANGE_MASK_PROPS);
    }

    /** The session manager suspends a node some seconds after it fell idle; WirePlumber 0.4
        then crashes if the node was removed meanwhile, as a USB device's nodes are right after
        the panel let go of them at an unplug. So a device node that our streams left idle is
        suspended here at once, which also ends the session manager's wait. Loop thread. */
    void nodeStateChanged(const BoundObj &node, pw_node_state state)
    {
        if (state == PW_NODE_STATE_RUNNING || !leftNodes.erase(node.id))
            return;
        if (state != PW_NODE_STATE_IDLE)
            return;
        {
            std::lock_guard lock(ioMutex);
            for (const auto &[id, io] : ios)
                if (io->target.node == node.id && io->stream)
                    return; // ours again: a rebuild is starting new streams on it
        }
        const spa_command suspend = SPA_NODE_COMMAND_INIT(SPA_NODE_COMMAND_Suspend);
        pw_node_send_command(reinterpret_cast<pw_node *>(node.proxy), &suspend);
    }

    static void onDeviceInfo(void *data, const pw_device_info *info)
    {
        takeInfo(static_cast<BoundObj *>(data), info->props,
                 info->change_mask & PW_DEVICE_CHANGE_MASK_PROPS);
    }

    static int onMetadataProperty(void *data, uint32_t subject, const char *key, const char *,
                                  const char *value)
    {
        auto *md = static_cast<MetadataObj *>(data);
        Impl *self = md->impl;
        if (subject != PW_ID_CORE)
            return 0;
        {
            std::lock_guard lock(self->stateMutex);
            Props &target = md->name == "settings" ? self->settings : self->defaults;
            if (!key)
                target.clear();
            else if (!value)
                target.erase(key);
            else
                target[key] = value;
        }
        if (md->name == "settings")
            self->checkRates();
        return 0;
    }

    std::unique_ptr<BoundObj> bind(uint32_t id, const char *type, uint32_t version,
                                   const Props &props)
    {
        auto obj = std::make_unique<BoundObj>();
        obj->impl = this;
        obj->id = id;
        obj->props = props;
        obj->proxy = static_cast<pw_proxy *>(pw_registry_bind(registry, id, type, version, 0));
        return obj->proxy ? std::move(obj) : nullptr;
    }

    static void onGlobal(void *data, uint32_t id, uint32_t, const char *type, uint32_t,
                         const spa_dict *dict)
    {
        static const pw_node_events nodeEvents = {PW_VERSION_NODE_EVENTS, onNodeInfo, nullptr};
        static const pw_device_events deviceEvents = {PW_VERSION_DEVICE_EVENTS, onDeviceInfo,
                                                      nullptr};
        static const pw_metadata_events metadataEvents = {PW_VERSION_METADATA_EVENTS,
                                                          onMetadataProperty};
        auto *self = static_cast<Impl *>(data);
        const Props props = propsFrom(dict);
        const auto get = [&props](const char *key) {
            auto it = props.find(key);
            return it == props.end() ? std::string() : it->second;
        };
        if (std::strcmp(type, PW_TYPE_INTERFACE_Node) == 0) {
            const std::string mediaClass = get(PW_KEY_MEDIA_CLASS);
            if (!PipeWireDeviceGroups::isAudioNodeClass(mediaClass))
                return;
            auto node = self->bind(id, PW_TYPE_INTERFACE_Node, PW_VERSION_NODE, props);
            if (!node)
                return;
            pw_node_add_listener(reinterpret_cast<pw_node *>(node->proxy), &node->listener,
                                 &nodeEvents, node.get());
            std::lock_guard lock(self->stateMutex);
            self->nodes[id] = std::move(node);
        } else if (std::strcmp(type, PW_TYPE_INTERFACE_Device) == 0) {
            if (get(PW_KEY_MEDIA_CLASS) != "Audio/Device")
                return;
            auto dev = self->bind(id, PW_TYPE_INTERFACE_Device, PW_VERSION_DEVICE, props);
            if (!dev)
                return;
            pw_device_add_listener(reinterpret_cast<pw_device *>(dev->proxy), &dev->listener,
                                   &deviceEvents, dev.get());
            std::lock_guard lock(self->stateMutex);
            self->pwDevices[id] = std::move(dev);
        } else if (std::strcmp(type, PW_TYPE_INTERFACE_Port) == 0) {
            PortObj port;
            port.id = id;
            port.node = uint32_t(std::strtoul(get(PW_KEY_NODE_ID).c_str(), nullptr, 10));
            port.output = get(PW_KEY_PORT_DIRECTION) == "out";
            port.index = uint32_t(std::strtoul(get(PW_KEY_PORT_ID).c_str(), nullptr, 10));
            port.channel = get(PW_KEY_AUDIO_CHANNEL);
            {
                std::lock_guard lock(self->stateMutex);
                self->ports[id] = port;
            }
            self->linkPending();
        } else if (std::strcmp(type, PW_TYPE_INTERFACE_Metadata) == 0) {
            const std::string name = get(PW_KEY_METADATA_NAME);
            if (name != "settings" && name != "default")
                return;
            auto md = std::make_unique<MetadataObj>();
            md->impl = self;
            md->name = name;
            md->proxy = static_cast<pw_proxy *>(pw_registry_bind(
                self->registry, id, PW_TYPE_INTERFACE_Metadata, PW_VERSION_METADATA, 0));
            if (!md->proxy)
                return;
            pw_metadata_add_listener(reinterpret_cast<pw_metadata *>(md->proxy), &md->listener,
                                     &metadataEvents, md.get());
            std::lock_guard lock(self->stateMutex);
            self->metadata[id] = std::move(md);
        }
    }

    static void onGlobalRemove(void *data, uint32_t id)
    {
        auto *self = static_cast<Impl *>(data);
        self->leftNodes.erase(id);
        bool rebuild = false;
        std::unique_ptr<BoundObj> bound;
        std::unique_ptr<MetadataObj> md;
        {
            std::lock_guard lock(self->stateMutex);
            if (auto it = self->nodes.find(id); it != self->nodes.end()) {
                bound = std::move(it->second);
                self->nodes.erase(it);
                rebuild = true;
            } else if (auto dt = self->pwDevices.find(id); dt != self->pwDevices.end()) {
                bound = std::move(dt->second);
                self->pwDevices.erase(dt);
                rebuild = true;
            } else if (auto mt = self->metadata.find(id); mt != self->metadata.end()) {
                md = std::move(mt->second);
                self->metadata.erase(mt);
                (md->name == "settings" ? self->settings : self->defaults).clear();
            } else {
                self->ports.erase(id);
            }
        }
        if (bound) {
            spa_hook_remove(&bound->listener);
            pw_proxy_destroy(bound->proxy);
        }
        if (md) {
            spa_hook_remove(&md->listener);
            pw_proxy_destroy(md->proxy);
        }
        if (rebuild)
            self->rebuildDevices();
    }

    // ---- devices -----------------------------------------------------------------------

    /** Groups the audio nodes into devices; keeps the ids of devices still present and tells
        the listeners when devices came or went. Loop thread. */
    void rebuildDevices()
    {
        bool changed = false;
        std::vector<std::shared_ptr<DeviceEntry>> gone;
        {
            std::lock_guard lock(stateMutex);
            std::map<uint32_t, Props> nodeProps, deviceProps;
            for (const auto &[id, node] : nodes)
                if (node->hasInfo)
                    nodeProps.emplace(id, node->props);
            for (const auto &[id, dev] : pwDevices)
                deviceProps.emplace(id, dev->props);
            const auto groups = PipeWireDeviceGroups::group(nodeProps, deviceProps);

            std::vector<std::shared_ptr<DeviceEntry>> next;
            for (const auto &entry : devices) {
                if (entry->aggregate) {
                    next.push_back(entry);
                    continue;
                }
                auto g = std::find_if(groups.begin(), groups.end(),
                                      [&entry](const auto &x) { return x.uid == entry->uid; });
                if (g == groups.end()) {
                    changed = true;
                    gone.push_back(entry);
                    continue;
                }
                next.push_back(entry);
            }
            for (const auto &g : groups) {
                auto it = std::find_if(next.begin(), next.end(), [&g](const auto &e) {
                    return !e->aggregate && e->uid == g.uid;
                });
                std::shared_ptr<DeviceEntry> entry;
                if (it == next.end()) {
                    entry = std::make_shared<DeviceEntry>();
                    entry->id = nextDevice++;
                    next.push_back(entry);
                    changed = true;
                } else {
                    // Copy on write: readers may hold the previous entry.
                    entry = std::make_shared<DeviceEntry>(**it);
                    *it = entry;
                }
                static_cast<PipeWireDeviceGroups::DeviceGroup &>(*entry) = g;
            }
            devices = std::move(next);
        }
        // One line per vanished device, however many of our streams ran on it.
        for (const auto &entry : gone) {
            int ended = 0;
            std::lock_guard lock(ioMutex);
            for (auto &[id, io] : ios)
                if (io->device == entry->id && !io->failed.load(std::memory_order_acquire)) {
                    failIO(*io, kAudioHardwareBadDeviceError, QString());
                    ++ended;
                }
            if (ended)
                console::log(QStringLiteral("audio device %1 went away: %2 of our streams ended")
                                 .arg(entry->uid)
                                 .arg(ended));
        }
        if (changed)
            post([owner = owner] { owner->notifyDeviceListChanged(); });
        checkRates();
    }

    std::shared_ptr<DeviceEntry> findLocked(AudioObjectID id) const
    {
        for (const auto &entry : devices)
            if (entry->id == id)
                return entry;
        return nullptr;
    }

    std::shared_ptr<DeviceEntry> findByUIDLocked(const QString &uid) const
    {
        for (const auto &entry : devices)
            if (entry->uid == uid)
                return entry;
        return nullptr;
    }

    std::shared_ptr<DeviceEntry> find(AudioObjectID id) const
    {
        std::lock_guard lock(stateMutex);
        return findLocked(id);
    }

    /** The present sub-devices of an aggregate, main first. */
    std::vector<std::shared_ptr<DeviceEntry>> subDevicesLocked(const DeviceEntry &aggregate) const
    {
        std::vector<std::shared_ptr<DeviceEntry>> out;
        const auto parsed = AggregateDescription::parse(aggregate.description);
        if (!parsed)
            return out;
        for (const QString &uid : parsed->subDeviceUIDs) {
            auto sub = findByUIDLocked(uid);
            if (sub && !sub->aggregate)
                out.push_back(sub);
        }
        return out;
    }

    /** The device whose clock an aggregate follows: its main sub-device. */
    std::shared_ptr<DeviceEntry> clockDevice(AudioObjectID id) const
    {
        std::lock_guard lock(stateMutex);
        auto entry = findLocked(id);
        if (entry && entry->aggregate) {
            auto subs = subDevicesLocked(*entry);
            return subs.empty() ? nullptr : subs.front();
        }
        return entry;
    }

    std::vector<ChannelPort> channelsLocked(const DeviceEntry &entry, AudioDeviceScope scope) const
    {
        std::vector<ChannelPort> out;
        const bool input = scope == AudioDeviceScope::Input;
        for (uint32_t nodeId : input ? entry.inputNodes : entry.outputNodes) {
            auto it = nodes.find(nodeId);
            if (it == nodes.end())
                continue;
            const Props &p = it->second->props;
            ChannelPort base;
            base.node = nodeId;
            base.nodeName = prop(p, PW_KEY_NODE_NAME).toStdString();
            base.mediaClass = prop(p, PW_KEY_MEDIA_CLASS).toStdString();
            std::vector<const PortObj *> found;
            for (const auto &[portId, port] : ports)
                if (port.node == nodeId && port.output == input)
                    found.push_back(&port);
            std::sort(found.begin(), found.end(),
                      [](const PortObj *a, const PortObj *b) { return a->index < b->index; });
            if (!found.empty()) {
                for (const PortObj *port : found) {
                    ChannelPort c = base;
                    c.port = port->id;
                    c.channel = port->channel;
                    out.push_back(c);
                }
                continue;
            }
            // Ports come once the session manager has configured the node.
            const auto positions = positionList(prop(p, SPA_KEY_AUDIO_POSITION));
            const uint32_t count = prop(p, PW_KEY_AUDIO_CHANNELS).toUInt();
            for (uint32_t c = 0; c < count; ++c) {
                ChannelPort cp = base;
                cp.channel = c < positions.size() ? positions[c] : "AUX" + std::to_string(c);
                out.push_back(cp);
            }
        }
        return out;
    }

    // ---- rates -------------------------------------------------------------------------

    struct Running {
        uint32_t rate = 0;
        uint32_t quantum = 0;
        double rateDiff = 1.0;
    };

    /** What our streams on the device see of its graph clock; rate 0 when none runs. */
    Running running(AudioObjectID device) const
    {
        Running r;
        std::lock_guard lock(ioMutex);
        for (const auto &[id, io] : ios) {
            if (io->device != device || !io->active.load(std::memory_order_acquire))
                continue;
            const uint32_t rate = io->formatRate.load(std::memory_order_relaxed);
            if (rate == 0)
                continue;
            r.rate = rate;
            r.quantum = io->quantum.load(std::memory_order_relaxed);
            r.rateDiff = io->rateDiff.load(std::memory_order_relaxed);
            break;
        }
        return r;
    }

    uint32_t settingLocked(const char *key) const
    {
        auto it = settings.find(key);
        return it == settings.end() ? 0 : uint32_t(std::strtoul(it->second.c_str(), nullptr, 10));
    }

    std::optional<double> nominalRate(AudioObjectID id) const
    {
        auto entry = clockDevice(id);
        if (!entry)
            return std::nullopt;
        if (const Running r = running(entry->id); r.rate)
            return double(r.rate);
        std::lock_guard lock(stateMutex);
        if (const uint32_t forced = settingLocked("clock.force-rate"))
            return double(forced);
        if (const uint32_t rate = settingLocked("clock.rate"))
            return double(rate);
        return std::nullopt;
    }

    /** Tells the rate listeners of every device whose nominal rate moved. Loop lock held. */
    void checkRates()
    {
        std::vector<AudioObjectID> ids;
        {
            std::lock_guard lock(stateMutex);
            for (const auto &entry : devices)
                ids.push_back(entry->id);
        }
        std::map<AudioObjectID, double> next;
        for (AudioObjectID id : ids) {
            const auto rate = nominalRate(id);
            if (!rate)
                continue;
            next[id] = *rate;
            auto it = reportedRates.find(id);
            if (it != reportedRates.end() && it->second != *rate)
                post([owner = owner, id] {
                    owner->notifyPropertyChanged(id, AudioDeviceProperty::NominalSampleRate);
                });
        }
        reportedRates = std::move(next);
    }

    // ---- metadata ----------------------------------------------------------------------

    /** Sets a key of the "settings" or "default" metadata. Takes the loop lock. */
    bool setMetadata(const char *name, const char *key, const char *type, const QString &value)
    {
        pw_thread_loop_lock(loop);
        pw_metadata *md = nullptr;
        {
            std::lock_guard lock(stateMutex);
            for (const auto &[id, obj] : metadata)
                if (obj->name == name)
                    md = reinterpret_cast<pw_metadata *>(obj->proxy);
        }
        if (md)
            pw_metadata_set_property(md, PW_ID_CORE, key, type, value.toUtf8().constData());
        pw_thread_loop_unlock(loop);
        return md != nullptr;
    }

    // ---- I/O ---------------------------------------------------------------------------

    /** The time stamp of the IO's next block of `frames` frames: its place on the IO's own
        timeline, and the host time of that place. Data thread. */
    static void fillTimeStamp(AudioTimeStamp &ts, IO &io, const spa_io_position *pos,
                              uint32_t frames)
    {
        if (!pos)
            return;
        const StreamTimeline::Block block =
            io.timeline.next(pos->clock.position, frames, pos->clock.id);
        ts.sampleTime = double(block.time);
        ts.hostTime = pos->clock.nsec;
        if (block.offset != 0 && pos->clock.rate.denom > 0) {
            const double ns = double(block.offset) * 1e9 * double(pos->clock.rate.num) /
                              double(pos->clock.rate.denom);
            ts.hostTime = uint64_t(int64_t(pos->clock.nsec) + int64_t(std::llround(ns)));
        }
        ts.rateScalar = pos->clock.rate_diff;
        // The driver that runs the cycle: streams of one driver share its clock.
        ts.clockID = (uint64_t(1) << 32) | pos->clock.id;
    }

    static void publishClock(IO &io, const spa_io_position *pos)
    {
        if (!pos)
            return;
        io.quantum.store(uint32_t(pos->clock.duration), std::memory_order_relaxed);
        io.rateDiff.store(pos->clock.rate_diff, std::memory_order_relaxed);
    }

    static void onCaptureProcess(void *data)
    {
        auto &io = *static_cast<IO *>(data);
        pw_buffer *b = pw_stream_dequeue_buffer(io.stream);
        if (!b)
            return;
        const spa_data &d = b->buffer->datas[0];
        uint32_t frames = 0;
        if (d.data && d.chunk) {
            const uint32_t offset = std::min(d.chunk->offset, d.maxsize);
            const uint32_t size = std::min(d.chunk->size, d.maxsize - offset);
            frames = std::min<uint32_t>(size / sizeof(float), kMaxBlockFrames);
            std::memcpy(io.channel(io.streamChannel), SPA_PTROFF(d.data, offset, const float),
                        frames * sizeof(float));
        }
        pw_stream_queue_buffer(io.stream, b);
        if (!io.active.load(std::memory_order_acquire) || frames == 0)
            return;
        const spa_io_position *pos = io.position.load(std::memory_order_acquire);
        publishClock(io, pos);
        AudioBufferList list;
        list.numberBuffers = io.streamChannels;
        for (uint32_t k = 0; k < io.streamChannels; ++k) {
            list.buffers[k].numberChannels = 1;
            list.buffers[k].dataByteSize = frames * sizeof(float);
            list.buffers[k].data = io.channel(k);
            if (k != io.streamChannel)
                std::memset(io.channel(k), 0, frames * sizeof(float));
        }
        AudioTimeStamp ts;
        fillTimeStamp(ts, io, pos, frames);
        io.captureClient->capturedBlock(ts, frames, list);
    }

    static void onPlaybackProcess(void *data)
    {
        auto &io = *static_cast<IO *>(data);
        pw_buffer *b = pw_stream_dequeue_buffer(io.stream);
        if (!b)
            return;
        spa_data &d = b->buffer->datas[0];
        if (!d.data || !d.chunk) {
            pw_stream_queue_buffer(io.stream, b);
            return;
        }
        const spa_io_position *pos = io.position.load(std::memory_order_acquire);
        uint32_t frames = d.maxsize / sizeof(float);
        if (b->requested)
            frames = std::min<uint32_t>(frames, uint32_t(b->requested));
        else if (pos)
            frames = std::min<uint32_t>(frames, uint32_t(pos->clock.duration));
        auto *out = static_cast<float *>(d.data);
        const uint32_t n = std::min(frames, kMaxBlockFrames);
        if (io.active.load(std::memory_order_acquire)) {
            publishClock(io, pos);
            // The client renders every stream channel; the stream plays its own.
            AudioBufferList list;
            list.numberBuffers = io.streamChannels;
            for (uint32_t k = 0; k < io.streamChannels; ++k) {
                list.buffers[k].numberChannels = 1;
                list.buffers[k].dataByteSize = n * sizeof(float);
                list.buffers[k].data = io.channel(k);
            }
            clearAudioBufferList(list);
            AudioTimeStamp ts;
            fillTimeStamp(ts, io, pos, n);
            io.playbackClient->renderBlock(ts, n, list);
            std::memcpy(out, io.channel(io.streamChannel), n * sizeof(float));
            std::memset(out + n, 0, (frames - n) * sizeof(float));
        } else {
            std::memset(out, 0, frames * sizeof(float));
        }
        d.chunk->offset = 0;
        d.chunk->stride = sizeof(float);
        d.chunk->size = frames * sizeof(float);
        pw_stream_queue_buffer(io.stream, b);
    }

    static void onIOChanged(void *data, uint32_t id, void *area, uint32_t)
    {
        auto *io = static_cast<IO *>(data);
        if (id == SPA_IO_Position)
            io->position.store(static_cast<spa_io_position *>(area), std::memory_order_release);
    }

    static void onParamChanged(void *data, uint32_t id, const spa_pod *param)
    {
        auto *io = static_cast<IO *>(data);
        if (id != SPA_PARAM_Format || !param)
            return;
        uint32_t mediaType = 0, mediaSubtype = 0;
        if (spa_format_parse(param, &mediaType, &mediaSubtype) < 0 ||
            mediaType != SPA_MEDIA_TYPE_audio || mediaSubtype != SPA_MEDIA_SUBTYPE_raw)
            return;
        spa_audio_info_raw info;
        std::memset(&info, 0, sizeof(info));
        if (spa_format_audio_raw_parse(param, &info) < 0)
            return;
        io->formatRate.store(info.rate, std::memory_order_relaxed);
        io->impl->checkRates();
    }

    static QString streamName(const IO &io)
    {
        return QString::fromStdString(io.target.nodeName + ":" + io.target.channel);
    }

    static void onStateChanged(void *data, pw_stream_state, pw_stream_state state,
                               const char *error)
    {
        auto *io = static_cast<IO *>(data);
        Impl *self = io->impl;
        // Our own teardown removes this listener first: any other end is a failure. A lost
        // server is reported once, for the connection.
        if (state == PW_STREAM_STATE_ERROR || state == PW_STREAM_STATE_UNCONNECTED) {
            const QString why =
                self->broken
                    ? QString()
                    : QStringLiteral("audio stream %1 of %2 failed: %3")
                          .arg(QLatin1String(io->capture ? "capture" : "playback"), streamName(*io),
                               QString::fromUtf8(error && *error ? error
                                                 : state == PW_STREAM_STATE_ERROR
                                                     ? "error"
                                                     : "disconnected"));
            self->failIO(*io, kAudioHardwareNotRunningError, why);
            return;
        }
        self->linkPending();
    }

    static void onLinkInfo(void *data, const pw_link_info *info)
    {
        auto *io = static_cast<IO *>(data);
        if (info && info->state == PW_LINK_STATE_ERROR)
            io->impl->failIO(
                *io, kAudioHardwareNotRunningError,
                QStringLiteral("audio link into %1 failed: %2")
                    .arg(streamName(*io), QString::fromUtf8(info->error ? info->error : "")));
    }

    static void onLinkError(void *data, int, int res, const char *message)
    {
        auto *io = static_cast<IO *>(data);
        io->impl->failIO(*io, kAudioHardwareNotRunningError,
                         QStringLiteral("audio link into %1 refused: %2 (%3)")
                             .arg(streamName(*io), QString::fromUtf8(message ? message : ""),
                                  QString::fromUtf8(spa_strerror(res))));
    }

    static void onLinkRemoved(void *data)
    {
        auto *io = static_cast<IO *>(data);
        Impl *self = io->impl;
        self->failIO(*io, kAudioHardwareNotRunningError,
                     self->broken ? QString()
                                  : QStringLiteral("audio link into %1 was removed by the server")
                                        .arg(streamName(*io)));
    }

    /** Ends an IO that the server ended: it renders no more and its client is told once,
        from the notifier thread. `why` (when not empty) is printed once. Loop thread or loop
        lock held. */
    void failIO(IO &io, OSStatus status, const QString &why)
    {
        io.active.store(false, std::memory_order_release);
        if (io.failed.exchange(true, std::memory_order_acq_rel))
            return;
        if (!why.isEmpty())
            console::log(why);
        post([this, id = io.id, status] { tellFailed(id, status); });
    }

    static int dataLoopBarrier(spa_loop *, bool, uint32_t, const void *, size_t, void *)
    {
        return 0;
    }

    /** Tells the client of a failed IO, unless stopIO came first. Notifier thread. */
    void tellFailed(IOID id, OSStatus status)
    {
        // Held while the client runs: stopIO cannot return meanwhile.
        std::lock_guard lock(ioMutex);
        auto it = ios.find(id);
        if (it == ios.end())
            return;
        // A block that began before the end may still run on the data thread: the client
        // hears of the end once that is over, so nothing of the stream follows.
        pw_data_loop_invoke(pw_context_get_data_loop(context), dataLoopBarrier, SPA_ID_INVALID,
                            nullptr, 0, true, nullptr);
        if (it->second->captureClient)
            it->second->captureClient->ioFailed(status);
        else if (it->second->playbackClient)
            it->second->playbackClient->ioFailed(status);
    }

    /** Links streams the session manager leaves alone (playback into a source node) once
        both ports exist. Loop thread. */
    void linkPending()
    {
        static const pw_link_events linkEvents = [] {
            pw_link_events e{};
            e.version = PW_VERSION_LINK_EVENTS;
            e.info = onLinkInfo;
            return e;
        }();
        static const pw_proxy_events linkProxyEvents = [] {
            pw_proxy_events e{};
            e.version = PW_VERSION_PROXY_EVENTS;
            e.removed = onLinkRemoved;
            e.error = onLinkError;
            return e;
        }();
        std::lock_guard ioLock(ioMutex);
        for (auto &[ioId, io] : ios) {
            if (io->failed.load(std::memory_order_acquire) || !io->manualLink || io->link ||
                !io->stream)
                continue;
            const uint32_t own = pw_stream_get_node_id(io->stream);
            if (own == SPA_ID_INVALID)
                continue;
            uint32_t ownPort = 0, targetPort = 0;
            {
                std::lock_guard lock(stateMutex);
                for (const auto &[id, port] : ports) {
                    if (port.node == own && port.output && !ownPort)
                        ownPort = id;
                    if (port.node == io->target.node && !port.output &&
                        port.channel == io->target.channel)
                        targetPort = id;
                }
            }
            if (!ownPort || !targetPort)
                continue;
            pw_properties *props = pw_properties_new(nullptr, nullptr);
            pw_properties_setf(props, PW_KEY_LINK_OUTPUT_NODE, "%u", own);
            pw_properties_setf(props, PW_KEY_LINK_OUTPUT_PORT, "%u", ownPort);
            pw_properties_setf(props, PW_KEY_LINK_INPUT_NODE, "%u", io->target.node);
            pw_properties_setf(props, PW_KEY_LINK_INPUT_PORT, "%u", targetPort);
            pw_properties_set(props, PW_KEY_OBJECT_LINGER, "false");
            io->link = static_cast<pw_proxy *>(pw_core_create_object(
                core, "link-factory", PW_TYPE_INTERFACE_Link, PW_VERSION_LINK, &props->dict, 0));
            pw_properties_free(props);
            if (!io->link) {
                failIO(*io, kAudioHardwareUnspecifiedError,
                       QStringLiteral("audio link into %1 could not be made: %2")
                           .arg(streamName(*io), QString::fromLocal8Bit(std::strerror(errno))));
                continue;
            }
            pw_link_add_listener(reinterpret_cast<pw_link *>(io->link), &io->linkListener,
                                 &linkEvents, io.get());
            pw_proxy_add_listener(io->link, &io->linkProxyListener, &linkProxyEvents, io.get());
        }
    }

    /** Says once on the console when streams of ours are still not linked a while after the
        last one started: without a session manager our streams get no ports, so linking them
        ourselves would not help. Loop thread. */
    static void onLinkCheck(void *data, uint64_t)
    {
        auto *self = static_cast<Impl *>(data);
        int unlinked = 0, total = 0;
        {
            std::lock_guard lock(self->ioMutex);
            for (const auto &[id, io] : self->ios) {
                if (io->failed.load(std::memory_order_acquire))
                    continue;
                ++total;
                if (io->stream &&
                    pw_stream_get_state(io->stream, nullptr) != PW_STREAM_STATE_STREAMING)
                    ++unlinked;
            }
        }
        if (unlinked == 0) {
            self->unlinkedReported = false;
            return;
        }
        if (self->unlinkedReported)
            return;
        self->unlinkedReported = true;
        console::log(QStringLiteral("%1 of our %2 audio streams are not linked %3 s after they "
                                    "started: is the session manager (WirePlumber) running?")
                         .arg(unlinked)
                         .arg(total)
                         .arg(kLinkCheckSeconds));
    }

    /** Looks at the links again kLinkCheckSeconds from now. Loop lock held. */
    void scheduleLinkCheck()
    {
        if (!linkCheck)
            return;
        timespec value{kLinkCheckSeconds, 0};
        timespec none{0, 0};
        pw_loop_update_timer(pw_thread_loop_get_loop(loop), linkCheck, &value, &none, false);
    }

    /** Tears down the stream of an IO. Loop lock held. */
    void destroyStream(IO &io)
    {
        io.active.store(false, std::memory_order_release);
        if (io.stream && io.target.node)
            leftNodes.insert(io.target.node);
        if (io.link) {
            spa_hook_remove(&io.linkListener);
            spa_hook_remove(&io.linkProxyListener);
            pw_proxy_destroy(io.link);
        }
        io.link = nullptr;
        if (io.stream) {
            spa_hook_remove(&io.listener);
            // Destroying the stream takes its node out of the data thread's graph
            // synchronously: no process call of it runs after this returns.
            pw_stream_destroy(io.stream);
            io.stream = nullptr;
        }
    }

    OSStatus startIO(bool capture, AudioObjectID device, const AudioChannelMap &map,
                     uint32_t streamChannels, AudioCaptureClient *captureClient,
                     AudioPlaybackClient *playbackClient, IOID &ioId)
    {
        auto io = std::make_unique<IO>();
        io->impl = this;
        io->device = device;
        io->capture = capture;
        io->captureClient = captureClient;
        io->playbackClient = playbackClient;
        {
            std::lock_guard lock(stateMutex);
            auto entry = findLocked(device);
            if (!entry)
                return kAudioHardwareBadDeviceError;
            if (entry->aggregate)
                return kAudioHardwareUnsupportedOperationError;
            const auto channels = channelsLocked(*entry, capture ? AudioDeviceScope::Input
                                                                 : AudioDeviceScope::Output);
            if (channels.empty())
                return kAudioHardwareBadDeviceError;
            // (stream channel, device channel) of every mapped channel
            std::vector<std::pair<uint32_t, uint32_t>> mapped;
            if (capture) {
                io->streamChannels = map.empty() ? uint32_t(channels.size()) : uint32_t(map.size());
                if (io->streamChannels > AudioBufferList::kMaxBuffers)
                    return kAudioUnitErr_InvalidPropertyValue;
                for (uint32_t k = 0; k < io->streamChannels; ++k) {
                    const int32_t c = map.empty() ? int32_t(k) : map[k];
                    if (c < -1 || c >= int32_t(channels.size()))
                        return kAudioUnitErr_InvalidPropertyValue;
                    if (c >= 0)
                        mapped.emplace_back(k, uint32_t(c));
                }
            } else {
                io->streamChannels = streamChannels;
                if (streamChannels == 0 || streamChannels > AudioBufferList::kMaxBuffers)
                    return kAudioUnitErr_InvalidPropertyValue;
                if (!map.empty() && map.size() != channels.size())
                    return kAudioUnitErr_InvalidPropertyValue;
                const uint32_t deviceChannels = uint32_t(channels.size());
                for (uint32_t dc = 0; dc < deviceChannels; ++dc) {
                    const int32_t k =
                        map.empty() ? (dc < streamChannels ? int32_t(dc) : -1) : map[dc];
                    if (k < -1 || k >= int32_t(streamChannels))
                        return kAudioUnitErr_InvalidPropertyValue;
                    if (k >= 0)
                        mapped.emplace_back(uint32_t(k), dc);
                }
            }
            if (mapped.empty())
                return kAudioHardwareIllegalOperationError;
            // Each channel runs in a stream of its own, in a graph cycle of its own: one IO
            // could not hand its client the channels of one cycle together.
            if (mapped.size() > 1)
                return kAudioHardwareUnsupportedOperationError;
            io->streamChannel = mapped[0].first;
            io->target = channels[mapped[0].second];
            io->manualLink = !capture && io->target.mediaClass.rfind("Audio/Source", 0) == 0;
        }
        io->scratch.assign(size_t(std::max<uint32_t>(io->streamChannels, 1)) * kMaxBlockFrames,
                           0.0f);

        static const pw_stream_events captureEvents = [] {
            pw_stream_events e{};
            e.version = PW_VERSION_STREAM_EVENTS;
            e.state_changed = onStateChanged;
            e.io_changed = onIOChanged;
            e.param_changed = onParamChanged;
            e.process = onCaptureProcess;
            return e;
        }();
        static const pw_stream_events playbackEvents = [] {
            pw_stream_events e = captureEvents;
            e.process = onPlaybackProcess;
            return e;
        }();

        pw_thread_loop_lock(loop);
        if (broken) {
            pw_thread_loop_unlock(loop);
            return kAudioHardwareNotRunningError;
        }
        {
            std::lock_guard lock(ioMutex);
            ioId = nextIO++;
        }
        io->id = ioId;
        OSStatus status = noErr;
        const std::string label = std::string(capture ? "k7-capture-" : "k7-playback-") +
                                  io->target.nodeName + "-" + io->target.channel;
        pw_properties *props = pw_properties_new(
            PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, capture ? "Capture" : "Playback",
            PW_KEY_MEDIA_ROLE, "Production", PW_KEY_NODE_NAME, label.c_str(),
            PW_KEY_NODE_DONT_RECONNECT, "true", nullptr);
        if (!io->manualLink)
            pw_properties_set(props, PW_KEY_TARGET_OBJECT, io->target.nodeName.c_str());
        if (capture && isSinkClass(io->target.mediaClass))
            pw_properties_set(props, PW_KEY_STREAM_CAPTURE_SINK, "true");
        io->stream = pw_stream_new(core, label.c_str(), props);
        if (!io->stream) {
            status = kAudioHardwareUnspecifiedError;
        } else {
            pw_stream_add_listener(io->stream, &io->listener,
                                   capture ? &captureEvents : &playbackEvents, io.get());
            uint8_t buffer[1024];
            spa_pod_builder builder;
            spa_pod_builder_init(&builder, buffer, sizeof(buffer));
            spa_audio_info_raw info;
            std::memset(&info, 0, sizeof(info));
            info.format = SPA_AUDIO_FORMAT_F32;
            info.channels = 1;
            info.position[0] = channelFromName(io->target.channel);
            // No rate: the stream follows the graph's rate instead of being resampled.
            const spa_pod *params[1] = {
                spa_format_audio_raw_build(&builder, SPA_PARAM_EnumFormat, &info)};
            int flags = PW_STREAM_FLAG_MAP_BUFFERS | PW_STREAM_FLAG_RT_PROCESS |
                        PW_STREAM_FLAG_DONT_RECONNECT;
            if (!io->manualLink)
                flags |= PW_STREAM_FLAG_AUTOCONNECT;
            if (pw_stream_connect(io->stream, capture ? PW_DIRECTION_INPUT : PW_DIRECTION_OUTPUT,
                                  PW_ID_ANY, pw_stream_flags(flags), params, 1) < 0)
                status = kAudioHardwareUnspecifiedError;
        }
        // A stream the server refused at once ends the IO before it starts.
        if (status == noErr && io->failed.load(std::memory_order_acquire))
            status = kAudioHardwareNotRunningError;
        if (status != noErr) {
            destroyStream(*io);
            pw_thread_loop_unlock(loop);
            return status;
        }
        io->active.store(true, std::memory_order_release);
        {
            std::lock_guard lock(ioMutex);
            ios.emplace(ioId, std::move(io));
        }
        linkPending();
        scheduleLinkCheck();
        pw_thread_loop_unlock(loop);
        return noErr;
    }

    void stopIO(IOID id)
    {
        pw_thread_loop_lock(loop);
        std::unique_ptr<IO> io;
        {
            std::lock_guard lock(ioMutex);
            if (auto it = ios.find(id); it != ios.end()) {
                io = std::move(it->second);
                ios.erase(it);
            }
        }
        if (io) {
            destroyStream(*io);
            checkRates();
        }
        pw_thread_loop_unlock(loop);
    }

    // ---- connection --------------------------------------------------------------------

    /** A round trip to the server. Loop lock held. */
    bool syncLocked(int timeoutMs)
    {
        if (broken || !core)
            return false;
        const int seq = pw_core_sync(core, PW_ID_CORE, 0);
        timespec deadline;
        pw_thread_loop_get_time(loop, &deadline, int64_t(timeoutMs) * SPA_NSEC_PER_MSEC);
        while (doneSeq < seq && !broken)
            if (pw_thread_loop_timed_wait_full(loop, &deadline) != 0)
                return false;
        return !broken;
    }

    /** Connects to the server and learns its objects. On failure nothing of the attempt is
        left. Loop lock held. */
    bool connectLocked(QString *error)
    {
        static const pw_core_events coreEvents = [] {
            pw_core_events e{};
            e.version = PW_VERSION_CORE_EVENTS;
            e.done = onCoreDone;
            e.error = onCoreError;
            return e;
        }();
        static const pw_registry_events registryEvents = {PW_VERSION_REGISTRY_EVENTS, onGlobal,
                                                          onGlobalRemove};
        core = pw_context_connect(context, nullptr, 0);
        if (!core) {
            *error = QStringLiteral("cannot connect to the PipeWire server: %1")
                         .arg(QString::fromLocal8Bit(std::strerror(errno)));
            return false;
        }
        ++connection;
        broken = false;
        doneSeq = -1; // a new connection counts its round trips afresh
        {
            std::lock_guard lock(stateMutex);
            // Aggregates first, as at start-up.
            devices.insert(devices.begin(), parkedAggregates.begin(), parkedAggregates.end());
            parkedAggregates.clear();
        }
        pw_core_add_listener(core, &coreListener, &coreEvents, this);
        registry = pw_core_get_registry(core, PW_VERSION_REGISTRY, 0);
        pw_registry_add_listener(registry, &registryListener, &registryEvents, this);
        // First round trip: every global; second: the info of what we bound meanwhile.
        if (!syncLocked(3000) || !syncLocked(3000)) {
            *error = QStringLiteral("the PipeWire server does not answer");
            releaseServerLocked();
            return false;
        }
        connected.store(true, std::memory_order_release);
        return true;
    }

    /** Forgets every object of the server and the connection itself. The streams must be
        gone already. Loop lock held. */
    void releaseServerLocked()
    {
        connected.store(false, std::memory_order_release);
        {
            std::lock_guard lock(stateMutex);
            for (auto &[id, node] : nodes) {
                spa_hook_remove(&node->listener);
                pw_proxy_destroy(node->proxy);
            }
            for (auto &[id, dev] : pwDevices) {
                spa_hook_remove(&dev->listener);
                pw_proxy_destroy(dev->proxy);
            }
            for (auto &[id, md] : metadata) {
                spa_hook_remove(&md->listener);
                pw_proxy_destroy(md->proxy);
            }
            nodes.clear();
            pwDevices.clear();
            metadata.clear();
            ports.clear();
            settings.clear();
            defaults.clear();
            for (auto &entry : devices)
                if (entry->aggregate)
                    parkedAggregates.push_back(entry);
            devices.clear();
        }
        reportedRates.clear();
        leftNodes.clear();
        if (registry) {
            spa_hook_remove(&registryListener);
            pw_proxy_destroy(reinterpret_cast<pw_proxy *>(registry));
            registry = nullptr;
        }
        if (core) {
            spa_hook_remove(&coreListener);
            pw_core_disconnect(core);
            core = nullptr;
        }
        broken = true;
    }

    /** After the connection broke: ends every stream (their clients are told), lists no
        devices and starts looking for the server again. Notifier thread. */
    void dropConnection(uint64_t brokenConnection)
    {
        pw_thread_loop_lock(loop);
        if (!core || connection != brokenConnection) {
            pw_thread_loop_unlock(loop);
            return;
        }
        {
            std::lock_guard lock(ioMutex);
            for (auto &[id, io] : ios) {
                failIO(*io, kAudioHardwareNotRunningError, QString());
                destroyStream(*io);
            }
        }
        releaseServerLocked();
        pw_thread_loop_unlock(loop);
        owner->notifyDeviceListChanged();
        retryLater();
    }

    /** One attempt to reach the server again; the next one follows a second later. Notifier
        thread. */
    void reconnect()
    {
        pw_thread_loop_lock(loop);
        QString error;
        const bool ok = core || connectLocked(&error);
        pw_thread_loop_unlock(loop);
        if (!ok) {
            retryLater();
            return;
        }
        console::log(QStringLiteral("audio server connection restored"));
        // The devices came during the round trips; this tells the listeners at least once.
        owner->notifyDeviceListChanged();
    }

    /** Starts the loop and connects. `loopRunning` says whether only the server was missing. */
    bool open(QString *error, bool *loopRunning)
    {
        *loopRunning = false;
        pw_init(nullptr, nullptr);
        loop = pw_thread_loop_new("k7-audio", nullptr);
        if (!loop) {
            *error = QStringLiteral("cannot create the audio server loop");
            return false;
        }
        context = pw_context_new(pw_thread_loop_get_loop(loop), nullptr, 0);
        if (!context || pw_thread_loop_start(loop) < 0) {
            *error = QStringLiteral("cannot start the audio server loop");
            return false;
        }
        *loopRunning = true;
        pw_thread_loop_lock(loop);
        linkCheck = pw_loop_add_timer(pw_thread_loop_get_loop(loop), onLinkCheck, this);
        const bool ok = connectLocked(error);
        pw_thread_loop_unlock(loop);
        return ok;
    }

    void close()
    {
        if (loop) {
            pw_thread_loop_lock(loop);
            std::map<IOID, std::unique_ptr<IO>> left;
            {
                std::lock_guard lock(ioMutex);
                left.swap(ios);
            }
            for (auto &[id, io] : left)
                destroyStream(*io);
            releaseServerLocked();
            if (linkCheck)
                pw_loop_destroy_source(pw_thread_loop_get_loop(loop), linkCheck);
            linkCheck = nullptr;
            pw_thread_loop_unlock(loop);
            pw_thread_loop_stop(loop);
        }
        if (context)
            pw_context_destroy(context);
        if (loop)
            pw_thread_loop_destroy(loop);
        loop = nullptr;
        context = nullptr;
    }

    void loadAggregates()
    {
        QString error;
        if (!store.load(&error))
            console::log(QStringLiteral("aggregate devices: %1").arg(error));
        std::lock_guard lock(stateMutex);
        for (const QVariant &value : store.descriptions())
            addAggregateLocked(value.toMap());
    }

    std::shared_ptr<DeviceEntry> addAggregateLocked(const QVariantMap &description)
    {
        auto entry = std::make_shared<DeviceEntry>();
        entry->id = nextDevice++;
        entry->aggregate = true;
        entry->description = description;
        entry->uid = description.value(AudioAggregateKey::UID).toString();
        entry->name = description.value(AudioAggregateKey::Name).toString();
        entry->transport = AudioTransportType::Aggregate;
        devices.push_back(entry);
        return entry;
    }
};

// ---- PipeWireAudioSystem ---------------------------------------------------------------

PipeWireAudioSystem::PipeWireAudioSystem() : d(std::make_unique<Impl>(this)) {}

PipeWireAudioSystem::~PipeWireAudioSystem()
{
    // The notifier goes first: a reconnect attempt of its own must not meet the teardown.
    {
        std::lock_guard lock(d->queueMutex);
        d->quit = true;
    }
    d->queueCondition.notify_all();
    if (d->notifier.joinable())
        d->notifier.join();
    d->close();
}

std::shared_ptr<PipeWireAudioSystem> PipeWireAudioSystem::connect(QString *error,
                                                                  ServerAbsent absent)
{
    std::shared_ptr<PipeWireAudioSystem> system(new PipeWireAudioSystem());
    system->d->notifier = std::thread([impl = system->d.get()] { impl->notifierLoop(); });
    system->d->loadAggregates();
    QString why;
    bool loopRunning = false;
    if (!system->d->open(&why, &loopRunning)) {
        if (error)
            *error = why;
        if (absent == ServerAbsent::Fail || !loopRunning)
            return nullptr;
        // A panel started at login may be up before the user's audio server.
        console::log(QStringLiteral("%1; trying again every second").arg(why));
        {
            // Listed again, as after a lost connection, once the server answers.
            std::lock_guard lock(system->d->stateMutex);
            auto &d = *system->d;
            d.parkedAggregates.insert(d.parkedAggregates.end(), d.devices.begin(), d.devices.end());
            d.devices.clear();
        }
        system->d->retryLater();
    }
    return system;
}

bool PipeWireAudioSystem::sync(int timeoutMs)
{
    pw_thread_loop_lock(d->loop);
    const bool ok = d->syncLocked(timeoutMs);
    pw_thread_loop_unlock(d->loop);
    return ok;
}

std::vector<AudioObjectID> PipeWireAudioSystem::deviceIDs() const
{
    std::lock_guard lock(d->stateMutex);
    std::vector<AudioObjectID> out;
    for (const auto &entry : d->devices)
        out.push_back(entry->id);
    return out;
}

std::optional<QString> PipeWireAudioSystem::deviceUID(AudioObjectID device) const
{
    auto entry = d->find(device);
    return entry ? std::optional(entry->uid) : std::nullopt;
}

std::optional<QString> PipeWireAudioSystem::deviceName(AudioObjectID device) const
{
    auto entry = d->find(device);
    return entry ? std::optional(entry->name) : std::nullopt;
}

std::optional<QString> PipeWireAudioSystem::deviceModelUID(AudioObjectID device) const
{
    auto entry = d->find(device);
    return entry ? entry->modelUID : std::nullopt;
}

std::optional<AudioTransportType>
PipeWireAudioSystem::deviceTransportType(AudioObjectID device) const
{
    auto entry = d->find(device);
    return entry ? std::optional(entry->transport) : std::nullopt;
}

std::vector<AudioObjectID> PipeWireAudioSystem::deviceOwnedSubDevices(AudioObjectID device) const
{
    std::lock_guard lock(d->stateMutex);
    std::vector<AudioObjectID> out;
    auto entry = d->findLocked(device);
    if (entry && entry->aggregate)
        for (const auto &sub : d->subDevicesLocked(*entry))
            out.push_back(sub->id);
    return out;
}

std::optional<uint32_t> PipeWireAudioSystem::deviceChannelCount(AudioObjectID device,
                                                                AudioDeviceScope scope) const
{
    if (scope == AudioDeviceScope::Global)
        return std::nullopt;
    std::lock_guard lock(d->stateMutex);
    auto entry = d->findLocked(device);
    if (!entry)
        return std::nullopt;
    if (!entry->aggregate)
        return uint32_t(d->channelsLocked(*entry, scope).size());
    uint32_t sum = 0;
    for (const auto &sub : d->subDevicesLocked(*entry))
        sum += uint32_t(d->channelsLocked(*sub, scope).size());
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
    auto entry = d->clockDevice(device);
    const Impl::Running r = entry ? d->running(entry->id) : Impl::Running{};
    return r.rate ? *nominal * r.rateDiff : *nominal;
}

OSStatus PipeWireAudioSystem::setDeviceNominalSampleRate(AudioObjectID device, double rate)
{
    if (!d->connected.load(std::memory_order_acquire))
        return kAudioHardwareNotRunningError;
    if (!d->find(device))
        return kAudioHardwareBadDeviceError;
    if (!(rate > 0) || rate != std::floor(rate) || rate > 1e6)
        return kUnsupportedRateStatus;
    {
        std::lock_guard lock(d->stateMutex);
        if (d->settings.empty())
            return kAudioHardwareUnsupportedOperationError;
        auto allowed = d->settings.find("clock.allowed-rates");
        if (allowed != d->settings.end()) {
            const auto list = positionList(QString::fromStdString(allowed->second));
            if (std::find(list.begin(), list.end(), std::to_string(int64_t(rate))) == list.end())
                return kUnsupportedRateStatus;
        }
        if (d->settingLocked("clock.force-rate") == uint32_t(rate))
            return noErr;
    }
    if (!d->setMetadata("settings", "clock.force-rate", nullptr, QString::number(int64_t(rate))))
        return kAudioHardwareUnsupportedOperationError;
    return noErr;
}

std::optional<uint32_t> PipeWireAudioSystem::deviceSafetyOffset(AudioObjectID device,
                                                                AudioDeviceScope scope) const
{
    if (scope == AudioDeviceScope::Global)
        return std::nullopt;
    auto entry = d->clockDevice(device);
    if (!entry)
        return std::nullopt;
    const double rate = d->nominalRate(device).value_or(48000.0);
    std::lock_guard lock(d->stateMutex);
    const auto &nodeIds = scope == AudioDeviceScope::Input ? entry->inputNodes : entry->outputNodes;
    for (uint32_t id : nodeIds) {
        auto it = d->nodes.find(id);
        if (it == d->nodes.end())
            continue;
        const Props &p = it->second->props;
        const double frames = prop(p, "latency.internal.rate").toDouble() +
                              prop(p, "latency.internal.ns").toDouble() * rate / 1e9 +
                              prop(p, "api.alsa.headroom").toDouble();
        return uint32_t(std::lround(frames));
    }
    return 0u;
}

std::optional<uint32_t> PipeWireAudioSystem::deviceBufferFrameSize(AudioObjectID device,
                                                                   AudioDeviceScope scope) const
{
    if (scope == AudioDeviceScope::Global)
        return std::nullopt;
    auto entry = d->clockDevice(device);
    if (!entry)
        return std::nullopt;
    if (const Impl::Running r = d->running(entry->id); r.rate && r.quantum)
        return r.quantum;
    std::lock_guard lock(d->stateMutex);
    if (const uint32_t forced = d->settingLocked("clock.force-quantum"))
        return forced;
    if (const uint32_t quantum = d->settingLocked("clock.quantum"))
        return quantum;
    return std::nullopt;
}

std::optional<AudioObjectID> PipeWireAudioSystem::defaultOutputDevice() const
{
    std::lock_guard lock(d->stateMutex);
    for (const char *key : {"default.configured.audio.sink", "default.audio.sink"}) {
        auto it = d->defaults.find(key);
        if (it == d->defaults.end())
            continue;
        const auto name = nameFromJson(QString::fromStdString(it->second));
        if (!name)
            continue;
        for (const auto &entry : d->devices)
            if (entry->playbackNode)
                if (auto n = d->nodes.find(*entry->playbackNode);
                    n != d->nodes.end() && prop(n->second->props, PW_KEY_NODE_NAME) == *name)
                    return entry->id;
    }
    return std::nullopt;
}

OSStatus PipeWireAudioSystem::setDefaultOutputDevice(AudioObjectID device)
{
    if (!d->connected.load(std::memory_order_acquire))
        return kAudioHardwareNotRunningError;
    QString name;
    {
        std::lock_guard lock(d->stateMutex);
        auto entry = d->findLocked(device);
        if (!entry)
            return kAudioHardwareBadDeviceError;
        if (entry->aggregate)
            return kAudioHardwareUnsupportedOperationError;
        if (!entry->playbackNode)
            return kAudioHardwareBadDeviceError;
        auto n = d->nodes.find(*entry->playbackNode);
        if (n == d->nodes.end())
            return kAudioHardwareBadDeviceError;
        name = prop(n->second->props, PW_KEY_NODE_NAME);
    }
    const QString value = QString::fromUtf8(
        QJsonDocument(QJsonObject{{QStringLiteral("name"), name}}).toJson(QJsonDocument::Compact));
    if (!d->setMetadata("default", "default.configured.audio.sink", "Spa:String:JSON", value))
        return kAudioHardwareUnsupportedOperationError;
    return noErr;
}

OSStatus PipeWireAudioSystem::createAggregateDevice(const QVariantMap &description,
                                                    AudioObjectID &device)
{
    if (!d->connected.load(std::memory_order_acquire))
        return kAudioHardwareNotRunningError;
    const std::optional<AggregateDescription> parsed = AggregateDescription::parse(description);
    if (!parsed)
        return kAudioHardwareIllegalOperationError;
    std::shared_ptr<Impl::DeviceEntry> entry;
    {
        std::lock_guard lock(d->stateMutex);
        if (d->findByUIDLocked(parsed->uid))
            return kAudioHardwareIllegalOperationError;
        for (const QString &uid : parsed->subDeviceUIDs) {
            auto sub = d->findByUIDLocked(uid);
            if (!sub || sub->aggregate)
                return kAudioHardwareBadDeviceError;
        }
        QString error;
        if (!d->store.add(description, &error)) {
            console::log(QStringLiteral("aggregate device not kept: %1").arg(error));
            return kAudioHardwareUnspecifiedError;
        }
        entry = d->addAggregateLocked(description);
    }
    device = entry->id;
    if (auto rate = d->nominalRate(device)) {
        pw_thread_loop_lock(d->loop);
        d->reportedRates[device] = *rate;
        pw_thread_loop_unlock(d->loop);
    }
    d->post([this] { notifyDeviceListChanged(); });
    return noErr;
}

OSStatus PipeWireAudioSystem::startCapture(AudioObjectID device, const AudioChannelMap &map,
                                           AudioCaptureClient *client, IOID &io)
{
    if (!client)
        return kAudioHardwareIllegalOperationError;
    return d->startIO(true, device, map, 0, client, nullptr, io);
}

OSStatus PipeWireAudioSystem::startPlayback(AudioObjectID device, const AudioChannelMap &map,
                                            uint32_t streamChannels, AudioPlaybackClient *client,
                                            IOID &io)
{
    if (!client)
        return kAudioHardwareIllegalOperationError;
    return d->startIO(false, device, map, streamChannels, nullptr, client, io);
}

void PipeWireAudioSystem::stopIO(IOID io)
{
    d->stopIO(io);
}

std::shared_ptr<AudioSystem> createPipeWireAudioSystem(QString *error)
{
    return PipeWireAudioSystem::connect(error, PipeWireAudioSystem::ServerAbsent::Wait);
}
