/*
 * Checks a two-channel ring of float frames addressed by absolute time: what it accepts, which
 * time range it then holds and what a fetch returns. The table test replays a row's stores in
 * order, compares the held range and does one fetch into buffers prefilled with a marker value.
 * Since a sample follows from its time and channel, the short run text of a row is enough to
 * rebuild the expected output. A separate test makes more stores than the bounds queue has slots.
 */
#include "panel/audio/CircularBuffer.h"

#include <QTest>

#include <vector>

namespace {

// Every stored sample is a function of its time and channel, so any fetch can be checked.
float sampleAt(int64_t t, int64_t channel)
{
    // Adding 1 keeps time 0 from giving 0.0, which would look like a zeroed frame, and the sign
    // tells swapped channels apart: time 255 gives 256 on channel 0 and -256 on channel 1.
    return float(t + 1) * (channel == 0 ? 1.0f : -1.0f);
}

// Channel 1 would reach this value only at time 12344, and the rows store nothing past 3172, so a
// sentinel found in a destination means that nothing was written there.
constexpr float kSentinel = -12345.0f;

struct Store {
    qint64 start, end;
    int buffers;
    int result;
};

// Buffers of `frames` samples filled with sampleAt() for [start, start + frames).
struct Block {
    // The list holds raw pointers into these vectors, so a Block has to live until the store call
    // returns, and a copy of it would still point at the first one's samples.
    std::vector<std::vector<float>> data;
    AudioBufferList list;
    Block(int buffers, qint64 start, qint64 frames)
    {
        data.resize(size_t(buffers));
        list.numberBuffers = uint32_t(buffers);
        for (int c = 0; c < buffers; ++c) {
            for (qint64 f = 0; f < frames; ++f)
                data[size_t(c)].push_back(sampleAt(start + f, c));
            // The pointer is taken only after the channel's last push_back, because a growing
            // vector moves its samples. The middle value is a size in bytes: 100 frames give 400.
            list.buffers[size_t(c)] = {1, uint32_t(frames * 4), data[size_t(c)].data()};
        }
    }
};

// "S256 Z128" -> expected samples of a fetch starting at `from`: S = stored, Z = zero.
std::vector<float> expected(const QString &runs, qint64 from, int channel)
{
    std::vector<float> out;
    qint64 t = from;
    for (const QString &run : runs.split(' ', Qt::SkipEmptyParts)) {
        const qint64 n = run.mid(1).toLongLong();
        // Time runs on through Z runs too: in "Z100 S50" from 412 the first stored sample is the
        // one of time 512, which is 513 on channel 0.
        for (qint64 i = 0; i < n; ++i, ++t)
            out.push_back(run[0] == 'S' ? sampleAt(t, channel) : 0.0f);
    }
    return out;
}

} // namespace

Q_DECLARE_METATYPE(QList<Store>)

class CircularBufferTest : public QObject {
    Q_OBJECT

private slots:
    void storeAndFetch_data()
    {
        QTest::addColumn<qint64>("capacity");
        QTest::addColumn<QList<Store>>("stores");
        QTest::addColumn<qint64>("heldStart");
        QTest::addColumn<qint64>("heldEnd");
        QTest::addColumn<qint64>("fetchStart");
        QTest::addColumn<qint64>("fetchEnd");
        QTest::addColumn<int>("destBuffers");
        QTest::addColumn<qint64>("destFrames");
        QTest::addColumn<QString>("channel0");
        QTest::addColumn<QString>("channel1");

        const int ok = int(CircularBufferError::noError);
        const int tooMuch = int(CircularBufferError::tooMuch);
        QTest::newRow("new ring gives zeros")
            << 1024LL << QList<Store>{} << 0LL << 0LL << 0LL << 256LL << 2 << 256LL << "Z256"
            << "Z256";
        QTest::newRow("exactly capacity is accepted")
            << 1024LL << QList<Store>{{0, 1024, 2, ok}} << 0LL << 1024LL << 0LL << 1024LL << 2
            << 1024LL << "S1024"
            << "S1024";
        QTest::newRow("one frame more is refused and changes nothing")
            << 1024LL << QList<Store>{{0, 512, 2, ok}, {512, 1537, 2, tooMuch}} << 0LL << 512LL
            << 0LL << 1024LL << 2 << 1024LL << "S512 Z512"
            << "S512 Z512";
        QTest::newRow("zero-length store changes nothing")
            << 1024LL << QList<Store>{{0, 512, 2, ok}, {700, 700, 2, ok}} << 0LL << 512LL << 0LL
            << 512LL << 2 << 512LL << "S512"
            << "S512";
        QTest::newRow("skipped frames are zeroed")
            << 2048LL << QList<Store>{{0, 512, 2, ok}, {1000, 1512, 2, ok}} << 0LL << 1512LL
            << 256LL << 768LL << 2 << 512LL << "S256 Z256"
            << "S256 Z256";
        // The end moves to 1600, so the oldest frame held is 1600 - 1024 = 576: 448 old frames up
        // to 1024, 476 skipped ones up to 1500, then the 100 new ones.
        QTest::newRow("a gap over old data zeroes it")
            << 1024LL << QList<Store>{{0, 1024, 2, ok}, {1500, 1600, 2, ok}} << 576LL << 1600LL
            << 576LL << 1600LL << 2 << 1024LL << "S448 Z476 S100"
            << "S448 Z476 S100";
        QTest::newRow("a gap longer than the ring leaves only the new block")
            << 1024LL << QList<Store>{{0, 1024, 2, ok}, {3072, 3172, 2, ok}} << 2148LL << 3172LL
            << 2148LL << 3172LL << 2 << 1024LL << "Z924 S100"
            << "Z924 S100";
        // The second store begins before the held end of 512, so even frames 0 to 255 are gone,
        // though the new block does not touch them.
        QTest::newRow("going back in time discards everything held")
            << 1024LL << QList<Store>{{0, 512, 2, ok}, {256, 384, 2, ok}} << 256LL << 384LL << 0LL
            << 512LL << 2 << 512LL << "Z256 S128 Z128"
            << "Z256 S128 Z128";
        QTest::newRow("fetch before the oldest frame")
            << 1024LL << QList<Store>{{0, 1024, 2, ok}, {1024, 1536, 2, ok}} << 512LL << 1536LL
            << 0LL << 256LL << 2 << 256LL << "Z256"
            << "Z256";
        QTest::newRow("fetch after the newest frame")
            << 1024LL << QList<Store>{{0, 1024, 2, ok}, {1024, 1536, 2, ok}} << 512LL << 1536LL
            << 2000LL << 2100LL << 2 << 100LL << "Z100"
            << "Z100";
        QTest::newRow("partial overlap gives zeros at head and tail")
            << 1024LL << QList<Store>{{0, 1024, 2, ok}, {1024, 1536, 2, ok}} << 512LL << 1536LL
            << 256LL << 1792LL << 2 << 1536LL << "Z256 S1024 Z256"
            << "Z256 S1024 Z256";
        // The range is shifted, not cut: -100 to 156 spans 256 frames, and the destination gets
        // 256 frames counted from time 0, not just the 156 up to the requested end.
        QTest::newRow("negative start reads from zero")
            << 1024LL << QList<Store>{{0, 512, 2, ok}} << 0LL << 512LL << -100LL << 156LL << 2
            << 256LL << "S256"
            << "S256";
        // A held range of exactly 1000 frames also shows that the capacity is not rounded to a
        // power of two.
        QTest::newRow("a store across the end wraps to offset zero")
            << 1000LL << QList<Store>{{0, 600, 2, ok}, {600, 1200, 2, ok}} << 200LL << 1200LL
            << 600LL << 1200LL << 2 << 600LL << "S600"
            << "S600";
        QTest::newRow("a fetch across the end of the storage")
            << 1000LL << QList<Store>{{0, 600, 2, ok}, {600, 1200, 2, ok}} << 200LL << 1200LL
            << 900LL << 1100LL << 2 << 200LL << "S200"
            << "S200";
        QTest::newRow("extra destination buffers get zeros")
            << 1024LL << QList<Store>{{0, 512, 2, ok}} << 0LL << 512LL << 0LL << 256LL << 4 << 256LL
            << "S256"
            << "S256";
        QTest::newRow("a short destination receives only what fits")
            << 1024LL << QList<Store>{{0, 512, 2, ok}} << 0LL << 512LL << 0LL << 256LL << 2 << 100LL
            << "S100"
            << "S100";
        // The zeros before the held start of 512 use up destination room as well: 100 of the 150
        // frames, which leaves 50 for stored samples.
        QTest::newRow("a short destination with a zero head")
            << 1024LL << QList<Store>{{0, 1024, 2, ok}, {1024, 1536, 2, ok}} << 512LL << 1536LL
            << 412LL << 668LL << 2 << 150LL << "Z100 S50"
            << "Z100 S50";
        QTest::newRow("fewer source buffers zero the missing channel over the range only")
            << 1024LL << QList<Store>{{0, 512, 2, ok}, {512, 1024, 1, ok}} << 0LL << 1024LL << 0LL
            << 1024LL << 2 << 1024LL << "S1024"
            << "S512 Z512";
        QTest::newRow("zero-length fetch leaves the destination untouched")
            << 1024LL << QList<Store>{{0, 512, 2, ok}} << 0LL << 512LL << 100LL << 100LL << 2 << 0LL
            << ""
            << "";
        QTest::newRow("negative store start is refused")
            << 1024LL << QList<Store>{{0, 512, 2, ok}, {-10, 20, 2, tooMuch}} << 0LL << 512LL << 0LL
            << 512LL << 2 << 512LL << "S512"
            << "S512";
    }

    void storeAndFetch()
    {
        QFETCH(qint64, capacity);
        QFETCH(QList<Store>, stores);
        QFETCH(qint64, heldStart);
        QFETCH(qint64, heldEnd);
        QFETCH(qint64, fetchStart);
        QFETCH(qint64, fetchEnd);
        QFETCH(int, destBuffers);
        QFETCH(qint64, destFrames);
        QFETCH(QString, channel0);
        QFETCH(QString, channel1);

        CircularBuffer<float> ring(2, capacity);
        QCOMPARE(ring.bytesPerFrame, 4);
        for (const Store &s : stores) {
            Block block(s.buffers, s.start, std::max<qint64>(s.end - s.start, 0));
            QCOMPARE(int(ring.store(&block.list, s.start, s.end)), s.result);
        }
        // Set to -1 so that bounds which were never written differ from the 0 and 0 of an empty
        // ring.
        int64_t hs = -1, he = -1;
        QVERIFY(ring.getTimeBounds(hs, he));
        QCOMPARE(hs, heldStart);
        QCOMPARE(he, heldEnd);
        QCOMPARE(ring.startTime(), heldStart);
        QCOMPARE(ring.endTime(), heldEnd);

        // Destination buffers carry a sentinel beyond their byte size and wherever the fetch
        // must not write.
        const qint64 room = std::max(destFrames, fetchEnd - fetchStart) + 16;
        // The vectors are larger than the byte size given in the list: a 100 frame destination for
        // a 256 frame fetch gets 272 frames, so a write past the declared size shows as a lost
        // sentinel and stays inside the vector.
        std::vector<std::vector<float>> dest(size_t(destBuffers),
                                             std::vector<float>(size_t(room), kSentinel));
        AudioBufferList list;
        list.numberBuffers = uint32_t(destBuffers);
        for (int c = 0; c < destBuffers; ++c)
            list.buffers[size_t(c)] = {1, uint32_t(destFrames * 4), dest[size_t(c)].data()};
        QCOMPARE(ring.fetch(&list, fetchStart, fetchEnd), CircularBufferError::noError);

        const qint64 from = std::max<qint64>(fetchStart, 0);
        for (int c = 0; c < destBuffers; ++c) {
            std::vector<float> want = c < 2 ? expected(c == 0 ? channel0 : channel1, from, c)
                                            : std::vector<float>(size_t(destFrames), 0.0f);
            // Guards the row itself: its run lengths must add up to the destination length, or to
            // nothing when the fetch is empty.
            QCOMPARE(qint64(want.size()), fetchEnd > fetchStart ? destFrames : 0);
            want.resize(size_t(room), kSentinel);
            for (size_t i = 0; i < want.size(); ++i) {
                if (dest[size_t(c)][i] != want[i])
                    QFAIL(qPrintable(QStringLiteral("channel %1 frame %2: %3, expected %4")
                                         .arg(c)
                                         .arg(i)
                                         .arg(dest[size_t(c)][i])
                                         .arg(want[i])));
            }
        }
    }

    void boundsStayConsistentAcrossQueueWrap()
    {
        CircularBuffer<float> ring(2, 1024);
        Block block(2, 0, 1024);
        // The same block serves both stores, so the second half's samples do not match their
        // times; only the bounds are checked here.
        ring.store(&block.list, 0, 512);
        ring.store(&block.list, 512, 1024);
        int64_t hs, he;
        QVERIFY(ring.getTimeBounds(hs, he));
        QCOMPARE(he, 1024);
        // 40 more stores wrap the 32-slot queue; the snapshot stays consistent.
        for (int i = 0; i < 40; ++i) {
            // Each block starts where the last one ended, so no gap is involved; the last one ends
            // at 1124 + 39 * 100 = 5024.
            Block b(2, 1024 + i * 100, 100);
            QCOMPARE(ring.store(&b.list, 1024 + i * 100, 1124 + i * 100),
                     CircularBufferError::noError);
        }
        QVERIFY(ring.getTimeBounds(hs, he));
        QCOMPARE(he, 5024);
        QCOMPARE(hs, 5024 - 1024);
    }
};

QTEST_GUILESS_MAIN(CircularBufferTest)
#include "CircularBufferTest.moc"
