#pragma once

#include "platform/audio/AudioDeviceTypes.h"
#include "platform/audio/AudioIONode.h"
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
class AudioInputNode : public AudioIONode<AudioCaptureClient> {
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
    void capturedBlock(const AudioTimeStamp &ts, uint32_t frames, AudioBufferList &data) override
        REQUIRES(realTimeThread);

private:
    std::shared_ptr<AudioSystem> m_system;
    AudioObjectID m_device = kAudioObjectUnknown;
    AudioChannelMap m_map;
    RenderNotifyList m_notify;
};
