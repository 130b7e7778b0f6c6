#pragma once

#include "platform/audio/AudioBufferList.h"
#include "platform/audio/AudioUnitTypes.h"

#include <cstdint>

/** A unit of the audio graph that renders blocks when pulled (varispeed, matrix mixer). */
class AudioRenderNode {
public:
    virtual ~AudioRenderNode() = default;

    /** Channels this node renders (one non-interleaved buffer each). */
    virtual uint32_t outputChannelCount() const = 0;

    /** Allocates what rendering needs for blocks of up to `maxFrames` frames at `sampleRate`,
        and prepares the nodes it pulls from. Control thread, never while the node renders;
        may allocate. */
    virtual OSStatus prepare(uint32_t maxFrames, double sampleRate) = 0;

    /** Output channels (bit c for channel c) that this node always renders as silence, so
        that a node pulling from it may leave them out of its sums, and pass buffers of no
        frames (dataByteSize 0) for them to render(). Valid after prepare();
        render thread, or a control thread while the node does not render. */
    virtual uint32_t silentOutputChannels() const { return 0; }

    /** Renders `frames` frames (at most the prepared maximum) into `data`, which has
        outputChannelCount() buffers of at least `frames` samples, apart from the silent
        channels' (see silentOutputChannels()). Audio thread: allocates
        nothing, takes no lock. */
    virtual OSStatus render(const AudioTimeStamp &ts, uint32_t frames, AudioBufferList &data) = 0;
};
