#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

/** One worker thread that runs repeating timers, one handler at a time: the queue the drift
    controllers of the output mixers tick on, away from the main thread and the audio
    threads. */
class DriftTimerQueue {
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
        friend class DriftTimerQueue;
        std::atomic<bool> m_cancelled{false};
        std::mutex m_mutex;
        std::condition_variable m_idle;
        bool m_running = false;
        std::thread::id m_worker;
    };

    DriftTimerQueue();
    /** Stops the worker; a handler under way finishes first. */
    ~DriftTimerQueue();
    DriftTimerQueue(const DriftTimerQueue &) = delete;
    DriftTimerQueue &operator=(const DriftTimerQueue &) = delete;

    /** The process-wide queue, started on first use. Any thread. */
    static DriftTimerQueue &utility();

    /** Runs `handler` on the worker at once and then every `period` until the returned timer
        is cancelled. A tick that comes late is not made up for. Any thread, never blocks on a
        handler. */
    std::shared_ptr<Timer> schedule(std::chrono::milliseconds period,
                                    std::function<void()> handler);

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

    void run();
    static void runTick(Entry &entry);

    mutable std::mutex m_mutex;
    std::condition_variable m_wake;
    // Shared, so that a tick runs its entry unlocked while schedule() grows the list.
    std::vector<std::shared_ptr<Entry>> m_entries;
    bool m_quit = false;
    std::thread m_thread;
};
