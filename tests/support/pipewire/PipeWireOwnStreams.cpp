/*
 * Looks into the audio system's private stream list and picks the streams of one device and
 * direction, to add up their timeline counts or gather their node ids.
 */
#include "tests/support/pipewire/PipeWireOwnStreams.h"

#include "platform/audio/pipewire/PipeWireAudioSystem.h"
#include "platform/audio/pipewire/PipeWireBackend.h"

StreamTimelineCounts PipeWireOwnStreams::timelineCounts(const PipeWireAudioSystem &system,
                                                        AudioObjectID device,
                                                        AudioDeviceScope scope)
{
    const PipeWireStreams &streams = system.d->streams;
    const bool capture = scope == AudioDeviceScope::Input;
    StreamTimelineCounts counts;
    // The mutex holds the list still while the counters go on changing. They are relaxed atomics,
    // so the two sums need not belong to the same instant.
    MutexLock lock(streams.m_mutex);
    for (const auto &stream : streams.m_streams)
        if (stream->device == device && stream->capture == capture) {
            counts.gapCycles += stream->gapCycles.load(std::memory_order_relaxed);
            counts.stepsBack += stream->stepsBack.load(std::memory_order_relaxed);
        }
    return counts;
}

std::vector<uint32_t> PipeWireOwnStreams::nodeIds(const PipeWireAudioSystem &system,
                                                  AudioObjectID device, AudioDeviceScope scope)
{
    const PipeWireStreams &streams = system.d->streams;
    const bool capture = scope == AudioDeviceScope::Input;
    std::vector<uint32_t> ids;
    // The id arrives on the loop thread.
    PipeWireLoopGuard guard(streams.loopLock());
    // Taken after the loop lock; a thread that took the two in the opposite order could deadlock
    // with this one.
    MutexLock lock(streams.m_mutex);
    for (const auto &stream : streams.m_streams)
        if (stream->device == device && stream->capture == capture && stream->stream)
            if (const uint32_t id = stream->ownNode(); id != SPA_ID_INVALID)
                ids.push_back(id);
    return ids;
}
