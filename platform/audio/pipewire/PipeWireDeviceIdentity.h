#pragma once

#include "platform/audio/AudioDeviceTypes.h"

#include <QString>

#include <optional>

/** How a device found in the audio server's graph is named to the rest of the program. Pure
    functions over the server's property texts; no I/O. */
namespace PipeWireDeviceIdentity {

/** "<product>:<VID>:<PID>" with the ids as four upper-case hex digits ("0x309c" -> "309C").
    nullopt when the product is empty or an id is missing or not a 16-bit hex number. */
std::optional<QString> modelUID(const QString &product, const QString &vendorId,
                                const QString &productId);

/** A 16-bit id from the server's text ("0x309c", "309c") as four upper-case hex digits. */
std::optional<QString> hexId(const QString &text);

/** The transport for a device.bus value; `virtualNode` marks nodes made by the server itself
    (null sinks) when no bus is given. */
AudioTransportType transportType(const QString &bus, bool virtualNode);

} // namespace PipeWireDeviceIdentity
