/*
 * Keeps the current device list and reports what changed. refresh() compares the system's ids with
 * m_known, reuses the handles of devices still present and posts the difference. Both accessors
 * run it before answering, so a caller can set off the notification itself; a backend callback
 * handled after that finds nothing new and posts nothing.
 */
#include "platform/audio/CoreAudioDeviceMonitor.h"

#include "platform/foundation/Dispatch.h"
#include "platform/foundation/NotificationCenter.h"

// Token for calls queued to the main thread: they hold it weakly, and it expires with the monitor
// that owns it.
struct CoreAudioDeviceMonitor::Alive {
    CoreAudioDeviceMonitor *monitor;
};

CoreAudioDeviceMonitor::CoreAudioDeviceMonitor(std::shared_ptr<AudioSystem> system)
    : m_system(system ? std::move(system) : AudioSystem::shared()),
      m_alive(std::make_shared<Alive>(Alive{this}))
{
    if (!m_system)
        return;
    // Fills the list without a notification, so devices present from the start are not reported as
    // added.
    refresh(false);
    // The backend calls from its own thread; the list is rebuilt on the main thread, where
    // the monitor lives, and only while the monitor still exists.
    std::weak_ptr<Alive> weak = m_alive;
    m_listener = m_system->addDeviceListListener([weak] {
        dispatchMainAsync([weak] {
            if (auto alive = weak.lock())
                alive->monitor->refresh(true);
        });
    });
}

CoreAudioDeviceMonitor::~CoreAudioDeviceMonitor()
{
    // Listener ids start at 1, so 0 means none was added. A refresh still queued after destruction
    // finds its token expired and does nothing.
    if (m_system && m_listener)
        m_system->removeListener(m_listener);
}

CoreAudioDeviceList CoreAudioDeviceMonitor::devices()
{
    refresh(true);
    return m_list;
}

std::shared_ptr<CoreAudioDevice> CoreAudioDeviceMonitor::device(AudioObjectID id)
{
    refresh(true);
    auto it = m_known.find(id);
    return it == m_known.end() ? nullptr : it->second;
}

void CoreAudioDeviceMonitor::refresh(bool post)
{
    if (!m_system)
        return;
    std::map<AudioObjectID, std::shared_ptr<CoreAudioDevice>> now;
    CoreAudioDeviceList list, added;
    for (AudioObjectID id : m_system->deviceIDs()) {
        auto it = m_known.find(id);
        std::shared_ptr<CoreAudioDevice> dev;
        if (it != m_known.end()) {
            dev = it->second;
        } else {
            dev = std::make_shared<CoreAudioDevice>(m_system, id);
            added.append(dev);
        }
        now.emplace(id, dev);
        list.append(dev);
    }
    // With ids {1, 2} known and {2, 3} present, 3 is in `added`, 1 goes into `removed`, and 2
    // keeps its handle.
    CoreAudioDeviceList removed;
    for (const auto &[id, dev] : m_known)
        if (!now.count(id))
            removed.append(dev);
    // The state is replaced before posting, so an observer that calls devices() gets the new list
    // and does not report the same change again.
    m_known = std::move(now);
    m_list = list;
    if (post && (!added.isEmpty() || !removed.isEmpty())) {
        QVariantMap info{{addedKey, QVariant::fromValue(added)},
                         {removedKey, QVariant::fromValue(removed)}};
        NotificationCenter::defaultCenter().post(deviceListChangedNotification,
                                                 QVariant::fromValue(added), info);
    }
}
