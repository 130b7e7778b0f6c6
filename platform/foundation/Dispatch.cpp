#include "platform/foundation/Dispatch.h"

#include <QCoreApplication>
#include <QThread>
#include <QTimer>

#include <cmath>

void dispatchMainAsync(std::function<void()> work)
{
    QCoreApplication *app = QCoreApplication::instance();
    if (!app)
        return;
    QMetaObject::invokeMethod(app, std::move(work), Qt::QueuedConnection);
}

void dispatchAfterMilliseconds(int milliseconds, std::function<void()> work)
{
    QCoreApplication *app = QCoreApplication::instance();
    if (!app)
        return;
    // The timer must be created on the main thread to fire there.
    QMetaObject::invokeMethod(
        app,
        [app, milliseconds, work = std::move(work)]() mutable {
            QTimer::singleShot(std::max(0, milliseconds), app, std::move(work));
        },
        Qt::QueuedConnection);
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
