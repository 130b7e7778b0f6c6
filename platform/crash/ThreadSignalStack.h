#pragma once

#include <QString>

/** An alternate signal stack for the calling thread. A stack overflow leaves no stack for
    the crash handler to run on, so it is captured only on threads that have one: every
    thread the program starts calls install() first thing, and so does the audio back end on
    the audio server's data loop. The panel program also links k7threadstart
    (threadstart/), which starts every other thread made through pthread_create (Qt's
    network, D-Bus and pool threads) with install() as well; other programs linking this
    library are left alone. Threads made without it (the C library's own helpers, raw clone
    calls) have none. */
class ThreadSignalStack {
public:
    ThreadSignalStack() = delete;

    /** Gives the calling thread its own alternate signal stack unless it has one already;
        the stack is freed when the thread ends. Any thread, from a normal (non-signal)
        context; maps memory once per thread, so call it when the thread starts, never on a
        real-time path. False with `error` when no stack could be set up. */
    static bool install(QString *error = nullptr);

    /** Size of each stack, in bytes, without its guard page. */
    static constexpr unsigned long size = 128u * 1024u;
};
