#pragma once

#include "platform/audio/AudioBufferList.h"
#include "platform/audio/AudioUnitTypes.h"
#include "platform/foundation/ThreadSafety.h"

#include <cstdint>

/** Receives the captured blocks of one capture stream (see AudioSystem::startCapture). */
class AudioCaptureClient {
public:
    virtual ~AudioCaptureClient() = default;

    /** Called on the device's I/O thread for every captured block: `ts.sampleTime` is the
        device sample time of the first frame, `data` holds one non-interleaved float buffer per
        stream channel (silence where the map says -1). The buffers belong to the backend and
        are valid during the call only; the client may change them.
        Must not allocate, lock or block: it has the real-time role. */
    virtual void capturedBlock(const AudioTimeStamp &ts, uint32_t frames, AudioBufferList &data)
        REQUIRES(realTimeThread) = 0;

    /** Called once when the stream ended without stopIO (the device or the audio server went
        away, or the server dropped the stream): no block follows. Called on a backend or
        control thread, never an I/O thread and never once stopIO has returned; must not block
        or call back into the AudioSystem. */
    virtual void ioFailed(OSStatus status) { (void)status; }
};

/** Produces the blocks of one playback stream (see AudioSystem::startPlayback). */
class AudioPlaybackClient {
public:
    virtual ~AudioPlaybackClient() = default;

    /** Called on the device's I/O thread for every block the device plays: `ts.sampleTime` is
        the device sample time of the first frame; fill `frames` frames of every buffer of
        `data` (one non-interleaved float buffer per stream channel, zeroed beforehand).
        Must not allocate, lock or block: it has the real-time role. */
    virtual void renderBlock(const AudioTimeStamp &ts, uint32_t frames, AudioBufferList &data)
        REQUIRES(realTimeThread) = 0;

    /** Called once when the stream ended without stopIO (the device or the audio server went
        away, or the server dropped the stream): no block follows. Called on a backend or
        control thread, never an I/O thread and never once stopIO has returned; must not block
        or call back into the AudioSystem. */
    virtual void ioFailed(OSStatus status) { (void)status; }
};
