// Cost of the output side of the routing engine, measured on the live simulated graph: the
// time spent inside each mixer's render (14 varispeeds pulling from the rings, the mix, the
// notifications) and inside each capture engine's store, and what those callbacks allocate
// or lock.

#include "bench/output/RenderProbe.h"
#include "panel/audio/Engine.h"
#include "panel/audio/Output.h"
#include "panel/device/ZYLShareHelper.h"
#include "platform/audio/SimulatedAudioSystem.h"
#include "platform/audio/VarispeedResampler.h"
#include "platform/audio/VarispeedUnit.h"

#include <benchmark/benchmark.h>
#include <zita-resampler/vresampler.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

namespace {

constexpr double kBlockFrames = 256.0;

enum Routing { OneSourceEach = 0, EverySource = 1 };

/** The interface, the virtual device (its clock 100 ppm fast), both at `rate`, 14 capture
    engines and `outputs` mixers, each routed as asked and started, with probes on every unit.
 */
struct Graph {
    std::shared_ptr<SimulatedAudioSystem> system = std::make_shared<SimulatedAudioSystem>();
    std::vector<std::shared_ptr<Engine>> engines;
    std::vector<std::shared_ptr<Output>> outputs;
    std::vector<std::unique_ptr<RenderProbe>> captureProbes, outputProbes;
    const double blockSeconds;

    /** `resampleAll`: every stream on a clock of its own, so that no source is copied. */
    Graph(int outputCount, Routing routing, double rate = 48000, bool resampleAll = false)
        : blockSeconds(kBlockFrames / rate)
    {
        auto h = SimulatedAudioSystem::interfaceConfig();
        h.nominalRate = rate;
        h.clockPerStream = resampleAll;
        auto hw = std::make_shared<CoreAudioDevice>(system, system->addDevice(h));
        auto v = SimulatedAudioSystem::virtualDeviceConfig();
        v.nominalRate = rate;
        v.clockPerStream = resampleAll;
        v.trueRate = rate * (1 + 100e-6);
        auto vd = std::make_shared<CoreAudioDevice>(system, system->addDevice(v));
        ZYLShareHelper::shared().hardwareDevice = hw;
        ZYLShareHelper::shared().nullAudioDevice = vd;
        for (uint32_t c = 0; c < 6; ++c)
            system->setInputSignal(hw->id(), c, SimulatedAudioSystem::sine(300 + 100 * c, 0.1f));
        for (uint32_t c = 0; c < 8; ++c)
            system->setInputSignal(vd->id(), c, SimulatedAudioSystem::sine(900 + 100 * c, 0.1f));
        for (int c = 0; c < 6; ++c)
            engines.push_back(std::make_shared<Engine>(hw, c));
        for (int c = 0; c < 8; ++c)
            engines.push_back(std::make_shared<Engine>(vd, c));
        for (auto &e : engines) {
            captureProbes.push_back(std::make_unique<RenderProbe>());
            e->engine->inputNode().addRenderNotify(&RenderProbe::notify,
                                                   captureProbes.back().get());
        }
        for (int i = 0; i < outputCount; ++i) {
            auto o = i < 4 ? Output::init(hw, engines, i) : Output::init(vd, engines, i - 4);
            outputProbes.push_back(std::make_unique<RenderProbe>());
            o->mixerUnit->addRenderNotify(&RenderProbe::notify, outputProbes.back().get());
            for (int s = 0; s < Output::kSourceCount; ++s)
                o->enableArray.set(s, routing == EverySource || s == (i + 9) % 14);
            o->isStart = true;
            o->startEngine();
            outputs.push_back(o);
        }
        // Let every source take its offsets and the controllers settle in.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        reset();
    }

    ~Graph()
    {
        outputs.clear();
        engines.clear();
        ZYLShareHelper::shared().hardwareDevice.reset();
        ZYLShareHelper::shared().nullAudioDevice.reset();
    }

    void reset()
    {
        for (auto *list : {&captureProbes, &outputProbes})
            for (auto &p : *list)
                p->ns = 0, p->blocks = 0;
        RenderProbe::resetCounts();
    }

    static int64_t total(const std::vector<std::unique_ptr<RenderProbe>> &probes, bool blocks)
    {
        int64_t sum = 0;
        for (const auto &p : probes)
            sum += blocks ? p->blocks.load() : p->ns.load();
        return sum;
    }
};

/** One mixer with 14 routed sources: the time of each 256-frame render, as a share of the
    block period at 48 kHz; the mean, and the median, which a thread the machine preempted
    in the middle of a render does not move. With `resample_all` every source is resampled,
    none copied from the mixer's own clock. */
void BM_OutputRender14Sources(benchmark::State &state)
{
    Graph graph(1, EverySource, 48000, state.range(0) != 0);
    RenderProbe &probe = *graph.outputProbes[0];
    std::vector<double> perIteration;
    perIteration.reserve(size_t(state.max_iterations));
    for (auto _ : state) {
        const int64_t blocks = probe.blocks.load(), ns = probe.ns.load();
        while (probe.blocks.load() == blocks)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        const double seconds =
            double(probe.ns.load() - ns) / 1e9 / double(probe.blocks.load() - blocks);
        state.SetIterationTime(seconds);
        perIteration.push_back(seconds);
    }
    const double perBlock = double(probe.ns.load()) / 1e9 / double(probe.blocks.load());
    std::nth_element(perIteration.begin(), perIteration.begin() + perIteration.size() / 2,
                     perIteration.end());
    state.counters["share_of_block_%"] = 100.0 * perBlock / graph.blockSeconds;
    state.counters["median_share_%"] =
        100.0 * perIteration[perIteration.size() / 2] / graph.blockSeconds;
    state.counters["fetch_errors"] = double(graph.outputs[0]->fetchErrorCount.load());
    int copied = 0;
    for (int s = 0; s < Output::kSourceCount; ++s)
        copied += graph.outputs[0]->onOutputClock(s) ? 1 : 0;
    state.counters["reads_on_own_clock"] = copied;
}
BENCHMARK(BM_OutputRender14Sources)
    ->ArgName("resample_all")
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Iterations(1500)
    ->Unit(benchmark::kMicrosecond);

/** The whole graph, 14 capture engines and 12 mixers at a sample rate, for `seconds` of
    audio: the time spent in every callback per second of audio, as a share of one core, with
    what the callbacks allocated and locked meanwhile. */
void BM_WholeGraph(benchmark::State &state)
{
    const Routing routing = Routing(state.range(0));
    const double seconds = double(state.range(1));
    Graph graph(12, routing, double(state.range(2)), state.range(3) != 0);
    for (auto _ : state) {
        graph.reset();
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        const int64_t ns =
            Graph::total(graph.captureProbes, false) + Graph::total(graph.outputProbes, false);
        state.SetIterationTime(double(ns) / 1e9);
    }
    const double audioSeconds =
        double(Graph::total(graph.outputProbes, true)) / 12.0 * graph.blockSeconds;
    const double captureNs = double(Graph::total(graph.captureProbes, false));
    const double outputNs = double(Graph::total(graph.outputProbes, false));
    state.counters["core_%"] = 100.0 * (captureNs + outputNs) / 1e9 / audioSeconds;
    state.counters["capture_core_%"] = 100.0 * captureNs / 1e9 / audioSeconds;
    state.counters["audio_s"] = audioSeconds;
    state.counters["allocs_and_frees"] = double(RenderProbe::allocations());
    state.counters["locks"] = double(RenderProbe::locks());
    int64_t errors = 0;
    for (const auto &o : graph.outputs)
        errors += int64_t(o->fetchErrorCount.load());
    state.counters["fetch_errors"] = double(errors);
    int copied = 0;
    for (const auto &o : graph.outputs)
        for (int s = 0; s < Output::kSourceCount; ++s)
            copied += o->onOutputClock(s) ? 1 : 0;
    state.counters["reads_on_own_clock"] = copied;
}
BENCHMARK(BM_WholeGraph)
    ->ArgNames({"every_source", "seconds", "rate", "resample_all"})
    ->Args({EverySource, 10, 48000, 0})
    ->Args({EverySource, 10, 96000, 0})
    ->Args({EverySource, 10, 192000, 0})
    ->Args({EverySource, 10, 192000, 1})
    ->Args({OneSourceEach, 5, 48000, 0})
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

/** A tone to feed the resamplers, precomputed: the benchmarks time the resampling alone. */
float tone(int64_t t)
{
    static const std::vector<float> table = [] {
        std::vector<float> v(4096);
        for (size_t i = 0; i < v.size(); ++i)
            v[i] = float(std::sin(2 * M_PI * 85.0 * double(i) / double(v.size())));
        return v;
    }();
    return table[size_t(t) & 4095];
}

/** The resampler alone with the filter a varispeed takes at `rate`: 256-frame blocks of
    `channels` channels at a drifting rate near 1, per frame and channel. */
void BM_VarispeedResampler(benchmark::State &state)
{
    const auto channels = uint32_t(state.range(0));
    constexpr uint32_t kFrames = 256;
    const VarispeedResampler::Filter filter =
        VarispeedResampler::filterFor(20000 / (double(state.range(1)) / 2));
    VarispeedResampler r;
    r.setup(channels, filter.halfLength, filter.cutoff, kFrames, 1.05);
    std::vector<std::vector<float>> out(channels, std::vector<float>(kFrames));
    std::vector<float *> outs;
    for (auto &o : out)
        outs.push_back(o.data());
    int64_t t = 0;
    double step = 1.0001;
    for (auto _ : state) {
        const uint32_t n = r.inputNeeded(kFrames, step);
        for (uint32_t c = 0; c < channels; ++c) {
            float *in = r.inputSlot(c);
            for (uint32_t f = 0; f < n; ++f)
                in[f] = tone(t + f);
        }
        t += n;
        r.commitInput(n);
        r.process(kFrames, step, outs.data());
        benchmark::DoNotOptimize(out[0][kFrames - 1]);
        step = step > 1.0002 ? 0.9998 : step + 1e-6;
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kFrames * channels);
    state.counters["taps"] = r.taps();
}
BENCHMARK(BM_VarispeedResampler)
    ->ArgNames({"channels", "rate"})
    ->Args({1, 44100})
    ->Args({1, 48000})
    ->Args({1, 192000})
    ->Args({2, 48000})
    ->Args({6, 48000});

/** What an output's sources cost in resampling alone when none is on the output's clock: 14
    varispeeds of one channel (each source is one channel of a stereo unit, the other silent),
    at rates 100 ppm apart near 1, one 256-frame block each, as a share of the block period. */
void BM_FourteenVarispeeds(benchmark::State &state)
{
    constexpr uint32_t kFrames = 256;
    const double rate = double(state.range(0));
    struct Source {
        VarispeedUnit unit{2};
        int64_t t = 0;
        // As cheap as a ring's fetch: a copy out of a long tone.
        static OSStatus render(void *refCon, uint32_t *, const AudioTimeStamp *, uint32_t,
                               uint32_t frames, AudioBufferList *data)
        {
            static const std::vector<float> loop = [] {
                std::vector<float> v(4096 + 16384);
                for (size_t i = 0; i < v.size(); ++i)
                    v[i] = tone(int64_t(i));
                return v;
            }();
            auto *self = static_cast<Source *>(refCon);
            const size_t from = size_t(self->t) & 4095;
            std::copy_n(loop.begin() + ptrdiff_t(from), std::min<size_t>(frames, 16384),
                        data->channel(0));
            self->t += frames;
            return noErr;
        }
    };
    std::vector<std::unique_ptr<Source>> sources;
    for (int i = 0; i < 14; ++i) {
        auto s = std::make_unique<Source>();
        s->unit.setSilentChannels(0b10);
        s->unit.setRate(float(1 + (i - 7) * 100e-6));
        s->unit.setRenderCallback({&Source::render, s.get()});
        s->unit.prepare(kFrames, rate);
        sources.push_back(std::move(s));
    }
    std::vector<float> left(kFrames), right(kFrames);
    AudioBufferList list;
    list.numberBuffers = 2;
    list.buffers[0] = {1, kFrames * 4, left.data()};
    list.buffers[1] = {1, kFrames * 4, right.data()};
    AudioTimeStamp ts;
    for (auto _ : state) {
        for (auto &s : sources)
            s->unit.render(ts, kFrames, list);
        benchmark::DoNotOptimize(left[kFrames - 1]);
        ts.sampleTime += kFrames;
    }
    // CPU seconds per block over the block's seconds (kFrames / rate), in per cent.
    state.counters["share_of_block_%"] =
        benchmark::Counter(kFrames / rate / 100.0, benchmark::Counter::kIsIterationInvariantRate |
                                                       benchmark::Counter::kInvert);
}
BENCHMARK(BM_FourteenVarispeeds)->ArgName("rate")->Arg(44100)->Arg(48000)->Arg(192000);

/** For comparison: zita-resampler's VResampler, the previous varispeed, on the same blocks. */
void BM_ZitaVResampler(benchmark::State &state)
{
    const auto channels = uint32_t(state.range(0));
    constexpr uint32_t kFrames = 256;
    VResampler r;
    r.setup(1.0, channels, 16);
    std::vector<float> in(size_t(kFrames) * 2 * channels), out(size_t(kFrames) * channels);
    int64_t t = 0;
    double step = 1.0001;
    for (auto _ : state) {
        r.set_rratio(1.0 / step);
        r.out_data = out.data();
        r.out_count = kFrames;
        while (r.out_count > 0) {
            if (r.inp_count == 0) {
                const auto n = uint32_t(std::ceil(r.out_count * step));
                for (uint32_t f = 0; f < n; ++f)
                    for (uint32_t c = 0; c < channels; ++c)
                        in[f * channels + c] = tone(t + f);
                t += n;
                r.inp_data = in.data();
                r.inp_count = n;
            }
            r.process();
        }
        benchmark::DoNotOptimize(out[0]);
        step = step > 1.0002 ? 0.9998 : step + 1e-6;
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kFrames * channels);
}
BENCHMARK(BM_ZitaVResampler)->Arg(1)->Arg(6);

} // namespace

BENCHMARK_MAIN();
