#include "platform/foundation/Dispatch.h"

#include <QCoreApplication>
#include <QThread>
#include <QTimer>

#include <atomic>
#include <cmath>

namespace {

// Qt's lock orders a post before its run, out of ThreadSanitizer's sight (Qt is not built with
// it): this counter tells it the same. Every post releases it, every run acquires it.
std::atomic<unsigned> g_posts{0};

/** What runs on the receiving thread. Not a lambda of postToThreadOf: a frame named after
    that function would bring the work under its suppression (scripts/tsan.supp). */
struct PostedWork {
    std::function<void()> work;

    void operator()() const
    {
        g_posts.load(std::memory_order_acquire);
        work();
    }
};

/** Qt's part of a post. Never inlined: ThreadSanitizer shows only frames of code built with
    it, each as the place it was called from, so this keeps postToThreadOf in the stacks of
    what Qt does for the post. */
[[gnu::noinline]] void queueTo(QObject *context, PostedWork &posted)
{
    QMetaObject::invokeMethod(context, std::move(posted), Qt::QueuedConnection);
}

} // namespace

void postToThreadOf(QObject *context, std::function<void()> work)
{
    PostedWork posted{std::move(work)};
    g_posts.fetch_add(1, std::memory_order_release);
    queueTo(context, posted);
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
