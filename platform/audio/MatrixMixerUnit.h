#pragma once

#include "platform/audio/AudioRenderNode.h"
#include "platform/audio/AudioUnitTypes.h"
#include "platform/audio/RenderNotifyList.h"

#include <atomic>
#include <memory>
#include <vector>

/** A matrix mixer: input buses of a few channels each, every input channel reaching every
    output channel through a crosspoint gain.

    out[j] = master x outputGain[j] x sum over i of inputGain[i] x crosspoint[i][j] x in[i]

    Parameters (AudioUnitParameterTarget), settable from any thread while it renders:
    - kMatrixMixerParam_Volume (0): global scope element kMatrixMixerMasterElement is the
      master volume, input scope element i the gain of input channel i, output scope element j
      the gain of output channel j, global scope element (i << 16) | j the crosspoint.
      Every volume starts at 0, so a new mixer is silent until its gains are set.
    - kMatrixMixerParam_Enable (1): input scope element b turns input bus b on (1, the
      default) or off.
    A bus that is off, or whose channels reach no output with a non-zero gain, is not pulled
    at all: its source (a varispeed) does no work for that block. */
class MatrixMixerUnit : public AudioRenderNode, public AudioUnitParameterTarget {
public:
    MatrixMixerUnit(uint32_t inputBuses = 14, uint32_t channelsPerBus = 2,
                    uint32_t outputChannels = 2);
    ~MatrixMixerUnit() override;

    /** The node feeding input bus `bus` (nullptr: silence). Control thread, while stopped. */
    OSStatus setInput(uint32_t bus, std::shared_ptr<AudioRenderNode> node);
    std::shared_ptr<AudioRenderNode> input(uint32_t bus) const;

    uint32_t inputBusCount() const { return m_buses; }

    /** Whether input bus `bus` was pulled in the block under way (from its post-render
        notification on) or else the last one rendered. Render thread only. */
    bool busPulled(uint32_t bus) const { return bus < m_buses && m_pulled[bus]; }

    /** Total input and output channels. Always succeeds. */
    OSStatus getMatrixDimensions(uint32_t &inputChannels, uint32_t &outputChannels) const;

    /** Notifications around each rendered block (pre- and post-render flags), with the
        mixer's output buffers; a post-render notification may still change them. */
    OSStatus addRenderNotify(AURenderCallback proc, void *refCon);
    OSStatus removeRenderNotify(AURenderCallback proc, void *refCon);

    OSStatus setParameter(uint32_t id, AudioUnitScope scope, uint32_t element, float value,
                          uint32_t bufferOffsetFrames = 0) override;
    OSStatus getParameter(uint32_t id, AudioUnitScope scope, uint32_t element,
                          float &value) const override;

    uint32_t outputChannelCount() const override { return m_outputs; }
    OSStatus prepare(uint32_t maxFrames, double sampleRate) override;
    OSStatus render(const AudioTimeStamp &ts, uint32_t frames, AudioBufferList &data) override;

private:
    std::atomic<float> *volume(AudioUnitScope scope, uint32_t element) const;

    const uint32_t m_buses;
    const uint32_t m_perBus;
    const uint32_t m_outputs;
    std::vector<std::shared_ptr<AudioRenderNode>> m_inputNodes;
    std::unique_ptr<std::atomic<float>[]> m_inputGain;
    std::unique_ptr<std::atomic<float>[]> m_outputGain;
    std::unique_ptr<std::atomic<float>[]> m_crosspoint; // [input channel * outputs + output]
    std::unique_ptr<std::atomic<bool>[]> m_enabled;
    std::unique_ptr<bool[]> m_pulled; // render thread
    mutable std::atomic<float> m_master{0.0f};
    RenderNotifyList m_notify;
    uint32_t m_maxFrames = 0;
    std::vector<float> m_busBuffer; // m_perBus x m_maxFrames
    // out += g x in, the fastest this processor runs.
    void (*m_addScaled)(float *__restrict, const float *__restrict, float, uint32_t) = nullptr;
    std::vector<float> m_gains; // per block: effective gain [channel in bus][output]
};
