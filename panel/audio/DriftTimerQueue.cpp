#include "panel/audio/DriftTimerQueue.h"

#include "platform/crash/ThreadSignalStack.h"

#include <algorithm>

DriftTimerQueue::DriftTimerQueue() : m_thread([this] { run(); }) {}

DriftTimerQueue::~DriftTimerQueue()
{
    {
        std::lock_guard lock(m_mutex);
        m_quit = true;
    }
    m_wake.notify_all();
    m_thread.join();
}

DriftTimerQueue &DriftTimerQueue::utility()
{
    static DriftTimerQueue queue;
    return queue;
}

std::shared_ptr<DriftTimerQueue::Timer> DriftTimerQueue::schedule(std::chrono::milliseconds period,
                                                                  std::function<void()> handler)
{
    auto timer = std::make_shared<Timer>();
    {
        std::lock_guard lock(m_mutex);
        m_entries.push_back({timer, std::max<Clock::duration>(period, std::chrono::milliseconds(1)),
                             Clock::now(), std::move(handler)});
    }
    m_wake.notify_all();
    return timer;
}

int DriftTimerQueue::activeTimerCount() const
{
    std::lock_guard lock(m_mutex);
    return int(std::count_if(m_entries.begin(), m_entries.end(),
                             [](const Entry &e) { return !e.timer->isCancelled(); }));
}

void DriftTimerQueue::run()
{
    ThreadSignalStack::install();
    std::unique_lock lock(m_mutex);
    while (!m_quit) {
        std::erase_if(m_entries, [](const Entry &e) { return e.timer->isCancelled(); });
        if (m_entries.empty()) {
            m_wake.wait(lock);
            continue;
        }
        auto due = std::min_element(
            m_entries.begin(), m_entries.end(),
            [](const Entry &a, const Entry &b) { return a.deadline < b.deadline; });
        const Clock::time_point now = Clock::now();
        if (due->deadline > now) {
            m_wake.wait_until(lock, due->deadline);
            continue;
        }
        due->deadline += due->period;
        if (due->deadline <= now)
            due->deadline = now + due->period;
        std::shared_ptr<Timer> timer = due->timer;
        std::function<void()> handler = due->handler;
        // The handler runs unlocked, so it may schedule or cancel timers itself.
        lock.unlock();
        if (!timer->isCancelled())
            handler();
        handler = nullptr;
        lock.lock();
    }
}
