/*
 * Hands WorkerQueue a callback that installs a signal stack, and shares one lazily built instance.
 */
#include "panel/audio/DriftTimerQueue.h"

#include "platform/crash/ThreadSignalStack.h"

DriftTimerQueue::DriftTimerQueue() : WorkerQueue([] { ThreadSignalStack::install(); }) {}

DriftTimerQueue &DriftTimerQueue::utility()
{
    static DriftTimerQueue queue;
    return queue;
}
