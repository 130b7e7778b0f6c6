#include "platform/foundation/Dispatch.h"

#include <QCoreApplication>
#include <QThread>
#include <QTimer>

#include <atomic>
#include <cmath>

namespace {

/** What runs on the receiving thread. Not a lambda of postToThreadOf: a frame named after
    that function would bring the work under its suppression (scripts/tsan.supp).

    Qt's lock orders a post before its run, out of ThreadSanitizer's sight (Qt is not built
    with it): `m_placed` tells it the same of this post alone, so that work posted elsewhere
    orders nothing here. Qt moves the work into the object it queues; each move releases the
    flag of the copy it makes, so the last release, the queued copy's, follows every write of
    ours to that copy, and the run acquires it. */
class PostedWork {
public:
    explicit PostedWork(std::function<void()> work) : m_work(std::move(work)) {}
    PostedWork(PostedWork &&other) noexcept : m_work(std::move(other.m_work))
    {
        m_placed.store(true, std::memory_order_release);
    }
    PostedWork(const PostedWork &) = delete;
    PostedWork &operator=(const PostedWork &) = delete;
    PostedWork &operator=(PostedWork &&) = delete;

    void operator()() const
    {
        m_placed.load(std::memory_order_acquire);
        m_work();
    }

private:
    std::function<void()> m_work;
    std::atomic<bool> m_placed{false};
};

/** Qt's part of a post. Never inlined: ThreadSanitizer shows only frames of code built with
    it, each as the place it was called from, so this keeps postToThreadOf in the stacks of
    what Qt does for the post. */
[[gnu::noinline]] void queueTo(QObject *context, PostedWork &&posted)
{
    QMetaObject::invokeMethod(context, std::move(posted), Qt::QueuedConnection);
}

} // namespace

void postToThreadOf(QObject *context, std::function<void()> work)
{
    queueTo(context, PostedWork(std::move(work)));
}

void dispatchMainAsync(std::function<void()> work)
{
    QCoreApplication *app = QCoreApplication::instance();
    if (!app)
        return;
    postToThreadOf(app, std::move(work));
}

void dispatchAfterMilliseconds(int milliseconds, std::function<void()> work)
{
    QCoreApplication *app = QCoreApplication::instance();
    if (!app)
        return;
    // The timer must be created on the main thread to fire there.
    postToThreadOf(app, [app, milliseconds, work = std::move(work)]() mutable {
        QTimer::singleShot(std::max(0, milliseconds), app, std::move(work));
    });
}

void dispatchAfterSeconds(double seconds, std::function<void()> work)
{
    dispatchAfterMilliseconds(static_cast<int>(std::lround(seconds * 1000.0)), std::move(work));
}

bool isMainThread()
{
    QCoreApplication *app = QCoreApplication::instance();
    return app && QThread::currentThread() == app->thread();
}
