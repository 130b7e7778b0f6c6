/*
 * Runs one PipeWire client on a thread loop of its own: start() builds the loop and context,
 * connectLocked() opens a core, and close() undoes both. The core's done and error events arrive
 * on the loop thread, record their result in the sequence number and the broken flag, and signal
 * the loop. syncLocked() sleeps on that signal, so the loop lock guards the state both sides
 * share. A dropped connection leaves loop and context in place, ready for another connectLocked().
 */
#include "platform/audio/pipewire/PipeWireClient.h"

#include <pipewire/impl.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

PipeWireClient::~PipeWireClient()
{
    close();
}

const char *PipeWireClient::realTimeConfig(const char *libraryVersion)
{
    int major = 0, minor = 0, micro = 0;
    if (!libraryVersion || std::sscanf(libraryVersion, "%d.%d.%d", &major, &minor, &micro) != 3)
        return "client.conf"; // every version has it; at worst without real time
    // Compares the first part that differs: "1.3.80" gets to micro and is before, "1.4.0" is
    // settled by minor 4 and is not.
    const bool before = major != 1 ? major < 1 : minor != 3 ? minor < 3 : micro < 81;
    return before ? "client-rt.conf" : "client.conf";
}

bool PipeWireClient::start(const Options &options, QString *error)
{
    pw_init(nullptr, nullptr);
    m_loop = pw_thread_loop_new(options.threadName, nullptr);
    if (!m_loop) {
        *error = QStringLiteral("cannot create a PipeWire loop: %1")
                     .arg(QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    // close() takes this lock whenever m_loop is set, even after a start() that failed further on.
    m_loopLock.setLoop(m_loop);
    pw_properties *props =
        options.realTime ? pw_properties_new(PW_KEY_CONFIG_NAME,
                                             realTimeConfig(pw_get_library_version()), nullptr)
                         : nullptr;
    m_context = pw_context_new(pw_thread_loop_get_loop(m_loop), props, 0);
    // The module loads before the thread runs, so nothing else can be using the context yet.
    if (!m_context ||
        (options.module && !pw_context_load_module(m_context, options.module, nullptr, nullptr)) ||
        pw_thread_loop_start(m_loop) < 0) {
        *error = QStringLiteral("cannot start a PipeWire client: %1")
                     .arg(QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    return true;
}

void PipeWireClient::onCoreDone(void *data, uint32_t id, int seq)
{
    auto *self = static_cast<PipeWireClient *>(data);
    self->assertLocked();
    if (id == PW_ID_CORE) {
        self->m_doneSeq = seq;
        pw_thread_loop_signal(self->m_loop, false);
    }
}

void PipeWireClient::onCoreError(void *data, uint32_t id, int, int res, const char *message)
{
    auto *self = static_cast<PipeWireClient *>(data);
    self->assertLocked();
    // Errors on other objects, or with another code, leave the connection up.
    if (id == PW_ID_CORE && res == -EPIPE && !self->m_broken) {
        self->m_broken = true;
        if (self->onBroken)
            self->onBroken(message ? message : "");
        // Wakes a waiting syncLocked(), which then fails at once instead of running out its time.
        pw_thread_loop_signal(self->m_loop, false);
    }
}

bool PipeWireClient::connectLocked(QString *error)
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
    m_broken = false;
    m_doneSeq = -1; // a new connection counts its round trips afresh
    pw_core_add_listener(m_core, &m_coreListener, &coreEvents, this);
    return true;
}

void PipeWireClient::disconnectLocked()
{
    if (m_core) {
        spa_hook_remove(&m_coreListener);
        pw_core_disconnect(m_core);
        m_core = nullptr;
    }
    m_broken = true;
}

bool PipeWireClient::syncLocked(int timeoutMs)
{
    if (m_broken || !m_core)
        return false;
    const int seq = pw_core_sync(m_core, PW_ID_CORE, 0);
    timespec deadline;
    pw_thread_loop_get_time(m_loop, &deadline, int64_t(timeoutMs) * SPA_NSEC_PER_MSEC);
    // The wait releases the loop lock so that events can run. A late answer to a round trip that
    // timed out, say 5 while 6 is awaited, keeps it waiting.
    while (m_doneSeq < seq && !m_broken)
        if (m_loopLock.timedWait(&deadline) != 0)
            return false;
    return !m_broken;
}

void PipeWireClient::close()
{
    if (m_loop) {
        lock();
        disconnectLocked();
        unlock();
        // Stopped with the lock released, since the loop thread may need it to finish.
        pw_thread_loop_stop(m_loop);
    }
    if (m_context)
        pw_context_destroy(m_context);
    if (m_loop)
        pw_thread_loop_destroy(m_loop);
    // Cleared so that the destructor's call after an explicit close() does nothing.
    m_context = nullptr;
    m_loop = nullptr;
}
