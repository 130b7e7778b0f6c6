/*
 * Writes the stored gains back to one output mixer. Its position in the shared list comes first,
 * since both the stored-volume lookup and the OTG test depend on it.
 */
#include "panel/grid/StoredGains.h"

#include "panel/audio/Output.h"
#include "panel/controls/HoverButton.h"
#include "panel/device/ZYLShareHelper.h"
#include "panel/grid/HardwareValues.h"
#include "platform/audio/AudioUnitTypes.h"

namespace StoredGains {

namespace {

constexpr int kOtgFirstIndex = 2;
constexpr int kOtgLastIndex = 3;

} // namespace

void reapply(Output &output, const std::function<double()> &otgVolume)
{
    const auto &outputs = ZYLShareHelper::shared().outputUnits;
    if (!outputs)
        return;
    int index = -1;
    for (size_t i = 0; i < outputs->size(); ++i) {
        if ((*outputs)[i].get() == &output)
            index = int(i);
    }
    MatrixMixerUnit *mixer = output.mixerUnit.get();
    if (index < 0 || !mixer)
        return;
    for (int source = 1; source <= Output::kSourceCount; ++source) {
        const std::optional<float> volume = HoverButton::storedVolume(source, index + 1);
        // A crosspoint without a stored volume keeps the gain the mixer has now.
        if (!volume)
            continue;
        // Each source feeds two neighbouring channels: source 3 sets inputs 4 and 5, and a stored
        // 50 becomes gain 0.5.
        for (int k = 0; k < 2; ++k)
            mixer->setParameter(kMatrixMixerParam_Volume, AudioUnitScope::Input,
                                uint32_t((source - 1) * 2 + k), *volume / 100.0f, 0);
    }
    // Calling an empty std::function throws, so otgVolume is tested before use.
    if (index >= kOtgFirstIndex && index <= kOtgLastIndex && otgVolume)
        mixer->setParameter(kMatrixMixerParam_Volume, AudioUnitScope::Global,
                            kMatrixMixerMasterElement, HardwareValues::otgGain(otgVolume()), 0);
}

} // namespace StoredGains
