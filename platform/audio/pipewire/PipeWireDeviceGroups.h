#pragma once

#include "platform/audio/AudioDeviceTypes.h"

#include <QString>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

/** How the audio server's nodes become devices. Pure functions over the properties the
    registry gives; no I/O. */
namespace PipeWireDeviceGroups {

/** A node's or device object's properties as the server gives them. */
using Props = std::map<std::string, std::string>;

/** One device made of one or more nodes. */
struct DeviceGroup {
    QString uid;
    QString name;
    std::optional<QString> modelUID;
    AudioTransportType transport = AudioTransportType::Unknown;
    /** Nodes whose output ports carry the device's input channels, by node id. */
    std::vector<uint32_t> inputNodes;
    /** Nodes whose input ports take the device's output channels, by node id. */
    std::vector<uint32_t> outputNodes;
    /** The node applications play into when the device is the default output. */
    std::optional<uint32_t> playbackNode;
};

/** Whether the server's media class names an audio node we group (sink, source, duplex). */
bool isAudioNodeClass(const std::string &mediaClass);

/** Groups audio nodes (id -> properties) into devices, in the order their first node comes.
    A node belongs to the device object its device.id names (UID: the device's bus path, else
    its name); a node without one to its own device.bus-path, else to its node name. Nodes
    that name a device with k7.device.uid belong to that device and carry the side that
    k7.device.scope says ("input" or "output"), whatever their media class: a sink that
    applications play into can be the device's input. Otherwise sources carry the input side,
    sinks the output side and duplex nodes both. Nodes of other classes and nodes without any
    name are left out. */
std::vector<DeviceGroup> group(const std::map<uint32_t, Props> &nodes,
                               const std::map<uint32_t, Props> &devices);

} // namespace PipeWireDeviceGroups
