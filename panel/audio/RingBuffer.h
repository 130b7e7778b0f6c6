#pragma once

#include "panel/audio/RingBufferError.h"
#include "platform/audio/AudioBufferList.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <type_traits>

/** A multichannel sample ring addressed by absolute sample time, with a power-of-two capacity
    and byte offsets. Buffer i of a list carries channel i (non-interleaved).

    One writer (`store`) and any number of readers (`fetch`) share it without locks: the held
    range of sample times is published through a queue of 32 slots and an update counter. Every
    shared word (slots, counter and samples) is accessed atomically, so a reader racing the
    writer reads stale or fresh values but never a torn one, and store and fetch allocate
    nothing, lock nothing and make no system call. */
template <typename Sample> class RingBuffer {
    static_assert(std::is_trivially_copyable_v<Sample>);
    static_assert(sizeof(Sample) == 1 || sizeof(Sample) == 2 || sizeof(Sample) == 4 ||
                  sizeof(Sample) == 8);

public:
    static constexpr uint32_t kTimeBoundsQueueSize = 32;

    /** The capacity a request is served with: 1 for 0 or 1, else the next power of two;
        nothing above 2^31. */
    static constexpr std::optional<uint32_t> capacityFor(uint32_t requestedFrames)
    {
        if (requestedFrames <= 1)
            return 1u;
        if (requestedFrames > (1u << 31))
            return std::nullopt;
        return std::bit_ceil(requestedFrames);
    }

    /** A ring of `numberChannels` channels holding at least `capacityFrames` frames each, its
        storage not cleared. Returns nullptr when the capacity cannot be served, the sample or
        byte count does not fit 32 bits, or memory runs out. Any thread; allocates. */
    static std::unique_ptr<RingBuffer> make(uint32_t numberChannels, uint32_t capacityFrames)
    {
        const auto frames = capacityFor(capacityFrames);
        if (!frames)
            return nullptr;
        const uint64_t samples = uint64_t{*frames} * numberChannels;
        const uint64_t bytes = uint64_t{*frames} * sizeof(Sample);
        if (samples > UINT32_MAX || bytes > UINT32_MAX)
            return nullptr;
        std::unique_ptr<Word[]> storage(new (std::nothrow) Word[samples]);
        if (!storage)
            return nullptr;
        return std::unique_ptr<RingBuffer>(
            new RingBuffer(numberChannels, *frames, std::move(storage)));
    }

    uint32_t numberChannels() const { return mNumberChannels; }
    uint32_t capacityFrames() const { return mCapacityFrames; }
    uint32_t capacityBytes() const { return mCapacityBytes; }
    uint32_t bytesPerFrame() const { return mBytesPerFrame; }

    /** Writes `frameCount` frames of `bufferList` at sample times [startWrite, startWrite +
        frameCount). A start before the held end discards everything held; a gap after it is
        filled with zeros. Channels without a buffer get zeros; a short buffer leaves the rest
        of its range as it was. Only the writer thread calls this; real-time safe.
        Returns tooMuch (nothing written) for more frames than the capacity. */
    RingBufferError store(const AudioBufferList &bufferList, uint32_t frameCount,
                          int64_t startWrite)
    {
        if (frameCount == 0)
            return RingBufferError::noError;
        if (frameCount > mCapacityFrames)
            return RingBufferError::tooMuch;

        const int64_t endWrite = startWrite + frameCount;
        if (startWrite < endTime()) {
            setTimeBounds(startWrite, startWrite);
        } else if (endWrite - startTime() > int64_t{mCapacityFrames}) {
            const int64_t newStart = endWrite - mCapacityFrames;
            setTimeBounds(newStart, std::max(newStart, endTime()));
        }

        uint32_t offset0;
        const int64_t curEnd = endTime();
        if (curEnd < startWrite) {
            const uint32_t o0 = byteOffset(curEnd);
            const uint32_t o1 = byteOffset(startWrite);
            if (o0 < o1) {
                zeroRange(o0, o1 - o0);
            } else {
                zeroRange(o0, mCapacityBytes - o0);
                zeroRange(0, o1);
            }
            offset0 = o1;
        } else {
            offset0 = byteOffset(startWrite);
        }

        const uint32_t offset1 = byteOffset(endWrite);
        if (offset0 < offset1) {
            storeBufferList(bufferList, 0, offset0, offset1 - offset0);
        } else {
            storeBufferList(bufferList, 0, offset0, mCapacityBytes - offset0);
            storeBufferList(bufferList, mCapacityBytes - offset0, 0, offset1);
        }

        setTimeBounds(startTime(), endWrite);
        return RingBufferError::noError;
    }

    /** Fills `frameCount` frames of every buffer of `bufferList` with the samples of times
        [startRead, startRead + frameCount) (a negative start reads from 0): held samples where
        the window overlaps the held range, zeros elsewhere and in buffers beyond the ring's
        channels. A buffer shorter than the request gets what fits; byte sizes are not changed.
        Any number of reader threads, concurrently with the writer; real-time safe.
        Returns CPUOverload when the held range could not be read consistently (list untouched)
        or the writer overwrote the window while it was copied (the window is then silent). */
    RingBufferError fetch(AudioBufferList &bufferList, uint32_t frameCount, int64_t startRead) const
    {
        if (frameCount == 0)
            return RingBufferError::noError;

        const int64_t startRead0 = std::max<int64_t>(startRead, 0);
        const int64_t endRead0 = startRead0 + frameCount;
        int64_t start = startRead0;
        int64_t end = endRead0;
        if (const auto err = clipTimeBounds(start, end); err != RingBufferError::noError)
            return err;

        const uint64_t requestBytes = uint64_t{frameCount} * mBytesPerFrame;
        if (start == end) {
            zeroBufferList(bufferList, 0, requestBytes);
            return RingBufferError::noError;
        }

        const uint64_t byteSize = uint64_t(end - start) * mBytesPerFrame;
        const uint64_t destStart = uint64_t(start - startRead0) * mBytesPerFrame;
        if (destStart > 0)
            zeroBufferList(bufferList, 0, std::min(destStart, requestBytes));
        if (endRead0 - end > 0)
            zeroBufferList(bufferList, destStart + byteSize,
                           uint64_t(endRead0 - end) * mBytesPerFrame);

        const uint32_t offset0 = byteOffset(start);
        const uint32_t offset1 = byteOffset(end);
        if (offset0 < offset1) {
            fetchBufferList(bufferList, offset0, destStart, offset1 - offset0);
        } else {
            fetchBufferList(bufferList, offset0, destStart, mCapacityBytes - offset0);
            fetchBufferList(bufferList, 0, destStart + mCapacityBytes - offset0, offset1);
        }

        // A reader that took its bounds just before the writer moved on may have copied frames
        // while they were overwritten. The writer publishes a range without them first, so
        // they are intact only if the range still holds them now.
        std::atomic_thread_fence(std::memory_order_acquire);
        int64_t heldStart = 0;
        int64_t heldEnd = 0;
        if (getTimeBounds(heldStart, heldEnd) != RingBufferError::noError || heldStart > start ||
            heldEnd < end) {
            zeroBufferList(bufferList, 0, requestBytes);
            return RingBufferError::CPUOverload;
        }
        return RingBufferError::noError;
    }

    /** Where sample time `sampleTime` lies in each channel's storage, in bytes. */
    uint32_t byteOffset(int64_t sampleTime) const
    {
        return uint32_t(uint64_t(sampleTime) & mCapacityFramesMask) * mBytesPerFrame;
    }

private:
    // Samples are moved as unsigned words of their size so that each one can be atomic.
    using Word = std::conditional_t<
        sizeof(Sample) == 1, uint8_t,
        std::conditional_t<sizeof(Sample) == 2, uint16_t,
                           std::conditional_t<sizeof(Sample) == 4, uint32_t, uint64_t>>>;
    static constexpr uint32_t kWordBytes = sizeof(Word);

    struct RingBufferTimeBounds {
        std::atomic<int64_t> mStartTime{0};
        std::atomic<int64_t> mEndTime{0};
        std::atomic<uint32_t> mUpdateCounter{0};
    };

    RingBuffer(uint32_t numberChannels, uint32_t capacityFrames, std::unique_ptr<Word[]> storage)
        : mNumberChannels(numberChannels), mCapacityFrames(capacityFrames),
          mCapacityFramesMask(capacityFrames - 1), mCapacityBytes(capacityFrames * kWordBytes),
          mBytesPerFrame(kWordBytes), mBuffersLength(capacityFrames * numberChannels),
          mBuffer(std::move(storage))
    {
    }

    /** Writer only. The slot is marked as being rewritten before its bounds change, so a
        reader that checks the slot's counter before and after reading them sees the change. */
    void setTimeBounds(int64_t start, int64_t end)
    {
        uint32_t current = mTimeBoundsQueueCurrentIndex.load(std::memory_order_relaxed);
        const uint32_t next = current + 1; // unsigned: wraps after 2^32 updates, 32 divides it
        RingBufferTimeBounds &slot = mTimeBoundsQueue[next & (kTimeBoundsQueueSize - 1)];
        // next - 1 belongs to the previous slot, so no reader of this slot looks for it.
        slot.mUpdateCounter.store(next - 1, std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_release);
        slot.mStartTime.store(start, std::memory_order_relaxed);
        slot.mEndTime.store(end, std::memory_order_relaxed);
        slot.mUpdateCounter.store(next, std::memory_order_release);
        mTimeBoundsQueueCurrentIndex.compare_exchange_strong(current, next,
                                                             std::memory_order_seq_cst);
        // Samples written after this point are seen by readers only together with this range.
        std::atomic_thread_fence(std::memory_order_release);
    }

    /** One attempt: CPUOverload when the newest slot was being rewritten. */
    RingBufferError getTimeBounds(int64_t &start, int64_t &end) const
    {
        const uint32_t c = mTimeBoundsQueueCurrentIndex.load(std::memory_order_acquire);
        const RingBufferTimeBounds &slot = mTimeBoundsQueue[c & (kTimeBoundsQueueSize - 1)];
        const uint32_t before = slot.mUpdateCounter.load(std::memory_order_acquire);
        const int64_t s = slot.mStartTime.load(std::memory_order_relaxed);
        const int64_t e = slot.mEndTime.load(std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_acquire);
        const uint32_t after = slot.mUpdateCounter.load(std::memory_order_relaxed);
        if (before != c || after != c)
            return RingBufferError::CPUOverload;
        start = s;
        end = e;
        return RingBufferError::noError;
    }

    RingBufferError clipTimeBounds(int64_t &startRead, int64_t &endRead) const
    {
        int64_t start = 0;
        int64_t end = 0;
        if (const auto err = getTimeBounds(start, end); err != RingBufferError::noError)
            return err;
        if (startRead > end || endRead < start) {
            endRead = startRead;
        } else {
            startRead = std::max(startRead, start);
            endRead = std::max(startRead, std::min(endRead, end));
        }
        return RingBufferError::noError;
    }

    // Writer side: only the writer changes the queue, so the newest slot is read unchecked.
    const RingBufferTimeBounds &newest() const
    {
        return mTimeBoundsQueue[mTimeBoundsQueueCurrentIndex.load(std::memory_order_relaxed) &
                                (kTimeBoundsQueueSize - 1)];
    }
    int64_t startTime() const { return newest().mStartTime.load(std::memory_order_relaxed); }
    int64_t endTime() const { return newest().mEndTime.load(std::memory_order_relaxed); }

    Word *channel(uint32_t i) const { return mBuffer.get() + size_t(i) * mCapacityFrames; }

    // Ring-side copies. Offsets are whole samples; a count may end inside one, whose other
    // bytes are kept (only the writer writes, so the read-modify-write loses nothing).
    static void ringWrite(Word *ring, uint32_t byteOffset, const std::byte *src, uint32_t count)
    {
        Word *w = ring + byteOffset / kWordBytes;
        for (; count >= kWordBytes; count -= kWordBytes, src += kWordBytes, ++w) {
            Word v;
            std::memcpy(&v, src, kWordBytes);
            std::atomic_ref<Word>(*w).store(v, std::memory_order_relaxed);
        }
        if (count > 0) {
            Word v = std::atomic_ref<Word>(*w).load(std::memory_order_relaxed);
            std::memcpy(&v, src, count);
            std::atomic_ref<Word>(*w).store(v, std::memory_order_relaxed);
        }
    }

    static void ringZero(Word *ring, uint32_t byteOffset, uint32_t count)
    {
        Word *w = ring + byteOffset / kWordBytes;
        for (; count >= kWordBytes; count -= kWordBytes, ++w)
            std::atomic_ref<Word>(*w).store(0, std::memory_order_relaxed);
        if (count > 0) {
            Word v = std::atomic_ref<Word>(*w).load(std::memory_order_relaxed);
            std::memset(&v, 0, count);
            std::atomic_ref<Word>(*w).store(v, std::memory_order_relaxed);
        }
    }

    static void ringRead(Word *ring, uint32_t byteOffset, std::byte *dst, uint64_t count)
    {
        Word *w = ring + byteOffset / kWordBytes;
        for (; count >= kWordBytes; count -= kWordBytes, dst += kWordBytes, ++w) {
            const Word v = std::atomic_ref<Word>(*w).load(std::memory_order_relaxed);
            std::memcpy(dst, &v, kWordBytes);
        }
        if (count > 0) {
            const Word v = std::atomic_ref<Word>(*w).load(std::memory_order_relaxed);
            std::memcpy(dst, &v, count);
        }
    }

    static uint32_t bufferCount(const AudioBufferList &list)
    {
        return std::min(list.numberBuffers, AudioBufferList::kMaxBuffers);
    }

    void zeroRange(uint32_t byteOffset, uint32_t byteCount)
    {
        for (uint32_t i = 0; i < mNumberChannels; ++i)
            ringZero(channel(i), byteOffset, byteCount);
    }

    void storeBufferList(const AudioBufferList &list, uint32_t sourceByteOffset,
                         uint32_t destinationByteOffset, uint32_t byteCount)
    {
        const uint32_t buffers = bufferCount(list);
        for (uint32_t i = 0; i < mNumberChannels; ++i) {
            if (i >= buffers) {
                ringZero(channel(i), destinationByteOffset, byteCount);
                continue;
            }
            const AudioBuffer &b = list.buffers[i];
            if (!b.data || b.dataByteSize < sourceByteOffset)
                continue;
            const uint32_t k = std::min(b.dataByteSize - sourceByteOffset, byteCount);
            ringWrite(channel(i), destinationByteOffset,
                      static_cast<const std::byte *>(b.data) + sourceByteOffset, k);
        }
    }

    static void zeroBufferList(AudioBufferList &list, uint64_t destinationByteOffset,
                               uint64_t byteCount)
    {
        for (uint32_t i = 0; i < bufferCount(list); ++i) {
            AudioBuffer &b = list.buffers[i];
            if (!b.data || b.dataByteSize < destinationByteOffset)
                continue;
            std::memset(static_cast<std::byte *>(b.data) + destinationByteOffset, 0,
                        std::min(b.dataByteSize - destinationByteOffset, byteCount));
        }
    }

    void fetchBufferList(AudioBufferList &list, uint32_t sourceByteOffset,
                         uint64_t destinationByteOffset, uint32_t byteCount) const
    {
        for (uint32_t i = 0; i < bufferCount(list); ++i) {
            AudioBuffer &b = list.buffers[i];
            if (!b.data || b.dataByteSize < destinationByteOffset)
                continue;
            const uint64_t k =
                std::min<uint64_t>(b.dataByteSize - destinationByteOffset, byteCount);
            std::byte *dst = static_cast<std::byte *>(b.data) + destinationByteOffset;
            if (i < mNumberChannels)
                ringRead(channel(i), sourceByteOffset, dst, k);
            else
                std::memset(dst, 0, k);
        }
    }

    RingBufferTimeBounds mTimeBoundsQueue[kTimeBoundsQueueSize];
    std::atomic<uint32_t> mTimeBoundsQueueCurrentIndex{0};
    const uint32_t mNumberChannels;
    const uint32_t mCapacityFrames;
    const uint32_t mCapacityFramesMask;
    const uint32_t mCapacityBytes;
    const uint32_t mBytesPerFrame;
    const uint32_t mBuffersLength;
    const std::unique_ptr<Word[]> mBuffer;
};
