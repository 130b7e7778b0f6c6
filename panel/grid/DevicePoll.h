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

/** Copies the switches that were read into the shared state; a switch whose read failed
    keeps its value. Main thread. */
void apply(const Readings &readings);

/** The status bar's OTG text: connected for state 1, not connected for anything else,
    including a device that did not answer. Pure. */
QString otgText(std::optional<uint8_t> state);

} // namespace DevicePoll
