// Load of the routing engine on a real PipeWire server: 14 capture engines and 12 output
// mixers on the interface and the virtual device, every source routed to every destination
// (or one source each), at a given sample rate. Reports the CPU time of each thread of this
// process over a window, as a share of one core, with its context switches per second (each
// wake-up of a stream's process callback is one), the share of it spent inside the routing
// engine's own callbacks, what those allocated or locked, and the server's own CPU share when
// its pid is known; and, per device and side, the cycles the server reported our stream nodes
// had not finished (the count its profiler module reports), beside the gaps our streams'
// timelines took (cycles whose blocks never came to us). With --resample-all the sources on
// their mixer's own clock are resampled too, as with two devices that the server runs in
// separate graphs.
//
//   PipeWireGraphLoad [--rate=48000] [--seconds=10] [--routing=all|one] [--resample-all]
//
// Run it through tests/support/with-pipewire.sh (bench/output/pipewire-graph-load.sh does,
// with 176400 and 192000 allowed). The CPU times come from /proc/self/task/*/schedstat.

#include "bench/output/RenderProbe.h"
#include "bench/output/ServerEngines.h"
#include "panel/audio/Engine.h"
#include "panel/audio/Output.h"
#include "platform/audio/pipewire/PipeWireAudioSystem.h"
#include "tests/support/pipewire/PipeWireProfiler.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QString>

#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <thread>

namespace {

struct ThreadSample {
    QString name;
    uint64_t cpuNs = 0;
    uint64_t switches = 0;
};

QByteArray readAll(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

uint64_t switchesOf(const QByteArray &status)
{
    uint64_t sum = 0;
    for (const QByteArray &line : status.split('\n'))
        if (line.startsWith("voluntary_ctxt_switches:") ||
            line.startsWith("nonvoluntary_ctxt_switches:"))
            sum += line.mid(line.indexOf(':') + 1).trimmed().toULongLong();
    return sum;
}

/** CPU time (ns) and context switches of every thread of process `pid` ("self" for ours). */
std::map<QString, ThreadSample> sampleThreads(const QString &pid)
{
    std::map<QString, ThreadSample> out;
    const QString base = QStringLiteral("/proc/%1/task").arg(pid);
    for (const QString &tid : QDir(base).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        ThreadSample s;
        s.name = QString::fromUtf8(readAll(base + "/" + tid + "/comm")).trimmed();
        s.cpuNs = readAll(base + "/" + tid + "/schedstat").split(' ').value(0).toULongLong();
        s.switches = switchesOf(readAll(base + "/" + tid + "/status"));
        out[tid] = s;
    }
    return out;
}

} // namespace

/** Each reader resync the mixers logged: which reader, why, how far past its writer it read,
    how old the writer's newest block was, and the writer's gaps and standstills by then. */
static void printResyncs(const std::vector<std::shared_ptr<Output>> &outputs, double rate)
{
    constexpr int kShown = 24;
    int shown = 0;
    std::map<std::string, uint64_t> byReason;
    for (size_t o = 0; o < outputs.size(); ++o) {
        const uint64_t logged = outputs[o]->resyncsLogged();
        const uint64_t first = logged > Output::kResyncLog ? logged - Output::kResyncLog : 0;
        for (uint64_t k = first; k < logged; ++k) {
            const Output::Resync r = outputs[o]->resync(k);
            const char *why = r.outcome == Output::ReadOutcome::WaitStarted ? "caught up, waits"
                              : r.outcome == Output::ReadOutcome::FellBehind
                                  ? "fell behind the ring"
                                  : "distance a step off";
            ++byReason[std::string(why) + (r.source < Output::kHardwareSourceCount
                                               ? " (interface source)"
                                               : " (virtual device source)")];
            if (shown++ < kShown)
                std::printf("  [resync] output %zu source %d: %s, %+.2f ms past its writer, "
                            "writer's newest block %.2f ms old, writer gaps %.1f ms and %llu "
                            "standstills so far, output gaps %.1f ms\n",
                            o, r.source, why, 1000.0 * double(r.pastWriter) / rate,
                            double(r.writerAgeNs) * 1e-6, 1000.0 * double(r.writerGapFrames) / rate,
                            (unsigned long long)r.writerStepsBack,
                            1000.0 * double(r.outputSkippedFrames) / rate);
        }
    }
    for (const auto &[why, n] : byReason)
        std::printf("  resyncs: %llu %s\n", (unsigned long long)n, why.c_str());
}

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    double rate = 48000, seconds = 10;
    bool everySource = true, resampleAll = false;
    for (const QString &arg : app.arguments().mid(1)) {
        if (arg.startsWith("--rate="))
            rate = arg.mid(7).toDouble();
        else if (arg.startsWith("--seconds="))
            seconds = arg.mid(10).toDouble();
        else if (arg == "--routing=one")
            everySource = false;
        else if (arg == "--resample-all")
            resampleAll = true;
        else if (arg != "--routing=all") {
            std::fprintf(
                stderr, "usage: %s [--rate=N] [--seconds=N] [--routing=all|one] [--resample-all]\n",
                argv[0]);
            return 2;
        }
    }

    QString error;
    const std::unique_ptr<PipeWireProfiler> profiler = PipeWireProfiler::connect(&error);
    if (!profiler) {
        std::fprintf(stderr, "no profiler: %s\n", qPrintable(error));
        return 1;
    }
    // Declared first: they outlive the engines that call them.
    std::vector<std::unique_ptr<RenderProbe>> probes;
    ServerEngines rig;
    if (!rig.open(rate))
        return 1;
    rig.start(
        [everySource](int o, int s) { return everySource || s == (o + 9) % Output::kSourceCount; },
        resampleAll,
        [&probes](Output &o) {
            probes.push_back(std::make_unique<RenderProbe>());
            o.mixerUnit->addRenderNotify(&RenderProbe::notify, probes.back().get());
        });
    for (const auto &e : rig.engines) {
        probes.push_back(std::make_unique<RenderProbe>());
        e->engine->inputNode().addRenderNotify(&RenderProbe::notify, probes.back().get());
    }
    const auto &outputs = rig.outputs;
    std::printf("%zu capture engines, %zu output mixers at %.0f Hz, %u-frame cycles, every "
                "source %s%s\n",
                rig.engines.size(), outputs.size(), rig.rate(),
                rig.interface->bufferFrameSize(AudioDeviceScope::Output).value_or(0),
                everySource ? "routed everywhere" : "routed once",
                resampleAll ? ", every source resampled" : "");
    const QString server = qEnvironmentVariable("K7_PIPEWIRE_PID");
    const auto nodes = rig.streamNodes();
    const ServerEngines::PerSide gapsBefore = rig.timelineGaps();
    const ServerEngines::PerSide stepsBefore = rig.timelineStepsBack();
    profiler->sync();
    const ServerEngines::PerSide notFinishedBefore = ServerEngines::notFinished(*profiler, nodes);
    const uint64_t lostBefore = profiler->lostReports();
    RenderProbe::resetCounts();
    int64_t callbackNs = 0;
    for (const auto &p : probes)
        callbackNs -= p->ns.load();
    const auto before = sampleThreads(QStringLiteral("self"));
    const auto serverBefore = server.isEmpty() ? decltype(before)() : sampleThreads(server);
    const auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const auto after = sampleThreads(QStringLiteral("self"));
    for (const auto &p : probes)
        callbackNs += p->ns.load();
    const auto serverAfter = server.isEmpty() ? decltype(after)() : sampleThreads(server);
    profiler->sync();
    const ServerEngines::PerSide notFinishedAfter = ServerEngines::notFinished(*profiler, nodes);
    const ServerEngines::PerSide gapsAfter = rig.timelineGaps();
    const ServerEngines::PerSide stepsAfter = rig.timelineStepsBack();

    auto report = [elapsed](const char *who, const std::map<QString, ThreadSample> &a,
                            const std::map<QString, ThreadSample> &b) {
        double total = 0;
        for (const auto &[tid, s] : b) {
            auto it = a.find(tid);
            const uint64_t cpu0 = it == a.end() ? 0 : it->second.cpuNs;
            const uint64_t sw0 = it == a.end() ? 0 : it->second.switches;
            const double share = 100.0 * double(s.cpuNs - cpu0) / 1e9 / elapsed;
            total += share;
            if (share >= 0.05)
                std::printf("  %s thread %-7s %-20s %6.2f %% of a core, %8.0f switches/s\n", who,
                            qPrintable(tid), qPrintable(s.name), share,
                            double(s.switches - sw0) / elapsed);
        }
        std::printf("  %s total %.2f %% of a core\n", who, total);
    };
    report("panel", before, after);
    if (!server.isEmpty())
        report("server", serverBefore, serverAfter);

    uint64_t fetchErrors = 0, resyncs = 0;
    for (const auto &o : outputs) {
        fetchErrors += o->fetchErrorCount.load();
        resyncs += o->readerResyncCount.load();
    }
    std::printf("  inside the engine's callbacks %.2f %% of a core; %lld allocations or frees "
                "and %lld locks there\n",
                100.0 * double(callbackNs) / 1e9 / elapsed, (long long)RenderProbe::allocations(),
                (long long)RenderProbe::locks());
    int copied = 0;
    for (const auto &o : outputs)
        for (int s = 0; s < Output::kSourceCount; ++s)
            copied += o->onOutputClock(s) ? 1 : 0;
    std::printf("  %d of %zu source reads on their mixer's own clock (copied, not resampled)\n",
                copied, outputs.size() * Output::kSourceCount);
    std::printf("  fetch errors %llu, reader resyncs %llu, output level %.3f\n",
                (unsigned long long)fetchErrors, (unsigned long long)resyncs,
                outputs.empty() ? 0.0 : outputs[0]->volumeIntensity.load());
    printResyncs(outputs, rig.rate());
    // The server's own count: a resync with none of these beside it is the engine's.
    std::printf("  cycles the server reported our nodes had not finished: %s (%llu reports "
                "lost)\n",
                ServerEngines::describe(notFinishedBefore, notFinishedAfter).c_str(),
                (unsigned long long)(profiler->lostReports() - lostBefore));
    std::printf("  gaps our streams' timelines took (cycles whose blocks never came): %s\n",
                ServerEngines::describe(gapsBefore, gapsAfter).c_str());
    std::printf("  steps back our streams' timelines took onto the server's clock: %s\n",
                ServerEngines::describe(stepsBefore, stepsAfter).c_str());
    return 0;
}
