/*
 * Holds the capture device and its channel map, and passes captured blocks on to the registered
 * notifications. The device has to be chosen before the map, because the map is checked against
 * that device's input channels.
 */
#include "platform/audio/AudioInputNode.h"

#include "platform/audio/AudioSystem.h"

AudioInputNode::AudioInputNode(std::shared_ptr<AudioSystem> system) : m_system(std::move(system)) {}

OSStatus AudioInputNode::setCurrentDevice(AudioObjectID device)
{
    const auto channels =
        m_system ? m_system->deviceChannelCount(device, AudioDeviceScope::Input) : std::nullopt;
    // A missing system, an unknown device and one without inputs all end here, with the earlier
    // device and map kept.
    if (!channels || *channels == 0)
        return kAudioHardwareBadDeviceError;
    m_device = device;
    m_map.clear();
    return noErr;
}

AudioStreamFormat AudioInputNode::inputFormat() const
{
    if (m_device == kAudioObjectUnknown)
        return {};
    return {m_system->deviceNominalSampleRate(m_device).value_or(0),
            m_system->deviceChannelCount(m_device, AudioDeviceScope::Input).value_or(0)};
}

OSStatus AudioInputNode::setChannelMap(const AudioChannelMap &map)
{
    const uint32_t channels = inputFormat().channelCount;
    if (map.size() > AudioBufferList::kMaxBuffers)
        return kAudioUnitErr_InvalidPropertyValue;
    // With two input channels, -1, 0 and 1 pass and 2 is refused; an unbound node has no channels,
    // so only -1 passes.
    for (int32_t c : map)
        if (c < -1 || (c >= 0 && uint32_t(c) >= channels))
            return kAudioUnitErr_InvalidPropertyValue;
    m_map = map;
    return noErr;
}

OSStatus AudioInputNode::addRenderNotify(AURenderCallback proc, void *refCon)
{
    return m_notify.add(proc, refCon);
}

OSStatus AudioInputNode::removeRenderNotify(AURenderCallback proc, void *refCon)
{
    return m_notify.remove(proc, refCon);
}

void AudioInputNode::capturedBlock(const AudioTimeStamp &ts, uint32_t frames, AudioBufferList &data)
{
    // Both passes get the same buffers, so changes made in the first are seen in the second.
    m_notify.call(kAudioUnitRenderAction_PreRender, ts, 1, frames, &data);
    m_notify.call(kAudioUnitRenderAction_PostRender, ts, 1, frames, &data);
}
