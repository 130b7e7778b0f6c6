#pragma once

#include <QObject>
#include <QString>
#include <QVariant>
#include <QVariantMap>

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

/** One posted notification: a name, an optional object and a user-info dictionary. */
struct Notification {
    QString name;
    QVariant object;
    QVariantMap userInfo;
};

/** Keeps one observer registered for as long as it lives; destroying or resetting it
    removes the observer. Move-only, so an owner holds it as a member and the observer
    cannot outlive its owner. */
class NotificationToken {
public:
    NotificationToken() = default;
    NotificationToken(NotificationToken &&other) noexcept;
    NotificationToken &operator=(NotificationToken &&other) noexcept;
    NotificationToken(const NotificationToken &) = delete;
    NotificationToken &operator=(const NotificationToken &) = delete;
    ~NotificationToken();

    void reset();
    bool isActive() const { return m_id != 0; }

private:
    friend class NotificationCenter;
    explicit NotificationToken(quint64 id) : m_id(id) {}
    quint64 m_id = 0;
};

/** The process-wide default notification centre.

    Observers are called synchronously on the posting thread, in the order they were added,
    unless they ask for main-thread delivery, in which case the call is queued to the main
    thread's event loop. An observer may remove itself or others while being called. */
class NotificationCenter {
public:
    enum class Delivery { PostingThread, MainThread };
    using Callback = std::function<void(const Notification &)>;

    static NotificationCenter &defaultCenter();

    /** Registers an observer of `name` (an empty name observes every notification).
        The returned token removes it when destroyed. Any thread. */
    [[nodiscard]] NotificationToken addObserver(const QString &name, Callback callback,
                                                Delivery delivery = Delivery::PostingThread);

    /** Registers an observer that lives as long as `owner`: it is removed when `owner` is
        destroyed and never called after that. Call on the owner's thread. */
    void addObserver(QObject *owner, const QString &name, Callback callback,
                     Delivery delivery = Delivery::PostingThread);

    /** Posts a notification. Any thread; observers with PostingThread delivery run before
        this returns. */
    void post(const QString &name, const QVariant &object = {}, const QVariantMap &userInfo = {});

    /** Number of observers registered for `name` (tests and diagnostics). */
    int observerCount(const QString &name) const;

private:
    struct Entry;
    friend class NotificationToken;
    void remove(quint64 id);

    mutable std::mutex m_mutex;
    std::vector<std::shared_ptr<Entry>> m_entries;
    quint64 m_nextId = 1;
};
