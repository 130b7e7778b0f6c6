/*
 * Carries named notifications between processes as signals on the session bus. The post method
 * sends the name and object as two strings; the first successful addObserver subscribes to that
 * signal once, and receive filters what arrives against the local observer list. Sender and
 * receiver meet only through the path, interface and member below, so both must be built with the
 * same values.
 */
#include "platform/login/DistributedNotificationCenter.h"

#include "platform/foundation/Console.h"

#include <QDBusConnection>
#include <QDBusMessage>

const QString DistributedNotificationCenter::busPath =
    QStringLiteral("/com/zyl/zylTarn/Notifications");
const QString DistributedNotificationCenter::busInterface =
    QStringLiteral("com.zyl.zylTarn.DistributedNotifications");
const QString DistributedNotificationCenter::busMember = QStringLiteral("Notification");

DistributedNotificationCenter &DistributedNotificationCenter::defaultCenter()
{
    // Never deleted, so its destructor cannot run at program exit, after Qt's own objects are
    // gone.
    static DistributedNotificationCenter *center = new DistributedNotificationCenter;
    return *center;
}

bool DistributedNotificationCenter::post(const QString &name, const QString &object)
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        console::log(QStringLiteral("cannot post %1: no D-Bus session bus").arg(name));
        return false;
    }
    QDBusMessage signal = QDBusMessage::createSignal(busPath, busInterface, busMember);
    signal << name << object;
    // True means the message was queued for sending, not that anyone received it.
    return bus.send(signal);
}

bool DistributedNotificationCenter::addObserver(QObject *owner, const QString &name,
                                                const QString &object, Callback callback)
{
    if (!m_listening) {
        QDBusConnection bus = QDBusConnection::sessionBus();
        // The empty service name accepts the signal from any sender. After a failure m_listening
        // stays false, so the next addObserver tries again.
        m_listening = bus.isConnected() && bus.connect(QString(), busPath, busInterface, busMember,
                                                       this, SLOT(receive(QString, QString)));
        if (!m_listening) {
            console::log(QStringLiteral("cannot observe %1: no D-Bus session bus").arg(name));
            return false;
        }
    }
    m_observers.push_back({owner, name, object, std::move(callback)});
    // By the time destroyed() is emitted the owner's guarded pointers already read null.
    connect(owner, &QObject::destroyed, this, [this] {
        std::erase_if(m_observers, [](const Observer &o) { return o.owner.isNull(); });
    });
    return true;
}

void DistributedNotificationCenter::receive(const QString &name, const QString &object)
{
    // Copy first: a callback may add or drop observers, or quit the program.
    const std::vector<Observer> observers = m_observers;
    for (const Observer &o : observers) {
        // The owner is tested again for each entry, because an earlier callback in this loop may
        // have destroyed it while the copy still holds its callback.
        if (o.owner && o.name == name && (o.object.isEmpty() || o.object == object))
            o.callback(name, object);
    }
}
