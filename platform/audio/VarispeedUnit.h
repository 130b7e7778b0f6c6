#pragma once

#include "platform/audio/AudioRenderNode.h"
#include "platform/audio/VarispeedResampler.h"

#include <atomic>
#include <vector>

/** A rate converter fed by a render callback: it renders output blocks from input that it
    pulls from its callback, consuming `rate` input frames per output frame (a higher rate
    reads faster). The callback's time stamps count the input frames pulled, starting at the
    output sample time of the first block after prepare(), so a reader that reads at that
    time follows the rate. Each block pulls once, what the block needs. */
class VarispeedUnit : public AudioRenderNode {
public:
    /** `filterLength` is the resampler's half filter length (quality against cost); 0 takes
        the shortest filter that keeps the audible band whole at the rate of prepare(). */
    explicit VarispeedUnit(uint32_t channels = 2, uint32_t filterLength = 0);
    ~VarispeedUnit() override;

    /** The input callback, called with bus 0 on the render thread. Control thread, while
        not rendering. Without one the unit renders silence. */
    void setRenderCallback(const AURenderCallbackStruct &callback) { m_callback = callback; }

    /** Channels (bit c for channel c) whose input is known to be silent: they are rendered as
        zeros without being resampled, which saves their share of the work; the render callback
        gets buffers of no frames for them. At least one channel stays resampled. Control
        thread, before prepare(). */
    void setSilentChannels(uint32_t mask) { m_silentMask = mask; }

    /** The playback rate. Any thread, real-time safe; applied from the next block. Rates
        outside x 1/16 .. x 1.05 of the rate at prepare() are held at the nearest limit. */
    void setRate(float rate) { m_rate.store(rate, std::memory_order_relaxed); }
    float rate() const { return m_rate.load(std::memory_order_relaxed); }

    /** Drops the resampler's history and the input it holds, as prepare() does, so that a
        source that comes back after a pause starts clean; the next render takes its input
        time from its own time stamp again. Render thread between renders, or a control
        thread while the unit does not render; real-time safe. */
    void restart();

    /** Passes the input through unchanged, one input frame per output frame whatever the
        rate, for an input on the output's own clock: nothing is resampled. A change restarts
        the unit (restart()) at the next render. Render thread between renders, or a control
        thread while the unit does not render; real-time safe. */
    void setPassThrough(bool on) { m_passThrough = on; }
    bool passThrough() const { return m_passThrough; }

    uint32_t outputChannelCount() const override { return m_channels; }
    /** The channels set silent with setSilentChannels() that prepare() left out. */
    uint32_t silentOutputChannels() const override { return m_silentOutputs; }
    /** Sets the resampler up for the current rate and clears its history. */
    OSStatus prepare(uint32_t maxFrames, double sampleRate) override;
    OSStatus render(const AudioTimeStamp &ts, uint32_t frames, AudioBufferList &data) override;

private:
    double step();
    bool pullInto(const AudioTimeStamp &outTs, uint32_t frames);
    void pull(const AudioTimeStamp &outTs, uint32_t frames);

    const uint32_t m_channels;
    const uint32_t m_filterLength;
    uint32_t m_silentMask = 0;
    // As prepared. The others are resampled, in order: resampler channel k is the k-th of
    // them. A mask rather than a list, which would be one more cache line for every block.
    uint32_t m_silentOutputs = 0;
    uint32_t m_activeCount = 0;
    VarispeedResampler m_resampler;
    AURenderCallbackStruct m_callback;
    std::atomic<float> m_rate{1.0f};
    float m_preparedRate = 1.0f;
    float m_appliedRate = 1.0f;
    uint32_t m_maxFrames = 0;
    bool m_passThrough = false;
    bool m_passingThrough = false; // what the last render did
    bool m_started = false;
    double m_inputSampleTime = 0;
    std::vector<float> m_silentInput; // where the callback writes the channels not resampled
    AudioBufferList m_pullList;
};
