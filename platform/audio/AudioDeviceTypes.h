#pragma once

#include <cstdint>
#include <vector>

/** Identifies a device (or the system object) within one AudioSystem. 0 is never a device. */
using AudioObjectID = uint32_t;
constexpr AudioObjectID kAudioObjectUnknown = 0;

/** The longest block, in frames, that a device delivers in one I/O cycle: servers go up to
    this, and buffers sized for a block are sized for it. */
constexpr uint32_t kMaxBlockFrames = 8192;

/** The side of a device a property or an I/O stream refers to. */
enum class AudioDeviceScope : uint32_t { Global = 0, Input = 1, Output = 2 };

/** How a device is attached. */
enum class AudioTransportType : uint32_t { Unknown, BuiltIn, Usb, Bluetooth, Virtual, Aggregate };

/** Device properties that listeners can observe. */
enum class AudioDeviceProperty : uint32_t { NominalSampleRate };

/** A channel map for I/O, one entry per channel of the side it indexes; -1 means "none".
    For capture: entry k is the device input channel delivered in stream channel k.
    For playback: entry d is the stream channel that feeds device output channel d. */
using AudioChannelMap = std::vector<int32_t>;

/** Keys of the aggregate-device description dictionary. */
namespace AudioAggregateKey {
inline constexpr const char *Name = "name";
inline constexpr const char *UID = "uid";
inline constexpr const char *SubDeviceList = "subdevices";
inline constexpr const char *MainSubDevice = "master";
/** In a sub-device entry: its UID and whether drift compensation is on (integer 0 or 1). */
inline constexpr const char *SubDeviceUID = "uid";
inline constexpr const char *SubDeviceDriftCompensation = "drift";
} // namespace AudioAggregateKey
