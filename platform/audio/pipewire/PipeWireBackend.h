#pragma once

// Threads of the PipeWire back end and the order of its locks.
//
// - Loop thread ("k7-audio", pw_thread_loop): every server event: the registry mirror
//   (PipeWireRegistryMirror), stream and link states (PipeWireStreams), the link check.
// - Data thread (the context's data loop): the two real-time process callbacks of
//   PipeWireStreams only. They take no lock (they have the realTimeThread role, which every
//   lock excludes) and allocate nothing. Once, before the first
//   stream, the connection gives the thread its signal stack (an invoke, loop lock held).
// - Worker (PipeWireConnection's WorkerQueue): listener notifications, telling a client its
//   stream ended, dropping a broken connection and the reconnect attempts.
// - Control threads: the AudioSystem calls.
//
// Locks, outermost first; a lock may be taken while holding only those above it:
//   1. the loop lock (pw_thread_loop_lock, PipeWireLoopLock): held by the loop thread while it
//      runs events; control threads and the worker take it to create or destroy server objects.
//      Each part names it by its own path (PipeWireConnection::loopLock, and loopLock() of the
//      others); a call into another part says first that both paths name one lock
//      (PipeWireLoopLock::assertSame);
//   2. the IO lock of PipeWireStreams: the IO list (loop thread, worker, control threads);
//   3. the registry mirror's lock: the server's objects and our device list (all but the
//      data thread); taken only inside the mirror's methods, which call out of it unlocked;
//   4. the worker queue's own lock, taken only inside WorkerQueue::post (a leaf).
// Waits for the data thread's cycle to end are made with the loop lock held, as PipeWire's
// own are: its invoke queue takes one thread at a time. The data thread takes no lock, so
// such a wait cannot deadlock.

#include "platform/audio/pipewire/PipeWireConnection.h"
#include "platform/audio/pipewire/PipeWireRegistryMirror.h"
#include "platform/audio/pipewire/PipeWireStreams.h"

#include <map>
#include <optional>

class PipeWireAudioSystem;

/** The parts of a PipeWireAudioSystem and the few things they do together: the sample rates
    the listeners hear about, and telling the listeners of the device list. */
struct PipeWireBackend {
    explicit PipeWireBackend(PipeWireAudioSystem *owner);

    PipeWireAudioSystem *owner;
    PipeWireConnection connection;
    PipeWireRegistryMirror mirror;
    PipeWireStreams streams;

    PipeWireLoopLock &loopLock() const RETURN_CAPABILITY(connection.loopLock())
    {
        return connection.loopLock();
    }

    /** The rate the device's graph runs at while a stream of ours runs on it, otherwise the
        rate the graph will run at. Any thread but the data thread. */
    std::optional<double> nominalRate(AudioObjectID id) const;
    /** Tells the rate listeners of every device whose nominal rate moved. Loop lock held. */
    void checkRates() REQUIRES_LOOP(loopLock());
    /** Remembers the rate of a device just listed (an aggregate), so that only later moves
        are told. Control thread; takes the loop lock. */
    void noteRate(AudioObjectID id, double rate) EXCLUDES(loopLock());
    /** Everything learnt from a server that is gone. Loop lock held. */
    void forgetServer() REQUIRES_LOOP(loopLock());

    /** Tells the device-list listeners, from the worker. Any thread. */
    void postDeviceListChanged();
    /** Tells the device-list listeners now. Worker. */
    void deviceListChanged() EXCLUDES(loopLock());

private:
    std::map<AudioObjectID, double> m_reportedRates GUARDED_BY(loopLock());
};
