#pragma once

// Clang's thread-safety analysis (-Wthread-safety): what each lock guards and which functions
// need it held. Other compilers see none of it. scripts/test.sh builds the code that uses it
// with Clang and these warnings as errors.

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
#define ASSERT_CAPABILITY(x) K7_THREAD_ATTRIBUTE(assert_capability(x))
#define NO_THREAD_SAFETY_ANALYSIS K7_THREAD_ATTRIBUTE(no_thread_safety_analysis)

/** std::mutex as the analysis sees it (libstdc++'s carries no attributes). */
class CAPABILITY("mutex") Mutex {
public:
    void lock() ACQUIRE() { m_mutex.lock(); }
    void unlock() RELEASE() { m_mutex.unlock(); }

private:
    friend class MutexLock;
    std::mutex m_mutex;
};

/** Holds a Mutex for its scope; unlock() lets it go early, lock() takes it again. */
class SCOPED_CAPABILITY MutexLock {
public:
    explicit MutexLock(Mutex &mutex) ACQUIRE(mutex) : m_mutex(mutex) { m_mutex.lock(); }
    ~MutexLock() RELEASE()
    {
        if (m_locked)
            m_mutex.unlock();
    }
    MutexLock(const MutexLock &) = delete;
    MutexLock &operator=(const MutexLock &) = delete;

    void lock() ACQUIRE()
    {
        m_mutex.lock();
        m_locked = true;
    }
    void unlock() RELEASE()
    {
        m_mutex.unlock();
        m_locked = false;
    }

    /** Waits for `condition`, the mutex let go meanwhile, as std::condition_variable does. */
    void wait(std::condition_variable &condition)
    {
        std::unique_lock<std::mutex> native(m_mutex.m_mutex, std::adopt_lock);
        condition.wait(native);
        native.release();
    }
    template <typename Clock, typename Duration>
    void waitUntil(std::condition_variable &condition,
                   const std::chrono::time_point<Clock, Duration> &deadline)
    {
        std::unique_lock<std::mutex> native(m_mutex.m_mutex, std::adopt_lock);
        condition.wait_until(native, deadline);
        native.release();
    }

private:
    Mutex &m_mutex;
    bool m_locked = true;
};
