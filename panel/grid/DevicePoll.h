#pragma once

#include <QString>

#include <cstdint>
#include <optional>

/** The switch reads of the grid layout's 0.1 s tick: the OTG link state and the four
    switches the interface reports (phantom power, microphone mute, headphone "Hi",
    headphone mute). Each read stores into its own byte, so a read that fails reports
    nothing rather than the byte of the read before it. */
namespace DevicePoll {

struct Readings {
    std::optional<uint8_t> otg;
    std::optional<uint8_t> phantom;
    std::optional<uint8_t> micMute;
    std::optional<uint8_t> hpHi;
    std::optional<uint8_t> hpMute;
};

/** Sends the five reads in their order. Blocks for up to five transfers: call it on the USB
    worker, never on the main thread. */
Readings read();

/** The microphone's read-back: phantom power, mute and gain step, each nothing when its
    read failed. */
struct MicReadings {
    std::optional<uint8_t> phantom;
    std::optional<uint8_t> mute;
    std::optional<uint8_t> gain;
};
/** Sends the three microphone reads in that order. Blocks: USB worker only. */
MicReadings readMic();

/** The headphone read-back: "Hi", mute and level, each nothing when its read failed or was
    not made. */
struct HeadphoneReadings {
    std::optional<uint8_t> hi;
    std::optional<uint8_t> mute;
    std::optional<uint8_t> level;
};
/** Sends the "Hi" and mute reads, then the level read when `withLevel`. Blocks: USB worker
    only. */
HeadphoneReadings readHeadphone(bool withLevel);

/** Copies the switches that were read into the shared state; a switch whose read failed
    keeps its value. Main thread. */
void apply(const Readings &readings);

/** The status bar's OTG text: connected for state 1, not connected for anything else,
    including a device that did not answer. Pure. */
QString otgText(std::optional<uint8_t> state);

} // namespace DevicePoll
