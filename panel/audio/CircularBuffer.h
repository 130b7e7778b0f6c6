#pragma once

#include "platform/audio/AudioBufferList.h"
#include "platform/audio/AudioSampleCopy.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <type_traits>

enum class CircularBufferError : int { noError = 0, tooMuch = 1, cpuOverload = 2 };

/** A multichannel ring of samples addressed by absolute sample time. It remembers which
    range of times it holds; a fetch of any range returns the held samples where they overlap
    and zeros elsewhere. Channel-major storage: channel c, offset f is c * capacity + f.

    One writer (store) and any number of readers (fetch) share it without locks: the held
    range is published through a queue of 32 bounds entries and an atomic counter (release on
    the writer, acquire on the readers). store and fetch allocate nothing, take no lock and
    make no system call. */
template <typename T> class CircularBuffer {
    static_assert(std::is_trivially_copyable_v<T>, "samples are copied as blocks");

public:
    /** Allocates `channelCount` x `capacity` zeroed samples. Control thread. */
    CircularBuffer(int64_t channelCount, int64_t capacity)
        : channelCount(std::max<int64_t>(channelCount, 0)),
          capacity(std::max<int64_t>(capacity, 1)),
          capacityMask((this->capacity & (this->capacity - 1)) == 0 ? this->capacity - 1 : -1),
          bytesPerFrame(sizeof(T)),
          buffer(std::make_unique<T[]>(size_t(this->channelCount * this->capacity)))
    {
    }

    /** Writes the frames of times [start, end) from `list` (buffer i -> channel i). Only one
        thread may store. tooMuch (nothing written) for more than `capacity` frames or a
        negative start. */
    CircularBufferError store(const AudioBufferList *list, int64_t start, int64_t end)
    {
        const int64_t n = end - start;
        if (n == 0)
            return CircularBufferError::noError;
        if (n > capacity || n < 0 || start < 0 || !list)
            return CircularBufferError::tooMuch;

        if (start < endTime()) {
            // The writer went back in time: forget everything held.
            timeBounds.setTimeBounds(start, start);
        } else if (end - startTime() > capacity) {
            // Drop the frames about to be overwritten before touching them.
            const int64_t newStart = end - capacity;
            timeBounds.setTimeBounds(newStart, std::max(newStart, endTime()));
        }

        const int64_t curEnd = endTime();
        int64_t offset0;
        if (curEnd < start) {
            const int64_t o0 = wrap(curEnd), o1 = wrap(start);
            if (o0 < o1) {
                zeroRange(o0, o1 - o0);
            } else {
                zeroRange(o0, capacity - o0);
                zeroRange(0, o1);
            }
            offset0 = o1;
        } else {
            offset0 = wrap(start);
        }
        // end mod capacity, without a second division (n <= capacity).
        int64_t offset1 = offset0 + n;
        if (offset1 >= capacity)
            offset1 -= capacity;
        if (offset0 < offset1) {
            storeBufferList(*list, 0, offset0, offset1 - offset0);
        } else {
            storeBufferList(*list, 0, offset0, capacity - offset0);
            storeBufferList(*list, capacity - offset0, 0, offset1);
        }
        timeBounds.setTimeBounds(startTime(), end);
        return CircularBufferError::noError;
    }

    /** Fills `list` with the samples of times [start, end): held samples where the range
        overlaps the held range, zeros elsewhere; a negative start reads [0, end - start).
        cpuOverload (list untouched) when no consistent bounds snapshot was found. Any number
        of threads may fetch concurrently with the writer. */
    CircularBufferError fetch(AudioBufferList *list, int64_t start, int64_t end) const
    {
        const int64_t n = end - start;
        if (n <= 0 || !list)
            return CircularBufferError::noError;
        const int64_t s0 = std::max<int64_t>(start, 0);
        const int64_t e0 = s0 + n;

        int64_t hs = 0, he = 0;
        if (!getTimeBounds(hs, he))
            return CircularBufferError::cpuOverload;
        if (he < s0 || e0 < hs) {
            zeroDestination(*list, 0, n);
            return CircularBufferError::noError;
        }
        const int64_t s = std::max(hs, s0);
        const int64_t e = std::min(e0, he);
        if (e <= s) {
            zeroDestination(*list, 0, n);
            return CircularBufferError::noError;
        }
        const int64_t d = s - s0;
        if (d > 0)
            zeroDestination(*list, 0, std::min(d, n));
        if (e0 - e > 0)
            zeroDestination(*list, d + (e - s), e0 - e);

        const int64_t o0 = wrap(s);
        int64_t o1 = o0 + (e - s); // e mod capacity: the held range never exceeds capacity
        if (o1 >= capacity)
            o1 -= capacity;
        if (o1 > o0) {
            fetchBufferList(*list, o0, d, o1 - o0);
        } else {
            fetchBufferList(*list, o0, d, capacity - o0);
            if (o1 != 0)
                fetchBufferList(*list, 0, d + capacity - o0, o1);
        }
        return CircularBufferError::noError;
    }

    /** Held range, writer side: only the writer thread may ask. */
    int64_t startTime() const { return timeBounds.writerStart; }
    int64_t endTime() const { return timeBounds.writerEnd; }

    /** A consistent snapshot of the held range, reader side: up to 8 attempts. */
    bool getTimeBounds(int64_t &start, int64_t &end) const
    {
        for (int attempt = 0; attempt < 8; ++attempt) {
            const int64_t c = timeBounds.atomic.load(std::memory_order_acquire);
            const Bounds &b = timeBounds.queue[size_t(c) % size_t(timeBounds.queueSize)];
            if (b.queueIndex.load(std::memory_order_relaxed) == c) {
                start = b.start.load(std::memory_order_relaxed);
                end = b.end.load(std::memory_order_relaxed);
                return true;
            }
        }
        return false;
    }

    const int64_t channelCount;
    const int64_t capacity;

private:
    const int64_t capacityMask;

    struct Bounds {
        std::atomic<int64_t> start{0};
        std::atomic<int64_t> end{0};
        std::atomic<int64_t> queueIndex{0};
    };

    struct CircularBufferTimeBounds {
        static constexpr int64_t queueSize = 32;
        std::array<Bounds, queueSize> queue{};
        std::atomic<int64_t> atomic{0};
        // The writer's own copy of what it published last: reading it back through the
        // counter and the queue put a chain of dependent loads into every store.
        int64_t writerStart = 0;
        int64_t writerEnd = 0;
        int64_t writerIndex = 0;

        /** Writer only: fill the next slot, then advance the counter (release). */
        void setTimeBounds(int64_t start, int64_t end)
        {
            const int64_t next = ++writerIndex;
            writerStart = start;
            writerEnd = end;
            Bounds &b = queue[size_t(next) % size_t(queueSize)];
            b.start.store(start, std::memory_order_relaxed);
            b.end.store(end, std::memory_order_relaxed);
            b.queueIndex.store(next, std::memory_order_relaxed);
            // The only writer: a release store publishes the slot as a compare-and-exchange
            // would, without the locked instruction that dominated the cost of a store.
            atomic.store(next, std::memory_order_release);
        }
    };

    /** Time to storage offset for a non-negative time; a mask when the capacity is a power of
        two (the usual case: buffer frame size x 512), which spares a division per block. */
    int64_t wrap(int64_t time) const
    {
        return capacityMask >= 0 ? (time & capacityMask) : time % capacity;
    }

    static int64_t framesIn(const AudioBuffer &b) { return int64_t(b.dataByteSize / sizeof(T)); }

    T *channel(int64_t c) const { return buffer.get() + c * capacity; }

    static void copyIn(T *dst, const T *src, int64_t count)
    {
        if constexpr (std::is_same_v<T, float>)
            audiocopy::copy(dst, src, size_t(count));
        else
            std::copy(src, src + count, dst);
    }

    static void copyOut(T *dst, const T *src, int64_t count)
    {
        if constexpr (std::is_same_v<T, float>)
            audiocopy::copyFromShared(dst, src, size_t(count));
        else
            std::copy(src, src + count, dst);
    }

    void zeroRange(int64_t offset, int64_t count)
    {
        if (count <= 0)
            return;
        for (int64_t c = 0; c < channelCount; ++c)
            zeroChannel(c, offset, count);
    }

    void storeBufferList(const AudioBufferList &list, int64_t sourceOffset,
                         int64_t destinationOffset, int64_t count)
    {
        if (count <= 0)
            return;
        const int64_t buffers = std::min<int64_t>(list.numberBuffers, AudioBufferList::kMaxBuffers);
        for (int64_t i = 0; i < channelCount; ++i) {
            if (i < buffers) {
                const AudioBuffer &b = list.buffers[size_t(i)];
                if (!b.data)
                    continue;
                const int64_t frames = framesIn(b);
                if (frames < sourceOffset)
                    continue;
                copyIn(channel(i) + destinationOffset,
                       static_cast<const T *>(b.data) + sourceOffset,
                       std::min(frames - sourceOffset, count));
            } else {
                zeroChannel(i, destinationOffset, count);
            }
        }
    }

    void zeroChannel(int64_t c, int64_t offset, int64_t count)
    {
        if constexpr (std::is_same_v<T, float>)
            audiocopy::zero(channel(c) + offset, size_t(count));
        else
            std::fill(channel(c) + offset, channel(c) + offset + count, T{});
    }

    void fetchBufferList(AudioBufferList &list, int64_t sourceOffset, int64_t destinationOffset,
                         int64_t count) const
    {
        const uint32_t buffers = std::min(list.numberBuffers, AudioBufferList::kMaxBuffers);
        for (uint32_t i = 0; i < buffers; ++i) {
            AudioBuffer &b = list.buffers[i];
            const int64_t frames = framesIn(b);
            if (!b.data || frames < destinationOffset)
                continue;
            const int64_t k = std::min(frames - destinationOffset, count);
            T *dst = static_cast<T *>(b.data) + destinationOffset;
            if (int64_t(i) < channelCount)
                copyOut(dst, channel(i) + sourceOffset, k);
            else
                std::fill(dst, dst + k, T{});
        }
    }

    static void zeroDestination(AudioBufferList &list, int64_t from, int64_t count)
    {
        const uint32_t buffers = std::min(list.numberBuffers, AudioBufferList::kMaxBuffers);
        for (uint32_t i = 0; i < buffers; ++i) {
            AudioBuffer &b = list.buffers[i];
            const int64_t frames = framesIn(b);
            if (!b.data || frames < from)
                continue;
            T *dst = static_cast<T *>(b.data) + from;
            std::fill(dst, dst + std::min(frames - from, count), T{});
        }
    }

    CircularBufferTimeBounds timeBounds;

public:
    /** Storage size of one sample of one channel. */
    const int64_t bytesPerFrame;

private:
    const std::unique_ptr<T[]> buffer;
};

extern template class CircularBuffer<float>;
