#pragma once

#include "platform/audio/AudioDeviceTypes.h"
#include "platform/audio/AudioUnitTypes.h"
#include "platform/audio/pipewire/AggregateDeviceStore.h"
#include "platform/audio/pipewire/PipeWireConnection.h"
#include "platform/audio/pipewire/PipeWireDeviceGroups.h"
#include "platform/audio/pipewire/PipeWireLoopLock.h"
#include "platform/foundation/ThreadSafety.h"

#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <pipewire/pipewire.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct PipeWireBackend;

/** The server's objects as the registry tells them (audio nodes, devices, ports, the
    "settings" and "default" metadata) and the devices we list: the nodes grouped by
    PipeWireDeviceGroups, and our aggregates.

    Threads: the loop thread writes; control threads and the worker read through the methods,
    which take the mirror's lock and give copies. See PipeWireBackend.h for the lock order. */
class PipeWireRegistryMirror {
public:
    using Props = PipeWireDeviceGroups::Props;

    /** A node or device of the server that we bound to learn its full properties. */
    struct BoundObj {
        PipeWireRegistryMirror *mirror = nullptr;
        uint32_t id = 0;
        pw_proxy *proxy GUARDED_BY(pipeWireLoop) = nullptr;
        spa_hook listener{};
        Props props;
        bool hasInfo = false;
    };
    struct PortObj {
        uint32_t id = 0;
        uint32_t node = 0;
        bool output = false;
        uint32_t index = 0;
        std::string channel;
    };
    struct MetadataObj {
        PipeWireRegistryMirror *mirror = nullptr;
        std::string name;
        pw_proxy *proxy GUARDED_BY(pipeWireLoop) = nullptr;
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

    explicit PipeWireRegistryMirror(PipeWireBackend &backend);

    /** The back end's loop lock, as this part names it (PipeWireBackend.h). */
    PipeWireLoopLock &loopLock() const RETURN_CAPABILITY(m_connection.loopLock())
    {
        return m_connection.loopLock();
    }
    PipeWireRegistryMirror(const PipeWireRegistryMirror &) = delete;
    PipeWireRegistryMirror &operator=(const PipeWireRegistryMirror &) = delete;

    /** Listens to the registry of a new connection. Loop lock held. */
    void attach(pw_core *core) REQUIRES_LOOP(loopLock());
    /** Forgets every object of the server; our aggregates wait, unlisted, for the next
        connection. Loop lock held. */
    void forget() REQUIRES_LOOP(loopLock()) EXCLUDES(m_mutex);
    /** Lists the waiting aggregates again, first, with their former ids. Loop lock held. */
    void unparkAggregates() REQUIRES_LOOP(loopLock()) EXCLUDES(m_mutex);
    /** Unlists every device until the server is found (it was never reached). Control thread,
        before the worker looks for it. */
    void parkAll() EXCLUDES(m_mutex);
    /** Lists the aggregates kept on disk. Control thread, at the start. */
    void loadAggregates() EXCLUDES(m_mutex);
    /** Keeps and lists a new aggregate, unless its UID is taken (illegal operation) or a
        sub-device is missing (bad device). Control threads. */
    OSStatus addAggregate(const QVariantMap &description, const QString &uid,
                          const QStringList &subDeviceUIDs, AudioObjectID &id) EXCLUDES(m_mutex);
    /** Binds the "default" metadata anew, so that the server sends all of it again: a binding
        kept since the session manager was stopped and continued (with a writer gone in
        between) may get no more of its changes. A round trip after this has the server's
        present state. False without that metadata. Takes the loop lock. */
    bool refreshDefaults() EXCLUDES(m_mutex, loopLock());
    /** The node names of the present outputs that can be the default, by the session
        manager's priority (priority.session), highest first. */
    QStringList outputNodeNames() const EXCLUDES(m_mutex);
    /** Sets a key of the "settings" or "default" metadata; a null value removes it. Takes the
        loop lock. */
    bool setMetadata(const char *name, const char *key, const char *type, const QString &value)
        EXCLUDES(m_mutex, loopLock());

    // Reads: each takes the lock and gives a copy. A listed entry never changes (a change
    // lists a new one), so the entries given stay as they were.
    std::vector<AudioObjectID> deviceIDs() const EXCLUDES(m_mutex);
    std::shared_ptr<const DeviceEntry> find(AudioObjectID id) const EXCLUDES(m_mutex);
    /** The present sub-devices of an aggregate, main first; none for other devices. */
    std::vector<AudioObjectID> subDeviceIDs(AudioObjectID id) const EXCLUDES(m_mutex);
    /** The device whose clock an aggregate follows: its main sub-device. */
    std::shared_ptr<const DeviceEntry> clockDevice(AudioObjectID id) const EXCLUDES(m_mutex);
    /** The channels of one side of a device (an aggregate's: its sub-devices'). */
    std::optional<uint32_t> channelCount(AudioObjectID id, AudioDeviceScope scope) const
        EXCLUDES(m_mutex);
    std::vector<ChannelPort> channels(const DeviceEntry &entry, AudioDeviceScope scope) const
        EXCLUDES(m_mutex);
    /** A numeric key of the "settings" metadata; 0 when absent. */
    uint32_t setting(const char *key) const EXCLUDES(m_mutex);
    /** The "settings" and "default" metadata. */
    Props settings() const EXCLUDES(m_mutex);
    Props defaults() const EXCLUDES(m_mutex);
    /** The properties of an audio node of the server. */
    std::optional<Props> nodeProps(uint32_t node) const EXCLUDES(m_mutex);
    /** The device whose playback node has this node name. */
    std::optional<AudioObjectID> deviceWithPlaybackNode(const QString &nodeName) const
        EXCLUDES(m_mutex);
    /** The ids of output port `ownIndex` of a node and of `target`'s input port for its
        channel (0 for one that does not exist yet). */
    std::pair<uint32_t, uint32_t> linkPorts(uint32_t ownNode, uint32_t ownIndex,
                                            const ChannelPort &target) const EXCLUDES(m_mutex);

    static QString prop(const Props &props, const char *key);
    /** The words of a list such as "[ FL, FR ]". */
    static std::vector<std::string> wordList(const QString &text);

private:
    static void onGlobal(void *data, uint32_t id, uint32_t permissions, const char *type,
                         uint32_t version, const spa_dict *dict);
    static void onGlobalRemove(void *data, uint32_t id);
    static void onNodeInfo(void *data, const pw_node_info *info);
    static void onDeviceInfo(void *data, const pw_device_info *info);
    static int onMetadataProperty(void *data, uint32_t subject, const char *key, const char *type,
                                  const char *value);
    /** Binds metadata object `id` into `md` and listens to it. Loop thread. */
    bool bindMetadata(MetadataObj &md, uint32_t id) REQUIRES_LOOP(loopLock());
    static void takeInfo(BoundObj *obj, const spa_dict *props, bool propsChanged)
        REQUIRES_LOOP(obj->mirror->loopLock());
    std::unique_ptr<BoundObj> bind(uint32_t id, const char *type, uint32_t version,
                                   const Props &props) REQUIRES_LOOP(loopLock());
    /** Groups the audio nodes into devices; keeps the ids of devices still present, ends our
        streams on those that went and tells the listeners. Loop thread. */
    void rebuildDevices() REQUIRES_LOOP(loopLock()) EXCLUDES(m_mutex);
    std::shared_ptr<DeviceEntry> addAggregateLocked(const QVariantMap &description)
        REQUIRES(m_mutex);
    std::shared_ptr<DeviceEntry> findLocked(AudioObjectID id) const REQUIRES(m_mutex);
    std::shared_ptr<DeviceEntry> findByUIDLocked(const QString &uid) const REQUIRES(m_mutex);
    std::vector<std::shared_ptr<DeviceEntry>> subDevicesLocked(const DeviceEntry &aggregate) const
        REQUIRES(m_mutex);
    std::vector<ChannelPort> channelsLocked(const DeviceEntry &entry, AudioDeviceScope scope) const
        REQUIRES(m_mutex);

    PipeWireBackend &m_backend;
    // The backend's connection: the path through which this part names the loop lock.
    PipeWireConnection &m_connection;
    pw_registry *m_registry GUARDED_BY(loopLock()) = nullptr;
    spa_hook m_registryListener{};
    // Third in the lock order (PipeWireBackend.h); never held while calling out of the mirror.
    mutable Mutex m_mutex;
    std::map<uint32_t, std::unique_ptr<BoundObj>> m_nodes GUARDED_BY(m_mutex);
    std::map<uint32_t, std::unique_ptr<BoundObj>> m_pwDevices GUARDED_BY(m_mutex);
    std::map<uint32_t, PortObj> m_ports GUARDED_BY(m_mutex);
    std::map<uint32_t, std::unique_ptr<MetadataObj>> m_metadata GUARDED_BY(m_mutex);
    Props m_settings GUARDED_BY(m_mutex);
    Props m_defaults GUARDED_BY(m_mutex);
    std::vector<std::shared_ptr<DeviceEntry>> m_devices GUARDED_BY(m_mutex);
    AggregateDeviceStore m_store GUARDED_BY(m_mutex);
    // Our aggregates while the server is gone; listed again, with their ids, when it is back.
    std::vector<std::shared_ptr<DeviceEntry>> m_parkedAggregates GUARDED_BY(m_mutex);
    AudioObjectID m_nextDevice GUARDED_BY(m_mutex) = 100;
};
