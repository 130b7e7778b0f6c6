// Ring store plus fetch of 256 frames x 2 channels against plain memcpy of the same bytes.
//
// The fair baseline is a memcpy whose size the compiler cannot see, so that, like the ring,
// it calls the C library for every channel. The compile-time baseline is reported too: the
// compiler turns a 1 KiB copy of known size into inline vector moves, which no ring can do
// with a block size that comes from the device at run time.
#include "panel/audio/CircularBuffer.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

constexpr uint32_t kFrames = 256;
constexpr int64_t kCapacity = 256 << 9;

// Read once per benchmark: the copy size is a run-time value, as the device's block size is.
volatile uint32_t g_frames = kFrames;

struct Lists {
    std::vector<float> in0 = std::vector<float>(kFrames, 0.5f), in1 = in0, out0 = in0, out1 = in0;
    AudioBufferList in, out;
    Lists()
    {
        in.numberBuffers = out.numberBuffers = 2;
        in.buffers[0] = {1, kFrames * 4, in0.data()};
        in.buffers[1] = {1, kFrames * 4, in1.data()};
        out.buffers[0] = {1, kFrames * 4, out0.data()};
        out.buffers[1] = {1, kFrames * 4, out1.data()};
    }
};

void ringStoreFetch(benchmark::State &state)
{
    CircularBuffer<float> ring(2, kCapacity);
    Lists l;
    int64_t t = 0;
    for (auto _ : state) {
        ring.store(&l.in, t, t + kFrames);
        // Read one block behind the writer, across the storage's end now and then.
        ring.fetch(&l.out, t - kFrames + 17, t + 17);
        benchmark::DoNotOptimize(l.out0.data());
        benchmark::ClobberMemory();
        t += kFrames;
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * 2 * 2 * kFrames * 4);
}
BENCHMARK(ringStoreFetch)->Repetitions(9)->ReportAggregatesOnly(true);

/** The bytes the ring moves, through the same library call: two channels in, two out, at
    the offsets the ring uses, with the size known only at run time. */
void memcpyRunTimeSize(benchmark::State &state)
{
    std::vector<float> ring(2 * kCapacity);
    Lists l;
    const size_t frames = g_frames;
    const size_t bytes = frames * sizeof(float);
    int64_t t = 0;
    for (auto _ : state) {
        const int64_t o = t % kCapacity;
        std::memcpy(ring.data() + o, l.in0.data(), bytes);
        std::memcpy(ring.data() + kCapacity + o, l.in1.data(), bytes);
        std::memcpy(l.out0.data(), ring.data() + o, bytes);
        std::memcpy(l.out1.data(), ring.data() + kCapacity + o, bytes);
        benchmark::DoNotOptimize(l.out0.data());
        benchmark::ClobberMemory();
        t += int64_t(frames);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * 2 * 2 * int64_t(bytes));
}
BENCHMARK(memcpyRunTimeSize)->Repetitions(9)->ReportAggregatesOnly(true);

/** The same copies with the size a compile-time constant, which the compiler inlines. */
void memcpyCompileTimeSize(benchmark::State &state)
{
    std::vector<float> ring(2 * kCapacity);
    Lists l;
    int64_t t = 0;
    for (auto _ : state) {
        const int64_t o = t % kCapacity;
        std::memcpy(ring.data() + o, l.in0.data(), kFrames * 4);
        std::memcpy(ring.data() + kCapacity + o, l.in1.data(), kFrames * 4);
        std::memcpy(l.out0.data(), ring.data() + o, kFrames * 4);
        std::memcpy(l.out1.data(), ring.data() + kCapacity + o, kFrames * 4);
        benchmark::DoNotOptimize(l.out0.data());
        benchmark::ClobberMemory();
        t += kFrames;
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * 2 * 2 * kFrames * 4);
}
BENCHMARK(memcpyCompileTimeSize)->Repetitions(9)->ReportAggregatesOnly(true);

// Prints the usual table, then the ratios the target is stated in.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run> &runs) override
    {
        // The median over repetitions when there are any, else the single run.
        for (const Run &r : runs) {
            if (r.run_type == Run::RT_Iteration && !m_times.count(r.run_name.function_name))
                m_times[r.run_name.function_name] = r.GetAdjustedCPUTime();
            if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median")
                m_times[r.run_name.function_name] = r.GetAdjustedCPUTime();
        }
        ConsoleReporter::ReportRuns(runs);
    }
    void Finalize() override
    {
        ConsoleReporter::Finalize();
        const auto ring = m_times.find("ringStoreFetch");
        if (ring == m_times.end())
            return;
        const auto ratio = [&](const char *baseline, const char *line) {
            const auto copy = m_times.find(baseline);
            if (copy != m_times.end() && copy->second > 0)
                std::printf(line, ring->second / copy->second);
        };
        ratio("memcpyRunTimeSize",
              "ring store+fetch / memcpy of run-time size = %.2fx (target <= 1.5x)\n");
        ratio("memcpyCompileTimeSize",
              "ring store+fetch / memcpy of compile-time size = %.2fx (for reference)\n");
    }

private:
    std::map<std::string, double> m_times;
};

} // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
