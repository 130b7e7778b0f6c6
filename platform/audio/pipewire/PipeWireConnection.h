#pragma once

#include "platform/audio/pipewire/PipeWireClient.h"
#include "platform/audio/pipewire/PipeWireLoopLock.h"
#include "platform/foundation/ThreadSafety.h"
#include "platform/foundation/WorkerQueue.h"

#include <QString>

#include <pipewire/pipewire.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

struct PipeWireBackend;

/** The connection to the server: the loop thread that runs its events, round trips, and the
    worker that runs posted work and, while the server is gone, one reconnect attempt a
    second. See PipeWireBackend.h for the threads and the lock order. */
class PipeWireConnection {
public:
    explicit PipeWireConnection(PipeWireBackend &backend);
    PipeWireConnection(const PipeWireConnection &) = delete;
    PipeWireConnection &operator=(const PipeWireConnection &) = delete;

    /** Starts the loop and connects. `loopRunning` says whether only the server was missing.
        Control thread, once. */
    bool open(QString *error, bool *loopRunning) EXCLUDES(loopLock());
    /** Ends the worker: a handler under way finishes, nothing runs after. First of the
        teardown, so that a reconnect attempt cannot meet it. Any thread but the worker. */
    void stopWorker();
    /** Forgets the server and stops the loop; the streams must be gone. Control thread, last. */
    void close() EXCLUDES(loopLock());

    /** The loop lock: what every function of the back end that needs it names. */
    PipeWireLoopLock &loopLock() const RETURN_CAPABILITY(m_client.loopLock())
    {
        return m_client.loopLock();
    }
    void lock() ACQUIRE(loopLock(), pipeWireLoop) EXCLUDES(realTimeThread) { m_client.lock(); }
    void unlock() RELEASE(loopLock(), pipeWireLoop) { m_client.unlock(); }
    /** Aborts unless the loop lock is held (PipeWireLoopLock::assertHeld). Called first in an
        event handler that needs it. */
    void assertLocked() const ASSERT_CAPABILITY(loopLock(), pipeWireLoop)
    {
        m_client.assertLocked();
    }
    /** A round trip to the server. Loop lock held. */
    bool syncLocked(int timeoutMs) REQUIRES_LOOP(loopLock())
    {
        return m_client.syncLocked(timeoutMs);
    }
    /** Gives the data loop's thread its signal stack, once, on that thread. Call before a
        stream is made, so that no real-time cycle pays for it. Loop lock held. */
    void prepareDataThreadLocked() REQUIRES_LOOP(loopLock());

    /** The connection broke (the streams and proxies may not be gone yet). Loop lock. */
    bool isBroken() const REQUIRES_LOOP(loopLock()) { return m_client.isBroken(); }
    /** While false the server is gone: no devices are listed and setters fail. Any thread. */
    bool isConnected() const { return m_connected.load(std::memory_order_acquire); }
    /** Null while the server is gone. Loop lock. */
    pw_core *core() const REQUIRES_LOOP(loopLock()) { return m_client.core(); }
    pw_context *context() const REQUIRES_LOOP(loopLock()) { return m_client.context(); }
    pw_loop *loop() const REQUIRES_LOOP(loopLock()) { return m_client.loop(); }

    /** Runs `work` on the worker, soon. Any thread. */
    void post(std::function<void()> work) { m_worker.post(std::move(work)); }
    /** Looks for the server once a second until it answers. Worker. */
    void retryEverySecond();

private:
    /** The connection broke: tells it once and drops it from the worker. Loop thread. */
    void broken(const char *message) REQUIRES_LOOP(loopLock());
    /** Connects and learns the server's objects; on failure nothing of the attempt is left.
        Loop lock held. */
    bool connectLocked(QString *error) REQUIRES_LOOP(loopLock());
    /** Forgets every object of the server and the connection itself; the streams must be
        gone already. Loop lock held. */
    void releaseServerLocked() REQUIRES_LOOP(loopLock());
    /** After the connection broke: ends every stream (their clients are told), lists no
        devices and starts looking for the server again. Worker. */
    void dropConnection(uint64_t brokenConnection) EXCLUDES(loopLock());
    /** One attempt to reach the server again. Worker. */
    void reconnect() EXCLUDES(loopLock());

    PipeWireBackend &m_backend;
    PipeWireClient m_client;
    uint64_t m_connection GUARDED_BY(loopLock()) = 0; // connections made so far
    // The data loop's thread has its signal stack.
    bool m_dataThreadPrepared GUARDED_BY(loopLock()) = false;
    std::atomic<bool> m_connected{false};
    std::shared_ptr<WorkerQueue::Timer> m_retry; // worker
    WorkerQueue m_worker;
};
