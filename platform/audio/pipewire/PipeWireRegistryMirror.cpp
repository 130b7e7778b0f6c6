#include "platform/audio/pipewire/PipeWireRegistryMirror.h"

#include "platform/audio/AggregateDescription.h"
#include "platform/audio/AudioSystem.h"
#include "platform/audio/pipewire/PipeWireBackend.h"
#include "platform/foundation/Console.h"

#include <QRegularExpression>

#include <pipewire/extensions/metadata.h>
#include <spa/param/audio/raw.h>

#include <algorithm>
#include <cstring>

namespace {

using Props = PipeWireRegistryMirror::Props;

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

} // namespace

PipeWireRegistryMirror::PipeWireRegistryMirror(PipeWireBackend &backend) : m_backend(backend) {}

QString PipeWireRegistryMirror::prop(const Props &props, const char *key)
{
    auto it = props.find(key);
    return it == props.end() ? QString() : QString::fromStdString(it->second);
}

std::vector<std::string> PipeWireRegistryMirror::wordList(const QString &text)
{
    std::vector<std::string> out;
    static const QRegularExpression word(QStringLiteral("[A-Za-z0-9_]+"));
    for (auto it = word.globalMatch(text); it.hasNext();)
        out.push_back(it.next().captured().toStdString());
    return out;
}

// ---- server events (loop thread) -------------------------------------------------------

void PipeWireRegistryMirror::attach(pw_core *core)
{
    static const pw_registry_events registryEvents = {PW_VERSION_REGISTRY_EVENTS, onGlobal,
                                                      onGlobalRemove};
    m_registry = pw_core_get_registry(core, PW_VERSION_REGISTRY, 0);
    pw_registry_add_listener(m_registry, &m_registryListener, &registryEvents, this);
}

void PipeWireRegistryMirror::takeInfo(BoundObj *obj, const spa_dict *props, bool propsChanged)
{
    PipeWireRegistryMirror *self = obj->mirror;
    {
        std::lock_guard lock(self->mutex);
        // State-only updates come with an empty property list and keep the ones we have.
        if (props && propsChanged)
            obj->props = propsFrom(props);
        obj->hasInfo = true;
    }
    self->rebuildDevices();
}

void PipeWireRegistryMirror::onNodeInfo(void *data, const pw_node_info *info)
{
    auto *node = static_cast<BoundObj *>(data);
    if (info->change_mask & PW_NODE_CHANGE_MASK_STATE)
        node->mirror->m_backend.streams.nodeStateChanged(node->id, node->proxy, info->state);
    takeInfo(node, info->props, info->change_mask & PW_NODE_CHANGE_MASK_PROPS);
}

void PipeWireRegistryMirror::onDeviceInfo(void *data, const pw_device_info *info)
{
    takeInfo(static_cast<BoundObj *>(data), info->props,
             info->change_mask & PW_DEVICE_CHANGE_MASK_PROPS);
}

int PipeWireRegistryMirror::onMetadataProperty(void *data, uint32_t subject, const char *key,
                                               const char *, const char *value)
{
    auto *md = static_cast<MetadataObj *>(data);
    PipeWireRegistryMirror *self = md->mirror;
    if (subject != PW_ID_CORE)
        return 0;
    {
        std::lock_guard lock(self->mutex);
        Props &target = md->name == "settings" ? self->settings : self->defaults;
        if (!key)
            target.clear();
        else if (!value)
            target.erase(key);
        else
            target[key] = value;
    }
    if (md->name == "settings")
        self->m_backend.checkRates();
    return 0;
}

std::unique_ptr<PipeWireRegistryMirror::BoundObj>
PipeWireRegistryMirror::bind(uint32_t id, const char *type, uint32_t version, const Props &props)
{
    auto obj = std::make_unique<BoundObj>();
    obj->mirror = this;
    obj->id = id;
    obj->props = props;
    obj->proxy = static_cast<pw_proxy *>(pw_registry_bind(m_registry, id, type, version, 0));
    return obj->proxy ? std::move(obj) : nullptr;
}

void PipeWireRegistryMirror::onGlobal(void *data, uint32_t id, uint32_t, const char *type, uint32_t,
                                      const spa_dict *dict)
{
    static const pw_node_events nodeEvents = {PW_VERSION_NODE_EVENTS, onNodeInfo, nullptr};
    static const pw_device_events deviceEvents = {PW_VERSION_DEVICE_EVENTS, onDeviceInfo, nullptr};
    static const pw_metadata_events metadataEvents = {PW_VERSION_METADATA_EVENTS,
                                                      onMetadataProperty};
    auto *self = static_cast<PipeWireRegistryMirror *>(data);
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
        pw_node_add_listener(reinterpret_cast<pw_node *>(node->proxy), &node->listener, &nodeEvents,
                             node.get());
        std::lock_guard lock(self->mutex);
        self->nodes[id] = std::move(node);
    } else if (std::strcmp(type, PW_TYPE_INTERFACE_Device) == 0) {
        if (get(PW_KEY_MEDIA_CLASS) != "Audio/Device")
            return;
        auto dev = self->bind(id, PW_TYPE_INTERFACE_Device, PW_VERSION_DEVICE, props);
        if (!dev)
            return;
        pw_device_add_listener(reinterpret_cast<pw_device *>(dev->proxy), &dev->listener,
                               &deviceEvents, dev.get());
        std::lock_guard lock(self->mutex);
        self->pwDevices[id] = std::move(dev);
    } else if (std::strcmp(type, PW_TYPE_INTERFACE_Port) == 0) {
        PortObj port;
        port.id = id;
        port.node = uint32_t(std::strtoul(get(PW_KEY_NODE_ID).c_str(), nullptr, 10));
        port.output = get(PW_KEY_PORT_DIRECTION) == "out";
        port.index = uint32_t(std::strtoul(get(PW_KEY_PORT_ID).c_str(), nullptr, 10));
        port.channel = get(PW_KEY_AUDIO_CHANNEL);
        {
            std::lock_guard lock(self->mutex);
            self->ports[id] = port;
        }
        self->m_backend.streams.linkPending();
    } else if (std::strcmp(type, PW_TYPE_INTERFACE_Metadata) == 0) {
        const std::string name = get(PW_KEY_METADATA_NAME);
        if (name != "settings" && name != "default")
            return;
        auto md = std::make_unique<MetadataObj>();
        md->mirror = self;
        md->name = name;
        md->proxy = static_cast<pw_proxy *>(pw_registry_bind(
            self->m_registry, id, PW_TYPE_INTERFACE_Metadata, PW_VERSION_METADATA, 0));
        if (!md->proxy)
            return;
        pw_metadata_add_listener(reinterpret_cast<pw_metadata *>(md->proxy), &md->listener,
                                 &metadataEvents, md.get());
        std::lock_guard lock(self->mutex);
        self->metadata[id] = std::move(md);
    }
}

void PipeWireRegistryMirror::onGlobalRemove(void *data, uint32_t id)
{
    auto *self = static_cast<PipeWireRegistryMirror *>(data);
    self->m_backend.streams.nodeRemoved(id);
    bool rebuild = false;
    std::unique_ptr<BoundObj> bound;
    std::unique_ptr<MetadataObj> md;
    {
        std::lock_guard lock(self->mutex);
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

// ---- devices ---------------------------------------------------------------------------

void PipeWireRegistryMirror::rebuildDevices()
{
    bool changed = false;
    std::vector<std::shared_ptr<DeviceEntry>> gone;
    {
        std::lock_guard lock(mutex);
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
                entry->id = m_nextDevice++;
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
    for (const auto &entry : gone)
        m_backend.streams.endDevice(entry->id, entry->uid);
    if (changed)
        m_backend.postDeviceListChanged();
    m_backend.checkRates();
}

void PipeWireRegistryMirror::forget()
{
    {
        std::lock_guard lock(mutex);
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
                m_parkedAggregates.push_back(entry);
        devices.clear();
    }
    if (m_registry) {
        spa_hook_remove(&m_registryListener);
        pw_proxy_destroy(reinterpret_cast<pw_proxy *>(m_registry));
        m_registry = nullptr;
    }
}

void PipeWireRegistryMirror::unparkAggregates()
{
    std::lock_guard lock(mutex);
    // Aggregates first, as at start-up.
    devices.insert(devices.begin(), m_parkedAggregates.begin(), m_parkedAggregates.end());
    m_parkedAggregates.clear();
}

void PipeWireRegistryMirror::parkAll()
{
    std::lock_guard lock(mutex);
    m_parkedAggregates.insert(m_parkedAggregates.end(), devices.begin(), devices.end());
    devices.clear();
}

void PipeWireRegistryMirror::loadAggregates()
{
    QString error;
    if (!store.load(&error))
        console::log(QStringLiteral("aggregate devices: %1").arg(error));
    std::lock_guard lock(mutex);
    for (const QVariant &value : store.descriptions())
        addAggregateLocked(value.toMap());
}

std::shared_ptr<PipeWireRegistryMirror::DeviceEntry>
PipeWireRegistryMirror::addAggregateLocked(const QVariantMap &description)
{
    auto entry = std::make_shared<DeviceEntry>();
    entry->id = m_nextDevice++;
    entry->aggregate = true;
    entry->description = description;
    entry->uid = description.value(AudioAggregateKey::UID).toString();
    entry->name = description.value(AudioAggregateKey::Name).toString();
    entry->transport = AudioTransportType::Aggregate;
    devices.push_back(entry);
    return entry;
}

bool PipeWireRegistryMirror::setMetadata(const char *name, const char *key, const char *type,
                                         const QString &value)
{
    m_backend.connection.lock();
    pw_metadata *md = nullptr;
    {
        std::lock_guard lock(mutex);
        for (const auto &[id, obj] : metadata)
            if (obj->name == name)
                md = reinterpret_cast<pw_metadata *>(obj->proxy);
    }
    if (md)
        pw_metadata_set_property(md, PW_ID_CORE, key, type, value.toUtf8().constData());
    m_backend.connection.unlock();
    return md != nullptr;
}

// ---- reads -----------------------------------------------------------------------------

std::shared_ptr<PipeWireRegistryMirror::DeviceEntry>
PipeWireRegistryMirror::findLocked(AudioObjectID id) const
{
    for (const auto &entry : devices)
        if (entry->id == id)
            return entry;
    return nullptr;
}

std::shared_ptr<PipeWireRegistryMirror::DeviceEntry>
PipeWireRegistryMirror::findByUIDLocked(const QString &uid) const
{
    for (const auto &entry : devices)
        if (entry->uid == uid)
            return entry;
    return nullptr;
}

std::shared_ptr<PipeWireRegistryMirror::DeviceEntry>
PipeWireRegistryMirror::find(AudioObjectID id) const
{
    std::lock_guard lock(mutex);
    return findLocked(id);
}

std::vector<std::shared_ptr<PipeWireRegistryMirror::DeviceEntry>>
PipeWireRegistryMirror::subDevicesLocked(const DeviceEntry &aggregate) const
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

std::shared_ptr<PipeWireRegistryMirror::DeviceEntry>
PipeWireRegistryMirror::clockDevice(AudioObjectID id) const
{
    std::lock_guard lock(mutex);
    auto entry = findLocked(id);
    if (entry && entry->aggregate) {
        auto subs = subDevicesLocked(*entry);
        return subs.empty() ? nullptr : subs.front();
    }
    return entry;
}

std::vector<PipeWireRegistryMirror::ChannelPort>
PipeWireRegistryMirror::channelsLocked(const DeviceEntry &entry, AudioDeviceScope scope) const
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
        const auto positions = wordList(prop(p, SPA_KEY_AUDIO_POSITION));
        const uint32_t count = prop(p, PW_KEY_AUDIO_CHANNELS).toUInt();
        for (uint32_t c = 0; c < count; ++c) {
            ChannelPort cp = base;
            cp.channel = c < positions.size() ? positions[c] : "AUX" + std::to_string(c);
            out.push_back(cp);
        }
    }
    return out;
}

uint32_t PipeWireRegistryMirror::settingLocked(const char *key) const
{
    auto it = settings.find(key);
    return it == settings.end() ? 0 : uint32_t(std::strtoul(it->second.c_str(), nullptr, 10));
}

std::pair<uint32_t, uint32_t> PipeWireRegistryMirror::linkPorts(uint32_t ownNode, uint32_t ownIndex,
                                                                const ChannelPort &target) const
{
    uint32_t ownPort = 0, targetPort = 0;
    std::lock_guard lock(mutex);
    for (const auto &[id, port] : ports) {
        if (port.node == ownNode && port.output && port.index == ownIndex)
            ownPort = id;
        if (port.node == target.node && !port.output && port.channel == target.channel)
            targetPort = id;
    }
    return {ownPort, targetPort};
}
