#include "panel/audio/RingBuffer.h"

#include <QTest>

#include <atomic>
#include <random>
#include <thread>
#include <vector>

namespace {

constexpr uint32_t kChannels = 2;
constexpr uint32_t kCapacity = 4096;
constexpr uint32_t kMaxBlock = 512;
constexpr int kReaders = 4;
constexpr int kReadsPerReader = 3000;
constexpr int64_t kHole = 300;

// The writer skips the first kHole frames of every 10000: those times read back as zeros.
bool isHole(int64_t t)
{
    return t % 10000 < kHole;
}

float expected(int64_t t, uint32_t channel)
{
    if (isHole(t))
        return 0.0f;
    return float((t * 31 + channel * 17) % 16777213 + 1); // exact in a float, never 0
}

struct ReaderResult {
    int checked = 0;
    int complete = 0;
    int overloads = 0;
    int failures = 0;
};

} // namespace

/** One writer stores blocks of random length at increasing sample times (with holes) while
    several readers fetch random windows around the written end. A sample is a function of its
    time and channel, so every read can be checked: zeros, then exactly the expected samples
    over one contiguous stretch, then zeros. Windows that the writer cannot have reached
    while they were read must come back whole. */
class RingBufferStressTest : public QObject {
    Q_OBJECT

private slots:
    void oneWriterManyReaders()
    {
        const auto ring = RingBuffer<float>::make(kChannels, kCapacity);
        QVERIFY(ring);
        std::atomic<int64_t> written{0};
        std::atomic<int> readersDone{0};

        std::thread writer([&] {
            std::mt19937 rng(1);
            std::vector<float> data[kChannels];
            for (auto &d : data)
                d.resize(kMaxBlock);
            int64_t t = 0;
            while (readersDone.load(std::memory_order_acquire) < kReaders) {
                if (isHole(t))
                    t = t - t % 10000 + kHole;
                const uint32_t n = std::uniform_int_distribution<uint32_t>(1, kMaxBlock)(rng);
                AudioBufferList list;
                list.numberBuffers = kChannels;
                for (uint32_t c = 0; c < kChannels; ++c) {
                    for (uint32_t f = 0; f < n; ++f)
                        data[c][f] = isHole(t + f) ? 0.0f : expected(t + f, c);
                    list.buffers[c] = {1, uint32_t(n * sizeof(float)), data[c].data()};
                }
                // Frames of a block that fall into the next hole are not stored.
                uint32_t stored = n;
                for (uint32_t f = 0; f < n; ++f)
                    if (isHole(t + f)) {
                        stored = f;
                        break;
                    }
                if (stored > 0 && ring->store(list, stored, t) != RingBufferError::noError)
                    qFatal("store failed");
                t += stored;
                written.store(t, std::memory_order_release);
                std::this_thread::yield();
            }
        });

        std::vector<ReaderResult> results(kReaders);
        std::vector<std::thread> readers;
        for (int r = 0; r < kReaders; ++r)
            readers.emplace_back([&, r] {
                std::mt19937 rng(100 + r);
                ReaderResult &res = results[r];
                std::vector<float> out[kChannels + 1];
                for (auto &o : out)
                    o.resize(kMaxBlock);
                while (res.checked < kReadsPerReader) {
                    const int64_t before = written.load(std::memory_order_acquire);
                    if (before < int64_t(kCapacity)) {
                        std::this_thread::yield();
                        continue;
                    }
                    const uint32_t n = std::uniform_int_distribution<uint32_t>(1, kMaxBlock)(rng);
                    const int64_t requested =
                        before - std::uniform_int_distribution<int64_t>(0, kCapacity + 600)(rng);
                    const int64_t start = std::max<int64_t>(requested, 0); // as the ring reads
                    AudioBufferList list;
                    list.numberBuffers = kChannels + 1;
                    for (uint32_t c = 0; c <= kChannels; ++c) {
                        std::fill(out[c].begin(), out[c].end(), -1.0f);
                        list.buffers[c] = {1, uint32_t(n * sizeof(float)), out[c].data()};
                    }
                    const RingBufferError err = ring->fetch(list, n, requested);
                    const int64_t after = written.load(std::memory_order_acquire);
                    if (err == RingBufferError::CPUOverload) {
                        ++res.overloads;
                        continue;
                    }
                    ++res.checked;
                    // Zeros, the expected samples over one stretch [a, b), zeros.
                    uint32_t a = n, b = 0;
                    for (uint32_t f = 0; f < n; ++f)
                        if (out[0][f] != 0.0f) {
                            a = std::min(a, f);
                            b = f + 1;
                        }
                    bool ok = true;
                    for (uint32_t c = 0; c < kChannels; ++c)
                        for (uint32_t f = 0; f < n; ++f) {
                            const float want = (f >= a && f < b) ? expected(start + f, c) : 0.0f;
                            ok = ok && out[c][f] == want;
                        }
                    for (uint32_t f = 0; f < n; ++f)
                        ok = ok && out[kChannels][f] == 0.0f;
                    // Held throughout: before the end written before the read, and after the
                    // start the writer can have reached by its end (one more block, maybe
                    // after a hole).
                    const bool heldThroughout =
                        start + n <= before && start >= after + kHole + kMaxBlock - kCapacity;
                    if (heldThroughout) {
                        ++res.complete;
                        for (uint32_t f = 0; f < n; ++f)
                            ok = ok && out[0][f] == expected(start + f, 0);
                    }
                    if (!ok) {
                        ++res.failures;
                        for (uint32_t f = 0; f < n; ++f)
                            if (out[0][f] != ((f >= a && f < b) ? expected(start + f, 0) : 0.0f) ||
                                (heldThroughout && out[0][f] != expected(start + f, 0)))
                                qWarning("window [%lld, %lld) frame %lld: got %g, want %g; written "
                                         "%lld..%lld, stretch [%u, %u)",
                                         (long long)start, (long long)(start + n),
                                         (long long)(start + f), out[0][f], expected(start + f, 0),
                                         (long long)before, (long long)after, a, b);
                    }
                }
                readersDone.fetch_add(1, std::memory_order_release);
            });

        for (auto &t : readers)
            t.join();
        writer.join();

        int complete = 0;
        for (const auto &res : results) {
            QCOMPARE(res.failures, 0);
            QCOMPARE(res.checked, kReadsPerReader);
            complete += res.complete;
        }
        qInfo("complete windows: %d, overloads: %d", complete, results[0].overloads);
        QVERIFY(complete > kReaders * kReadsPerReader / 20);
    }
};

QTEST_GUILESS_MAIN(RingBufferStressTest)
#include "RingBufferStressTest.moc"
