// A 1 kHz tone played into the virtual device and heard twice on the same server: recorded
// directly (the device's sink, what applications play into it) and after the routing engine
// (the loopback, which the engine's mixer for the same output channel plays into), every sample
// of both checked: the places where the tone breaks (a skip, a repeat or a gap) and the longest
// silence. The engine runs as in PipeWireGraphLoad: 14 capture engines and 12 mixers.
//
// For every silence after the engine of at least --silence-ms, what moved around it: the tone
// source's reads in the mixer (waits for the writer, anchorings, frames the ring did not hold),
// the mixer's own output cycles the server skipped, the capture engine's stores (gaps, steps
// back, refused blocks), our streams' timeline gaps and standstills, the cycles the server
// reported our nodes had not finished, and the cycles each recorder missed. Totals follow.
//
//   PipeWireRoutedTone [--seconds=20] [--rate=48000] [--channel=3] [--routing=all|tone]
//                      [--silence-ms=20] [--trace] [--realtime-engine]
//
// --routing=tone feeds only the tone's source into the one mixer recorded; --trace prints every
// change of a counter near each such silence, with its time from the silence's start. Run it
// through tests/support/with-pipewire.sh; bench/output/pipewire-routed-tone.sh runs it quiet and
// beside stress-ng.

#include "bench/output/ServerEngines.h"
#include "panel/audio/Engine.h"
#include "panel/audio/Output.h"
#include "platform/audio/pipewire/PipeWireAudioSystem.h"
#include "tests/support/pipewire/PipeWireProbe.h"
#include "tests/support/pipewire/PipeWireProfiler.h"
#include "tests/support/pipewire/TestServerDevices.h"

#include <QCoreApplication>
#include <QFile>
#include <QString>

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr double kToneFrequency = 1000;
constexpr double kAmplitude = 0.5;
// Counters are read this often while the tone plays.
constexpr auto kSampleEvery = std::chrono::milliseconds(2);
// A silence's cause may come before it by the reader's distance to its writer and a few
// cycles; what follows it by a cycle or two.
constexpr int64_t kLookBackNs = 60'000'000;
constexpr int64_t kLookAheadNs = 20'000'000;
// How much later than the direct recording the routed one hears the same sound, at most.
constexpr int64_t kRoutedDelayNs = 30'000'000;

int64_t monotonicNs()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

/** Every counter that may explain a silence on the routed path, at one moment. */
struct Counters {
    enum Index {
        Holds,
        HeldFrames,
        Anchors,
        AnchorFrames,
        MissingFrames,
        OutputSkips,
        OutputSkippedFrames,
        GapFrames,
        StepsBack,
        NotStored,
        CaptureGaps,
        PlaybackGaps,
        CaptureStandstills,
        PlaybackStandstills,
        CaptureNotFinished,
        PlaybackNotFinished,
        DirectSkipped,
        RoutedSkipped,
        Count
    };
    static constexpr const char *names[Count] = {"reader waits for its writer",
                                                 "  output frames waited",
                                                 "reader anchored anew",
                                                 "  output frames silent for it",
                                                 "frames the ring did not hold",
                                                 "output cycles the server skipped",
                                                 "  output frames skipped",
                                                 "capture frames no block brought",
                                                 "capture blocks that stepped back",
                                                 "capture blocks not stored",
                                                 "capture timeline gaps (cycles)",
                                                 "playback timeline gaps (cycles)",
                                                 "capture timeline standstills (steps back)",
                                                 "playback timeline standstills (steps back)",
                                                 "capture cycles the server reported not finished",
                                                 "playback cycles the server reported not finished",
                                                 "cycles the direct recorder missed",
                                                 "cycles the routed recorder missed"};

    int64_t ns = 0;
    uint64_t v[Count] = {};
};

/** The routed tone's path: the recorded mixer, its tone source and that source's engine. */
struct Path {
    const ServerEngines *rig = nullptr;
    const PipeWireProfiler *profiler = nullptr;
    std::array<std::vector<uint32_t>, 4> nodes;
    const Output *output = nullptr;
    int source = 0;
    const Engine *engine = nullptr;
    const PipeWireProbe *direct = nullptr;
    const PipeWireProbe *routed = nullptr;

    Counters read() const
    {
        Counters c;
        c.ns = monotonicNs();
        const Output::Source::Reads &r = output->sources[size_t(source)].reads;
        c.v[Counters::Holds] = r.holds.load(std::memory_order_relaxed);
        c.v[Counters::HeldFrames] = r.heldFrames.load(std::memory_order_relaxed);
        c.v[Counters::Anchors] = r.anchors.load(std::memory_order_relaxed);
        c.v[Counters::AnchorFrames] = r.anchorFrames.load(std::memory_order_relaxed);
        c.v[Counters::MissingFrames] = r.missingFrames.load(std::memory_order_relaxed);
        c.v[Counters::OutputSkips] = output->outputSkips.load(std::memory_order_relaxed);
        c.v[Counters::OutputSkippedFrames] =
            output->outputSkippedFrames.load(std::memory_order_relaxed);
        c.v[Counters::GapFrames] = engine->gapFrames.load(std::memory_order_relaxed);
        c.v[Counters::StepsBack] = engine->stepsBack.load(std::memory_order_relaxed);
        c.v[Counters::NotStored] = engine->blocksNotStored.load(std::memory_order_relaxed);
        const ServerEngines::PerSide gaps = rig->timelineGaps();
        c.v[Counters::CaptureGaps] = gaps[2];
        c.v[Counters::PlaybackGaps] = gaps[3];
        const ServerEngines::PerSide steps = rig->timelineStepsBack();
        c.v[Counters::CaptureStandstills] = steps[2];
        c.v[Counters::PlaybackStandstills] = steps[3];
        const ServerEngines::PerSide notFinished = ServerEngines::notFinished(*profiler, nodes);
        c.v[Counters::CaptureNotFinished] = notFinished[2];
        c.v[Counters::PlaybackNotFinished] = notFinished[3];
        c.v[Counters::DirectSkipped] = direct->measurement().skippedCycles;
        c.v[Counters::RoutedSkipped] = routed->measurement().skippedCycles;
        return c;
    }
};

/** What moved between the last sample at or before `from` and the first at or after `to`. */
std::string movedBetween(const std::vector<Counters> &samples, int64_t from, int64_t to)
{
    auto first = std::upper_bound(samples.begin(), samples.end(), from,
                                  [](int64_t t, const Counters &c) { return t < c.ns; });
    if (first != samples.begin())
        --first;
    auto last = std::lower_bound(samples.begin(), samples.end(), to,
                                 [](const Counters &c, int64_t t) { return c.ns < t; });
    if (last == samples.end())
        --last;
    std::string text;
    for (int k = 0; k < Counters::Count; ++k)
        if (const uint64_t d = last->v[k] - first->v[k])
            text += std::string(text.empty() ? "" : "; ") + Counters::names[k] + " " +
                    std::to_string(d);
    return text.empty() ? "nothing" : text;
}

/** Every change of a counter from `from` to `to`, with its time from `zero` in ms. */
void printChanges(const std::vector<Counters> &samples, int64_t from, int64_t to, int64_t zero)
{
    for (size_t n = 1; n < samples.size(); ++n) {
        if (samples[n].ns < from || samples[n].ns > to)
            continue;
        std::string text;
        for (int k = 0; k < Counters::Count; ++k)
            if (const uint64_t d = samples[n].v[k] - samples[n - 1].v[k])
                text += std::string(text.empty() ? "" : "; ") + Counters::names[k] + " " +
                        std::to_string(d);
        if (!text.empty())
            std::printf("      %+7.1f ms %s\n", double(samples[n].ns - zero) * 1e-6, text.c_str());
    }
}

void printHeard(const char *what, const PipeWireProbe::Measurement &m, double rate)
{
    std::printf("  %-14s breaks in %llu places, longest silence %.1f ms, %.1f Hz, rms %.3f "
                "over %llu of %llu samples in whole blocks\n",
                what, (unsigned long long)m.breakEvents, 1000.0 * double(m.longestZeroRun) / rate,
                m.frequency, m.toneRms, (unsigned long long)m.toneSamples,
                (unsigned long long)m.samples);
}

/** Notes the thread the mixer renders on (the engine's data thread). */
OSStatus noteRenderThread(void *refCon, uint32_t *, const AudioTimeStamp *, uint32_t, uint32_t,
                          AudioBufferList *)
{
    static_cast<std::atomic<pthread_t> *>(refCon)->store(pthread_self(), std::memory_order_relaxed);
    return noErr;
}

double loadAverage()
{
    QFile f(QStringLiteral("/proc/loadavg"));
    return f.open(QIODevice::ReadOnly) ? f.readAll().split(' ').value(0).toDouble() : -1;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    double rate = 48000, seconds = 20, silenceMs = 20;
    int channel = 3;
    bool everySource = true, trace = false, realtime = false;
    for (const QString &arg : app.arguments().mid(1)) {
        if (arg.startsWith("--rate="))
            rate = arg.mid(7).toDouble();
        else if (arg.startsWith("--seconds="))
            seconds = arg.mid(10).toDouble();
        else if (arg.startsWith("--channel="))
            channel = arg.mid(10).toInt();
        else if (arg.startsWith("--silence-ms="))
            silenceMs = arg.mid(13).toDouble();
        else if (arg == "--routing=tone")
            everySource = false;
        else if (arg == "--trace")
            trace = true;
        else if (arg == "--realtime-engine")
            realtime = true;
        else if (arg != "--routing=all") {
            std::fprintf(stderr,
                         "usage: %s [--seconds=N] [--rate=N] [--channel=0..7] "
                         "[--routing=all|tone] [--silence-ms=N] [--trace] [--realtime-engine]\n",
                         argv[0]);
            return 2;
        }
    }
    if (channel < 0 || channel > 7) {
        std::fprintf(stderr, "the virtual device has channels 0 to 7\n");
        return 2;
    }

    QString error;
    const std::unique_ptr<PipeWireProfiler> profiler = PipeWireProfiler::connect(&error);
    if (!profiler) {
        std::fprintf(stderr, "no profiler: %s\n", qPrintable(error));
        return 1;
    }
    ServerEngines rig;
    if (!rig.open(rate))
        return 1;
    const int inputs = int(rig.interface->channelCount(AudioDeviceScope::Input).value_or(0));
    const int outputs = int(rig.interface->channelCount(AudioDeviceScope::Output).value_or(0));
    const int source = inputs + channel;
    const int mixer = outputs + channel;
    std::atomic<pthread_t> renderThread{pthread_t()};
    rig.start([=](int o, int s) { return everySource || (o == mixer && s == source); }, false,
              [&](Output &o) {
                  if (realtime)
                      o.mixerUnit->addRenderNotify(&noteRenderThread, &renderThread);
              });
    rate = rig.rate();
    if (realtime) {
        // Every stream of ours runs on one data thread: the one the mixers render on.
        const sched_param param{20};
        const pthread_t thread = renderThread.load();
        const bool done =
            thread != pthread_t() && pthread_setschedparam(thread, SCHED_FIFO, &param) == 0;
        std::printf("the engine's data thread %s\n",
                    done ? "runs SCHED_FIFO 20" : "stays as it was: SCHED_FIFO refused");
    }

    using TestServerDevices::kVirtualSink;
    using TestServerDevices::kVirtualSource;
    const auto tone = PipeWireProbe::tone(kVirtualSink, channel, kToneFrequency, kAmplitude);
    std::vector<std::unique_ptr<PipeWireProbe>> recorders;
    recorders.push_back(PipeWireProbe::recorder(kVirtualSink, channel, true, kToneFrequency));
    recorders.push_back(PipeWireProbe::recorder(kVirtualSource, channel, false, kToneFrequency));
    if (!tone || !recorders[0] || !recorders[1] || !PipeWireProbe::waitUntilRecording(recorders)) {
        std::fprintf(stderr, "the tone or a recorder did not start\n");
        return 1;
    }
    const PipeWireProbe &direct = *recorders[0], &routed = *recorders[1];
    // Until the new links settled, the mixers may be anchored anew.
    std::this_thread::sleep_for(std::chrono::seconds(1));

    Path path;
    path.rig = &rig;
    path.profiler = profiler.get();
    path.nodes = rig.streamNodes();
    path.output = rig.outputs[size_t(mixer)].get();
    path.source = source;
    path.engine = rig.engines[size_t(source)].get();
    path.direct = &direct;
    path.routed = &routed;

    std::printf("%zu capture engines, %zu output mixers at %.0f Hz, %u-frame cycles, %s; a "
                "%.0f Hz tone on the virtual device's channel %d for %.0f s, load %.2f\n",
                rig.engines.size(), rig.outputs.size(), rate,
                rig.virtualDevice->bufferFrameSize(AudioDeviceScope::Output).value_or(0),
                everySource ? "every source routed everywhere" : "only the tone routed",
                kToneFrequency, channel, seconds, loadAverage());
    // The recorders start over at their next block.
    for (const auto &r : recorders) {
        const uint64_t heard = r->measurement().samples;
        r->reset();
        while (r->measurement().samples >= heard)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    profiler->sync();
    std::vector<Counters> samples;
    samples.reserve(size_t(seconds * 1000 / kSampleEvery.count()) + 16);
    samples.push_back(path.read());
    const int64_t end = samples.front().ns + int64_t(seconds * 1e9);
    while (samples.back().ns < end) {
        std::this_thread::sleep_for(kSampleEvery);
        samples.push_back(path.read());
    }
    // The server's reports come in batches: the last ones of the window.
    profiler->sync();
    samples.push_back(path.read());

    const PipeWireProbe::Measurement heardDirect = direct.measurement();
    const PipeWireProbe::Measurement heardRouted = routed.measurement();
    printHeard("direct:", heardDirect, rate);
    printHeard("after engine:", heardRouted, rate);
    const auto longSilence = [&](const PipeWireProbe::Silence &s) {
        return 1000.0 * double(s.samples) / rate >= silenceMs;
    };
    const std::vector<PipeWireProbe::Silence> directSilences = direct.silences();
    int shown = 0;
    for (const PipeWireProbe::Silence &s : routed.silences()) {
        if (!longSilence(s))
            continue;
        const int64_t until = s.startNs + int64_t(double(s.samples) * 1e9 / rate);
        // The routed tone comes a few cycles after the direct one.
        const bool alsoDirect = std::any_of(
            directSilences.begin(), directSilences.end(), [&](const PipeWireProbe::Silence &d) {
                return d.startNs < until && d.startNs + int64_t(double(d.samples) * 1e9 / rate) >
                                                s.startNs - kRoutedDelayNs;
            });
        std::printf("  silence after engine at %+.3f s, %.1f ms%s: %s\n",
                    double(s.startNs - samples.front().ns) * 1e-9,
                    1000.0 * double(s.samples) / rate,
                    alsoDirect ? " (the direct recording was silent too)" : "",
                    movedBetween(samples, s.startNs - kLookBackNs, until + kLookAheadNs).c_str());
        if (trace)
            printChanges(samples, s.startNs - 3 * kLookBackNs, until + 3 * kLookAheadNs, s.startNs);
        ++shown;
    }
    if (shown == 0)
        std::printf("  no silence after engine of %.0f ms or more\n", silenceMs);
    std::printf("  over the window:\n");
    for (int k = 0; k < Counters::Count; ++k)
        std::printf("    %-50s %llu\n", Counters::names[k],
                    (unsigned long long)(samples.back().v[k] - samples.front().v[k]));
    std::printf("    %-50s %.1f ms\n", "longest reader wait",
                1000.0 *
                    double(path.output->sources[size_t(source)].reads.longestHold.load(
                        std::memory_order_relaxed)) /
                    rate);
    std::printf("summary: longest silence direct %.1f ms, after engine %.1f ms; breaks in %llu "
                "and %llu places; load %.2f%s\n",
                1000.0 * double(heardDirect.longestZeroRun) / rate,
                1000.0 * double(heardRouted.longestZeroRun) / rate,
                (unsigned long long)heardDirect.breakEvents,
                (unsigned long long)heardRouted.breakEvents, loadAverage(),
                realtime ? "; the engine's data thread SCHED_FIFO" : "");
    return 0;
}
