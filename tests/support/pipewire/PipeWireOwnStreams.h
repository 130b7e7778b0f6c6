#pragma once

#include "platform/audio/AudioDeviceTypes.h"
#include "platform/audio/pipewire/StreamTimeline.h"

#include <cstdint>
#include <vector>

class PipeWireAudioSystem;

/** What benches and tests measure of a PipeWireAudioSystem's own streams, which the product
    has no use for. Control threads; each takes the system's locks briefly. */
class PipeWireOwnStreams {
public:
    /** What the timelines of our streams on one side of `device` took: the gaps (cycles whose
        blocks never came, as the graph's position showed for kConfirmBlocks blocks) and the
        steps back; zeros while no stream of ours runs there, and a stream's counts go with
        it. */
    static StreamTimelineCounts timelineCounts(const PipeWireAudioSystem &system,
                                               AudioObjectID device, AudioDeviceScope scope);
    /** The server's node ids of our streams on one side of `device`: what the server's own
        reports (PipeWireProfiler) name them by. Empty while none runs there (or the server has
        not given it an id yet). */
    static std::vector<uint32_t> nodeIds(const PipeWireAudioSystem &system, AudioObjectID device,
                                         AudioDeviceScope scope);
};
