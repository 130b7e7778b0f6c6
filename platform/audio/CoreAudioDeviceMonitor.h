#pragma once

#include "platform/audio/CoreAudioDevice.h"

#include <QString>

#include <map>
#include <memory>

/** The list of all audio devices and its change notification.

    Posts `deviceListChangedNotification` on the default notification centre, on the main
    thread, whenever devices appear or disappear: the object is the CoreAudioDeviceList of the
    added devices; the user info holds the same list under "added" and the vanished devices
    under "removed". Create, use and destroy on the main thread. */
class CoreAudioDeviceMonitor {
public:
    static inline const QString deviceListChangedNotification =
        QStringLiteral("CoreAudioDeviceListChanged");
    /** User-info keys of the notification. */
    static inline const QString addedKey = QStringLiteral("added");
    static inline const QString removedKey = QStringLiteral("removed");

    /** Watches `system` (the shared system when null). Without a system the list is empty. */
    explicit CoreAudioDeviceMonitor(std::shared_ptr<AudioSystem> system = {});
    ~CoreAudioDeviceMonitor();
    CoreAudioDeviceMonitor(const CoreAudioDeviceMonitor &) = delete;
    CoreAudioDeviceMonitor &operator=(const CoreAudioDeviceMonitor &) = delete;

    /** Every device now present, in the system's order. The same device keeps the same
        CoreAudioDevice object across calls. Main thread. */
    CoreAudioDeviceList devices();

    /** The device with `id`, or nullptr. Main thread. */
    std::shared_ptr<CoreAudioDevice> device(AudioObjectID id);

    const std::shared_ptr<AudioSystem> &system() const { return m_system; }

private:
    void refresh(bool post);

    struct Alive;
    std::shared_ptr<AudioSystem> m_system;
    std::shared_ptr<Alive> m_alive;
    AudioSystem::ListenerID m_listener = 0;
    std::map<AudioObjectID, std::shared_ptr<CoreAudioDevice>> m_known;
    CoreAudioDeviceList m_list;
};
