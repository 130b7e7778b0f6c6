#pragma once

#include "platform/audio/pipewire/PipeWireLoopLock.h"
#include "platform/foundation/ThreadSafety.h"

#include <QString>

#include <pipewire/pipewire.h>

#include <functional>

/** A client of the PipeWire server: a thread loop of its own, a context, and one connection
    (a core) at a time, with round trips that wait at most a given time.

    Teardown goes in order: the owner destroys its proxies and streams with the loop lock held,
    then close() disconnects, stops the loop thread and destroys the context and the loop (the
    destructor does so too).

    Threads: the loop thread runs every event with the loop lock held; other threads take the
    lock to make, use or destroy server objects. */
class PipeWireClient {
public:
    struct Options {
        /** The loop thread's name. */
        const char *threadName = "k7-pipewire";
        /** Asks for real-time scheduling of the data thread, through the client configuration
            that carries the real-time module (realTimeConfig). */
        bool realTime = false;
        /** A module to load into the context (an extension's marshalling), or none. */
        const char *module = nullptr;
    };

    PipeWireClient() = default;
    ~PipeWireClient();
    PipeWireClient(const PipeWireClient &) = delete;
    PipeWireClient &operator=(const PipeWireClient &) = delete;

    /** Creates the loop and the context and starts the loop thread; false, with `error` set,
        when it cannot. Once, before anything else. */
    bool start(const Options &options, QString *error) EXCLUDES(loopLock());
    /** Whether start() made the loop (close() takes it down). */
    bool hasLoop() const { return m_loop != nullptr; }

    PipeWireLoopLock &loopLock() const RETURN_CAPABILITY(m_loopLock) { return m_loopLock; }
    void lock() ACQUIRE(loopLock(), pipeWireLoop) EXCLUDES(realTimeThread) { m_loopLock.lock(); }
    void unlock() RELEASE(loopLock(), pipeWireLoop) { m_loopLock.unlock(); }
    /** Aborts unless the loop lock is held: first in an event handler that needs it. */
    void assertLocked() const ASSERT_CAPABILITY(loopLock(), pipeWireLoop)
    {
        m_loopLock.assertHeld();
    }

    /** Connects to the server named by the environment ($PIPEWIRE_REMOTE, $XDG_RUNTIME_DIR).
        False, with `error` set, when it does not answer. */
    bool connectLocked(QString *error) REQUIRES_LOOP(loopLock());
    /** Drops the connection (its proxies go with it); isBroken() from now on. */
    void disconnectLocked() REQUIRES_LOOP(loopLock());
    /** A round trip: true once the server has answered every request sent so far, false when
        it does not within `timeoutMs` or the connection breaks. */
    bool syncLocked(int timeoutMs) REQUIRES_LOOP(loopLock());
    /** No connection, or it broke. */
    bool isBroken() const REQUIRES_LOOP(loopLock()) { return m_broken || !m_core; }
    /** Null while not connected. */
    pw_core *core() const REQUIRES_LOOP(loopLock()) { return m_core; }
    pw_context *context() const REQUIRES_LOOP(loopLock()) { return m_context; }
    pw_loop *loop() const REQUIRES_LOOP(loopLock()) { return pw_thread_loop_get_loop(m_loop); }

    /** Disconnects, stops the loop thread and destroys the context and the loop. The owner's
        objects must be gone. Not on the loop thread. */
    void close() EXCLUDES(loopLock());

    /** Told once when a connection breaks (the server went away or dropped us), with the
        server's message: on the loop thread, loop lock held. Set before connecting. */
    std::function<void(const char *message)> onBroken;

    /** The client configuration that carries the real-time module for a library of this
        version ("1.2.3"): client-rt.conf up to 1.3.80, client.conf from 1.3.81 on (which took
        the module over and deprecated client-rt.conf). */
    static const char *realTimeConfig(const char *libraryVersion);

private:
    static void onCoreDone(void *data, uint32_t id, int seq);
    static void onCoreError(void *data, uint32_t id, int seq, int res, const char *message);

    mutable PipeWireLoopLock m_loopLock;
    pw_thread_loop *m_loop = nullptr;
    pw_context *m_context = nullptr;
    pw_core *m_core GUARDED_BY(m_loopLock) = nullptr;
    spa_hook m_coreListener{};
    int m_doneSeq GUARDED_BY(m_loopLock) = -1;
    bool m_broken GUARDED_BY(m_loopLock) = false;
};
