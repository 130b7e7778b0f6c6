#pragma once

#include "panel/audio/Engine.h"
#include "panel/device/ZYLShareHelper.h"
#include "platform/audio/CoreAudioDevice.h"
#include "platform/audio/SimulatedAudioSystem.h"

#include <QVariantMap>

#include <cmath>
#include <memory>
#include <vector>

/** The interface, the virtual device and their aggregate on a simulated audio system, with
    the devices published in the shared state as the audio-unit manager would. */
struct SimulatedRig {
    std::shared_ptr<SimulatedAudioSystem> system;
    std::shared_ptr<CoreAudioDevice> hardware;
    std::shared_ptr<CoreAudioDevice> virtualDevice;
    std::shared_ptr<CoreAudioDevice> aggregate;

    /** `wakeJitter`: how late each device's I/O cycles may run (seconds); `bufferFrames`:
        both devices' block size, or the interface's when `virtualBufferFrames` gives the
        virtual device's. */
    explicit SimulatedRig(double timeScale = 1.0, double virtualTrueRate = 0,
                          SimulatedAudioSystem::Clocks clocks = SimulatedAudioSystem::Clocks::Wall,
                          double wakeJitter = 0, uint32_t bufferFrames = 256,
                          uint32_t virtualBufferFrames = 0)
        : system(std::make_shared<SimulatedAudioSystem>(timeScale, clocks))
    {
        auto h = SimulatedAudioSystem::interfaceConfig();
        h.wakeJitter = wakeJitter;
        h.bufferFrames = bufferFrames;
        hardware = std::make_shared<CoreAudioDevice>(system, system->addDevice(h));
        auto v = SimulatedAudioSystem::virtualDeviceConfig();
        v.trueRate = virtualTrueRate;
        v.wakeJitter = wakeJitter;
        v.bufferFrames = virtualBufferFrames ? virtualBufferFrames : bufferFrames;
        virtualDevice = std::make_shared<CoreAudioDevice>(system, system->addDevice(v));
        const QString uid = QStringLiteral("aggregation") + *hardware->uid();
        const QVariantList subs = {
            QVariantMap{{QStringLiteral("uid"), *hardware->uid()}, {QStringLiteral("drift"), 1}},
            QVariantMap{{QStringLiteral("uid"), *virtualDevice->uid()},
                        {QStringLiteral("drift"), 1}}};
        AudioObjectID id = 0;
        system->createAggregateDevice(
            {{QStringLiteral("name"), QStringLiteral("ZYL Tarn Aggregation K7")},
             {QStringLiteral("uid"), uid},
             {QStringLiteral("subdevices"), subs},
             {QStringLiteral("master"), *hardware->uid()}},
            id);
        aggregate = std::make_shared<CoreAudioDevice>(system, id);
        publish(*this);
    }

    /** Names the rig's devices in the shared state, where the mixers look them up. */
    static void publish(const SimulatedRig &rig)
    {
        ZYLShareHelper &share = ZYLShareHelper::shared();
        share.hardwareDevice = rig.hardware;
        share.nullAudioDevice = rig.virtualDevice;
        share.aggregationDevice = rig.aggregate;
    }

    /** One capture engine per input of the interface, then of the virtual device. */
    std::vector<std::shared_ptr<Engine>> makeEngines() const
    {
        std::vector<std::shared_ptr<Engine>> engines;
        for (int c = 0; c < 6; ++c)
            engines.push_back(std::make_shared<Engine>(hardware, c));
        for (int c = 0; c < 8; ++c)
            engines.push_back(std::make_shared<Engine>(virtualDevice, c));
        return engines;
    }

    /** The last `frames` frames that output `channel` of `device` played; empty when not
        recorded. */
    std::vector<float> lastPlayed(const std::shared_ptr<CoreAudioDevice> &device, uint32_t channel,
                                  uint32_t frames) const
    {
        std::vector<float> out;
        const uint32_t block = device->bufferFrameSize(AudioDeviceScope::Output).value_or(256);
        // Leave the block the clock may be writing now.
        const int64_t end = system->sampleTime(device->id()) - 2 * int64_t(block);
        if (!system->recordedOutput(device->id(), channel, end - frames, frames, out))
            out.clear();
        return out;
    }
};

inline double rms(const std::vector<float> &x)
{
    double sum = 0;
    for (float v : x)
        sum += double(v) * v;
    return x.empty() ? 0 : std::sqrt(sum / double(x.size()));
}

inline double peak(const std::vector<float> &x)
{
    double p = 0;
    for (float v : x)
        p = std::max(p, double(std::fabs(v)));
    return p;
}

/** Frequency from the rising zero crossings of `x` at `rate`, between the first and last. */
inline double frequency(const std::vector<float> &x, double rate)
{
    double first = -1, last = -1;
    int crossings = 0;
    for (size_t i = 1; i < x.size(); ++i) {
        if (x[i - 1] < 0 && x[i] >= 0) {
            // Interpolated position of the crossing.
            const double at = double(i - 1) + x[i - 1] / double(x[i - 1] - x[i]);
            if (first < 0)
                first = at;
            last = at;
            ++crossings;
        }
    }
    return crossings > 1 ? (crossings - 1) * rate / (last - first) : 0;
}
