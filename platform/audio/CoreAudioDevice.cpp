/*
 * Wraps one device id of an AudioSystem as an object. Each property method passes the stored id to
 * the system and hands back its answer, so nothing is cached and a failure shows as the system's
 * own std::nullopt or status. lookup() checks that the id exists; the constructor and
 * ownedSubDevices() take ids as they are.
 */
#include "platform/audio/CoreAudioDevice.h"

// Shares ownership of the system, which must not be null: the property methods dereference it
// without a test.
CoreAudioDevice::CoreAudioDevice(std::shared_ptr<AudioSystem> system, AudioObjectID id)
    : m_system(std::move(system)), m_id(id)
{
}

std::shared_ptr<CoreAudioDevice> CoreAudioDevice::lookup(AudioObjectID id,
                                                         std::shared_ptr<AudioSystem> system)
{
    if (!system)
        system = AudioSystem::shared();
    // Tested after the fallback because shared() itself returns null when no backend is available.
    if (!system || id == kAudioObjectUnknown)
        return nullptr;
    // Presence is checked at this moment only; the device may vanish while the handle lives on.
    const auto ids = system->deviceIDs();
    if (std::find(ids.begin(), ids.end(), id) == ids.end())
        return nullptr;
    return std::make_shared<CoreAudioDevice>(std::move(system), id);
}

std::optional<QString> CoreAudioDevice::uid() const
{
    return m_system->deviceUID(m_id);
}

std::optional<QString> CoreAudioDevice::name() const
{
    return m_system->deviceName(m_id);
}

std::optional<QString> CoreAudioDevice::modelUID() const
{
    return m_system->deviceModelUID(m_id);
}

std::optional<AudioTransportType> CoreAudioDevice::transportType() const
{
    return m_system->deviceTransportType(m_id);
}

std::vector<std::shared_ptr<CoreAudioDevice>> CoreAudioDevice::ownedSubDevices() const
{
    std::vector<std::shared_ptr<CoreAudioDevice>> out;
    // Makes new handles on each call, so compare sub-devices by id and not by pointer.
    for (AudioObjectID id : m_system->deviceOwnedSubDevices(m_id))
        out.push_back(std::make_shared<CoreAudioDevice>(m_system, id));
    return out;
}

std::optional<uint32_t> CoreAudioDevice::channelCount(AudioDeviceScope scope) const
{
    return m_system->deviceChannelCount(m_id, scope);
}

std::optional<double> CoreAudioDevice::nominalSampleRate() const
{
    return m_system->deviceNominalSampleRate(m_id);
}

std::optional<double> CoreAudioDevice::actualSampleRate() const
{
    return m_system->deviceActualSampleRate(m_id);
}

OSStatus CoreAudioDevice::setNominalSampleRate(double rate) const
{
    return m_system->setDeviceNominalSampleRate(m_id, rate);
}

std::optional<uint32_t> CoreAudioDevice::safetyOffset(AudioDeviceScope scope) const
{
    return m_system->deviceSafetyOffset(m_id, scope);
}

std::optional<uint32_t> CoreAudioDevice::bufferFrameSize(AudioDeviceScope scope) const
{
    return m_system->deviceBufferFrameSize(m_id, scope);
}
