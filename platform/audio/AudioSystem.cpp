/*
 * Chooses the audio backend, holds the process-wide instance and keeps the listener registry that
 * backends share. The first shared() call runs create() and keeps the outcome, even a failure,
 * unless setShared() has installed an instance. A backend reports a change through the two notify
 * methods, which copy the matching entries under m_listenerMutex and call them after releasing it.
 */
#include "platform/audio/AudioSystem.h"

#include "platform/audio/SimulatedAudioSystem.h"
#include "platform/audio/pipewire/PipeWireAudioSystem.h"
#include "platform/foundation/Console.h"

#include <algorithm>

namespace {
std::mutex g_sharedMutex;
std::shared_ptr<AudioSystem> g_shared;
// Set by the first attempt and by setShared(), so a null g_shared with this flag set means there
// is no backend and create() is not run again.
bool g_sharedTried = false;
} // namespace

AudioSystem::~AudioSystem() = default;

std::shared_ptr<AudioSystem> AudioSystem::create(QString *error)
{
    // The match is exact: an unset variable reads as an empty array and takes the PipeWire path,
    // as does any other spelling.
    const QByteArray choice = qgetenv("K7_AUDIO");
    if (choice == "simulated") {
        return SimulatedAudioSystem::createWithStandardDevices();
    }
    return createPipeWireAudioSystem(error);
}

std::shared_ptr<AudioSystem> AudioSystem::shared()
{
    std::lock_guard lock(g_sharedMutex);
    // create() runs with the mutex held, so other threads wait for the one attempt, and a backend
    // must not call shared() or setShared() while it is being created.
    if (!g_shared && !g_sharedTried) {
        g_sharedTried = true;
        QString error;
        g_shared = create(&error);
        if (!g_shared)
            console::log(QStringLiteral("audio backend not available: %1").arg(error));
    }
    return g_shared;
}

void AudioSystem::setShared(std::shared_ptr<AudioSystem> system)
{
    std::lock_guard lock(g_sharedMutex);
    g_shared = std::move(system);
    g_sharedTried = true;
}

AudioSystem::ListenerID AudioSystem::addDeviceListListener(DeviceListListener listener)
{
    auto entry = std::make_shared<Listener>();
    entry->deviceList = true;
    entry->onDeviceList = std::move(listener);
    std::lock_guard lock(m_listenerMutex);
    entry->id = m_nextListener++;
    m_listeners.push_back(entry);
    return entry->id;
}

AudioSystem::ListenerID AudioSystem::addPropertyListener(AudioObjectID device,
                                                         AudioDeviceProperty property,
                                                         PropertyListener listener)
{
    auto entry = std::make_shared<Listener>();
    entry->device = device;
    entry->property = property;
    entry->onProperty = std::move(listener);
    std::lock_guard lock(m_listenerMutex);
    entry->id = m_nextListener++;
    m_listeners.push_back(entry);
    return entry->id;
}

void AudioSystem::removeListener(ListenerID id)
{
    std::lock_guard lock(m_listenerMutex);
    // Drops only the registry's reference; a notification under way holds its own, so the callback
    // object stays valid until that ends. An unknown id removes nothing.
    std::erase_if(m_listeners, [id](const auto &l) { return l->id == id; });
}

void AudioSystem::notifyDeviceListChanged()
{
    std::vector<std::shared_ptr<const Listener>> targets;
    {
        std::lock_guard lock(m_listenerMutex);
        for (const auto &l : m_listeners)
            if (l->deviceList)
                targets.push_back(l);
    }
    // Called without the lock so that a listener may add or remove listeners.
    for (const auto &l : targets)
        l->onDeviceList();
}

void AudioSystem::notifyPropertyChanged(AudioObjectID device, AudioDeviceProperty property)
{
    // Device-list entries must be left out: they carry the default property and no onProperty, and
    // calling an empty std::function throws.
    std::vector<std::shared_ptr<const Listener>> targets;
    {
        std::lock_guard lock(m_listenerMutex);
        for (const auto &l : m_listeners)
            if (!l->deviceList && l->device == device && l->property == property)
                targets.push_back(l);
    }
    for (const auto &l : targets)
        l->onProperty(device, property);
}
