/*
 * Keeps a locked list of observers and hands each posted notification to those whose name matches.
 * post() copies the matching entries under the mutex and calls them after releasing it, so
 * callbacks may add, remove or post without deadlock. Removal, by a token or by the owner's
 * destruction, goes through remove(), which clears the entry's alive flag. Every delivery checks
 * that flag first, so a removed entry still held by a running or queued delivery is skipped.
 */
#include "platform/foundation/NotificationCenter.h"

#include "platform/foundation/Dispatch.h"

#include <QCoreApplication>
#include <QPointer>
#include <QThread>

#include <atomic>

struct NotificationCenter::Entry {
    quint64 id = 0;
    QString name;
    Callback callback;
    Delivery delivery = Delivery::PostingThread;
    std::atomic<bool> alive{true};
    // Tells an entry that never had an owner from one whose owner is gone; the QPointer is null in
    // both.
    bool ownerBound = false;
    QPointer<QObject> owner;
};

NotificationToken::NotificationToken(NotificationToken &&other) noexcept : m_id(other.m_id)
{
    other.m_id = 0;
}

NotificationToken &NotificationToken::operator=(NotificationToken &&other) noexcept
{
    if (this != &other) {
        // The observer held so far is removed before the other id is taken. The self check keeps a
        // token from removing its own observer.
        reset();
        m_id = other.m_id;
        other.m_id = 0;
    }
    return *this;
}

NotificationToken::~NotificationToken()
{
    reset();
}

void NotificationToken::reset()
{
    if (m_id != 0) {
        NotificationCenter::defaultCenter().remove(m_id);
        m_id = 0;
    }
}

NotificationCenter &NotificationCenter::defaultCenter()
{
    static NotificationCenter center;
    return center;
}

NotificationToken NotificationCenter::addObserver(const QString &name, Callback callback,
                                                  Delivery delivery)
{
    auto entry = std::make_shared<Entry>();
    entry->name = name;
    entry->callback = std::move(callback);
    entry->delivery = delivery;
    std::lock_guard lock(m_mutex);
    entry->id = m_nextId++;
    m_entries.push_back(entry);
    return NotificationToken(entry->id);
}

void NotificationCenter::addObserver(QObject *owner, const QString &name, Callback callback,
                                     Delivery delivery)
{
    auto entry = std::make_shared<Entry>();
    entry->name = name;
    entry->callback = std::move(callback);
    entry->delivery = delivery;
    entry->ownerBound = true;
    entry->owner = owner;
    quint64 id;
    {
        std::lock_guard lock(m_mutex);
        id = entry->id = m_nextId++;
        m_entries.push_back(entry);
    }
    QObject::connect(owner, &QObject::destroyed, [this, id] { remove(id); });
}

void NotificationCenter::remove(quint64 id)
{
    std::lock_guard lock(m_mutex);
    for (auto it = m_entries.begin(); it != m_entries.end(); ++it) {
        if ((*it)->id == id) {
            (*it)->alive.store(false, std::memory_order_release);
            m_entries.erase(it);
            return;
        }
    }
}

int NotificationCenter::observerCount(const QString &name) const
{
    std::lock_guard lock(m_mutex);
    int n = 0;
    // Names are compared exactly, so an observer of everything, with its empty name, is not
    // counted under another name.
    for (const auto &e : m_entries)
        n += e->name == name ? 1 : 0;
    return n;
}

void NotificationCenter::post(const QString &name, const QVariant &object,
                              const QVariantMap &userInfo)
{
    std::vector<std::shared_ptr<Entry>> matching;
    {
        std::lock_guard lock(m_mutex);
        for (const auto &e : m_entries)
            if (e->name.isEmpty() || e->name == name)
                matching.push_back(e);
    }
    const Notification note{name, object, userInfo};
    for (const auto &e : matching) {
        // Captures by value, since a queued delivery can run after post() has returned.
        auto deliver = [e, note] {
            if (!e->alive.load(std::memory_order_acquire))
                return;
            if (e->ownerBound && e->owner.isNull())
                return;
            e->callback(note);
        };
        QCoreApplication *app = QCoreApplication::instance();
        // A main-thread observer is called at once when the post comes from the main thread or no
        // application exists; otherwise its call is queued.
        if (e->delivery == Delivery::MainThread && app && QThread::currentThread() != app->thread())
            postToThreadOf(app, deliver);
        else
            deliver();
    }
}
