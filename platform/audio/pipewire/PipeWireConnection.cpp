#include "platform/audio/pipewire/PipeWireConnection.h"

#include "platform/audio/pipewire/PipeWireBackend.h"
#include "platform/crash/ThreadSignalStack.h"
#include "platform/foundation/Console.h"

#include <chrono>
#include <cstring>

namespace {

// How often a lost server is looked for again.
constexpr std::chrono::milliseconds kReconnectInterval{1000};

// Gives the data loop's thread its signal stack (PipeWire starts it without one, and a stack
// overflow there is captured only on one of its own). 1 when it ran on that thread: until the
// thread has entered its loop, an invoke runs on the caller's thread instead.
int giveSignalStack(spa_loop *, bool, uint32_t, const void *, size_t, void *dataLoop)
{
    if (!pw_data_loop_in_thread(static_cast<pw_data_loop *>(dataLoop)))
        return 0;
    ThreadSignalStack::install();
    return 1;
}

} // namespace

PipeWireConnection::PipeWireConnection(PipeWireBackend &backend)
    : m_backend(backend), m_worker([] { ThreadSignalStack::install(); })
{
}

void PipeWireConnection::onCoreDone(void *data, uint32_t id, int seq)
{
    auto *self = static_cast<PipeWireConnection *>(data);
    self->assertLocked();
    if (id == PW_ID_CORE) {
        self->m_doneSeq = seq;
        pw_thread_loop_signal(self->m_loop, false);
    }
}

void PipeWireConnection::onCoreError(void *data, uint32_t id, int, int res, const char *message)
{
    auto *self = static_cast<PipeWireConnection *>(data);
    self->assertLocked();
    if (id == PW_ID_CORE && res == -EPIPE && !self->m_broken) {
        self->m_broken = true;
        // A reconnect attempt that reaches a server still shutting down fails quietly, as
        // the other attempts do: the loss was told once already.
        if (self->m_connected.load(std::memory_order_acquire))
            console::log(QStringLiteral("audio server connection lost: %1")
                             .arg(QString::fromUtf8(message ? message : "")));
        // The proxies are torn down outside the server's own callback.
        self->post([self, connection = self->m_connection] { self->dropConnection(connection); });
        pw_thread_loop_signal(self->m_loop, false);
    }
}

bool PipeWireConnection::syncLocked(int timeoutMs)
{
    if (m_broken || !m_core)
        return false;
    const int seq = pw_core_sync(m_core, PW_ID_CORE, 0);
    timespec deadline;
    pw_thread_loop_get_time(m_loop, &deadline, int64_t(timeoutMs) * SPA_NSEC_PER_MSEC);
    while (m_doneSeq < seq && !m_broken)
        if (m_loopLock.timedWait(&deadline) != 0)
            return false;
    return !m_broken;
}

bool PipeWireConnection::connectLocked(QString *error)
{
    static const pw_core_events coreEvents = [] {
        pw_core_events e{};
        e.version = PW_VERSION_CORE_EVENTS;
        e.done = onCoreDone;
        e.error = onCoreError;
        return e;
    }();
    m_core = pw_context_connect(m_context, nullptr, 0);
    if (!m_core) {
        *error = QStringLiteral("cannot connect to the PipeWire server: %1")
                     .arg(QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    ++m_connection;
    m_broken = false;
    m_doneSeq = -1; // a new connection counts its round trips afresh
    m_backend.mirror.unparkAggregates();
    pw_core_add_listener(m_core, &m_coreListener, &coreEvents, this);
    m_backend.mirror.attach(m_core);
    // First round trip: every global; second: the info of what we bound meanwhile.
    if (!syncLocked(3000) || !syncLocked(3000)) {
        *error = QStringLiteral("the PipeWire server does not answer");
        releaseServerLocked();
        return false;
    }
    m_connected.store(true, std::memory_order_release);
    return true;
}

void PipeWireConnection::releaseServerLocked()
{
    m_connected.store(false, std::memory_order_release);
    m_backend.forgetServer();
    if (m_core) {
        spa_hook_remove(&m_coreListener);
        pw_core_disconnect(m_core);
        m_core = nullptr;
    }
    m_broken = true;
}

void PipeWireConnection::dropConnection(uint64_t brokenConnection)
{
    {
        PipeWireLoopGuard guard(m_loopLock);
        if (!m_core || m_connection != brokenConnection)
            return;
        m_backend.streams.endAll();
        releaseServerLocked();
    }
    m_backend.deviceListChanged();
    retryEverySecond();
}

void PipeWireConnection::retryEverySecond()
{
    if (m_retry && !m_retry->isCancelled())
        return;
    m_retry = m_worker.schedule(
        kReconnectInterval, [this] { reconnect(); }, kReconnectInterval);
}

void PipeWireConnection::reconnect()
{
    lock();
    QString error;
    const bool ok = m_core || connectLocked(&error);
    unlock();
    if (!ok)
        return; // the timer tries again a second later
    m_retry->cancel();
    console::log(QStringLiteral("audio server connection restored"));
    // The devices came during the round trips; this tells the listeners at least once.
    m_backend.deviceListChanged();
}

bool PipeWireConnection::open(QString *error, bool *loopRunning)
{
    *loopRunning = false;
    pw_init(nullptr, nullptr);
    m_loop = pw_thread_loop_new("k7-audio", nullptr);
    if (!m_loop) {
        *error = QStringLiteral("cannot create the audio server loop");
        return false;
    }
    m_loopLock.setLoop(m_loop);
    // The client configuration that asks for real-time scheduling of the data thread (directly
    // where the user may, else through RTKit; without either it runs as before): on a busy
    // desktop an ordinary thread is not run for tens of milliseconds at a time, and every
    // stream of ours goes silent for as long.
    m_context = pw_context_new(pw_thread_loop_get_loop(m_loop),
                               pw_properties_new(PW_KEY_CONFIG_NAME, "client-rt.conf", nullptr), 0);
    if (!m_context || pw_thread_loop_start(m_loop) < 0) {
        *error = QStringLiteral("cannot start the audio server loop");
        return false;
    }
    *loopRunning = true;
    lock();
    m_backend.streams.openTimers();
    const bool ok = connectLocked(error);
    unlock();
    return ok;
}

void PipeWireConnection::prepareDataThreadLocked()
{
    if (m_dataThreadPrepared)
        return;
    pw_data_loop *dataLoop = pw_context_get_data_loop(m_context);
    m_dataThreadPrepared = pw_data_loop_invoke(dataLoop, giveSignalStack, SPA_ID_INVALID, nullptr,
                                               0, true, dataLoop) == 1;
}

void PipeWireConnection::stopWorker()
{
    m_worker.stop();
}

void PipeWireConnection::close()
{
    if (m_loop) {
        lock();
        m_backend.streams.destroyAll();
        releaseServerLocked();
        m_backend.streams.closeTimers();
        unlock();
        pw_thread_loop_stop(m_loop);
    }
    if (m_context)
        pw_context_destroy(m_context);
    if (m_loop)
        pw_thread_loop_destroy(m_loop);
    m_loop = nullptr;
    m_context = nullptr;
}
