#pragma once

#include "platform/foundation/ThreadSafety.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

/** One worker thread that runs posted work and repeating timers, one at a time, away from
    the main thread and the audio threads. Posted work runs in the order it was posted, ahead
    of timers that are due.

    Threads: post, schedule and cancel from any thread, also from inside a handler; the
    handlers run on the worker. One lock guards the lists and is never held while a handler
    runs; a timer's own lock is taken after it, never before. The queue may be destroyed by
    its own handler (a task that held the last reference to the queue's owner): the worker
    then ends after that handler, on state of its own. */
class WorkerQueue {
public:
    /** A scheduled timer. Cancelling is final. */
    class Timer {
    public:
        /** Stops further ticks; a tick under way finishes. Any thread, also from inside the
            handler; never blocks. */
        void cancel() { m_cancelled.store(true, std::memory_order_release); }
        /** Stops further ticks and, unless called from the handler itself, waits until a tick
            under way has finished: afterwards the handler never runs again, so it may use
            objects the caller is about to destroy. Any thread; blocks up to one handler. */
        void cancelAndWait();
        bool isCancelled() const { return m_cancelled.load(std::memory_order_acquire); }

    private:
        friend class WorkerQueue;
        std::atomic<bool> m_cancelled{false};
        std::mutex m_mutex;
        std::condition_variable m_idle;
        bool m_running = false;
        std::thread::id m_worker;
    };

    /** Starts the worker, which first runs `threadStart` (for example to set up what every
        thread of the program needs). */
    explicit WorkerQueue(std::function<void()> threadStart = {});
    /** stop(). */
    ~WorkerQueue();
    WorkerQueue(const WorkerQueue &) = delete;
    WorkerQueue &operator=(const WorkerQueue &) = delete;

    /** Ends the worker: a handler under way finishes, work and ticks not yet started are
        dropped. Any thread; from the worker's own handler it does not wait, and the worker
        ends once that handler returns. Idempotent. */
    void stop();

    /** Runs `work` once on the worker, soon. Any thread; never blocks on a handler. */
    void post(std::function<void()> work);

    /** Runs `handler` on the worker `firstTick` from now (at once by default) and then every
        `period` until the returned timer is cancelled. A tick that comes late is not made up
        for. Any thread, never blocks on a handler. */
    std::shared_ptr<Timer> schedule(std::chrono::milliseconds period, std::function<void()> handler,
                                    std::chrono::milliseconds firstTick = {});

    /** Timers not yet found cancelled by the worker (tests). */
    int activeTimerCount() const;

private:
    using Clock = std::chrono::steady_clock;
    struct Entry {
        std::shared_ptr<Timer> timer;
        Clock::duration period;
        Clock::time_point deadline;
        std::function<void()> handler;
    };

    // What the worker runs on. The thread holds its own reference, so a handler that
    // destroys the queue does not pull the loop's lists away under it.
    struct State {
        void run(const std::function<void()> &threadStart) EXCLUDES(mutex);
        void quit() EXCLUDES(mutex);
        void post(std::function<void()> work) EXCLUDES(mutex);
        void add(std::shared_ptr<Entry> entry) EXCLUDES(mutex);
        int activeTimerCount() EXCLUDES(mutex);

        Mutex mutex;
        std::condition_variable wake;
        std::deque<std::function<void()>> posted GUARDED_BY(mutex);
        // Shared, so that a tick runs its entry unlocked while schedule() grows the list.
        std::vector<std::shared_ptr<Entry>> entries GUARDED_BY(mutex);
        bool quitting GUARDED_BY(mutex) = false;
    };

    static void runTick(Entry &entry);

    std::shared_ptr<State> m_state;
    std::thread m_thread;
};
