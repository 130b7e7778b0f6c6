/*
 * Keeps a local copy of the server's nodes, devices, ports and metadata and derives the device
 * list from it. After attach(), registry events on the loop thread bind the objects of interest,
 * their info events fill in properties, and rebuildDevices() regroups the nodes into DeviceEntry
 * objects. Readers take m_mutex and get copies or shared entries. Where both locks are needed, the
 * loop lock comes first, and calls into the streams or the back end are made with m_mutex not
 * held. forget() drops the server's side and parks the aggregates until unparkAggregates() lists
 * them again.
 */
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

// The result owns its strings, so it can outlive the event's dictionary. A null dictionary gives
// an empty map.
Props propsFrom(const spa_dict *dict)
{
    Props out;
    if (!dict)
        return out;
    const spa_dict_item *item;
    spa_dict_for_each(item, dict)
    {
        // Building a std::string from a null pointer is undefined, so items lacking a key or value
        // are skipped.
        if (item->key && item->value)
            out[item->key] = item->value;
    }
    return out;
}

} // namespace

PipeWireRegistryMirror::PipeWireRegistryMirror(PipeWireBackend &backend)
    : m_backend(backend), m_connection(backend.connection)
{
}

QString PipeWireRegistryMirror::prop(const Props &props, const char *key)
{
    auto it = props.find(key);
    return it == props.end() ? QString() : QString::fromStdString(it->second);
}

// Everything but letters, digits and underscores separates words: "[ FL, FR ]" gives "FL" and
// "FR".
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
    // Static because the listener keeps a pointer to this table for as long as it is registered.
    static const pw_registry_events registryEvents = {PW_VERSION_REGISTRY_EVENTS, onGlobal,
                                                      onGlobalRemove};
    m_registry = pw_core_get_registry(core, PW_VERSION_REGISTRY, 0);
    pw_registry_add_listener(m_registry, &m_registryListener, &registryEvents, this);
}

// Common end of node and device info events. hasInfo is set even when no properties came, since
// rebuildDevices() lists a node only once it is set.
void PipeWireRegistryMirror::takeInfo(BoundObj *obj, const spa_dict *props, bool propsChanged)
{
    PipeWireRegistryMirror *self = obj->mirror;
    {
        MutexLock lock(self->m_mutex);
        // State-only updates come with an empty property list and keep the ones we have.
        if (props && propsChanged)
            obj->props = propsFrom(props);
        obj->hasInfo = true;
    }
    // Called after the scope above has ended, because rebuildDevices() takes m_mutex itself.
    obj->mirror->rebuildDevices();
}

void PipeWireRegistryMirror::onNodeInfo(void *data, const pw_node_info *info)
{
    auto *node = static_cast<BoundObj *>(data);
    node->mirror->m_connection.assertLocked();
    // The change mask says which fields are news; the streams hear of a state only when it really
    // changed.
    if (info->change_mask & PW_NODE_CHANGE_MASK_STATE) {
        PipeWireStreams &streams = node->mirror->m_backend.streams;
        node->mirror->loopLock().assertSame(streams.loopLock());
        streams.nodeStateChanged(node->id, node->proxy, info->state);
    }
    takeInfo(node, info->props, info->change_mask & PW_NODE_CHANGE_MASK_PROPS);
}

void PipeWireRegistryMirror::onDeviceInfo(void *data, const pw_device_info *info)
{
    static_cast<BoundObj *>(data)->mirror->m_connection.assertLocked();
    takeInfo(static_cast<BoundObj *>(data), info->props,
             info->change_mask & PW_DEVICE_CHANGE_MASK_PROPS);
}

int PipeWireRegistryMirror::onMetadataProperty(void *data, uint32_t subject, const char *key,
                                               const char *, const char *value)
{
    auto *md = static_cast<MetadataObj *>(data);
    PipeWireRegistryMirror *self = md->mirror;
    self->m_connection.assertLocked();
    // Only properties set on the core itself are mirrored; those about other subjects are ignored.
    if (subject != PW_ID_CORE)
        return 0;
    {
        MutexLock lock(self->m_mutex);
        Props &target = md->name == "settings" ? self->m_settings : self->m_defaults;
        // A null key clears the whole set, a null value removes one key, and anything else sets
        // it.
        if (!key)
            target.clear();
        else if (!value)
            target.erase(key);
        else
            target[key] = value;
    }
    if (md->name == "settings") {
        self->loopLock().assertSame(self->m_backend.loopLock());
        self->m_backend.checkRates();
    }
    return 0;
}

// Serves both the first binding and the renewed one in refreshDefaults(). The listener is given
// the address of `md`, so the object must stay where it is until its hook is removed.
bool PipeWireRegistryMirror::bindMetadata(MetadataObj &md, uint32_t id)
{
    static const pw_metadata_events metadataEvents = {PW_VERSION_METADATA_EVENTS,
                                                      onMetadataProperty};
    md.proxy = static_cast<pw_proxy *>(
        pw_registry_bind(m_registry, id, PW_TYPE_INTERFACE_Metadata, PW_VERSION_METADATA, 0));
    if (!md.proxy)
        return false;
    pw_metadata_add_listener(reinterpret_cast<pw_metadata *>(md.proxy), &md.listener,
                             &metadataEvents, &md);
    return true;
}

// Null when no proxy could be made. The object lives on the heap so that the address given to its
// listener stays valid when the pointer moves into a map. Its properties start as the registry's
// and are replaced by the first info event that carries some.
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
    auto *self = static_cast<PipeWireRegistryMirror *>(data);
    self->m_connection.assertLocked();
    const Props props = propsFrom(dict);
    const auto get = [&props](const char *key) {
        auto it = props.find(key);
        return it == props.end() ? std::string() : it->second;
    };
    if (std::strcmp(type, PW_TYPE_INTERFACE_Node) == 0) {
        const std::string mediaClass = get(PW_KEY_MEDIA_CLASS);
        // Nodes of other classes are never bound, so they cannot appear in m_nodes or in any
        // device.
        if (!PipeWireDeviceGroups::isAudioNodeClass(mediaClass))
            return;
        auto node = self->bind(id, PW_TYPE_INTERFACE_Node, PW_VERSION_NODE, props);
        if (!node)
            return;
        // No rebuild here: the node has no info yet and would be left out. Its first info event
        // triggers the rebuild through takeInfo().
        pw_node_add_listener(reinterpret_cast<pw_node *>(node->proxy), &node->listener, &nodeEvents,
                             node.get());
        MutexLock lock(self->m_mutex);
        self->m_nodes[id] = std::move(node);
    } else if (std::strcmp(type, PW_TYPE_INTERFACE_Device) == 0) {
        if (get(PW_KEY_MEDIA_CLASS) != "Audio/Device")
            return;
        auto dev = self->bind(id, PW_TYPE_INTERFACE_Device, PW_VERSION_DEVICE, props);
        if (!dev)
            return;
        pw_device_add_listener(reinterpret_cast<pw_device *>(dev->proxy), &dev->listener,
                               &deviceEvents, dev.get());
        MutexLock lock(self->m_mutex);
        self->m_pwDevices[id] = std::move(dev);
    } else if (std::strcmp(type, PW_TYPE_INTERFACE_Port) == 0) {
        PortObj port;
        port.id = id;
        // A missing number reads as 0, since strtoul gives 0 for an empty text.
        port.node = uint32_t(std::strtoul(get(PW_KEY_NODE_ID).c_str(), nullptr, 10));
        port.output = get(PW_KEY_PORT_DIRECTION) == "out";
        port.index = uint32_t(std::strtoul(get(PW_KEY_PORT_ID).c_str(), nullptr, 10));
        port.channel = get(PW_KEY_AUDIO_CHANNEL);
        {
            // The port must be in m_ports, where linkPorts() looks, before linkPending() runs, and
            // m_mutex must be free again by then.
            MutexLock lock(self->m_mutex);
            self->m_ports[id] = port;
        }
        self->loopLock().assertSame(self->m_backend.streams.loopLock());
        self->m_backend.streams.linkPending();
    } else if (std::strcmp(type, PW_TYPE_INTERFACE_Metadata) == 0) {
        const std::string name = get(PW_KEY_METADATA_NAME);
        // onMetadataProperty() relies on this filter: whatever is not "settings" it stores as
        // defaults.
        if (name != "settings" && name != "default")
            return;
        auto md = std::make_unique<MetadataObj>();
        md->mirror = self;
        md->name = name;
        if (!self->bindMetadata(*md, id))
            return;
        MutexLock lock(self->m_mutex);
        self->m_metadata[id] = std::move(md);
    }
}

void PipeWireRegistryMirror::onGlobalRemove(void *data, uint32_t id)
{
    auto *self = static_cast<PipeWireRegistryMirror *>(data);
    self->m_connection.assertLocked();
    self->loopLock().assertSame(self->m_backend.streams.loopLock());
    // The streams are told of every removed id, before it is known here whether it was a node at
    // all.
    self->m_backend.streams.nodeRemoved(id);
    bool rebuild = false;
    // The removed object is moved out under m_mutex and its proxy destroyed after the mutex is let
    // go, so readers do not wait for that.
    std::unique_ptr<BoundObj> bound;
    std::unique_ptr<MetadataObj> md;
    {
        MutexLock lock(self->m_mutex);
        if (auto it = self->m_nodes.find(id); it != self->m_nodes.end()) {
            bound = std::move(it->second);
            self->m_nodes.erase(it);
            rebuild = true;
        } else if (auto dt = self->m_pwDevices.find(id); dt != self->m_pwDevices.end()) {
            bound = std::move(dt->second);
            self->m_pwDevices.erase(dt);
            rebuild = true;
        } else if (auto mt = self->m_metadata.find(id); mt != self->m_metadata.end()) {
            // Values of a metadata object do not outlive it, so its set is emptied as well.
            md = std::move(mt->second);
            self->m_metadata.erase(mt);
            (md->name == "settings" ? self->m_settings : self->m_defaults).clear();
        } else {
            // Ports have no proxy to destroy, and erasing an id that was never stored does
            // nothing.
            self->m_ports.erase(id);
        }
    }
    if (bound) {
        // The hook goes first, so that no event can reach `bound`, which is freed when this
        // function returns.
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
    // Two passes: the first keeps the entries whose uid still has a group, the second updates them
    // or appends new ones. With aggregate X and devices A and B listed and groups B and C found, A
    // is gone, X and B keep id and place, and C is added with a new id.
    bool changed = false;
    std::vector<std::shared_ptr<DeviceEntry>> gone;
    {
        MutexLock lock(m_mutex);
        std::map<uint32_t, Props> nodeProps, deviceProps;
        // A node waits for its first info event, as the registry's own properties may be fewer.
        // Device objects are used at once.
        for (const auto &[id, node] : m_nodes)
            if (node->hasInfo)
                nodeProps.emplace(id, node->props);
        for (const auto &[id, dev] : m_pwDevices)
            deviceProps.emplace(id, dev->props);
        const auto groups = PipeWireDeviceGroups::group(nodeProps, deviceProps);

        std::vector<std::shared_ptr<DeviceEntry>> next;
        for (const auto &entry : m_devices) {
            // Aggregates do not come from the server's nodes, so a missing group says nothing
            // about them.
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
                // The counter only goes up, so a device that vanishes and returns gets a new id,
                // and an old id cannot come to mean another device.
                entry->id = m_nextDevice++;
                next.push_back(entry);
                changed = true;
            } else {
                // Copy on write: readers may hold the previous entry.
                entry = std::make_shared<DeviceEntry>(**it);
                *it = entry;
            }
            // Assigns only the DeviceGroup part, so the entry's own id survives. A changed name or
            // node list does not set `changed`; only devices that come or go do.
            static_cast<PipeWireDeviceGroups::DeviceGroup &>(*entry) = g;
        }
        m_devices = std::move(next);
    }
    loopLock().assertSame(m_backend.streams.loopLock());
    // By now m_devices no longer holds these entries, so a lookup made from here on cannot find a
    // device that is being ended.
    for (const auto &entry : gone)
        m_backend.streams.endDevice(entry->id, entry->uid);
    if (changed)
        m_backend.postDeviceListChanged();
    loopLock().assertSame(m_backend.loopLock());
    m_backend.checkRates();
}

// Leaves the mirror ready for another attach(). The caller holds the loop lock, and the streams
// are gone. A second call does no harm, as the maps are empty and m_registry is null by then.
void PipeWireRegistryMirror::forget()
{
    {
        MutexLock lock(m_mutex);
        for (auto &[id, node] : m_nodes) {
            spa_hook_remove(&node->listener);
            pw_proxy_destroy(node->proxy);
        }
        for (auto &[id, dev] : m_pwDevices) {
            spa_hook_remove(&dev->listener);
            pw_proxy_destroy(dev->proxy);
        }
        for (auto &[id, md] : m_metadata) {
            spa_hook_remove(&md->listener);
            pw_proxy_destroy(md->proxy);
        }
        m_nodes.clear();
        m_pwDevices.clear();
        m_metadata.clear();
        m_ports.clear();
        m_settings.clear();
        m_defaults.clear();
        // Only aggregates are parked. The server's devices are dropped and get new ids when they
        // are seen again.
        for (auto &entry : m_devices)
            if (entry->aggregate)
                m_parkedAggregates.push_back(entry);
        m_devices.clear();
    }
    if (m_registry) {
        spa_hook_remove(&m_registryListener);
        pw_proxy_destroy(reinterpret_cast<pw_proxy *>(m_registry));
        m_registry = nullptr;
    }
}

void PipeWireRegistryMirror::unparkAggregates()
{
    // The very same entries return, so an aggregate's id stays valid across a lost connection.
    MutexLock lock(m_mutex);
    // Aggregates first, as at start-up.
    m_devices.insert(m_devices.begin(), m_parkedAggregates.begin(), m_parkedAggregates.end());
    m_parkedAggregates.clear();
}

void PipeWireRegistryMirror::parkAll()
{
    // Unlike forget(), this parks whatever is listed, without testing the aggregate flag.
    MutexLock lock(m_mutex);
    m_parkedAggregates.insert(m_parkedAggregates.end(), m_devices.begin(), m_devices.end());
    m_devices.clear();
}

void PipeWireRegistryMirror::loadAggregates()
{
    QString error;
    MutexLock lock(m_mutex);
    // A failed load is only logged; the loop then adds whatever descriptions the store holds.
    if (!m_store.load(&error))
        console::log(QStringLiteral("aggregate devices: %1").arg(error));
    for (const QVariant &value : m_store.descriptions())
        addAggregateLocked(value.toMap());
}

OSStatus PipeWireRegistryMirror::addAggregate(const QVariantMap &description, const QString &uid,
                                              const QStringList &subDeviceUIDs, AudioObjectID &id)
{
    // One lock spans the checks and the insertion, so two callers with the same uid cannot both
    // succeed.
    MutexLock lock(m_mutex);
    if (findByUIDLocked(uid))
        return kAudioHardwareIllegalOperationError;
    for (const QString &subUID : subDeviceUIDs) {
        auto sub = findByUIDLocked(subUID);
        // Aggregates do not nest: a sub-device must be listed now and be a device of the server.
        if (!sub || sub->aggregate)
            return kAudioHardwareBadDeviceError;
    }
    QString error;
    // Stored before it is listed, so a failure leaves the device list and `id` untouched.
    if (!m_store.add(description, &error)) {
        console::log(QStringLiteral("aggregate device not kept: %1").arg(error));
        return kAudioHardwareUnspecifiedError;
    }
    id = addAggregateLocked(description)->id;
    return noErr;
}

// Needs m_mutex held. It does not look for a duplicate uid; addAggregate() does that beforehand.
// Ids come from the counter the server's devices use, so the two kinds cannot clash.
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
    m_devices.push_back(entry);
    return entry;
}

bool PipeWireRegistryMirror::setMetadata(const char *name, const char *key, const char *type,
                                         const QString &value)
{
    // The loop lock is held from the lookup to the call, because the loop thread could otherwise
    // destroy the proxy in between.
    m_connection.lock();
    pw_metadata *md = nullptr;
    {
        MutexLock lock(m_mutex);
        for (const auto &[id, obj] : m_metadata)
            if (obj->name == name)
                md = reinterpret_cast<pw_metadata *>(obj->proxy);
    }
    // A null string deletes the key, while an empty but non-null one is written as a value. The
    // UTF-8 temporary lives until the call returns.
    if (md)
        pw_metadata_set_property(md, PW_ID_CORE, key, value.isNull() ? nullptr : type,
                                 value.isNull() ? nullptr : value.toUtf8().constData());
    m_connection.unlock();
    // Tells only that the metadata object was there, not that the server took the value.
    return md != nullptr;
}

// Binds the "default" metadata anew, which makes the server send all its keys again. True means
// only that the new binding exists; the keys arrive later through onMetadataProperty().
bool PipeWireRegistryMirror::refreshDefaults()
{
    m_connection.lock();
    MetadataObj *md = nullptr;
    uint32_t id = 0;
    {
        MutexLock lock(m_mutex);
        for (const auto &[mid, obj] : m_metadata)
            if (obj->name == "default") {
                md = obj.get();
                id = mid;
            }
        // Without this, a key that is no longer set would linger, as the new binding does not
        // mention it.
        if (md)
            m_defaults.clear(); // the new binding sends every key that is set
    }
    bool bound = false;
    if (md) {
        spa_hook_remove(&md->listener);
        pw_proxy_destroy(md->proxy);
        md->proxy = nullptr;
        // The hook is cleared because bindMetadata() registers the same one again.
        md->listener = {};
        bound = bindMetadata(*md, id);
    }
    m_connection.unlock();
    return bound;
}

// ---- reads -----------------------------------------------------------------------------

std::shared_ptr<PipeWireRegistryMirror::DeviceEntry>
PipeWireRegistryMirror::findLocked(AudioObjectID id) const
{
    for (const auto &entry : m_devices)
        if (entry->id == id)
            return entry;
    return nullptr;
}

// Aggregates are found too, so a caller that wants a device of the server has to test the flag
// itself.
std::shared_ptr<PipeWireRegistryMirror::DeviceEntry>
PipeWireRegistryMirror::findByUIDLocked(const QString &uid) const
{
    for (const auto &entry : m_devices)
        if (entry->uid == uid)
            return entry;
    return nullptr;
}

std::vector<AudioObjectID> PipeWireRegistryMirror::deviceIDs() const
{
    MutexLock lock(m_mutex);
    std::vector<AudioObjectID> out;
    for (const auto &entry : m_devices)
        out.push_back(entry->id);
    return out;
}

// The entry is a snapshot: rebuildDevices() replaces entries instead of changing them, so it can
// be read without the mutex, though it may be out of date.
std::shared_ptr<const PipeWireRegistryMirror::DeviceEntry>
PipeWireRegistryMirror::find(AudioObjectID id) const
{
    MutexLock lock(m_mutex);
    return findLocked(id);
}

std::vector<AudioObjectID> PipeWireRegistryMirror::subDeviceIDs(AudioObjectID id) const
{
    MutexLock lock(m_mutex);
    std::vector<AudioObjectID> out;
    auto entry = findLocked(id);
    if (entry && entry->aggregate)
        for (const auto &sub : subDevicesLocked(*entry))
            out.push_back(sub->id);
    return out;
}

// An unknown id gives nullopt, a device without channels on that side 0. An aggregate gives the
// sum over the sub-devices present: 2 and 4 outputs make 6.
std::optional<uint32_t> PipeWireRegistryMirror::channelCount(AudioObjectID id,
                                                             AudioDeviceScope scope) const
{
    MutexLock lock(m_mutex);
    auto entry = findLocked(id);
    if (!entry)
        return std::nullopt;
    if (!entry->aggregate)
        return uint32_t(channelsLocked(*entry, scope).size());
    uint32_t sum = 0;
    for (const auto &sub : subDevicesLocked(*entry))
        sum += uint32_t(channelsLocked(*sub, scope).size());
    return sum;
}

std::vector<PipeWireRegistryMirror::ChannelPort>
PipeWireRegistryMirror::channels(const DeviceEntry &entry, AudioDeviceScope scope) const
{
    MutexLock lock(m_mutex);
    return channelsLocked(entry, scope);
}

PipeWireRegistryMirror::Props PipeWireRegistryMirror::settings() const
{
    MutexLock lock(m_mutex);
    return m_settings;
}

PipeWireRegistryMirror::Props PipeWireRegistryMirror::defaults() const
{
    MutexLock lock(m_mutex);
    return m_defaults;
}

std::optional<PipeWireRegistryMirror::Props> PipeWireRegistryMirror::nodeProps(uint32_t node) const
{
    MutexLock lock(m_mutex);
    auto it = m_nodes.find(node);
    if (it == m_nodes.end())
        return std::nullopt;
    return it->second->props;
}

QStringList PipeWireRegistryMirror::outputNodeNames() const
{
    std::vector<std::pair<long, QString>> outputs;
    {
        MutexLock lock(m_mutex);
        for (const auto &[id, node] : m_nodes) {
            const QString mediaClass = prop(node->props, PW_KEY_MEDIA_CLASS);
            const QString name = prop(node->props, PW_KEY_NODE_NAME);
            if (name.isEmpty() || (mediaClass != QLatin1String("Audio/Sink") &&
                                   mediaClass != QLatin1String("Audio/Duplex")))
                continue;
            // A missing or unreadable priority counts as 0 and so sorts behind the positive ones.
            outputs.emplace_back(prop(node->props, "priority.session").toLong(), name);
        }
    }
    // Highest priority first; equal ones keep the order of their node ids. Ids 1, 2 and 3 with
    // priorities 1000, 0 and 1000 come out as 1, 3, 2.
    std::stable_sort(outputs.begin(), outputs.end(),
                     [](const auto &a, const auto &b) { return a.first > b.first; });
    QStringList names;
    for (const auto &[priority, name] : outputs)
        names.append(name);
    return names;
}

std::optional<AudioObjectID>
PipeWireRegistryMirror::deviceWithPlaybackNode(const QString &nodeName) const
{
    MutexLock lock(m_mutex);
    // Aggregates have no playback node and are therefore never the answer.
    for (const auto &entry : m_devices)
        if (entry->playbackNode)
            if (auto n = m_nodes.find(*entry->playbackNode);
                n != m_nodes.end() && prop(n->second->props, PW_KEY_NODE_NAME) == nodeName)
                return entry->id;
    return std::nullopt;
}

std::vector<std::shared_ptr<PipeWireRegistryMirror::DeviceEntry>>
PipeWireRegistryMirror::subDevicesLocked(const DeviceEntry &aggregate) const
{
    std::vector<std::shared_ptr<DeviceEntry>> out;
    const auto parsed = AggregateDescription::parse(aggregate.description);
    if (!parsed)
        return out;
    // The result follows the order of the description. Sub-devices that are not listed now are
    // skipped, so it can be shorter than the description.
    for (const QString &uid : parsed->subDeviceUIDs) {
        auto sub = findByUIDLocked(uid);
        if (sub && !sub->aggregate)
            out.push_back(sub);
    }
    return out;
}

std::shared_ptr<const PipeWireRegistryMirror::DeviceEntry>
PipeWireRegistryMirror::clockDevice(AudioObjectID id) const
{
    MutexLock lock(m_mutex);
    auto entry = findLocked(id);
    if (entry && entry->aggregate) {
        // The first sub-device present is taken: if the one named first is away, the next steps
        // in. Null when none is there.
        auto subs = subDevicesLocked(*entry);
        return subs.empty() ? nullptr : subs.front();
    }
    return entry;
}

// Lists the channels node by node, in the order the entry holds its nodes; nodes the server has
// since removed are skipped. Needs m_mutex held.
std::vector<PipeWireRegistryMirror::ChannelPort>
PipeWireRegistryMirror::channelsLocked(const DeviceEntry &entry, AudioDeviceScope scope) const
{
    std::vector<ChannelPort> out;
    const bool input = scope == AudioDeviceScope::Input;
    for (uint32_t nodeId : input ? entry.inputNodes : entry.outputNodes) {
        auto it = m_nodes.find(nodeId);
        if (it == m_nodes.end())
            continue;
        const Props &p = it->second->props;
        ChannelPort base;
        base.node = nodeId;
        base.nodeName = prop(p, PW_KEY_NODE_NAME).toStdString();
        base.mediaClass = prop(p, PW_KEY_MEDIA_CLASS).toStdString();
        std::vector<const PortObj *> found;
        // The directions cross over: a device's input channels leave its node through output
        // ports, and its output channels enter through input ports.
        for (const auto &[portId, port] : m_ports)
            if (port.node == nodeId && port.output == input)
                found.push_back(&port);
        // m_ports is ordered by global id, which need not follow the channel order, so the port
        // index decides.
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
        // Names come from the position list as far as it goes: a count of 4 with "FL,FR" gives FL,
        // FR, AUX2, AUX3. These entries carry no port id. Without a channel count the node adds
        // nothing.
        for (uint32_t c = 0; c < count; ++c) {
            ChannelPort cp = base;
            cp.channel = c < positions.size() ? positions[c] : "AUX" + std::to_string(c);
            out.push_back(cp);
        }
    }
    return out;
}

uint32_t PipeWireRegistryMirror::setting(const char *key) const
{
    MutexLock lock(m_mutex);
    auto it = m_settings.find(key);
    // 0 stands for a key that is not set as well as for text that is no number.
    return it == m_settings.end() ? 0 : uint32_t(std::strtoul(it->second.c_str(), nullptr, 10));
}

std::pair<uint32_t, uint32_t> PipeWireRegistryMirror::linkPorts(uint32_t ownNode, uint32_t ownIndex,
                                                                const ChannelPort &target) const
{
    // 0 means that the port is not known yet, so both values need a check before use.
    uint32_t ownPort = 0, targetPort = 0;
    MutexLock lock(m_mutex);
    for (const auto &[id, port] : m_ports) {
        if (port.node == ownNode && port.output && port.index == ownIndex)
            ownPort = id;
        // The own port is found by index, the target by channel name. The target's stored port id
        // is not used, as a ChannelPort made before the ports came has none.
        if (port.node == target.node && !port.output && port.channel == target.channel)
            targetPort = id;
    }
    return {ownPort, targetPort};
}
