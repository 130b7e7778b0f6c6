#pragma once

#include <array>
#include <cstdint>
#include <cstring>

/** One buffer of audio data; the system uses one non-interleaved float channel per buffer. */
struct AudioBuffer {
    uint32_t numberChannels = 1;
    uint32_t dataByteSize = 0;
    void *data = nullptr;
};

/** A list of audio buffers with a fixed capacity, so that it can live on an audio thread's
    stack or inside a pre-built object without allocating. The buffers are not owned. */
struct AudioBufferList {
    static constexpr uint32_t kMaxBuffers = 32;
    uint32_t numberBuffers = 0;
    std::array<AudioBuffer, kMaxBuffers> buffers{};

    float *channel(uint32_t i) const
    {
        return i < numberBuffers ? static_cast<float *>(buffers[i].data) : nullptr;
    }
};

/** Zero-fills every buffer of `list`. Real-time safe. */
inline void clearAudioBufferList(AudioBufferList &list)
{
    for (uint32_t i = 0; i < list.numberBuffers && i < AudioBufferList::kMaxBuffers; ++i)
        if (list.buffers[i].data)
            std::memset(list.buffers[i].data, 0, list.buffers[i].dataByteSize);
}

/** AudioTimeStamp::flags: the stream's time stood still before this block to fall back onto
    its clock (blocks were dropped, or silence played), so the block continues the last one's
    sample time while the clock went on. A client that keeps a distance to another clock takes
    it anew. */
constexpr uint32_t kAudioTimeStampTimelineResumed = 1u << 16;

/** When a block of audio was captured or will be played, in the device's sample clock. */
struct AudioTimeStamp {
    double sampleTime = 0.0;
    uint64_t hostTime = 0;
    double rateScalar = 1.0;
    uint32_t flags = 0;
    /** The clock that drives the sample times: streams stamped with the same non-zero id run
        in the same cycles of one clock, so their sample times advance in step. 0: unknown. */
    uint64_t clockID = 0;
};
