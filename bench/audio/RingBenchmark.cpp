// Ring store plus fetch of 256 frames x 2 channels against a plain memcpy of the same bytes.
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

void memcpySameBytes(benchmark::State &state)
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
BENCHMARK(memcpySameBytes)->Repetitions(9)->ReportAggregatesOnly(true);

// Prints the usual table, then the ratio the target is stated in.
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
        const auto ring = m_times.find("ringStoreFetch"), copy = m_times.find("memcpySameBytes");
        if (ring != m_times.end() && copy != m_times.end() && copy->second > 0)
            std::printf("ring store+fetch / memcpy = %.2fx (target <= 1.5x)\n",
                        ring->second / copy->second);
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
