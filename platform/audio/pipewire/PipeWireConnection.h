#pragma once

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
    second. See PipeWireBackend.h for the threads and the lock order.

    The connection is the loop lock for the thread-safety analysis. Members marked "loop lock"
    are read and written with it held. */
class CAPABILITY("mutex") PipeWireConnection {
public:
    explicit PipeWireConnection(PipeWireBackend &backend);
    PipeWireConnection(const PipeWireConnection &) = delete;
    PipeWireConnection &operator=(const PipeWireConnection &) = delete;

    /** Starts the loop and connects. `loopRunning` says whether only the server was missing.
        Control thread, once. */
    bool open(QString *error, bool *loopRunning);
    /** Ends the worker: a handler under way finishes, nothing runs after. First of the
        teardown, so that a reconnect attempt cannot meet it. Any thread but the worker. */
    void stopWorker();
    /** Forgets the server and stops the loop; the streams must be gone. Control thread, last. */
    void close();

    void lock() ACQUIRE() { pw_thread_loop_lock(m_loop); }
    void unlock() RELEASE() { pw_thread_loop_unlock(m_loop); }
    /** Says, for the analysis, that the loop lock is held: the loop thread holds it while it
        runs the server's events. Called first in an event handler that needs it. */
    void runsOnLoopThread() const ASSERT_CAPABILITY(this) {}
    /** A round trip to the server. Loop lock held. */
    bool syncLocked(int timeoutMs) REQUIRES(this);
    /** Gives the data loop's thread its signal stack, once, on that thread. Call before a
        stream is made, so that no real-time cycle pays for it. Loop lock held. */
    void prepareDataThreadLocked() REQUIRES(this);

    /** The connection broke (the streams and proxies may not be gone yet). Loop lock. */
    bool isBroken() const { return m_broken; }
    /** While false the server is gone: no devices are listed and setters fail. Any thread. */
    bool isConnected() const { return m_connected.load(std::memory_order_acquire); }
    /** Null while the server is gone. Loop lock. */
    pw_core *core() const { return m_core; }
    pw_context *context() const { return m_context; }
    pw_loop *loop() const { return pw_thread_loop_get_loop(m_loop); }

    /** Runs `work` on the worker, soon. Any thread. */
    void post(std::function<void()> work) { m_worker.post(std::move(work)); }
    /** Looks for the server once a second until it answers. Worker. */
    void retryEverySecond();

private:
    static void onCoreDone(void *data, uint32_t id, int seq);
    static void onCoreError(void *data, uint32_t id, int seq, int res, const char *message);
    /** Connects and learns the server's objects; on failure nothing of the attempt is left.
        Loop lock held. */
    bool connectLocked(QString *error) REQUIRES(this);
    /** Forgets every object of the server and the connection itself; the streams must be
        gone already. Loop lock held. */
    void releaseServerLocked() REQUIRES(this);
    /** After the connection broke: ends every stream (their clients are told), lists no
        devices and starts looking for the server again. Worker. */
    void dropConnection(uint64_t brokenConnection);
    /** One attempt to reach the server again. Worker. */
    void reconnect();

    PipeWireBackend &m_backend;
    pw_thread_loop *m_loop = nullptr;
    pw_context *m_context = nullptr;
    pw_core *m_core = nullptr; // loop lock
    spa_hook m_coreListener{};
    int m_doneSeq GUARDED_BY(this) = -1;
    bool m_broken = false;                      // loop lock
    uint64_t m_connection GUARDED_BY(this) = 0; // connections made so far
    // The data loop's thread has its signal stack (loop lock).
    bool m_dataThreadPrepared = false;
    std::atomic<bool> m_connected{false};
    std::shared_ptr<WorkerQueue::Timer> m_retry; // worker
    WorkerQueue m_worker;
};
