#pragma once

#include <QString>

#include <cstdint>
#include <memory>

/** The server's own account of its graph cycles, read from its Profiler interface (the one
    libpipewire-module-profiler offers).

    After each cycle the server reports, for every driver, the state of each node it ran: a
    node that had not finished by the cycle's end (its state still "triggered" or "awake", or
    it was never triggered) is a cycle the server ran without that node's work. This counts
    such reports per node id. A cycle whose report the
    server dropped (its queue was full) is counted for nobody: lostReports() says how many.

    Threads: its own connection and loop thread receive the reports; every public call may be
    made from any other thread, and may block briefly. */
class PipeWireProfiler {
public:
    /** What the server reported about one node since connect(). */
    struct NodeCounts {
        /** Cycles the server ran the node in. */
        uint64_t cycles = 0;
        /** Of those, the ones at whose end it had not finished. */
        uint64_t notFinished = 0;
    };

    /** Connects to the server named by the environment and starts listening to its profiler.
        nullptr, with `error` set, when no server answers or it offers no profiler. Blocks up
        to a few seconds. */
    static std::unique_ptr<PipeWireProfiler> connect(QString *error = nullptr);

    ~PipeWireProfiler();
    PipeWireProfiler(const PipeWireProfiler &) = delete;
    PipeWireProfiler &operator=(const PipeWireProfiler &) = delete;

    /** What the server reported so far about node `id`; zeros for a node it never reported. */
    NodeCounts node(uint32_t id) const;
    /** Cycle reports the server dropped since connect(), over every driver. */
    uint64_t lostReports() const;
    /** A round trip to the server: what it reported before it answered has been counted.
        False when it does not answer within `timeoutMs`. */
    bool sync(int timeoutMs = 2000);

private:
    PipeWireProfiler();
    struct Impl;
    std::unique_ptr<Impl> d;
};
