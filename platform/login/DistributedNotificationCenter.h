#pragma once

#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>
#include <vector>

/** Notifications between programs of one user session: a posted notification is a signal
    on the D-Bus session bus carrying its name and object text, seen by every process that
    observes that name.

    Main thread: observers are called on the main thread's event loop. */
class DistributedNotificationCenter : public QObject {
    Q_OBJECT
public:
    using Callback = std::function<void(const QString &name, const QString &object)>;

    static DistributedNotificationCenter &defaultCenter();

    /** Sends `name` with `object` to every observer in the session, this process included.
        Does not wait for them. False when there is no session bus. */
    bool post(const QString &name, const QString &object = {});

    /** Calls `callback` for every notification `name` whose object equals `object` (an empty
        `object` matches any) until `owner` is destroyed. False when there is no session bus;
        may block briefly while the bus adds the match rule. */
    bool addObserver(QObject *owner, const QString &name, const QString &object, Callback callback);

    /** The bus path, interface and member of the signal (for tools and tests). */
    static const QString busPath;
    static const QString busInterface;
    static const QString busMember;

private slots:
    void receive(const QString &name, const QString &object);

private:
    DistributedNotificationCenter() = default;

    struct Observer {
        QPointer<QObject> owner;
        QString name;
        QString object;
        Callback callback;
    };
    std::vector<Observer> m_observers;
    bool m_listening = false;
};
