#include "platform/audio/pipewire/StreamTimeline.h"

#include <QtTest>

#include <vector>

namespace {

struct Arrival {
    uint64_t position;
    uint32_t frames;
    uint32_t clock;
};

} // namespace

Q_DECLARE_METATYPE(std::vector<Arrival>)
Q_DECLARE_METATYPE(std::vector<uint64_t>)

class StreamTimelineTest : public QObject {
    Q_OBJECT

private slots:
    // The positions a stream's process callback reads, as measured on a busy server, the block
    // times a client must get and the cycles the stream is found to have missed.
    void times_data()
    {
        QTest::addColumn<std::vector<Arrival>>("arrivals");
        QTest::addColumn<std::vector<uint64_t>>("times");
        QTest::addColumn<uint64_t>("missed");
        QTest::newRow("steady") << std::vector<Arrival>{{1000, 256, 7},
                                                        {1256, 256, 7},
                                                        {1512, 256, 7}}
                                << std::vector<uint64_t>{1000, 1256, 1512} << uint64_t(0);
        // Missed cycle 1256: called twice in cycle 1512, the first block is the missed one's.
        // Nothing was lost: a jump the next block does not confirm counts no cycle.
        QTest::newRow("missed cycle delivered late")
            << std::vector<Arrival>{{1000, 256, 7}, {1512, 256, 7}, {1512, 256, 7}, {1768, 256, 7}}
            << std::vector<uint64_t>{1000, 1256, 1512, 1768} << uint64_t(0);
        // Cycle 1256 lost for good: the gap shows one block later.
        QTest::newRow("cycle lost")
            << std::vector<Arrival>{{1000, 256, 7}, {1512, 256, 7}, {1768, 256, 7}, {2024, 256, 7}}
            << std::vector<uint64_t>{1000, 1256, 1768, 2024} << uint64_t(1);
        QTest::newRow("three cycles lost")
            << std::vector<Arrival>{{1000, 256, 7}, {2024, 256, 7}, {2280, 256, 7}}
            << std::vector<uint64_t>{1000, 1256, 2280} << uint64_t(3);
        QTest::newRow("cycles lost twice")
            << std::vector<Arrival>{{1000, 256, 7},
                                    {1512, 256, 7},
                                    {1768, 256, 7},
                                    {2280, 256, 7},
                                    {2536, 256, 7}}
            << std::vector<uint64_t>{1000, 1256, 1768, 2024, 2536} << uint64_t(2);
        QTest::newRow("cycles lost at 1024 frames")
            << std::vector<Arrival>{{0, 1024, 7}, {3072, 1024, 7}, {4096, 1024, 7}}
            << std::vector<uint64_t>{0, 1024, 4096} << uint64_t(2);
        // A repeat with no jump before it still moves on.
        QTest::newRow("called twice in one cycle")
            << std::vector<Arrival>{{1000, 256, 7}, {1256, 256, 7}, {1256, 256, 7}, {1768, 256, 7}}
            << std::vector<uint64_t>{1000, 1256, 1512, 1768} << uint64_t(0);
        // Nor a skip after it: the next block confirms the server's position and the stream's
        // time goes back to it, instead of running a block late for good.
        QTest::newRow("called twice in one cycle, no skip after")
            << std::vector<Arrival>{{1000, 256, 7},
                                    {1256, 256, 7},
                                    {1256, 256, 7},
                                    {1512, 256, 7},
                                    {1768, 256, 7}}
            << std::vector<uint64_t>{1000, 1256, 1512, 1512, 1768} << uint64_t(0);
        // A step back misses no cycle.
        QTest::newRow("driver steps back two blocks")
            << std::vector<Arrival>{{1000, 256, 7}, {1256, 256, 7}, {1512, 256, 7},
                                    {1000, 256, 7}, {1256, 256, 7}, {1512, 256, 7}}
            << std::vector<uint64_t>{1000, 1256, 1512, 1768, 1256, 1512} << uint64_t(0);
        // Ahead, then behind: neither confirms the other.
        QTest::newRow("jump ahead, then a step back")
            << std::vector<Arrival>{{1000, 256, 7}, {1512, 256, 7}, {1256, 256, 7}, {1768, 256, 7}}
            << std::vector<uint64_t>{1000, 1256, 1512, 1768} << uint64_t(0);
        QTest::newRow("block size changes")
            << std::vector<Arrival>{{1000, 256, 7}, {1256, 1024, 7}, {2280, 1024, 7}}
            << std::vector<uint64_t>{1000, 1256, 2280} << uint64_t(0);
        // Another driver, or one that started over: its positions are taken as they come.
        QTest::newRow("new clock")
            << std::vector<Arrival>{{1000, 256, 7}, {50, 256, 9}, {306, 256, 9}}
            << std::vector<uint64_t>{1000, 50, 306} << uint64_t(0);
        QTest::newRow("driver started over")
            << std::vector<Arrival>{{100000, 256, 7}, {0, 256, 7}, {256, 256, 7}}
            << std::vector<uint64_t>{100000, 0, 256} << uint64_t(0);
        QTest::newRow("positions near the top of the range")
            << std::vector<Arrival>{{UINT64_MAX - 1024, 256, 7},
                                    {UINT64_MAX - 512, 256, 7},
                                    {UINT64_MAX - 512, 256, 7}}
            << std::vector<uint64_t>{UINT64_MAX - 1024, UINT64_MAX - 768, UINT64_MAX - 512}
            << uint64_t(0);
    }

    void times()
    {
        QFETCH(std::vector<Arrival>, arrivals);
        QFETCH(std::vector<uint64_t>, times);
        QFETCH(uint64_t, missed);
        StreamTimeline timeline;
        uint64_t counted = 0;
        for (size_t i = 0; i < arrivals.size(); ++i) {
            const Arrival &a = arrivals[i];
            const StreamTimeline::Block b = timeline.next(a.position, a.frames, a.clock);
            QVERIFY2(
                b.time == times[i],
                qPrintable(
                    QStringLiteral("block %1: %2, expected %3").arg(i).arg(b.time).arg(times[i])));
            QCOMPARE(b.offset, int64_t(b.time - a.position));
            counted += b.missedCycles;
        }
        QCOMPARE(counted, missed);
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
