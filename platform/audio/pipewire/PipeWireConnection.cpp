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

void PipeWireConnection::broken(const char *message)
{
    // A reconnect attempt that reaches a server still shutting down fails quietly, as the
    // other attempts do: the loss was told once already.
    if (m_connected.load(std::memory_order_acquire))
        console::log(
            QStringLiteral("audio server connection lost: %1").arg(QString::fromUtf8(message)));
    // The proxies are torn down outside the server's own callback.
    post([this, connection = m_connection] { dropConnection(connection); });
}

bool PipeWireConnection::connectLocked(QString *error)
{
    if (!m_client.connectLocked(error))
        return false;
    ++m_connection;
    loopLock().assertSame(m_backend.mirror.loopLock());
    m_backend.mirror.unparkAggregates();
    m_backend.mirror.attach(core());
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
    loopLock().assertSame(m_backend.loopLock());
    m_backend.forgetServer();
    m_client.disconnectLocked();
}

void PipeWireConnection::dropConnection(uint64_t brokenConnection)
{
    {
        PipeWireLoopGuard guard(loopLock());
        if (!core() || m_connection != brokenConnection)
            return;
        loopLock().assertSame(m_backend.streams.loopLock());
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
    const bool ok = core() || connectLocked(&error);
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
    // Real-time scheduling of the data thread (directly where the user may, else through
    // RTKit; without either it runs as before): on a busy desktop an ordinary thread is not
    // run for tens of milliseconds at a time, and every stream of ours goes silent for as long.
    PipeWireClient::Options options;
    options.threadName = "k7-audio";
    options.realTime = true;
    if (!m_client.start(options, error))
        return false;
    *loopRunning = true;
    m_client.onBroken = [this](const char *message) {
        assertLocked();
        broken(message);
    };
    lock();
    loopLock().assertSame(m_backend.streams.loopLock());
    m_backend.streams.openTimers();
    const bool ok = connectLocked(error);
    unlock();
    return ok;
}

void PipeWireConnection::prepareDataThreadLocked()
{
    if (m_dataThreadPrepared)
        return;
    pw_data_loop *dataLoop = pw_context_get_data_loop(context());
    m_dataThreadPrepared = pw_data_loop_invoke(dataLoop, giveSignalStack, SPA_ID_INVALID, nullptr,
                                               0, true, dataLoop) == 1;
}

void PipeWireConnection::stopWorker()
{
    m_worker.stop();
}

void PipeWireConnection::close()
{
    if (m_client.hasLoop()) {
        lock();
        loopLock().assertSame(m_backend.streams.loopLock());
        m_backend.streams.destroyAll();
        releaseServerLocked();
        m_backend.streams.closeTimers();
        unlock();
    }
    m_client.close();
}
