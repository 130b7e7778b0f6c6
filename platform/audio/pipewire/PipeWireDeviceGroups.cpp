/*
 * Folds a flat map of audio nodes into one entry per device. Each node gets a uid from its own
 * k7.device.uid, from its device object or from its own properties, and nodes with equal uids
 * share one Building. That collects node ids in a first pass; a second pass works out transport
 * and model from the identity properties kept with it. The maps are ordered by id, so a device's
 * lowest node id decides its place, name and identity. Nothing is kept between calls.
 */
#include "platform/audio/pipewire/PipeWireDeviceGroups.h"

#include "platform/audio/pipewire/PipeWireDeviceIdentity.h"

#include <algorithm>

namespace PipeWireDeviceGroups {

namespace {

QString prop(const Props &props, const char *key)
{
    auto it = props.find(key);
    return it == props.end() ? QString() : QString::fromStdString(it->second);
}

// The keys stand in order of preference; a key that is present but empty is passed over like a
// missing one.
QString firstOf(const Props &props, std::initializer_list<const char *> keys)
{
    for (const char *key : keys)
        if (QString v = prop(props, key); !v.isEmpty())
            return v;
    return {};
}

// The prefix match also takes in classes such as "Audio/Source/Virtual", while sinks must match
// exactly. "Audio/Duplex" counts as both.
bool isSourceClass(const std::string &mediaClass)
{
    return mediaClass.rfind("Audio/Source", 0) == 0 || mediaClass == "Audio/Duplex";
}

bool isSinkClass(const std::string &mediaClass)
{
    return mediaClass == "Audio/Sink" || mediaClass == "Audio/Duplex";
}

// Kept until all nodes are seen, because a later node can still set virtualNode.
struct Building {
    DeviceGroup group;
    Props identity; // the properties that carry bus and ids
    bool virtualNode = false;
};

} // namespace

bool isAudioNodeClass(const std::string &mediaClass)
{
    return isSourceClass(mediaClass) || isSinkClass(mediaClass);
}

std::vector<DeviceGroup> group(const std::map<uint32_t, Props> &nodes,
                               const std::map<uint32_t, Props> &devices)
{
    std::vector<Building> building;
    for (const auto &[id, p] : nodes) {
        const std::string mediaClass = prop(p, "media.class").toStdString();
        if (!isAudioNodeClass(mediaClass))
            continue;
        QString uid = prop(p, "k7.device.uid");
        QString name;
        Props identity = p;
        // The scope counts only beside a k7.device.uid; without one the media class alone decides
        // the sides.
        const QString scope = uid.isEmpty() ? QString() : prop(p, "k7.device.scope");
        const Props *device = nullptr;
        if (uid.isEmpty())
            if (const QString deviceId = prop(p, "device.id"); !deviceId.isEmpty())
                if (auto it = devices.find(deviceId.toUInt()); it != devices.end())
                    device = &it->second;
        if (!uid.isEmpty()) {
            name = firstOf(p, {"device.description"});
        } else if (device) {
            identity = *device;
            uid = firstOf(*device, {"device.bus-path", "device.name"});
            name = firstOf(*device, {"device.description", "device.nick"});
        } else {
            uid = prop(p, "device.bus-path");
            name = firstOf(p, {"device.description", "device.product.name"});
        }
        if (uid.isEmpty())
            uid = prop(p, "node.name");
        if (name.isEmpty())
            name = firstOf(p, {"node.description", "node.name"});
        if (uid.isEmpty())
            continue;

        auto b = std::find_if(building.begin(), building.end(),
                              [&uid](const Building &x) { return x.group.uid == uid; });
        // Only the first node sets name and identity; later ones just add their ids and may mark
        // the device virtual.
        if (b == building.end()) {
            building.push_back(Building{});
            b = building.end() - 1;
            b->group.uid = uid;
            b->group.name = name;
            b->identity = identity;
        }
        if (prop(p, "factory.name") == QLatin1String("support.null-audio-sink") ||
            mediaClass.find("/Virtual") != std::string::npos)
            b->virtualNode = true;
        // A sink with scope "input" lands in inputNodes only; a duplex node without a scope lands
        // in both lists.
        const bool input = scope == QLatin1String("input") ||
                           (scope != QLatin1String("output") && isSourceClass(mediaClass));
        const bool output = scope == QLatin1String("output") ||
                            (scope != QLatin1String("input") && isSinkClass(mediaClass));
        if (input)
            b->group.inputNodes.push_back(id);
        if (output)
            b->group.outputNodes.push_back(id);
        // This goes by class, not scope, so a sink that serves as the device's input is still its
        // playback node. The first sink wins.
        if (isSinkClass(mediaClass) && !b->group.playbackNode)
            b->group.playbackNode = id;
    }

    std::vector<DeviceGroup> out;
    out.reserve(building.size());
    for (Building &b : building) {
        const QString bus = prop(b.identity, "device.bus");
        b.group.transport = PipeWireDeviceIdentity::transportType(bus, b.virtualNode);
        QString product = prop(b.identity, "device.product.name");
        if (product.isEmpty())
            product = b.group.name;
        b.group.modelUID = PipeWireDeviceIdentity::modelUID(
            product, prop(b.identity, "device.vendor.id"), prop(b.identity, "device.product.id"));
        out.push_back(std::move(b.group));
    }
    return out;
}

} // namespace PipeWireDeviceGroups
