#include "panel/audio/CircularBuffer.h"

#include <QElapsedTimer>
#include <QTest>

#include <atomic>
#include <random>
#include <thread>
#include <vector>

namespace {

constexpr int64_t kCapacity = 1 << 16;
constexpr int64_t kGapPeriod = 5 * 4096;
constexpr int64_t kGapLength = 4096;
constexpr int kReaders = 12;

// The writer never writes the last 4096 frames of every 20480; those read back as zeros.
bool inGap(int64_t t)
{
    return t % kGapPeriod >= kGapPeriod - kGapLength;
}

float sampleAt(int64_t t, int channel)
{
    const float v = float(t % 16000000 + 1);
    return channel == 0 ? v : -v;
}

} // namespace

/** One writer and twelve readers on threads. Every sample is a function of its time, so every
    fetch is checked sample by sample. Runs under ThreadSanitizer in CI. */
class CircularBufferStressTest : public QObject {
    Q_OBJECT

private slots:
    void oneWriterTwelveReaders()
    {
        CircularBuffer<float> ring(2, kCapacity);
        std::atomic<int64_t> published{0};
        std::atomic<bool> done{false};
        std::atomic<int64_t> checked{0}, mismatches{0}, overloads{0};
        std::atomic<int64_t> firstBad{-1};

        auto reader = [&](unsigned seed) {
            std::mt19937 rng(seed);
            std::vector<float> left(512), right(512);
            while (!done.load(std::memory_order_acquire)) {
                const int64_t end = published.load(std::memory_order_acquire);
                const int64_t len = 1 + int64_t(rng() % 512);
                const int64_t back = int64_t(rng() % 8192);
                const int64_t start = end - back - len;
                if (start < 0) {
                    std::this_thread::yield();
                    continue;
                }
                AudioBufferList list;
                list.numberBuffers = 2;
                list.buffers[0] = {1, uint32_t(len * 4), left.data()};
                list.buffers[1] = {1, uint32_t(len * 4), right.data()};
                if (ring.fetch(&list, start, start + len) == CircularBufferError::cpuOverload) {
                    overloads.fetch_add(1, std::memory_order_relaxed);
                    continue;
                }
                // Frames the writer may have overwritten during the copy prove nothing.
                int64_t hs = 0, he = 0;
                if (!ring.getTimeBounds(hs, he) || hs > start)
                    continue;
                for (int64_t i = 0; i < len; ++i) {
                    const int64_t t = start + i;
                    const bool gap = inGap(t);
                    if (left[size_t(i)] != (gap ? 0.0f : sampleAt(t, 0)) ||
                        right[size_t(i)] != (gap ? 0.0f : sampleAt(t, 1))) {
                        if (mismatches.fetch_add(1) == 0)
                            firstBad.store(t);
                    }
                }
                checked.fetch_add(1, std::memory_order_relaxed);
            }
        };

        std::vector<std::thread> readers;
        for (int r = 0; r < kReaders; ++r)
            readers.emplace_back(reader, unsigned(r + 1));

        std::mt19937 rng(99);
        std::vector<float> left(512), right(512);
        int64_t next = 0;
        const int64_t total = 1'000'000;
        // On a busy machine the readers may start late: the writer goes on until they have
        // checked enough, within a bound for a ring that never lets them.
        QElapsedTimer writing;
        writing.start();
        while (next < total ||
               (checked.load(std::memory_order_relaxed) <= 1000 && writing.elapsed() < 30000)) {
            int64_t start = next;
            if (inGap(start))
                start = (start / kGapPeriod + 1) * kGapPeriod;
            const int64_t gapStart = (start / kGapPeriod + 1) * kGapPeriod - kGapLength;
            const int64_t end = std::min(start + 1 + int64_t(rng() % 512), gapStart);
            for (int64_t t = start; t < end; ++t) {
                left[size_t(t - start)] = sampleAt(t, 0);
                right[size_t(t - start)] = sampleAt(t, 1);
            }
            AudioBufferList list;
            list.numberBuffers = 2;
            list.buffers[0] = {1, uint32_t((end - start) * 4), left.data()};
            list.buffers[1] = {1, uint32_t((end - start) * 4), right.data()};
            QCOMPARE(ring.store(&list, start, end), CircularBufferError::noError);
            // Readers look only at frames the ring already holds: up to this store's end,
            // which includes the zeroed gap before it.
            published.store(end, std::memory_order_release);
            next = end;
            std::this_thread::yield();
        }
        done.store(true, std::memory_order_release);
        for (auto &t : readers)
            t.join();

        QVERIFY2(mismatches.load() == 0, qPrintable(QStringLiteral("%1 bad frames, first at %2")
                                                        .arg(mismatches.load())
                                                        .arg(firstBad.load())));
        QVERIFY2(checked.load() > 1000, qPrintable(QString::number(checked.load())));
        qInfo("checked %lld fetches, %lld overloads", (long long)checked.load(),
              (long long)overloads.load());
    }
};

QTEST_GUILESS_MAIN(CircularBufferStressTest)
#include "CircularBufferStressTest.moc"
