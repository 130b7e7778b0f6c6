#pragma once

#include <QString>
#include <QVariant>

#include <cstdint>
#include <optional>

/** The numbers of the hardware panels: the ranges of their controls, the bytes sent to the
    device for them and the OTG output gain. Every conversion to a byte clamps to the
    control's range first and refuses NaN, so no value outside a range or undefined ever
    reaches the device. Pure. */
namespace HardwareValues {

inline constexpr int kMaxGainStep = 18;
inline constexpr int kMaxKnobValue = 100;
/** The headphone level is the knob value plus this, 27 to 127. */
inline constexpr int kHeadphoneLevelOffset = 27;
inline constexpr int kMaxHeadphoneLevel = kHeadphoneLevelOffset + kMaxKnobValue;

/** `value` clamped to 0..`max` with its fraction dropped; nothing for NaN. */
std::optional<int> clampedStep(double value, int max);

/** The byte of microphone gain step `step` (0 to 18), or nothing for NaN. */
std::optional<uint8_t> gainStepByte(double step);
/** The headphone level byte (27 to 127) of knob value `value` (0 to 100), or nothing for NaN. */
std::optional<uint8_t> headphoneLevelByte(double value);
/** The knob value of a headphone level read from the device, when it lies from 27 to 127. */
std::optional<int> headphoneKnobValue(uint8_t level);

/** The linear OTG output gain of knob value `value` (clamped to 0 to 100), in single
    precision: 10^(((value - 102) / 2.5) / 20), and 10^-4.8 (-96 dB) for 0. */
float otgGain(double value);

/** A knob value kept in the user defaults: the stored number clamped to 0..100 and
    truncated, or `fallback` when the key is missing or holds no number (then, unless
    missing, a console line names the key). */
int storedKnobValue(const QString &key, int fallback);

/** The gain readout "Mic 1：" (full-width colon) or "Mic 1:" (`asciiColon`), the gain of
    step `step` in dB and "dB". */
QString micReadout(int step, bool asciiColon = false);

} // namespace HardwareValues
