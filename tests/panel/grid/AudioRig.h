#pragma once

#include "../audio/SimulatedRig.h"
#include "panel/audio/Output.h"
#include "panel/audio/ZYLAudioHelper.h"
#include "platform/audio/AudioUnitTypes.h"

#include <cmath>
#include <memory>

/** The simulated interface and virtual device with the audio-unit manager built on them
    (14 capture engines, 12 output mixers), published in the shared state as at set-up. */
struct AudioRig {
    SimulatedRig rig;
    std::shared_ptr<ZYLAudioHelper> helper;

    AudioRig()
    {
        helper = ZYLAudioHelper::init(rig.aggregate, rig.virtualDevice, rig.hardware);
        ZYLShareHelper::shared().audio = helper;
    }
    ~AudioRig()
    {
        for (const auto &o : helper->outputUnits)
            o->outputEngine->stop();
        ZYLShareHelper::shared().releaseAudio();
    }

    Output &output(int destination) const { return *helper->outputUnits[size_t(destination - 1)]; }

    /** A matrix-mixer volume of destination `destination`'s mixer. */
    float volume(int destination, AudioUnitScope scope, uint32_t element) const
    {
        float v = -1;
        output(destination).mixerUnit->getParameter(kMatrixMixerParam_Volume, scope, element, v);
        return v;
    }
    float master(int destination) const
    {
        return volume(destination, AudioUnitScope::Global, kMatrixMixerMasterElement);
    }
};

/** 10^exponent in single precision, as the OTG gain rule computes it. */
inline float powerOfTen(float exponent)
{
    return std::pow(10.0f, exponent);
}
