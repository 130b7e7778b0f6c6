#pragma once

#include <functional>

class QObject;

/** Runs `work` on the main thread's event loop after `milliseconds`. Any thread. */
void dispatchAfterMilliseconds(int milliseconds, std::function<void()> work);

/** Runs `work` on the main thread's event loop after `seconds`. Any thread. */
void dispatchAfterSeconds(double seconds, std::function<void()> work);

/** Queues `work` to the main thread's event loop. Any thread. */
void dispatchMainAsync(std::function<void()> work);

/** Queues `work` to the event loop of `context`'s thread; it is dropped when `context` goes
    first. Any thread. Every post of ours from one thread to another goes through here: Qt
    orders a post before its run with a lock that ThreadSanitizer cannot see, so this tells it
    that order, of each post and its own run alone, and the suppression of what Qt's
    posted-event list looks like to it (scripts/tsan.supp) names this function alone. */
void postToThreadOf(QObject *context, std::function<void()> work);

/** True on the thread that runs the application's event loop. */
bool isMainThread();
