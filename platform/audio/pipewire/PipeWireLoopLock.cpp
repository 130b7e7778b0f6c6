#include "platform/audio/pipewire/PipeWireLoopLock.h"

#include <QtGlobal>

#include <pipewire/thread-loop.h>

// The owner and depth are read only by a thread that compares the owner with itself: it sees
// its own last store, and the depth is written only with the lock held. Relaxed order is
// enough. The analysis cannot see PipeWire's lock taken and let go.

void PipeWireLoopLock::lock() NO_THREAD_SAFETY_ANALYSIS
{
    pw_thread_loop_lock(m_loop);
    if (m_owner.load(std::memory_order_relaxed) == std::this_thread::get_id()) {
        ++m_depth;
        return;
    }
    m_owner.store(std::this_thread::get_id(), std::memory_order_relaxed);
    m_depth = 1;
}

void PipeWireLoopLock::unlock() NO_THREAD_SAFETY_ANALYSIS
{
    if (m_owner.load(std::memory_order_relaxed) != std::this_thread::get_id())
        qFatal("the PipeWire loop lock is let go by a thread that did not take it");
    if (--m_depth == 0)
        m_owner.store(std::thread::id(), std::memory_order_relaxed);
    pw_thread_loop_unlock(m_loop);
}

int PipeWireLoopLock::timedWait(timespec *deadline)
{
    const bool taken = m_owner.load(std::memory_order_relaxed) == std::this_thread::get_id();
    if (taken && m_depth > 1)
        qFatal("waiting for the PipeWire loop with its lock taken %d times", m_depth);
    const int result = pw_thread_loop_timed_wait_full(m_loop, deadline);
    // Another thread may have taken and let go of the lock meanwhile.
    if (taken) {
        m_owner.store(std::this_thread::get_id(), std::memory_order_relaxed);
        m_depth = 1;
    }
    return result;
}

void PipeWireLoopLock::assertHeld() const
{
    if (!pw_thread_loop_in_thread(m_loop) &&
        m_owner.load(std::memory_order_relaxed) != std::this_thread::get_id())
        qFatal("the PipeWire loop lock is not held");
}

void PipeWireLoopLock::assertSame(const PipeWireLoopLock &other) const
{
    if (&other != this)
        qFatal("another PipeWire client's loop lock is held than the one needed");
}
