#pragma once

// Clang's thread-safety analysis (-Wthread-safety): what each lock guards and which functions
// need it held. Other compilers see none of it. scripts/test.sh builds the code that uses it
// with Clang and these warnings as errors.

#include <cassert>
#include <chrono>
#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define K7_THREAD_ATTRIBUTE(x) __attribute__((x))
#else
#define K7_THREAD_ATTRIBUTE(x)
#endif

#define CAPABILITY(x) K7_THREAD_ATTRIBUTE(capability(x))
#define SCOPED_CAPABILITY K7_THREAD_ATTRIBUTE(scoped_lockable)
#define GUARDED_BY(x) K7_THREAD_ATTRIBUTE(guarded_by(x))
#define PT_GUARDED_BY(x) K7_THREAD_ATTRIBUTE(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) K7_THREAD_ATTRIBUTE(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) K7_THREAD_ATTRIBUTE(acquired_after(__VA_ARGS__))
#define REQUIRES(...) K7_THREAD_ATTRIBUTE(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) K7_THREAD_ATTRIBUTE(acquire_capability(__VA_ARGS__))
#define RELEASE(...) K7_THREAD_ATTRIBUTE(release_capability(__VA_ARGS__))
#define EXCLUDES(...) K7_THREAD_ATTRIBUTE(locks_excluded(__VA_ARGS__))
#define ASSERT_CAPABILITY(...) K7_THREAD_ATTRIBUTE(assert_capability(__VA_ARGS__))
#define RETURN_CAPABILITY(x) K7_THREAD_ATTRIBUTE(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS K7_THREAD_ATTRIBUTE(no_thread_safety_analysis)

/** The role of a thread while it runs a real-time audio callback: it must not wait for a lock,
    or a thread of ordinary priority that holds it stalls the audio. The callbacks say
    REQUIRES(realTimeThread), and every lock here says EXCLUDES(realTimeThread), so a lock
    taken in a callback, or in anything it calls that also requires the role, fails the
    build. A name for the analysis only: never defined. */
struct CAPABILITY("role") RealTimeRole {};
extern RealTimeRole realTimeThread;

/** Has the real-time role for its scope: where a thread of our own runs a real-time callback.
    (Callbacks that a C library calls through a pointer need none: nothing in C++ calls them.) */
class SCOPED_CAPABILITY RealTimeScope {
public:
    RealTimeScope() ACQUIRE(realTimeThread) {}
    ~RealTimeScope() RELEASE() {}
    RealTimeScope(const RealTimeScope &) = delete;
    RealTimeScope &operator=(const RealTimeScope &) = delete;
};

/** std::mutex as the analysis sees it (libstdc++'s carries no attributes). */
class CAPABILITY("mutex") Mutex {
public:
    void lock() ACQUIRE() EXCLUDES(realTimeThread) { m_mutex.lock(); }
    void unlock() RELEASE() { m_mutex.unlock(); }

private:
    friend class MutexLock;
    std::mutex m_mutex;
};

/** Holds a Mutex for its scope; unlock(mutex) lets it go early, lock(mutex) takes it again. */
class SCOPED_CAPABILITY MutexLock {
public:
    explicit MutexLock(Mutex &mutex) ACQUIRE(mutex) EXCLUDES(realTimeThread) : m_mutex(mutex)
    {
        m_mutex.lock();
    }
    ~MutexLock() RELEASE()
    {
        if (m_locked)
            m_mutex.unlock();
    }
    MutexLock(const MutexLock &) = delete;
    MutexLock &operator=(const MutexLock &) = delete;

    /** Lets `mutex`, the scope's own, go early. Named, so that the analysis sees which: a
        lock or unlock of the whole scope would count the realTimeThread role in too (the
        analysis takes the constructor's EXCLUDES for a lock the scope manages). */
    void unlock([[maybe_unused]] Mutex &mutex) RELEASE(mutex) NO_THREAD_SAFETY_ANALYSIS
    {
        assert(&mutex == &m_mutex);
        m_mutex.unlock();
        m_locked = false;
    }
    /** Takes `mutex`, the scope's own, again. */
    void lock([[maybe_unused]] Mutex &mutex) ACQUIRE(mutex)
        EXCLUDES(realTimeThread) NO_THREAD_SAFETY_ANALYSIS
    {
        assert(&mutex == &m_mutex);
        m_mutex.lock();
        m_locked = true;
    }

    /** Waits for `condition`, the mutex let go meanwhile, as std::condition_variable does. */
    void wait(std::condition_variable &condition) EXCLUDES(realTimeThread)
    {
        std::unique_lock<std::mutex> native(m_mutex.m_mutex, std::adopt_lock);
        condition.wait(native);
        native.release();
    }
    template <typename Clock, typename Duration>
    void waitUntil(std::condition_variable &condition,
                   const std::chrono::time_point<Clock, Duration> &deadline)
        EXCLUDES(realTimeThread)
    {
        std::unique_lock<std::mutex> native(m_mutex.m_mutex, std::adopt_lock);
        condition.wait_until(native, deadline);
        native.release();
    }

private:
    Mutex &m_mutex;
    bool m_locked = true;
};
