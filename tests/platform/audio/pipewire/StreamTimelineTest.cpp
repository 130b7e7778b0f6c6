#include "platform/audio/pipewire/StreamTimeline.h"

#include <QtTest>

#include <limits>
#include <random>
#include <vector>

namespace {

struct Arrival {
    uint64_t position;
    uint32_t frames;
    uint32_t clock;
};

// An expected time for a block during which the stream's time stands still.
constexpr uint64_t kDropped = std::numeric_limits<uint64_t>::max();
constexpr uint64_t kBase = 1000;
constexpr uint32_t kFrames = 256;

/** Positions given in blocks of 256 frames from 1000, on clock 7. */
std::vector<Arrival> reads(std::initializer_list<uint64_t> blocks)
{
    std::vector<Arrival> out;
    for (uint64_t b : blocks)
        out.push_back({kBase + b * kFrames, kFrames, 7});
    return out;
}

/** `count` reads in a row from block `first`, one block apart. */
std::vector<Arrival> steady(uint64_t first, int count)
{
    std::vector<Arrival> out;
    for (int k = 0; k < count; ++k)
        out.push_back({kBase + (first + uint64_t(k)) * kFrames, kFrames, 7});
    return out;
}

std::vector<Arrival> operator+(std::vector<Arrival> a, const std::vector<Arrival> &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

/** Block times in blocks of 256 frames from 1000; kDropped stays as it is. */
std::vector<uint64_t> blockTimes(std::initializer_list<uint64_t> blocks)
{
    std::vector<uint64_t> out;
    for (uint64_t b : blocks)
        out.push_back(b == kDropped ? kDropped : kBase + b * kFrames);
    return out;
}

std::vector<uint64_t> counting(uint64_t first, int count)
{
    std::vector<uint64_t> out;
    for (int k = 0; k < count; ++k)
        out.push_back(kBase + (first + uint64_t(k)) * kFrames);
    return out;
}

std::vector<uint64_t> operator+(std::vector<uint64_t> a, const std::vector<uint64_t> &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

struct Outcome {
    uint64_t gaps = 0;
    uint64_t stepsBack = 0;
    QString failure;
};

/** Feeds the arrivals and checks each block's time against `expected` (all of them, when it
    is not empty), that time only goes back where the server's did, and that the block after
    a standstill says so. */
Outcome play(const std::vector<Arrival> &arrivals, const std::vector<uint64_t> &expected)
{
    StreamTimeline timeline;
    Outcome o;
    bool standing = false;
    uint64_t lastEnd = 0, lastPosition = 0;
    uint32_t lastClock = 0;
    for (size_t i = 0; i < arrivals.size() && o.failure.isEmpty(); ++i) {
        const Arrival &a = arrivals[i];
        const StreamTimeline::Block b = timeline.next(a.position, a.frames, a.clock);
        o.gaps += b.gapCycles;
        o.stepsBack += b.steppedBack ? 1 : 0;
        if (!expected.empty()) {
            const uint64_t want = expected[i];
            if (want == kDropped ? !b.dropped : (b.dropped || b.time != want))
                o.failure =
                    QStringLiteral("block %1: %2%3, expected %4")
                        .arg(i)
                        .arg(b.time)
                        .arg(b.dropped ? " (dropped)" : "")
                        .arg(want == kDropped ? QStringLiteral("dropped") : QString::number(want));
        }
        if (b.offset != int64_t(b.time - a.position))
            o.failure = QStringLiteral("block %1: offset %2").arg(i).arg(b.offset);
        const bool serverWentBack = i > 0 && (a.clock != lastClock || a.position < lastPosition);
        if (i > 0 && b.time < lastEnd && !serverWentBack)
            o.failure = QStringLiteral("block %1: time went back to %2 from %3, the server's did "
                                       "not")
                            .arg(i)
                            .arg(b.time)
                            .arg(lastEnd);
        if (!b.dropped && b.resumed != standing)
            o.failure = QStringLiteral("block %1: resumed %2").arg(i).arg(b.resumed);
        standing = b.dropped;
        if (!b.dropped)
            lastEnd = b.time + a.frames;
        lastPosition = a.position;
        lastClock = a.clock;
    }
    return o;
}

} // namespace

Q_DECLARE_METATYPE(std::vector<Arrival>)
Q_DECLARE_METATYPE(std::vector<uint64_t>)

class StreamTimelineTest : public QObject {
    Q_OBJECT

private slots:
    // The positions a stream's process callback reads, as measured on a busy server, the block
    // times a client must get, and the gaps and steps back the timeline takes.
    void times_data()
    {
        QTest::addColumn<std::vector<Arrival>>("arrivals");
        QTest::addColumn<std::vector<uint64_t>>("expected");
        QTest::addColumn<uint64_t>("gaps");
        QTest::addColumn<uint64_t>("stepsBack");

        QTest::newRow("steady") << reads({0, 1, 2}) << blockTimes({0, 1, 2}) << uint64_t(0)
                                << uint64_t(0);
        // Cycle 1 came late, in cycle 2 beside that cycle's own block: nothing was lost.
        QTest::newRow("missed cycle delivered late")
            << reads({0, 2, 2, 3}) << blockTimes({0, 1, 2, 3}) << uint64_t(0) << uint64_t(0);
        QTest::newRow("called twice in one cycle")
            << reads({0, 1, 1, 3}) << blockTimes({0, 1, 2, 3}) << uint64_t(0) << uint64_t(0);
        // Falls behind, reads ahead, catches up by running several times in a cycle: every
        // block delivered, so the timeline neither jumps nor goes back.
        QTest::newRow("late burst, every block delivered")
            << reads({0, 1, 2, 3, 4, 5, 8, 10, 10, 10, 10, 11, 12}) << counting(0, 13)
            << uint64_t(0) << uint64_t(0);
        // Reads off the count by +2 +3 -1 -1 as a timeline that believed the second read
        // saw them (also +3 +5, +1 +3 and +5 +6): positions that end up ahead of the count
        // for good, so cycles were lost on the way. A gap, once five reads in a row show it;
        // never a step back.
        QTest::newRow("late burst, +2 +3 -1 -1")
            << reads({0, 1, 2, 3, 4, 5, 8, 10, 10, 11}) + steady(12, 6)
            << counting(0, 10) + counting(12, 6) << uint64_t(2) << uint64_t(0);
        // The first read of the run was less ahead than the rest: the least is taken, then
        // the rest a block later, once the last five reads show it.
        QTest::newRow("late burst, +3 +5 -1 -1")
            << reads({0, 1, 2, 3, 4, 5, 9, 12, 12, 13}) + steady(14, 14)
            << counting(0, 10) + counting(13, 1) + counting(15, 13) << uint64_t(4) << uint64_t(0);
        QTest::newRow("late burst, +1 +3 -1 -1")
            << reads({0, 1, 2, 3, 4, 5, 7, 10, 10, 11}) + steady(12, 14)
            << counting(0, 10) + counting(11, 1) + counting(13, 13) << uint64_t(2) << uint64_t(0);
        QTest::newRow("late burst, +5 +6 -1 -1")
            << reads({0, 1, 2, 3, 4, 5, 11, 13, 13, 14}) + steady(15, 6)
            << counting(0, 10) + counting(15, 6) << uint64_t(5) << uint64_t(0);
        // Cycle 1 lost for good: the gap is taken once five blocks in a row show it.
        QTest::newRow("cycle lost") << reads({0}) + steady(2, 10) << counting(0, 5) + counting(6, 6)
                                    << uint64_t(1) << uint64_t(0);
        QTest::newRow("three cycles lost")
            << reads({0}) + steady(4, 10) << counting(0, 5) + counting(8, 6) << uint64_t(3)
            << uint64_t(0);
        QTest::newRow("cycles lost twice")
            << reads({0}) + steady(2, 10) + steady(14, 10)
            << counting(0, 5) + counting(6, 6) + counting(12, 4) + counting(18, 6) << uint64_t(3)
            << uint64_t(0);
        {
            // Late reads during the run do not enlarge the gap: it is the least offset seen.
            std::vector<Arrival> a = reads({0}) + steady(2, 10);
            a[3].position += 2 * kFrames;
            a[5].position += kFrames;
            QTest::newRow("cycle lost, late reads after it")
                << a << counting(0, 5) + counting(6, 6) << uint64_t(1) << uint64_t(0);
        }
        {
            std::vector<Arrival> a;
            for (uint64_t k : {0, 3, 4, 5, 6, 7, 8, 9, 10, 11})
                a.push_back({k * 1024, 1024, 7});
            QTest::newRow("cycles lost at 1024 frames")
                << a
                << std::vector<uint64_t>{0, 1024, 2048, 3072, 4096, 7168, 8192, 9216, 10240, 11264}
                << uint64_t(2) << uint64_t(0);
        }
        // The stream started on a late read: every block after the repeat reads one block
        // behind the count. Once eight in a row say so, time stands still for a block and the
        // stream is back on the server's clock.
        QTest::newRow("called twice in one cycle, no skip after")
            << reads({0, 1}) + steady(1, 10)
            << counting(0, 9) + blockTimes({kDropped}) + counting(9, 2) << uint64_t(0)
            << uint64_t(1);
        // One block behind first, then two: one step back, then another once that holds.
        QTest::newRow("two repeats in a row")
            << reads({0, 1, 1, 2, 2}) + steady(3, 20)
            << counting(0, 9) + blockTimes({kDropped}) + counting(9, 7) + blockTimes({kDropped}) +
                   counting(16, 7)
            << uint64_t(0) << uint64_t(2);
        // The driver's own clock went back by three blocks: followed like a repeat.
        QTest::newRow("driver steps back three blocks")
            << reads({0, 1, 2}) + steady(0, 14)
            << counting(0, 10) + blockTimes({kDropped, kDropped, kDropped}) + counting(10, 4)
            << uint64_t(0) << uint64_t(1);
        // Ahead, then behind: neither holds.
        QTest::newRow("jump ahead, then a step back")
            << reads({0, 2, 1, 3, 4}) << blockTimes({0, 1, 2, 3, 4}) << uint64_t(0) << uint64_t(0);
        QTest::newRow("block size changes")
            << std::vector<Arrival>{{1000, 256, 7}, {1256, 1024, 7}, {2280, 1024, 7}}
            << std::vector<uint64_t>{1000, 1256, 2280} << uint64_t(0) << uint64_t(0);
        // Another driver, or one that started over: its positions are taken as they come.
        QTest::newRow("new clock")
            << std::vector<Arrival>{{1000, 256, 7}, {50, 256, 9}, {306, 256, 9}}
            << std::vector<uint64_t>{1000, 50, 306} << uint64_t(0) << uint64_t(0);
        QTest::newRow("driver started over")
            << std::vector<Arrival>{{100000, 256, 7}, {0, 256, 7}, {256, 256, 7}}
            << std::vector<uint64_t>{100000, 0, 256} << uint64_t(0) << uint64_t(0);
        {
            // A counter rescaled x4: a jump far ahead that holds is a new start, not hundreds
            // of lost cycles.
            std::vector<Arrival> a = steady(0, 4);
            std::vector<uint64_t> t = counting(0, 4);
            const uint64_t scaled = 4 * (kBase + 4 * kFrames);
            for (uint64_t k = 0; k < 10; ++k) {
                a.push_back({scaled + k * kFrames, kFrames, 7});
                t.push_back(k < 4 ? kBase + (4 + k) * kFrames : scaled + k * kFrames);
            }
            QTest::newRow("counter rescaled") << a << t << uint64_t(0) << uint64_t(0);
        }
        QTest::newRow("positions near the top of the range")
            << std::vector<Arrival>{{UINT64_MAX - 1024, 256, 7},
                                    {UINT64_MAX - 512, 256, 7},
                                    {UINT64_MAX - 512, 256, 7}}
            << std::vector<uint64_t>{UINT64_MAX - 1024, UINT64_MAX - 768, UINT64_MAX - 512}
            << uint64_t(0) << uint64_t(0);
    }

    void times()
    {
        QFETCH(std::vector<Arrival>, arrivals);
        QFETCH(std::vector<uint64_t>, expected);
        QFETCH(uint64_t, gaps);
        QFETCH(uint64_t, stepsBack);
        QCOMPARE(expected.size(), arrivals.size());
        const Outcome o = play(arrivals, expected);
        QVERIFY2(o.failure.isEmpty(), qPrintable(o.failure));
        QCOMPARE(o.gaps, gaps);
        QCOMPARE(o.stepsBack, stepsBack);
    }

    // Single late reads at random (a callback one cycle late, or a repeat that reads a cycle
    // behind), over 100,000 blocks: the stream's time is its own count throughout.
    void randomJitter_data()
    {
        QTest::addColumn<double>("probability");
        QTest::addColumn<bool>("bothWays");
        QTest::newRow("0.01 late") << 0.01 << false;
        QTest::newRow("0.05 late") << 0.05 << false;
        QTest::newRow("0.01 either way") << 0.01 << true;
        QTest::newRow("0.05 either way") << 0.05 << true;
    }

    void randomJitter()
    {
        QFETCH(double, probability);
        QFETCH(bool, bothWays);
        std::mt19937_64 random(20261217);
        std::bernoulli_distribution off(probability), ahead(0.5);
        std::vector<Arrival> arrivals;
        constexpr uint64_t kStart = 1 << 20;
        for (uint64_t k = 0; k < 100000; ++k) {
            uint64_t p = kStart + k * kFrames;
            if (k > 0 && off(random))
                p = !bothWays || ahead(random) ? p + kFrames : p - kFrames;
            arrivals.push_back({p, kFrames, 7});
        }
        std::vector<uint64_t> expected;
        for (uint64_t k = 0; k < arrivals.size(); ++k)
            expected.push_back(kStart + k * kFrames);
        const Outcome o = play(arrivals, expected);
        QVERIFY2(o.failure.isEmpty(), qPrintable(o.failure));
        QCOMPARE(o.stepsBack, uint64_t(0));
        QCOMPARE(o.gaps, uint64_t(0));
    }

    void resetTakesThePositionAgain()
    {
        StreamTimeline timeline;
        timeline.next(1000, 256, 7);
        timeline.next(1256, 256, 7);
        timeline.reset();
        QCOMPARE(timeline.next(1256, 256, 7).time, uint64_t(1256));
    }
};

QTEST_GUILESS_MAIN(StreamTimelineTest)
#include "StreamTimelineTest.moc"
