/*
 * Plays the source node on the bound device, filling the device's own buffers in place. Each block
 * is cut into slices no longer than the source was prepared for, and each slice carries its own
 * start time. The device and source are read without a lock, so they must not change while a
 * stream runs.
 */
#include "platform/audio/AudioOutputNode.h"

#include "platform/audio/AudioEngine.h"
#include "platform/audio/AudioSystem.h"

#include <algorithm>

AudioOutputNode::AudioOutputNode(std::shared_ptr<AudioSystem> system) : m_system(std::move(system))
{
}

OSStatus AudioOutputNode::setCurrentDevice(AudioObjectID device)
{
    const auto channels =
        m_system ? m_system->deviceChannelCount(device, AudioDeviceScope::Output) : std::nullopt;
    if (!channels || *channels == 0)
        return kAudioHardwareBadDeviceError;
    m_device = device;
    // The old map was sized for the previous device's outputs, so a map has to be set after the
    // device.
    m_map.clear();
    return noErr;
}

AudioStreamFormat AudioOutputNode::outputFormat() const
{
    if (m_device == kAudioObjectUnknown)
        return {};
    return {m_system->deviceNominalSampleRate(m_device).value_or(0),
            m_system->deviceChannelCount(m_device, AudioDeviceScope::Output).value_or(0)};
}

OSStatus AudioOutputNode::setChannelMap(const AudioChannelMap &map)
{
    if (map.size() != outputFormat().channelCount)
        return kAudioUnitErr_InvalidPropertyValue;
    // Entries name source channels, not device channels, so the limit is the capacity of a buffer
    // list: 31 passes, 32 does not.
    for (int32_t c : map)
        if (c < -1 || c >= int32_t(AudioBufferList::kMaxBuffers))
            return kAudioUnitErr_InvalidPropertyValue;
    m_map = map;
    return noErr;
}

void AudioOutputNode::renderBlock(const AudioTimeStamp &ts, uint32_t frames, AudioBufferList &data)
{
    m_blockFrames.store(frames, std::memory_order_relaxed);
    AudioRenderNode *source = m_source.get();
    if (!source)
        return;
    // Device blocks longer than the prepared slice are rendered piece by piece.
    AudioBufferList slice;
    slice.numberBuffers = data.numberBuffers;
    for (uint32_t done = 0; done < frames;) {
        // A block of 5000 frames gives slices of 4096 and 904, the second starting at offset 4096.
        const uint32_t n = std::min(frames - done, AudioEngine::kMaxFramesPerSlice);
        for (uint32_t i = 0; i < data.numberBuffers; ++i) {
            slice.buffers[i].numberChannels = 1;
            slice.buffers[i].dataByteSize = n * sizeof(float);
            slice.buffers[i].data =
                data.buffers[i].data ? static_cast<float *>(data.buffers[i].data) + done : nullptr;
        }
        AudioTimeStamp t = ts;
        t.sampleTime = ts.sampleTime + done;
        if (done)
            t.flags &= ~kAudioTimeStampTimelineResumed; // the block's, said once
        // Host time advances in nanoseconds: at 48000 Hz, 4096 frames add 85333333. A host time of
        // 0 stays 0 in every slice.
        if (done && ts.hostTime && m_sampleRate > 0)
            t.hostTime = ts.hostTime + uint64_t(double(done) * 1e9 / m_sampleRate);
        // A failed slice becomes silence for its own frames only; slices already rendered stay and
        // the next ones are still tried.
        if (source->render(t, n, slice) != noErr)
            clearAudioBufferList(slice);
        done += n;
    }
}
