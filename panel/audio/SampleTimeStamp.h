#pragma once

#include <atomic>
#include <cstdint>

/** A block's sample time, the host time (ns, steady clock) its first frame belongs to, and its
    length, published by one writer and read whole by any thread: a reader never mixes the
    sample time of one block with the host time of another, which would put a whole block of
    error into a distance measured from them. The writer never waits (a real-time thread may
    publish); a reader retries while a publication is under way. */
class SampleTimeStamp {
public:
    struct Value {
        double sampleTime = -1.0;
        uint64_t hostTime = 0;
        uint32_t frames = 0;
    };

    /** One writer thread; real-time safe. */
    void publish(double sampleTime, uint64_t hostTime, uint32_t frames)
    {
        const uint32_t s = m_sequence.load(std::memory_order_relaxed);
        m_sequence.store(s + 1, std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_release);
        m_sampleTime.store(sampleTime, std::memory_order_relaxed);
        m_hostTime.store(hostTime, std::memory_order_relaxed);
        m_frames.store(frames, std::memory_order_relaxed);
        m_sequence.store(s + 2, std::memory_order_release);
    }

    /** The newest value; false when none is published yet or no whole value was caught in a
        few attempts. Any thread; never blocks. */
    bool read(Value &out) const
    {
        for (int attempt = 0; attempt < 8; ++attempt) {
            const uint32_t s = m_sequence.load(std::memory_order_acquire);
            if (s & 1)
                continue;
            Value v;
            v.sampleTime = m_sampleTime.load(std::memory_order_relaxed);
            v.hostTime = m_hostTime.load(std::memory_order_relaxed);
            v.frames = m_frames.load(std::memory_order_relaxed);
            std::atomic_thread_fence(std::memory_order_acquire);
            if (m_sequence.load(std::memory_order_relaxed) == s) {
                if (s == 0)
                    return false;
                out = v;
                return true;
            }
        }
        return false;
    }

private:
    std::atomic<uint32_t> m_sequence{0};
    std::atomic<double> m_sampleTime{-1.0};
    std::atomic<uint64_t> m_hostTime{0};
    std::atomic<uint32_t> m_frames{0};
};
