#pragma once

#include "platform/foundation/ThreadSafety.h"

#include <atomic>
#include <ctime>
#include <thread>

struct pw_thread_loop;

/** The name Clang's thread-safety analysis knows the loop lock by. The analysis tells locks
    apart by the expression that names them, and the parts of a back end reach their connection
    by different paths; so the loop locks of all back ends go by this one name (no thread holds
    two of them). Annotations name it; nothing else does, so it is never defined. */
struct CAPABILITY("mutex") PipeWireLoopCapability {};
extern PipeWireLoopCapability pipeWireLoop;

/** The lock of a pw_thread_loop, first in the back end's lock order (PipeWireBackend.h). The
    loop thread holds it while it runs the server's events; other threads take it to create or
    destroy server objects. */
class PipeWireLoopLock {
public:
    /** The loop whose lock this is. Before the first lock(). */
    void setLoop(pw_thread_loop *loop) { m_loop = loop; }

    void lock() ACQUIRE(pipeWireLoop) EXCLUDES(realTimeThread);
    void unlock() RELEASE(pipeWireLoop);
    /** Waits for the loop's signal, the lock let go meanwhile, until `deadline`
        (pw_thread_loop_get_time). 0 when signalled. */
    int timedWait(timespec *deadline) REQUIRES(pipeWireLoop);
    /** Aborts unless the calling thread holds the lock: it is the loop thread, or it took the
        lock (PipeWire runs some events at once on the thread that caused them, a new stream's
        first state for one). For event handlers, which the analysis cannot see called with
        the lock held. */
    void assertHeld() const ASSERT_CAPABILITY(pipeWireLoop);

private:
    pw_thread_loop *m_loop = nullptr;
    // The thread that took the lock through lock(); none while the loop thread holds it.
    std::atomic<std::thread::id> m_owner{};
};

/** Holds the loop lock for its scope. */
class SCOPED_CAPABILITY PipeWireLoopGuard {
public:
    explicit PipeWireLoopGuard(PipeWireLoopLock &lock) ACQUIRE(pipeWireLoop)
        EXCLUDES(realTimeThread)
        : m_lock(lock)
    {
        m_lock.lock();
    }
    ~PipeWireLoopGuard() RELEASE() { m_lock.unlock(); }
    PipeWireLoopGuard(const PipeWireLoopGuard &) = delete;
    PipeWireLoopGuard &operator=(const PipeWireLoopGuard &) = delete;

private:
    PipeWireLoopLock &m_lock;
};
