#pragma once

#include "platform/audio/AudioUnitTypes.h"

#include <atomic>
#include <cstdint>

/** Times the stretch between a render unit's pre- and post-render notifications (register
    notify() with the probe as reference, after the unit's own notifications), and counts
    what the audio thread allocates, frees or locks inside such stretches: a program that
    links RenderProbe.cpp has the malloc family and pthread_mutex_lock wrapped. */
class RenderProbe {
public:
    std::atomic<int64_t> ns{0};
    std::atomic<int64_t> blocks{0};

    /** The notification. Audio thread. */
    static OSStatus notify(void *refCon, uint32_t *flags, const AudioTimeStamp *, uint32_t,
                           uint32_t, AudioBufferList *);

    /** Allocations and frees, and mutex locks, inside probed stretches since resetCounts(). */
    static int64_t allocations();
    static int64_t locks();
    static void resetCounts();
};
