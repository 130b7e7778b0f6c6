/*
 * Converts between control values, device bytes and the OTG gain. The byte conversions share
 * clampedStep, which settles NaN and range before the cast to an integer. The headphone pair adds
 * and subtracts one offset, so knob value 40 is sent as 67 and 67 reads back as 40.
 */
#include "panel/grid/HardwareValues.h"

#include "panel/device/UsbControl.h"
#include "platform/foundation/Console.h"
#include "platform/foundation/UserDefaults.h"

#include <algorithm>
#include <cmath>

namespace HardwareValues {

std::optional<int> clampedStep(double value, int max)
{
    // std::clamp lets NaN through, and converting NaN to int is undefined, so it has to be caught
    // before the cast.
    if (std::isnan(value))
        return std::nullopt;
    return int(std::clamp(value, 0.0, double(max)));
}

std::optional<uint8_t> gainStepByte(double step)
{
    const std::optional<int> s = clampedStep(step, kMaxGainStep);
    if (!s)
        return std::nullopt;
    return uint8_t(*s);
}

std::optional<uint8_t> headphoneLevelByte(double value)
{
    const std::optional<int> v = clampedStep(value, kMaxKnobValue);
    if (!v)
        return std::nullopt;
    return uint8_t(*v + kHeadphoneLevelOffset);
}

std::optional<int> headphoneKnobValue(uint8_t level)
{
    if (level < kHeadphoneLevelOffset || level > kMaxHeadphoneLevel)
        return std::nullopt;
    return level - kHeadphoneLevelOffset;
}

float otgGain(double value)
{
    const float v = std::isnan(value) ? 0.0f : float(std::clamp(value, 0.0, double(kMaxKnobValue)));
    // Value 100 gives -2 dB steps, exponent -0.04 and a gain of about 0.912. Value 0 gives exactly
    // -102 and takes the fixed exponent, where the formula would give -2.04.
    const float db = v - 102.0f;
    const float exponent = db == -102.0f ? -4.8f : db / 2.5f / 20.0f;
    return std::pow(10.0f, exponent);
}

int storedKnobValue(const QString &key, int fallback)
{
    const QVariant stored = UserDefaults::standard().object(key);
    if (!stored.isValid())
        return fallback;
    bool ok = false;
    const double v = stored.toDouble(&ok);
    // The text "nan" converts successfully, so testing ok alone would let NaN reach the cast.
    if (!ok || std::isnan(v)) {
        console::print(
            QStringLiteral("The stored %1 is not a number; using %2.").arg(key).arg(fallback));
        return fallback;
    }
    return int(std::clamp(v, 0.0, double(kMaxKnobValue)));
}

QString micReadout(int step, bool asciiColon)
{
    return (asciiColon ? QStringLiteral("Mic 1:") : QStringLiteral("Mic 1：")) +
           QString::number(gainStepToDb(step)) + QStringLiteral("dB");
}

} // namespace HardwareValues
