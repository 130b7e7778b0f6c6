#include "platform/foundation/WorkerQueue.h"

#include <algorithm>

void WorkerQueue::Timer::cancelAndWait()
{
    std::unique_lock lock(m_mutex);
    m_cancelled.store(true, std::memory_order_release);
    if (m_worker == std::this_thread::get_id())
        return;
    m_idle.wait(lock, [this] { return !m_running; });
}

WorkerQueue::WorkerQueue(std::function<void()> threadStart)
    : m_thread([this, start = std::move(threadStart)] { run(start); })
{
}

WorkerQueue::~WorkerQueue()
{
    stop();
}

void WorkerQueue::stop()
{
    {
        MutexLock lock(m_mutex);
        m_quit = true;
    }
    m_wake.notify_all();
    if (m_thread.joinable())
        m_thread.join();
}

void WorkerQueue::post(std::function<void()> work)
{
    {
        MutexLock lock(m_mutex);
        m_posted.push_back(std::move(work));
    }
    m_wake.notify_all();
}

std::shared_ptr<WorkerQueue::Timer> WorkerQueue::schedule(std::chrono::milliseconds period,
                                                          std::function<void()> handler,
                                                          std::chrono::milliseconds firstTick)
{
    auto timer = std::make_shared<Timer>();
    timer->m_worker = m_thread.get_id();
    auto entry = std::make_shared<Entry>(
        Entry{timer, std::max<Clock::duration>(period, std::chrono::milliseconds(1)),
              Clock::now() + firstTick, std::move(handler)});
    {
        MutexLock lock(m_mutex);
        m_entries.push_back(std::move(entry));
    }
    m_wake.notify_all();
    return timer;
}

int WorkerQueue::activeTimerCount() const
{
    MutexLock lock(m_mutex);
    return int(std::count_if(m_entries.begin(), m_entries.end(),
                             [](const auto &e) { return !e->timer->isCancelled(); }));
}

void WorkerQueue::runTick(Entry &entry)
{
    Timer &timer = *entry.timer;
    {
        // Checked under the timer's lock, so a cancelAndWait either sees this tick running
        // or keeps it from starting.
        std::lock_guard lock(timer.m_mutex);
        if (timer.isCancelled())
            return;
        timer.m_running = true;
    }
    entry.handler();
    {
        std::lock_guard lock(timer.m_mutex);
        timer.m_running = false;
    }
    timer.m_idle.notify_all();
}

void WorkerQueue::run(const std::function<void()> &threadStart)
{
    if (threadStart)
        threadStart();
    MutexLock lock(m_mutex);
    while (!m_quit) {
        if (!m_posted.empty()) {
            std::function<void()> work = std::move(m_posted.front());
            m_posted.pop_front();
            lock.unlock(m_mutex);
            work();
            // Whatever the work held goes before the lock is taken again.
            work = nullptr;
            lock.lock(m_mutex);
            continue;
        }
        std::erase_if(m_entries, [](const auto &e) { return e->timer->isCancelled(); });
        if (m_entries.empty()) {
            lock.wait(m_wake);
            continue;
        }
        const std::shared_ptr<Entry> due =
            *std::min_element(m_entries.begin(), m_entries.end(), [](const auto &a, const auto &b) {
                return a->deadline < b->deadline;
            });
        const Clock::time_point now = Clock::now();
        // A copy: the wait unlocks, and schedule() may then change the entry list.
        const Clock::time_point deadline = due->deadline;
        if (deadline > now) {
            lock.waitUntil(m_wake, deadline);
            continue;
        }
        due->deadline += due->period;
        if (due->deadline <= now)
            due->deadline = now + due->period;
        // The handler runs unlocked, so it may schedule or cancel timers itself; the entry
        // stays alive through `due` even if it is erased meanwhile.
        lock.unlock(m_mutex);
        runTick(*due);
        lock.lock(m_mutex);
    }
}
