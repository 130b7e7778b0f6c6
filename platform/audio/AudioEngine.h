#pragma once

#include "platform/audio/AudioInputNode.h"
#include "platform/audio/AudioOutputNode.h"
#include "platform/audio/AudioSystem.h"

#include <atomic>
#include <memory>

/** A small audio graph bound to devices of one AudioSystem: an input node that delivers a
    device's captured blocks to render notifications, and an output node that plays what a
    render node (for example a matrix mixer fed by varispeeds) renders.

    Build, start and stop it on a control thread; it renders on the devices' I/O threads.
    Destroying it stops it first. */
class AudioEngine {
public:
    /** Largest block rendered in one piece; longer device blocks are rendered in slices. */
    static constexpr uint32_t kMaxFramesPerSlice = 4096;

    explicit AudioEngine(std::shared_ptr<AudioSystem> system);
    ~AudioEngine();
    AudioEngine(const AudioEngine &) = delete;
    AudioEngine &operator=(const AudioEngine &) = delete;

    AudioInputNode &inputNode() { return m_input; }
    AudioOutputNode &outputNode() { return m_output; }
    const std::shared_ptr<AudioSystem> &system() const { return m_system; }

    /** Allocates what rendering needs (the output node's source chain). Control thread. */
    OSStatus prepare();
    /** Prepares when needed and starts I/O on the bound devices: capture when the input node
        has a device, playback when the output node has a device and a source. Fails with
        kAudioUnitErr_Uninitialized when neither side is bound; on failure nothing runs. */
    OSStatus start();
    /** Stops I/O; when it returns no render or notification of this engine runs. Idempotent.
        Control thread. */
    void stop();
    /** Whether the engine runs: started, not stopped, and none of its streams ended on its
        own. Any thread, real-time safe. */
    bool isRunning() const
    {
        return m_running.load(std::memory_order_acquire) && lastError() == noErr;
    }
    /** Why the engine stopped running by itself (its device or the audio server went away):
        the status its stream ended with; noErr while it runs or after a plain stop. A start
        clears it. Any thread, real-time safe. */
    OSStatus lastError() const
    {
        const OSStatus input = m_input.ioError();
        return input != noErr ? input : m_output.ioError();
    }
    /** A meter of what this engine captures or plays, kept by its render notifications: it
        falls to 0 whenever the engine's streams end, by stop() or on their own (device or
        audio server gone), so that it never shows the last block's level of a stream that
        no longer runs. Control thread, while stopped; `level` must outlive the engine's
        streams (the destructor leaves it alone). */
    void setLevelMeter(std::atomic<double> *level)
    {
        m_level = level;
        m_input.setLevelMeter(level);
        m_output.setLevelMeter(level);
    }

    /** How many times stop() was called: lets a start scheduled earlier see that the engine
        was stopped meanwhile. Any thread. */
    uint64_t stopCount() const { return m_stops.load(std::memory_order_acquire); }

private:
    void releaseIO();

    std::shared_ptr<AudioSystem> m_system;
    AudioInputNode m_input;
    AudioOutputNode m_output;
    AudioSystem::IOID m_captureIO = 0;
    AudioSystem::IOID m_playbackIO = 0;
    bool m_prepared = false;
    std::atomic<bool> m_running{false};
    std::atomic<double> *m_level = nullptr;
    std::atomic<uint64_t> m_stops{0};
};
