/*
 * Exercises the float ring buffer on a single thread: blocks are stored at absolute sample times
 * and read back through windows that lie inside, across or outside what is held. A sample's value
 * is computed from its time and channel, so a test needs no recorded data: it builds a block,
 * stores it, fetches a window and recomputes what should be there. Frames the ring does not hold
 * must come back as zeros. Destinations are often prefilled with 7 or 9, so that a frame the fetch
 * left untouched is not mistaken for silence. Each test makes its own ring, so their order does
 * not matter.
 */
#include "panel/audio/RingBuffer.h"

#include <QTest>

#include <functional>
#include <vector>

namespace {

using Ring = RingBuffer<float>;

/** Non-interleaved float channels and the buffer list that points at them. */
struct Channels {
    std::vector<std::vector<float>> data;
    AudioBufferList list;

    // The list holds raw pointers into `data`, so the vectors must not be resized afterwards.
    // Returning a Channels by value is fine, since moving a vector keeps its storage where it is;
    // a copy's list would still point at the original's samples.
    Channels(uint32_t channels, uint32_t frames, float fill = 0.0f)
        : data(channels, std::vector<float>(frames, fill))
    {
        list.numberBuffers = channels;
        for (uint32_t c = 0; c < channels; ++c)
            list.buffers[c] = {1, uint32_t(frames * sizeof(float)), data[c].data()};
    }
};

float sampleAt(int64_t time, uint32_t channel)
{
    // Never 0 for times from 0 on, so a held sample cannot pass for silence, and distinct across
    // up to four channels: time 0 gives 1 and 2 on channels 0 and 1, time 1 gives 5 and 6. The
    // small times used here stay exact in a float.
    return float(time * 4 + channel + 1);
}

/** A block of sample times [start, start + frames), channel c holding sampleAt(t, c). */
Channels block(uint32_t channels, int64_t start, uint32_t frames)
{
    Channels b(channels, frames);
    for (uint32_t c = 0; c < channels; ++c)
        for (uint32_t f = 0; f < frames; ++f)
            b.data[c][f] = sampleAt(start + f, c);
    return b;
}

/** Checks that `got` holds, for each frame f, sampleAt(start + f, c) where `held(start + f)`
    and 0 elsewhere. */
bool matches(const Channels &got, int64_t start, const std::function<bool(int64_t)> &held)
{
    // The frame count comes from the vectors, not from the list's byte sizes, so frames beyond a
    // shorter fetch are checked too. Exact comparison is right because samples are copied, not
    // computed.
    for (uint32_t c = 0; c < got.data.size(); ++c)
        for (uint32_t f = 0; f < got.data[c].size(); ++f) {
            const float want = held(start + f) ? sampleAt(start + f, c) : 0.0f;
            if (got.data[c][f] != want) {
                qWarning("channel %u frame %u: got %g, want %g", c, f, got.data[c][f], want);
                return false;
            }
        }
    return true;
}

// Half-open, as the ring's windows are; within(0, 0) holds for no time, which makes matches()
// demand silence throughout.
auto within(int64_t a, int64_t b)
{
    return [a, b](int64_t t) { return t >= a && t < b; };
}

} // namespace

class RingBufferTest : public QObject {
    Q_OBJECT

private slots:
    void capacityRoundsUpToAPowerOfTwo_data()
    {
        QTest::addColumn<uint>("requested");
        QTest::addColumn<uint>("capacity");
        // The first entry names its type so that the list's element type can be deduced; the bare
        // braces after it follow suit. A request for 0 frames still gives a capacity of 1.
        for (auto [r, c] : {std::pair{0u, 1u},
                            {1u, 1u},
                            {2u, 2u},
                            {3u, 4u},
                            {1000u, 1024u},
                            {1024u, 1024u},
                            {1025u, 2048u}})
            QTest::addRow("%u", r) << r << c;
    }

    void capacityRoundsUpToAPowerOfTwo()
    {
        QFETCH(uint, requested);
        QFETCH(uint, capacity);
        const auto ring = Ring::make(2, requested);
        QVERIFY(ring);
        QCOMPARE(ring->capacityFrames(), capacity);
        // Bytes are counted for one channel: the ring has two, yet neither figure doubles, because
        // channels are not interleaved.
        QCOMPARE(ring->capacityBytes(), capacity * 4);
        QCOMPARE(ring->bytesPerFrame(), 4u);
    }

    void capacitiesThatCannotBeServed()
    {
        // 2^31 is the largest power of two a uint32_t holds; one frame more would have to round up
        // to 2^32.
        QCOMPARE(Ring::capacityFor(1u << 31), std::optional<uint32_t>(1u << 31));
        QCOMPARE(Ring::capacityFor((1u << 31) + 1), std::nullopt);
        QVERIFY(!Ring::make(1, (1u << 31) + 1));
        QVERIFY(!Ring::make(1, 1u << 31));        // 2^33 bytes per channel
        // Each channel would need only 16 KiB here, so it is the total over all channels that is
        // refused.
        QVERIFY(!Ring::make(1u << 20, 1u << 12)); // 2^32 samples
        QVERIFY(RingBuffer<uint8_t>::make(1, 1u << 20));
    }

    void errorRawValues()
    {
        QCOMPARE(rawValue(RingBufferError::noError), 0u);
        QCOMPARE(rawValue(RingBufferError::tooMuch), 3u);
        QCOMPARE(rawValue(RingBufferError::CPUOverload), 4u);
        QCOMPARE(ringBufferErrorFromRaw(3), RingBufferError::tooMuch);
        QCOMPARE(ringBufferErrorFromRaw(4), RingBufferError::CPUOverload);
        QCOMPARE(ringBufferErrorFromRaw(0), RingBufferError::noError);
        for (uint32_t raw : {1u, 2u, 5u, 0xffffffffu})
            QCOMPARE(ringBufferErrorFromRaw(raw), std::nullopt);
        QCOMPARE(std::hash<RingBufferError>{}(RingBufferError::tooMuch),
                 std::hash<RingBufferError>{}(*ringBufferErrorFromRaw(3)));
    }

    void newRingReadsSilence()
    {
        const auto ring = Ring::make(2, 64);
        Channels out(2, 16, 9.0f);
        QCOMPARE(ring->fetch(out.list, 16, 0), RingBufferError::noError);
        QVERIFY(matches(out, 0, within(0, 0)));
    }

    void tooMuchLeavesRingAndBoundsAlone()
    {
        // The limit is the rounded capacity, not the 1000 requested: 1025 frames are refused and
        // 1024 are accepted below.
        const auto ring = Ring::make(2, 1000);
        QCOMPARE(ring->capacityFrames(), 1024u);
        const Channels first = block(2, 0, 100);
        QCOMPARE(ring->store(first.list, 100, 0), RingBufferError::noError);

        const Channels big = block(2, 100, 1025);
        const RingBufferError err = ring->store(big.list, 1025, 100);
        QCOMPARE(err, RingBufferError::tooMuch);
        QCOMPARE(rawValue(err), 3u);

        // The refused block began at time 100. Silence from 100 to 199 shows that the held range
        // did not grow, and the samples before it that nothing was overwritten.
        Channels out(2, 200);
        QCOMPARE(ring->fetch(out.list, 200, 0), RingBufferError::noError);
        QVERIFY(matches(out, 0, within(0, 100)));

        const Channels exact = block(2, 100, 1024);
        QCOMPARE(ring->store(exact.list, 1024, 100), RingBufferError::noError);
        Channels all(2, 1024);
        QCOMPARE(ring->fetch(all.list, 1024, 100), RingBufferError::noError);
        QVERIFY(matches(all, 100, within(100, 1124)));
    }

    void timesWrapByMask()
    {
        const auto ring = Ring::make(2, 1024);
        // With 1024 frames the mask is 1023: 1030 falls on slot 6, and -1 on slot 1023, where a
        // signed remainder would give a negative offset.
        QCOMPARE(ring->byteOffset(1030), 6u * 4);
        QCOMPARE(ring->byteOffset(1024), 0u);
        QCOMPARE(ring->byteOffset(-1), 1023u * 4);

        // A store crossing the end of the storage reads back in order.
        const Channels a = block(2, 0, 1000);
        // Times 1000 to 1023 fill the last 24 slots and 1024 to 1039 go to slots 0 to 15,
        // replacing times 0 to 15. The oldest time still held is therefore 16, where the fetch
        // starts.
        const Channels b = block(2, 1000, 40);
        QCOMPARE(ring->store(a.list, 1000, 0), RingBufferError::noError);
        QCOMPARE(ring->store(b.list, 40, 1000), RingBufferError::noError);
        Channels out(2, 1024);
        QCOMPARE(ring->fetch(out.list, 1024, 16), RingBufferError::noError);
        QVERIFY(matches(out, 16, within(16, 1040)));
    }

    void partialOverlapReadsZerosAtHeadAndTail()
    {
        const auto ring = Ring::make(2, 256);
        const Channels in = block(2, 100, 100);
        QCOMPARE(ring->store(in.list, 100, 100), RingBufferError::noError);

        // The window is [50, 250): 50 zeros, the 100 stored frames, 50 zeros.
        Channels out(2, 200, 7.0f);
        QCOMPARE(ring->fetch(out.list, 200, 50), RingBufferError::noError);
        QVERIFY(matches(out, 50, within(100, 200)));

        Channels before(2, 30, 7.0f);
        QCOMPARE(ring->fetch(before.list, 30, 10), RingBufferError::noError);
        QVERIFY(matches(before, 10, within(0, 0)));
        Channels after(2, 30, 7.0f);
        QCOMPARE(ring->fetch(after.list, 30, 250), RingBufferError::noError);
        QVERIFY(matches(after, 250, within(0, 0)));

        // A negative start reads the window [0, n).
        Channels negative(2, 150, 7.0f);
        // The start is clamped to 0 and the length kept, so the result is compared from time 0 and
        // the stored samples begin at frame 100.
        QCOMPARE(ring->fetch(negative.list, 150, -500), RingBufferError::noError);
        QVERIFY(matches(negative, 0, within(100, 200)));
    }

    void extraAndShortDestinationBuffers()
    {
        const auto ring = Ring::make(2, 64);
        const Channels in = block(2, 0, 32);
        QCOMPARE(ring->store(in.list, 32, 0), RingBufferError::noError);

        Channels out(4, 32, 7.0f);
        QCOMPARE(ring->fetch(out.list, 32, 0), RingBufferError::noError);
        for (uint32_t c = 0; c < 2; ++c)
            for (uint32_t f = 0; f < 32; ++f)
                QCOMPARE(out.data[c][f], sampleAt(f, c));
        for (uint32_t c = 2; c < 4; ++c)
            QCOMPARE(out.data[c], std::vector<float>(32, 0.0f));

        // A short buffer receives only what fits; the byte sizes stay as they were.
        Channels shortOut(2, 32, 7.0f);
        // Only the stated size shrinks; the vector keeps 32 floats, so a write past the tenth
        // would show up in place of a 7.
        shortOut.list.buffers[1].dataByteSize = 10 * sizeof(float);
        QCOMPARE(ring->fetch(shortOut.list, 32, 0), RingBufferError::noError);
        QCOMPARE(shortOut.list.buffers[1].dataByteSize, 10u * 4);
        for (uint32_t f = 0; f < 32; ++f)
            QCOMPARE(shortOut.data[1][f], f < 10 ? sampleAt(f, 1) : 7.0f);
    }

    void gapsAreZeroFilledAndGoingBackDiscards()
    {
        const auto ring = Ring::make(2, 2048);
        const Channels a = block(2, 0, 512);
        const Channels b = block(2, 1000, 512);
        QCOMPARE(ring->store(a.list, 512, 0), RingBufferError::noError);
        QCOMPARE(ring->store(b.list, 512, 1000), RingBufferError::noError);
        // The window [256, 768) takes the last 256 frames of the first block and then 256 from the
        // gap between 512 and 1000.
        Channels out(2, 512);
        QCOMPARE(ring->fetch(out.list, 512, 256), RingBufferError::noError);
        QVERIFY(matches(out, 256, within(256, 512)));

        // Time 600 lies before the written end at 1512, so the store starts the held range afresh:
        // even times 0 to 511, which precede the new block, are gone, and only [600, 650) remains.
        const Channels back = block(2, 600, 50);
        QCOMPARE(ring->store(back.list, 50, 600), RingBufferError::noError);
        Channels all(2, 1600);
        QCOMPARE(ring->fetch(all.list, 1600, 0), RingBufferError::noError);
        QVERIFY(matches(all, 0, within(600, 650)));
    }

    void missingSourceChannelsStoreZeros()
    {
        const auto ring = Ring::make(2, 64);
        const Channels full = block(2, 0, 32);
        QCOMPARE(ring->store(full.list, 32, 0), RingBufferError::noError);
        // A source with one buffer for a ring of two channels: channel 1 must go silent from time
        // 32 on, while its earlier samples stay.
        const Channels mono = block(1, 32, 16);
        QCOMPARE(ring->store(mono.list, 16, 32), RingBufferError::noError);
        Channels out(2, 48);
        QCOMPARE(ring->fetch(out.list, 48, 0), RingBufferError::noError);
        for (uint32_t f = 0; f < 48; ++f) {
            QCOMPARE(out.data[0][f], sampleAt(f, 0));
            QCOMPARE(out.data[1][f], f < 32 ? sampleAt(f, 1) : 0.0f);
        }
    }

    void zeroFramesChangeNothing()
    {
        const auto ring = Ring::make(1, 8);
        const Channels in = block(1, 0, 8);
        // The time of 100 must not move the held range either. The empty fetch then leaves the 7s
        // in place, and the real one finds silence, since no frame was ever stored.
        QCOMPARE(ring->store(in.list, 0, 100), RingBufferError::noError);
        Channels out(1, 4, 7.0f);
        QCOMPARE(ring->fetch(out.list, 0, 0), RingBufferError::noError);
        QCOMPARE(out.data[0], std::vector<float>(4, 7.0f));
        QCOMPARE(ring->fetch(out.list, 4, 0), RingBufferError::noError);
        QCOMPARE(out.data[0], std::vector<float>(4, 0.0f));
    }
};

QTEST_GUILESS_MAIN(RingBufferTest)
#include "RingBufferTest.moc"
