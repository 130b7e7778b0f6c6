#pragma once

#include <QPointer>
#include <QString>

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

class QObject;
class UsbInterface;

/** One worker thread for the panels' USB requests, so that a device that stops answering
    (every request then waits kUsbRequestTimeoutMs) holds up the worker and never the window.

    A job runs on the worker with its requests going through the handle that usbInterfaceHandle
    held when the job was queued (UsbRequestHandleScope), and returns what to do with its
    results; that part runs on the main thread, unless the job's context object is gone by then.
    Jobs run one at a time, in the order they were queued. A job queued with a key replaces a
    job of the same key that has not started yet, in that job's place: a poll that a silent
    device holds up does not pile up, and of several writes of one setting only the newest is
    sent. */
class UsbRequestWorker {
public:
    /** Runs on the worker; returns the part to run on the main thread (may be empty). */
    using Job = std::function<std::function<void()>()>;

    /** The process's worker, started on first use. Main thread. */
    static UsbRequestWorker &shared();

    /** Stops the thread after the job it is running; queued jobs are dropped. */
    ~UsbRequestWorker();
    UsbRequestWorker(const UsbRequestWorker &) = delete;
    UsbRequestWorker &operator=(const UsbRequestWorker &) = delete;

    /** Queues `job`; its result part runs on the main thread while `context` lives (always,
        without a context). An empty `key` never replaces anything. Main thread. */
    void submit(QObject *context, const QString &key, Job job);
    /** Queues requests whose results nobody waits for (writes). Main thread. */
    void submit(const QString &key, std::function<void()> requests);

    /** Nothing is queued or running and every result part has run. Main thread (tests). */
    bool isIdle() const;

private:
    UsbRequestWorker();

    struct Entry {
        QString key;
        bool hasContext = false;
        QPointer<QObject> context; // read on the main thread only
        std::shared_ptr<UsbInterface> handle;
        Job job;
    };

    void run();

    mutable std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<Entry> m_queue;
    bool m_running = false; // a job is on the worker now
    int m_unapplied = 0;    // result parts handed to the main thread, not run yet
    bool m_stop = false;
    std::thread m_thread;
};
