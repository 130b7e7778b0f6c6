#pragma once

#include "platform/foundation/WorkerQueue.h"

/** The worker queue the drift controllers of the output mixers tick on, away from the main
    thread and the audio threads; its thread can report a crash like every thread the program
    starts. */
class DriftTimerQueue : public WorkerQueue {
public:
    DriftTimerQueue();

    /** The process-wide queue, started on first use. Any thread. */
    static DriftTimerQueue &utility();
};
