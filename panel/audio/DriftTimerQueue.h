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
    /** A scheduled timer. Cancelling is final; any thread, also from inside its handler. */
    class Timer {
    public:
        void cancel() { m_cancelled.store(true, std::memory_order_release); }
        bool isCancelled() const { return m_cancelled.load(std::memory_order_acquire); }

    private:
        std::atomic<bool> m_cancelled{false};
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

    mutable std::mutex m_mutex;
    std::condition_variable m_wake;
    std::vector<Entry> m_entries;
    bool m_quit = false;
    std::thread m_thread;
};
