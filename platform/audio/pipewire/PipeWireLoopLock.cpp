#include "platform/audio/pipewire/PipeWireLoopLock.h"

#include <QtGlobal>

#include <pipewire/thread-loop.h>

// The owner is read only by the thread that compares it with itself: it sees its own last
// store, so relaxed order is enough. The analysis cannot see PipeWire's lock taken and let go.

void PipeWireLoopLock::lock() NO_THREAD_SAFETY_ANALYSIS
{
    pw_thread_loop_lock(m_loop);
    m_owner.store(std::this_thread::get_id(), std::memory_order_relaxed);
}

void PipeWireLoopLock::unlock() NO_THREAD_SAFETY_ANALYSIS
{
    m_owner.store(std::thread::id(), std::memory_order_relaxed);
    pw_thread_loop_unlock(m_loop);
}

int PipeWireLoopLock::timedWait(timespec *deadline)
{
    const int result = pw_thread_loop_timed_wait_full(m_loop, deadline);
    // Another thread may have taken and let go of the lock meanwhile.
    m_owner.store(std::this_thread::get_id(), std::memory_order_relaxed);
    return result;
}

void PipeWireLoopLock::assertHeld() const
{
    if (!pw_thread_loop_in_thread(m_loop) &&
        m_owner.load(std::memory_order_relaxed) != std::this_thread::get_id())
        qFatal("the PipeWire loop lock is not held");
}
