#pragma once

#include "platform/audio/AudioDeviceTypes.h"
#include "platform/audio/AudioIONode.h"
#include "platform/audio/AudioInputNode.h"
#include "platform/audio/AudioRenderNode.h"

#include <atomic>
#include <memory>

class AudioSystem;

/** The playback side of an AudioEngine: plays what its source node renders on a device,
    routed to the device's channels by the output channel map. Configure on a control thread
    while the engine is stopped. */
class AudioOutputNode : public AudioIONode<AudioPlaybackClient> {
public:
    explicit AudioOutputNode(std::shared_ptr<AudioSystem> system);

    /** Binds the node to `device`. kAudioHardwareBadDeviceError for an unknown device or one
        without outputs. */
    OSStatus setCurrentDevice(AudioObjectID device);
    AudioObjectID currentDevice() const { return m_device; }

    /** The device's output format (nominal rate, output channels); zeros when unbound. */
    AudioStreamFormat outputFormat() const;

    /** One entry per device output channel: the source channel it plays, or -1 for none. An
        empty map plays source channel d on device channel d. */
    OSStatus setChannelMap(const AudioChannelMap &map);
    const AudioChannelMap &channelMap() const { return m_map; }

    /** The node whose output is played. */
    void setSource(std::shared_ptr<AudioRenderNode> source) { m_source = std::move(source); }
    const std::shared_ptr<AudioRenderNode> &source() const { return m_source; }

    /** Takes the rate the device's frames run at, which stamps the slices of blocks longer
        than AudioEngine::kMaxFramesPerSlice with the host times they play at. Control thread,
        while stopped; AudioEngine::prepare calls it. */
    void prepare(double sampleRate) { m_sampleRate = sampleRate; }

    /** AudioPlaybackClient: pulls the source on the device's I/O thread. */
    void renderBlock(const AudioTimeStamp &ts, uint32_t frames, AudioBufferList &data) override
        REQUIRES(realTimeThread);
    /** Frames of the newest block the device asked for, before it was cut into slices; 0
        before the first. The server may change it at any cycle. Any thread, real-time safe. */
    uint32_t blockFrames() const { return m_blockFrames.load(std::memory_order_relaxed); }

private:
    std::shared_ptr<AudioSystem> m_system;
    AudioObjectID m_device = kAudioObjectUnknown;
    AudioChannelMap m_map;
    std::shared_ptr<AudioRenderNode> m_source;
    std::atomic<uint32_t> m_blockFrames{0};
    double m_sampleRate = 0;
};
