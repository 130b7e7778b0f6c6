#pragma once

#include "platform/audio/AudioDeviceTypes.h"
#include "platform/audio/pipewire/AggregateDeviceStore.h"
#include "platform/audio/pipewire/PipeWireDeviceGroups.h"

#include <QString>
#include <QVariantMap>

#include <pipewire/pipewire.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

struct PipeWireBackend;

/** The server's objects as the registry tells them (audio nodes, devices, ports, the
    "settings" and "default" metadata) and the devices we list: the nodes grouped by
    PipeWireDeviceGroups, and our aggregates.

    Threads: the loop thread writes; control threads and the worker read under `mutex`. See
    PipeWireBackend.h for the lock order. */
class PipeWireRegistryMirror {
public:
    using Props = PipeWireDeviceGroups::Props;

    /** A node or device of the server that we bound to learn its full properties. */
    struct BoundObj {
        PipeWireRegistryMirror *mirror = nullptr;
        uint32_t id = 0;
        pw_proxy *proxy = nullptr;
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

    explicit PipeWireRegistryMirror(PipeWireBackend &backend);
    PipeWireRegistryMirror(const PipeWireRegistryMirror &) = delete;
    PipeWireRegistryMirror &operator=(const PipeWireRegistryMirror &) = delete;

    /** Listens to the registry of a new connection. Loop lock held. */
    void attach(pw_core *core);
    /** Forgets every object of the server; our aggregates wait, unlisted, for the next
        connection. Loop lock held. */
    void forget();
    /** Lists the waiting aggregates again, first, with their former ids. Loop lock held. */
    void unparkAggregates();
    /** Unlists every device until the server is found (it was never reached). Control thread,
        before the worker looks for it. */
    void parkAll();
    /** Lists the aggregates kept on disk. Control thread, at the start. */
    void loadAggregates();
    /** Lists a new aggregate. `mutex` held. */
    std::shared_ptr<DeviceEntry> addAggregateLocked(const QVariantMap &description);
    /** Sets a key of the "settings" or "default" metadata. Takes the loop lock. */
    bool setMetadata(const char *name, const char *key, const char *type, const QString &value);

    // Reads; the ...Locked ones with `mutex` held.
    std::shared_ptr<DeviceEntry> findLocked(AudioObjectID id) const;
    std::shared_ptr<DeviceEntry> findByUIDLocked(const QString &uid) const;
    std::shared_ptr<DeviceEntry> find(AudioObjectID id) const;
    /** The present sub-devices of an aggregate, main first. */
    std::vector<std::shared_ptr<DeviceEntry>> subDevicesLocked(const DeviceEntry &aggregate) const;
    /** The device whose clock an aggregate follows: its main sub-device. */
    std::shared_ptr<DeviceEntry> clockDevice(AudioObjectID id) const;
    std::vector<ChannelPort> channelsLocked(const DeviceEntry &entry, AudioDeviceScope scope) const;
    /** A numeric key of the "settings" metadata; 0 when absent. */
    uint32_t settingLocked(const char *key) const;
    /** The ids of output port `ownIndex` of a node and of `target`'s input port for its
        channel (0 for one that does not exist yet). */
    std::pair<uint32_t, uint32_t> linkPorts(uint32_t ownNode, uint32_t ownIndex,
                                            const ChannelPort &target) const;

    static QString prop(const Props &props, const char *key);
    /** The words of a list such as "[ FL, FR ]". */
    static std::vector<std::string> wordList(const QString &text);

    mutable std::mutex mutex;
    std::map<uint32_t, std::unique_ptr<BoundObj>> nodes;
    std::map<uint32_t, std::unique_ptr<BoundObj>> pwDevices;
    std::map<uint32_t, PortObj> ports;
    std::map<uint32_t, std::unique_ptr<MetadataObj>> metadata;
    Props settings;
    Props defaults;
    std::vector<std::shared_ptr<DeviceEntry>> devices;
    AggregateDeviceStore store;

private:
    static void onGlobal(void *data, uint32_t id, uint32_t permissions, const char *type,
                         uint32_t version, const spa_dict *dict);
    static void onGlobalRemove(void *data, uint32_t id);
    static void onNodeInfo(void *data, const pw_node_info *info);
    static void onDeviceInfo(void *data, const pw_device_info *info);
    static int onMetadataProperty(void *data, uint32_t subject, const char *key, const char *type,
                                  const char *value);
    static void takeInfo(BoundObj *obj, const spa_dict *props, bool propsChanged);
    std::unique_ptr<BoundObj> bind(uint32_t id, const char *type, uint32_t version,
                                   const Props &props);
    /** Groups the audio nodes into devices; keeps the ids of devices still present, ends our
        streams on those that went and tells the listeners. Loop thread. */
    void rebuildDevices();

    PipeWireBackend &m_backend;
    pw_registry *m_registry = nullptr; // loop lock
    spa_hook m_registryListener{};
    // Our aggregates while the server is gone; listed again, with their ids, when it is back.
    std::vector<std::shared_ptr<DeviceEntry>> m_parkedAggregates; // mutex
    AudioObjectID m_nextDevice = 100;                             // mutex
};
