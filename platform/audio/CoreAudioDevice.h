#pragma once

#include "platform/audio/AudioSystem.h"

#include <QList>
#include <QMetaType>
#include <QString>

#include <memory>
#include <optional>
#include <vector>

/** One audio device as the program sees it: a handle (system + object id) whose properties
    are read from the AudioSystem at each call, so values such as the sample rate are always
    current. Cheap to copy around through shared_ptr; two handles with the same system and id
    are the same device.

    Reads and writes: any thread except a device I/O thread; they may block briefly. A read
    that fails (device gone, property unknown) returns std::nullopt. */
class CoreAudioDevice {
public:
    CoreAudioDevice(std::shared_ptr<AudioSystem> system, AudioObjectID id);

    /** The device with `id` in `system` (the shared system when null), or nullptr when the
        system has no such device. */
    static std::shared_ptr<CoreAudioDevice> lookup(AudioObjectID id,
                                                   std::shared_ptr<AudioSystem> system = {});

    AudioObjectID id() const { return m_id; }
    const std::shared_ptr<AudioSystem> &system() const { return m_system; }

    std::optional<QString> uid() const;
    std::optional<QString> name() const;
    std::optional<QString> modelUID() const;
    std::optional<AudioTransportType> transportType() const;
    /** The sub-devices of an aggregate, main sub-device first; empty otherwise. */
    std::vector<std::shared_ptr<CoreAudioDevice>> ownedSubDevices() const;
    std::optional<uint32_t> channelCount(AudioDeviceScope scope) const;
    std::optional<double> nominalSampleRate() const;
    std::optional<double> actualSampleRate() const;
    /** Returns the backend's status; the change is reported to rate listeners later. */
    OSStatus setNominalSampleRate(double rate) const;
    std::optional<uint32_t> safetyOffset(AudioDeviceScope scope) const;
    std::optional<uint32_t> bufferFrameSize(AudioDeviceScope scope) const;

private:
    std::shared_ptr<AudioSystem> m_system;
    AudioObjectID m_id;
};

using CoreAudioDeviceList = QList<std::shared_ptr<CoreAudioDevice>>;
Q_DECLARE_METATYPE(std::shared_ptr<CoreAudioDevice>)
Q_DECLARE_METATYPE(CoreAudioDeviceList)
