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
    uint64_t step = 0; // the cycle's length on the server's clock; 0: as many as the block
};

// An expected time for a block during which the stream's time stands still.
constexpr uint64_t kDropped = std::numeric_limits<uint64_t>::max();
constexpr uint64_t kBase = 1000;
constexpr uint32_t kFrames = 256;
// Reads in a row that confirm an offset of one cycle, and of `cycles` cycles, at 256-frame
// cycles.
constexpr int kW = int(StreamTimeline::confirmReads(kFrames));
constexpr int confirm(int64_t cycles)
{
    return int(StreamTimeline::confirmReads(kFrames, cycles));
}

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

/** Reads of consecutive blocks from block 0, each `late[k]` cycles late (negative: behind). */
std::vector<Arrival> lateBy(std::initializer_list<int> late)
{
    std::vector<Arrival> out;
    uint64_t k = 0;
    for (int l : late)
        out.push_back({kBase + uint64_t(int64_t(k++) + l) * kFrames, kFrames, 7});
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
    if (!expected.empty() && expected.size() != arrivals.size())
        return {0, 0,
                QStringLiteral("%1 times for %2 reads").arg(expected.size()).arg(arrivals.size())};
    StreamTimeline timeline;
    Outcome o;
    bool standing = false, serverWentBack = false;
    uint64_t lastEnd = 0, lastPosition = 0;
    uint32_t lastClock = 0;
    for (size_t i = 0; i < arrivals.size() && o.failure.isEmpty(); ++i) {
        const Arrival &a = arrivals[i];
        const StreamTimeline::Block b = timeline.next(a.position, a.frames, a.clock, a.step);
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
        // Where the stream's frames are the server's, the block's place on the server's
        // clock is its time.
        if (a.step == 0 && b.offset != int64_t(b.time - a.position))
            o.failure = QStringLiteral("block %1: offset %2").arg(i).arg(b.offset);
        // Time may follow the server's back once it went back, when that is confirmed.
        if (i > 0 && (a.clock != lastClock || a.position < lastPosition))
            serverWentBack = true;
        if (i > 0 && b.time < lastEnd) {
            if (!serverWentBack)
                o.failure = QStringLiteral("block %1: time went back to %2 from %3, the "
                                           "server's did not")
                                .arg(i)
                                .arg(b.time)
                                .arg(lastEnd);
            serverWentBack = false;
        }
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
Q_DECLARE_METATYPE(std::vector<int>)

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
        // Spells of reads a cycle late that catch up, long ones and a ramp: every block was
        // delivered, so nothing is a gap and nothing stands still.
        QTest::newRow("late spell of 5 reads") << lateBy({0, 0, 1, 1, 1, 1, 1}) + steady(7, kW)
                                               << counting(0, 7 + kW) << uint64_t(0) << uint64_t(0);
        QTest::newRow("late spell of 8 reads")
            << lateBy({0, 0, 1, 1, 1, 1, 1, 1, 1, 1}) + steady(10, kW) << counting(0, 10 + kW)
            << uint64_t(0) << uint64_t(0);
        QTest::newRow("late spell of 12 reads")
            << lateBy({0, 0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1}) + steady(14, kW)
            << counting(0, 14 + kW) << uint64_t(0) << uint64_t(0);
        QTest::newRow("late ramp 1..5..1")
            << lateBy({0, 0, 1, 2, 3, 4, 5, 4, 3, 2, 1}) + steady(11, kW) << counting(0, 11 + kW)
            << uint64_t(0) << uint64_t(0);
        // A spell as long as a run that confirms, less one read.
        {
            std::vector<Arrival> a = steady(0, 2);
            for (int k = 0; k < kW - 1; ++k)
                a.push_back({kBase + uint64_t(3 + k) * kFrames, kFrames, 7});
            a = a + steady(uint64_t(kW + 1), kW);
            QTest::newRow("late spell a read short of a loss")
                << a << counting(0, 2 * kW + 1) << uint64_t(0) << uint64_t(0);
        }
        // A single reading far off, either way, is not acted on.
        QTest::newRow("one read far ahead") << reads({0, 1, 2, 1000}) + steady(4, kW)
                                            << counting(0, 4 + kW) << uint64_t(0) << uint64_t(0);
        QTest::newRow("one read far behind")
            << steady(2000, 3) + reads({3}) + steady(2004, kW) << counting(2000, 4 + kW)
            << uint64_t(0) << uint64_t(0);
        // Reads off the count by +2 +3 -1 -1 as a timeline that believed the second read
        // saw them (also +3 +5, +1 +3 and +5 +6): positions that end up ahead of the count
        // for good, so cycles were lost on the way. A gap, once a run of reads shows it for
        // long enough; never a step back.
        QTest::newRow("late burst, +2 +3 -1 -1")
            << reads({0, 1, 2, 3, 4, 5, 8, 10, 10, 11}) + steady(12, kW + 4)
            << counting(0, 5 + confirm(2)) + counting(7 + confirm(2), kW + 9 - confirm(2))
            << uint64_t(2) << uint64_t(0);
        // The first read of the run was less ahead than the rest: the rest, held by the reads
        // since, confirms the whole offset before the least of the run would.
        QTest::newRow("late burst, +3 +5 -1 -1")
            << reads({0, 1, 2, 3, 4, 5, 9, 12, 12, 13}) + steady(14, kW + 4)
            << counting(0, 6 + confirm(4)) + counting(10 + confirm(4), kW + 8 - confirm(4))
            << uint64_t(4) << uint64_t(0);
        QTest::newRow("late burst, +1 +3 -1 -1")
            << reads({0, 1, 2, 3, 4, 5, 7, 10, 10, 11}) + steady(12, kW + 4)
            << counting(0, 6 + confirm(2)) + counting(8 + confirm(2), kW + 8 - confirm(2))
            << uint64_t(2) << uint64_t(0);
        QTest::newRow("late burst, +5 +6 -1 -1")
            << reads({0, 1, 2, 3, 4, 5, 11, 13, 13, 14}) + steady(15, kW + 4)
            << counting(0, 5 + confirm(5)) + counting(10 + confirm(5), kW + 9 - confirm(5))
            << uint64_t(5) << uint64_t(0);
        // Cycle 1 lost for good: the gap is taken once the run since it confirms it.
        QTest::newRow("cycle lost")
            << reads({0}) + steady(2, kW + 5) << counting(0, kW) + counting(kW + 1, 6)
            << uint64_t(1) << uint64_t(0);
        QTest::newRow("three cycles lost")
            << reads({0}) + steady(4, kW + 5)
            << counting(0, confirm(3)) + counting(confirm(3) + 3, kW + 6 - confirm(3))
            << uint64_t(3) << uint64_t(0);
        // A second cycle lost ten reads after the first: both taken at once, when the run
        // since the second is long enough for two.
        QTest::newRow("cycles lost twice")
            << reads({0}) + steady(2, 10) + steady(13, kW + 20)
            << counting(0, 10 + confirm(2)) + counting(12 + confirm(2), kW + 21 - confirm(2))
            << uint64_t(2) << uint64_t(0);
        {
            // Late reads during the run do not enlarge the gap: it is the least offset seen.
            std::vector<Arrival> a = reads({0}) + steady(2, kW + 5);
            a[3].position += 2 * kFrames;
            a[5].position += kFrames;
            QTest::newRow("cycle lost, late reads after it")
                << a << counting(0, kW) + counting(kW + 1, 6) << uint64_t(1) << uint64_t(0);
        }
        // The stream started on a late read: every block after the repeat reads one block
        // behind the count. Once a run confirms it, time stands still for a block and the
        // stream is back on the server's clock.
        QTest::newRow("called twice in one cycle, no skip after")
            << reads({0, 1}) + steady(1, kW + 2)
            << counting(0, kW + 1) + blockTimes({kDropped}) + counting(kW + 1, 2) << uint64_t(0)
            << uint64_t(1);
        // One block behind first, then two: once two behind holds, one step back of two.
        QTest::newRow("two repeats in a row")
            << reads({0, 1, 1, 2, 2}) + steady(3, 2 * kW + 5)
            << counting(0, 3 + confirm(-2)) + blockTimes({kDropped, kDropped}) +
                   counting(3 + confirm(-2), 2 * kW + 5 - confirm(-2))
            << uint64_t(0) << uint64_t(1);
        // The driver's own clock went back by three blocks: followed like a repeat.
        QTest::newRow("driver steps back three blocks")
            << reads({0, 1, 2}) + steady(0, kW + 6)
            << counting(0, confirm(-3) + 2) + blockTimes({kDropped, kDropped, kDropped}) +
                   counting(confirm(-3) + 2, kW + 4 - confirm(-3))
            << uint64_t(0) << uint64_t(1);
        // Ahead, then behind: neither holds.
        QTest::newRow("jump ahead, then a step back")
            << reads({0, 2, 1, 3, 4}) << blockTimes({0, 1, 2, 3, 4}) << uint64_t(0) << uint64_t(0);
        QTest::newRow("block size changes")
            << std::vector<Arrival>{{1000, 256, 7}, {1256, 1024, 7}, {2280, 1024, 7}}
            << std::vector<uint64_t>{1000, 1256, 2280} << uint64_t(0) << uint64_t(0);
        // Another driver: its positions are taken as they come.
        QTest::newRow("new clock")
            << std::vector<Arrival>{{1000, 256, 7}, {50, 256, 9}, {306, 256, 9}}
            << std::vector<uint64_t>{1000, 50, 306} << uint64_t(0) << uint64_t(0);
        {
            // The driver started over: far behind, once a run confirms it.
            std::vector<Arrival> a{{100000, 256, 7}};
            std::vector<uint64_t> t{100000};
            for (uint64_t k = 0; k < uint64_t(kW) + 3; ++k) {
                a.push_back({k * kFrames, kFrames, 7});
                t.push_back(k + 1 < uint64_t(confirm(-100000 / kFrames))
                                ? 100000 + (k + 1) * kFrames
                                : k * kFrames);
            }
            QTest::newRow("driver started over") << a << t << uint64_t(0) << uint64_t(0);
        }
        {
            // A counter rescaled x4: its positions jump and then advance four times the frames
            // delivered. A new start, not hundreds of lost cycles.
            constexpr uint64_t kStep = 4 * kFrames;
            const int w = int(StreamTimeline::confirmReads(kStep, 6));
            std::vector<Arrival> a = steady(0, 4);
            std::vector<uint64_t> t = counting(0, 4);
            const uint64_t scaled = 4 * (kBase + 4 * kFrames);
            for (uint64_t k = 0; k < uint64_t(w) + 4; ++k) {
                a.push_back({scaled + k * kStep, kFrames, 7, kStep});
                t.push_back(k + 1 < uint64_t(w)
                                ? kBase + (4 + k) * kFrames
                                : scaled + (w - 1) * kStep + (k + 1 - uint64_t(w)) * kFrames);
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

    // A stall: the server ran `lost` cycles without the stream, and they stay lost. Each is
    // counted, however many, once a run of reads confirms it; no block before it moves.
    void longStall_data()
    {
        QTest::addColumn<uint32_t>("frames");
        QTest::addColumn<uint64_t>("lost");
        for (uint32_t frames : {64u, 256u, 1024u})
            for (uint64_t lost : {1u, 8u, 9u, 12u, 40u})
                QTest::addRow("%u frames, %llu lost", frames, (unsigned long long)lost)
                    << frames << lost;
    }

    void longStall()
    {
        QFETCH(uint32_t, frames);
        QFETCH(uint64_t, lost);
        const uint64_t w = StreamTimeline::confirmReads(frames, int64_t(lost));
        constexpr uint64_t kBefore = 10;
        std::vector<Arrival> arrivals;
        std::vector<uint64_t> expected;
        for (uint64_t k = 0; k < kBefore + w + 10; ++k) {
            const uint64_t cycle = k < kBefore ? k : k + lost;
            arrivals.push_back({kBase + cycle * frames, frames, 7});
            // Provisional until the run since the stall confirms it.
            expected.push_back(kBase + (k + 1 < kBefore + w ? k : k + lost) * frames);
        }
        const Outcome o = play(arrivals, expected);
        QVERIFY2(o.failure.isEmpty(), qPrintable(o.failure));
        QCOMPARE(o.gaps, lost);
        QCOMPARE(o.stepsBack, uint64_t(0));
    }

    // Cycles lost one after another with no catch-up between them, as a server too busy to
    // run the stream every cycle shows: the lag grows by a cycle every `every` reads. Each
    // part of it is taken once it has held for as long as its size asks, so the stream's
    // time never trails the server's by more than a few cycles (the least offset of the whole
    // run would have let it fall behind by all of them), and nothing is dropped.
    void aGrowingLagIsTakenAsItGrows_data()
    {
        QTest::addColumn<uint32_t>("frames");
        QTest::addColumn<int>("every");
        QTest::addColumn<int64_t>("worstCycles");
        QTest::newRow("256 frames, a cycle every 4 reads") << 256u << 4 << int64_t(8);
        QTest::newRow("1024 frames, a cycle every 4 reads") << 1024u << 4 << int64_t(8);
        QTest::newRow("64 frames, a cycle every 8 reads") << 64u << 8 << int64_t(12);
    }

    void aGrowingLagIsTakenAsItGrows()
    {
        QFETCH(uint32_t, frames);
        QFETCH(int, every);
        QFETCH(int64_t, worstCycles);
        StreamTimeline timeline;
        uint64_t lost = 0, gaps = 0;
        int64_t worst = 0;
        for (uint64_t k = 0; k < 400; ++k) {
            if (k > 0 && k % uint64_t(every) == 0)
                ++lost;
            const StreamTimeline::Block b = timeline.next(kBase + (k + lost) * frames, frames, 7);
            QVERIFY(!b.dropped);
            worst = std::min(worst, b.offset);
            gaps += b.gapCycles;
        }
        QVERIFY2(worst >= -worstCycles * int64_t(frames),
                 qPrintable(QStringLiteral("trailed by %1 cycles").arg(-worst / frames)));
        QVERIFY(gaps + uint64_t(worstCycles) >= lost);
    }

    // A stream whose blocks hold a frame or two more or less than the cycle's step (a
    // converter's share of a resampled cycle), with the step known or not: nothing is dropped,
    // the stream's time is its own count, and its place on the server's clock stays by the
    // server's position.
    void framesOffTheStep_data()
    {
        QTest::addColumn<std::vector<int>>("differences");
        QTest::addColumn<bool>("stepKnown");
        QTest::addColumn<bool>("lateSpells");
        QTest::newRow("-1") << std::vector<int>{-1} << true << false;
        QTest::newRow("+1") << std::vector<int>{1} << true << false;
        QTest::newRow("-2") << std::vector<int>{-2} << true << false;
        QTest::newRow("+2") << std::vector<int>{2} << true << false;
        QTest::newRow("-2 +2") << std::vector<int>{-2, 2} << true << false;
        QTest::newRow("-1 0 +2 -1") << std::vector<int>{-1, 0, 2, -1} << true << false;
        QTest::newRow("-1, step not known") << std::vector<int>{-1} << false << false;
        QTest::newRow("+2, step not known") << std::vector<int>{2} << false << false;
        QTest::newRow("-2 +2, step not known") << std::vector<int>{-2, 2} << false << false;
        QTest::newRow("+1, late spells") << std::vector<int>{1} << true << true;
        QTest::newRow("-2, step not known, late spells") << std::vector<int>{-2} << false << true;
    }

    void framesOffTheStep()
    {
        QFETCH(std::vector<int>, differences);
        QFETCH(bool, stepKnown);
        QFETCH(bool, lateSpells);
        StreamTimeline timeline;
        uint64_t time = kBase;
        int late = 0;
        for (uint64_t k = 0; k < 3000; ++k) {
            const auto frames = uint32_t(int(kFrames) + differences[k % differences.size()]);
            // Spells of 4 reads a cycle late every 50 blocks.
            late = lateSpells && k % 50 >= 20 && k % 50 < 24 ? 1 : 0;
            const uint64_t position = kBase + (k + uint64_t(late)) * kFrames;
            const StreamTimeline::Block b =
                timeline.next(position, frames, 7, stepKnown ? kFrames : 0);
            QVERIFY2(!b.dropped && b.gapCycles == 0 && !b.steppedBack,
                     qPrintable(QStringLiteral("block %1").arg(k)));
            QCOMPARE(b.time, time);
            const int64_t lateness = int64_t(late) * int64_t(kFrames);
            QVERIFY2(std::abs(b.offset + lateness) <= int64_t(kFrames) / 2,
                     qPrintable(QStringLiteral("block %1: offset %2").arg(k).arg(b.offset)));
            time += frames;
        }
    }

    // Spells of late reads that catch up, at random over 100,000 blocks (a spell starts at 5 %
    // of reads, its length geometric): every block was delivered, so the stream's time is its
    // own count throughout.
    void randomLateSpells_data()
    {
        QTest::addColumn<double>("meanLength");
        QTest::addColumn<bool>("bothWays");
        QTest::newRow("mean 2, late") << 2.0 << false;
        QTest::newRow("mean 5, late") << 5.0 << false;
        QTest::newRow("mean 2, either way") << 2.0 << true;
        QTest::newRow("mean 5, either way") << 5.0 << true;
    }

    void randomLateSpells()
    {
        QFETCH(double, meanLength);
        QFETCH(bool, bothWays);
        std::mt19937_64 random(20261218);
        std::bernoulli_distribution starts(0.05), ahead(0.5);
        std::geometric_distribution<int> extra(1.0 / meanLength);
        std::vector<Arrival> arrivals;
        std::vector<uint64_t> expected;
        constexpr uint64_t kStart = 1 << 20;
        int left = 0, way = 1, longest = 0;
        for (uint64_t k = 0; k < 100000; ++k) {
            if (left == 0 && k > 0 && starts(random)) {
                left = 1 + extra(random);
                longest = std::max(longest, left);
                way = !bothWays || ahead(random) ? 1 : -1;
            }
            const int off = left > 0 ? way : 0;
            left = std::max(0, left - 1);
            arrivals.push_back({kStart + uint64_t(int64_t(k) + off) * kFrames, kFrames, 7});
            expected.push_back(kStart + k * kFrames);
        }
        const Outcome o = play(arrivals, expected);
        QVERIFY2(o.failure.isEmpty(),
                 qPrintable(o.failure + QStringLiteral(", longest spell %1").arg(longest)));
        QCOMPARE(o.gaps, uint64_t(0));
        QCOMPARE(o.stepsBack, uint64_t(0));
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
