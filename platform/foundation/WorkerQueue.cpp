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
    : m_state(std::make_shared<State>()),
      m_thread([state = m_state, start = std::move(threadStart)] { state->run(start); })
{
}

WorkerQueue::~WorkerQueue()
{
    stop();
}

void WorkerQueue::stop()
{
    m_state->quit();
    if (!m_thread.joinable())
        return;
    if (m_thread.get_id() == std::this_thread::get_id())
        m_thread.detach(); // a handler ended us: the loop stops after it, on its own state
    else
        m_thread.join();
}

void WorkerQueue::post(std::function<void()> work)
{
    m_state->post(std::move(work));
}

std::shared_ptr<WorkerQueue::Timer> WorkerQueue::schedule(std::chrono::milliseconds period,
                                                          std::function<void()> handler,
                                                          std::chrono::milliseconds firstTick)
{
    auto timer = std::make_shared<Timer>();
    timer->m_worker = m_thread.get_id();
    m_state->add(std::make_shared<Entry>(
        Entry{timer, std::max<Clock::duration>(period, std::chrono::milliseconds(1)),
              Clock::now() + firstTick, std::move(handler)}));
    return timer;
}

int WorkerQueue::activeTimerCount() const
{
    return m_state->activeTimerCount();
}

void WorkerQueue::State::quit()
{
    {
        MutexLock lock(mutex);
        quitting = true;
    }
    wake.notify_all();
}

void WorkerQueue::State::post(std::function<void()> work)
{
    {
        MutexLock lock(mutex);
        posted.push_back(std::move(work));
    }
    wake.notify_all();
}

void WorkerQueue::State::add(std::shared_ptr<Entry> entry)
{
    {
        MutexLock lock(mutex);
        entries.push_back(std::move(entry));
    }
    wake.notify_all();
}

int WorkerQueue::State::activeTimerCount()
{
    MutexLock lock(mutex);
    return int(std::count_if(entries.begin(), entries.end(),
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

void WorkerQueue::State::run(const std::function<void()> &threadStart)
{
    if (threadStart)
        threadStart();
    MutexLock lock(mutex);
    while (!quitting) {
        if (!posted.empty()) {
            std::function<void()> work = std::move(posted.front());
            posted.pop_front();
            lock.unlock(mutex);
            work();
            // Whatever the work held goes before the lock is taken again.
            work = nullptr;
            lock.lock(mutex);
            continue;
        }
        std::erase_if(entries, [](const auto &e) { return e->timer->isCancelled(); });
        if (entries.empty()) {
            lock.wait(wake);
            continue;
        }
        const std::shared_ptr<Entry> due =
            *std::min_element(entries.begin(), entries.end(), [](const auto &a, const auto &b) {
                return a->deadline < b->deadline;
            });
        const Clock::time_point now = Clock::now();
        // A copy: the wait unlocks, and schedule() may then change the entry list.
        const Clock::time_point deadline = due->deadline;
        if (deadline > now) {
            lock.waitUntil(wake, deadline);
            continue;
        }
        due->deadline += due->period;
        if (due->deadline <= now)
            due->deadline = now + due->period;
        // The handler runs unlocked, so it may schedule or cancel timers itself; the entry
        // stays alive through `due` even if it is erased meanwhile.
        lock.unlock(mutex);
        runTick(*due);
        lock.lock(mutex);
    }
}
