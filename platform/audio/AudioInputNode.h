#pragma once

#include "platform/audio/AudioDeviceTypes.h"
#include "platform/audio/AudioIOClient.h"
#include "platform/audio/RenderNotifyList.h"

#include <atomic>
#include <memory>

class AudioSystem;

/** A format of non-interleaved 32-bit float channels. */
struct AudioStreamFormat {
    double sampleRate = 0;
    uint32_t channelCount = 0;
};

/** The capture side of an AudioEngine: binds to a device and hands every captured block to
    its render notifications, once with the pre-render flag and once with the post-render
    flag. Configure on a control thread while the engine is stopped. */
class AudioInputNode : public AudioCaptureClient {
public:
    explicit AudioInputNode(std::shared_ptr<AudioSystem> system);

    /** Binds the node to `device`. kAudioHardwareBadDeviceError for an unknown device or one
        without inputs. */
    OSStatus setCurrentDevice(AudioObjectID device);
    AudioObjectID currentDevice() const { return m_device; }

    /** The device's input format (nominal rate, input channels); zeros when unbound. */
    AudioStreamFormat inputFormat() const;

    /** Entry k selects the device channel delivered in stream channel k (-1: silence).
        kAudioUnitErr_InvalidPropertyValue when an entry names no channel of the device. */
    OSStatus setChannelMap(const AudioChannelMap &map);
    const AudioChannelMap &channelMap() const { return m_map; }

    OSStatus addRenderNotify(AURenderCallback proc, void *refCon);
    OSStatus removeRenderNotify(AURenderCallback proc, void *refCon);

    /** AudioCaptureClient: runs the notifications on the device's I/O thread. */
    void capturedBlock(const AudioTimeStamp &ts, uint32_t frames, AudioBufferList &data) override;
    /** AudioCaptureClient: keeps why the capture stream ended and sets the level meter (if
        any) to 0. Backend thread. */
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
    /** Why the last capture stream ended on its own; noErr while it runs or when none ran.
        Any thread, real-time safe. */
    OSStatus ioError() const { return m_ioError.load(std::memory_order_acquire); }
    /** Forgets the failure of a previous stream. Control thread, before a start. */
    void clearIOError() { m_ioError.store(noErr, std::memory_order_release); }

private:
    std::atomic<OSStatus> m_ioError{noErr};
    std::atomic<std::atomic<double> *> m_level{nullptr};
    std::shared_ptr<AudioSystem> m_system;
    AudioObjectID m_device = kAudioObjectUnknown;
    AudioChannelMap m_map;
    RenderNotifyList m_notify;
};
