/*
 * Runs USB jobs one after another on a single thread and hands their results back to the main
 * thread. submit() queues an entry under the mutex and wakes run(), which takes the front entry,
 * executes it inside a handle scope and dispatches any returned function. The mutex guards the
 * queue, the flags and the count, and is not held while a job or its result part runs, so either
 * may take its time without blocking submit().
 */
#include "panel/device/UsbRequestWorker.h"

#include "panel/device/UsbControl.h"
#include "panel/device/UsbMonitoring.h"
#include "platform/crash/ThreadSignalStack.h"
#include "platform/foundation/Dispatch.h"

#include <QObject>

#include <pthread.h>

UsbRequestWorker &UsbRequestWorker::shared()
{
    static UsbRequestWorker worker;
    return worker;
}

// m_thread is the last member, so the mutex, queue and flags exist before run() starts using them.
UsbRequestWorker::UsbRequestWorker() : m_thread([this] { run(); }) {}

UsbRequestWorker::~UsbRequestWorker()
{
    {
        std::lock_guard lock(m_mutex);
        m_stop = true;
        m_queue.clear();
    }
    m_wake.notify_all();
    m_thread.join();
}

void UsbRequestWorker::submit(QObject *context, const QString &key, Job job)
{
    Entry entry;
    entry.key = key;
    entry.hasContext = context != nullptr;
    entry.context = context;
    // Taken here, on the main thread, which alone replaces the global handle.
    entry.handle = usbInterfaceHandle;
    entry.job = std::move(job);
    {
        std::lock_guard lock(m_mutex);
        if (!key.isEmpty()) {
            for (Entry &queued : m_queue) {
                if (queued.key == key) {
                    // No wake-up is needed: the entry being replaced already caused one.
                    queued = std::move(entry);
                    return;
                }
            }
        }
        m_queue.push_back(std::move(entry));
    }
    m_wake.notify_one();
}

void UsbRequestWorker::submit(const QString &key, std::function<void()> requests)
{
    submit(nullptr, key, [requests = std::move(requests)]() -> std::function<void()> {
        requests();
        return {};
    });
}

bool UsbRequestWorker::isIdle() const
{
    std::lock_guard lock(m_mutex);
    return m_queue.empty() && !m_running && m_unapplied == 0;
}

void UsbRequestWorker::run()
{
    ThreadSignalStack::install();
    pthread_setname_np(pthread_self(), "k7-usb-worker");
    for (;;) {
        Entry entry;
        {
            std::unique_lock lock(m_mutex);
            m_wake.wait(lock, [this] { return m_stop || !m_queue.empty(); });
            if (m_stop)
                return;
            entry = std::move(m_queue.front());
            m_queue.pop_front();
            // Set under the same lock that takes the entry off the queue, so isIdle() cannot miss
            // the job in between.
            m_running = true;
        }
        std::function<void()> apply;
        {
            UsbRequestHandleScope scope(std::move(entry.handle));
            apply = entry.job();
        }
        std::lock_guard lock(m_mutex);
        m_running = false;
        if (!apply)
            continue;
        ++m_unapplied;
        dispatchMainAsync([this, hasContext = entry.hasContext, context = std::move(entry.context),
                           apply = std::move(apply)] {
            // hasContext tells a job queued without a context from one whose context has been
            // destroyed; the pointer is null in both.
            if (!hasContext || context)
                apply();
            std::lock_guard lock(m_mutex);
            --m_unapplied;
        });
    }
}
