#pragma once

#include "platform/foundation/ThreadSafety.h"

#include <atomic>
#include <ctime>
#include <thread>

struct pw_thread_loop;

/** "This thread holds the loop lock of some PipeWire client." The analysis tells each
    PipeWireLoopLock apart, but only by the path that names it: the fields of objects reached
    through a container (a stream of PipeWireStreams, a proxy of the registry mirror) have no
    path to their own client's lock, so they are guarded by this instead. Every way of holding a
    loop lock holds it too, so a function that needs both says REQUIRES_LOOP(lock). A name for
    the analysis only: never defined. */
struct CAPABILITY("mutex") PipeWireLoopCapability {};
extern PipeWireLoopCapability pipeWireLoop;

#define REQUIRES_LOOP(lock) REQUIRES(lock, pipeWireLoop)

/** The lock of a pw_thread_loop, first in a client's lock order (PipeWireBackend.h). The loop
    thread holds it while it runs the server's events; other threads take it to create or
    destroy server objects. Each instance is a capability of its own: holding one client's lock
    where another's is needed fails the build.

    The loop's mutex is recursive: a thread may take it again (it is let go at the last
    unlock), but not wait for the loop's signal while it holds it more than once. */
class CAPABILITY("mutex") PipeWireLoopLock {
public:
    /** The loop whose lock this is. Before the first lock(). */
    void setLoop(pw_thread_loop *loop) { m_loop = loop; }

    void lock() ACQUIRE(this, pipeWireLoop) EXCLUDES(realTimeThread);
    void unlock() RELEASE(this, pipeWireLoop);
    /** Waits for the loop's signal, the lock let go meanwhile, until `deadline`
        (pw_thread_loop_get_time). 0 when signalled. Aborts when the lock is held more than
        once: the wait would let go of one level only, and the loop could never run. */
    int timedWait(timespec *deadline) REQUIRES_LOOP(this);
    /** Aborts unless the calling thread holds the lock: it is the loop thread, or it took the
        lock (PipeWire runs some events at once on the thread that caused them, a new stream's
        first state for one). For event handlers, which the analysis cannot see called with
        the lock held. */
    void assertHeld() const ASSERT_CAPABILITY(this, pipeWireLoop);
    /** Tells the analysis that `other` is this lock, held: for a call into another part of the
        back end, which names the lock by its own path (the analysis does not know that two
        paths lead to one object). Aborts unless it is this very lock. */
    void assertSame(const PipeWireLoopLock &other) const REQUIRES(this) ASSERT_CAPABILITY(other);

private:
    pw_thread_loop *m_loop = nullptr;
    // The thread that took the lock through lock(); none while the loop thread holds it.
    std::atomic<std::thread::id> m_owner{};
    // How many times the owner holds it (written with the lock held).
    int m_depth = 0;
};

/** Holds a loop lock for its scope. */
class SCOPED_CAPABILITY PipeWireLoopGuard {
public:
    explicit PipeWireLoopGuard(PipeWireLoopLock &lock) ACQUIRE(lock, pipeWireLoop)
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
