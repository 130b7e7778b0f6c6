#pragma once

#include "panel/audio/CircularBuffer.h"
#include "panel/audio/SampleTimeStamp.h"
#include "platform/audio/AudioEngine.h"
#include "platform/audio/CoreAudioDevice.h"

#include <atomic>
#include <memory>
#include <optional>

/** One capture engine: one input channel of a device stored into its own ring, stamped with
    the device's sample times, with the channel's level for the meters.

    The captured channel lands in ring channel (channel mod 2); the other ring channel
    carries silence. The ring holds the device's output buffer frame size x 512 frames,
    and never less than kMinimumRingFrames.

    Create, stop and destroy on a control thread (the main thread or the rate listener's);
    the render notification runs on the device's I/O thread and is the ring's only writer.
    `lastSampleTime` and `volumeIntensity` may be read from any thread. */
class Engine {
public:
    /** Builds and starts the engine for the 0-based input `channel` of `device`. When the
        device reports no buffer frame size, or has no input `channel`, it prints why, keeps a
        one-frame ring and never starts: it stays silent (lastSampleTime -1). */
    Engine(std::shared_ptr<CoreAudioDevice> device, int channel);
    /** Stops the engine if still running; prints "11111111111". */
    ~Engine();
    Engine(const Engine &) = delete;
    Engine &operator=(const Engine &) = delete;

    /** The render notification: stores post-render blocks (flags exactly 8) into the ring.
        Always returns noErr. I/O thread: allocates nothing, takes no lock. */
    static OSStatus renderNotify(void *refCon, uint32_t *ioActionFlags,
                                 const AudioTimeStamp *inTimeStamp, uint32_t inBusNumber,
                                 uint32_t inNumberFrames, AudioBufferList *ioData);

    /** The level of `list` (0 to 1), or nothing without a list: the root of the sum of the
        squares of every sample of every buffer, quartered above 2, then halved above 1,
        clamped to [0, 1] (NaN gives 0). Real-time safe. */
    static std::optional<double> level(const AudioBufferList *list);

    /** volumeIntensity = level(list) when there is a list. Real-time safe. */
    void updateLevel(const AudioBufferList *list);

    std::unique_ptr<AudioEngine> engine;
    AudioStreamFormat format;
    std::atomic<double> lastSampleTime{-1.0};
    /** The server may raise its block size to kMaxBlockFrames while the ring is in use;
        readers then trail the writer by a few such blocks and read another. */
    static constexpr int64_t kMinimumRingFrames = 8 * int64_t(kMaxBlockFrames);

    std::unique_ptr<CircularBuffer<float>> buffer;
    std::shared_ptr<CoreAudioDevice> device;
    std::atomic<double> volumeIntensity{0.0};
    AURenderCallback renderCallback = &Engine::renderNotify;
    /** The newest stored block: sample time, host time and length, read whole by the drift
        controllers. */
    SampleTimeStamp lastStamp;
    /** The clock of the newest stored block (AudioTimeStamp::clockID; 0 unknown): a mixer on
        the same clock reads the ring without resampling. */
    std::atomic<uint64_t> clockID{0};
    /** Blocks stored after the device's timeline stood still to fall back onto its clock
        (kAudioTimeStampTimelineResumed): each reader anchors anew, as when block sizes
        change, instead of taking the step for a writer it lost. */
    std::atomic<uint64_t> timelineResumes{0};
    /** What became of the captured blocks, for measurements (the I/O thread writes them, read
        relaxed anywhere): blocks the ring refused, frames of times no block brought (the ring
        holds silence there), and blocks that began before the last one ended (the ring forgets
        what it held). */
    std::atomic<uint64_t> blocksNotStored{0};
    std::atomic<uint64_t> gapFrames{0};
    std::atomic<uint64_t> stepsBack{0};
};
