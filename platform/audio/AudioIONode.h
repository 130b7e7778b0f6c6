#pragma once

#include "platform/audio/AudioIOClient.h"
#include "platform/audio/AudioUnitTypes.h"

#include <atomic>

/** What the input and output nodes share as clients of one stream (`Client` is
    AudioCaptureClient or AudioPlaybackClient): why their stream ended on its own, and a level
    meter that falls to 0 when it does. */
template <class Client> class AudioIONode : public Client {
public:
    /** Keeps why the stream ended and sets the level meter (if any) to 0. Backend thread. */
    void ioFailed(OSStatus status) override
    {
        m_ioError.store(status, std::memory_order_release);
        if (std::atomic<double> *level = m_level.load(std::memory_order_acquire))
            level->store(0.0, std::memory_order_relaxed);
    }
    /** A level that blocks of this node's stream set: falls to 0 when the stream ends on its
        own. Control thread. */
    void setLevelMeter(std::atomic<double> *level)
    {
        m_level.store(level, std::memory_order_release);
    }
    /** Why the last stream ended on its own; noErr while it runs or when none ran. Any
        thread, real-time safe. */
    OSStatus ioError() const { return m_ioError.load(std::memory_order_acquire); }
    /** Forgets the failure of a previous stream. Control thread, before a start. */
    void clearIOError() { m_ioError.store(noErr, std::memory_order_release); }

private:
    std::atomic<OSStatus> m_ioError{noErr};
    std::atomic<std::atomic<double> *> m_level{nullptr};
};
