#pragma once

#include <QString>
#include <QVariant>
#include <QVariantList>
#include <QVariantMap>

#include <chrono>
#include <memory>
#include <mutex>

class QTimer;

/** The user defaults: a typed key-value store kept in a JSON file, so values come back
    with the type they were stored with (a routing matrix of booleans comes back as
    booleans, a name as text). Whole numbers come back as integers.

    The file is read once, when the defaults are made. Changes are kept in memory and
    written together `writeDelay` after the first of them, so a burst of changes (a wheel
    gesture over a crosspoint) costs one write; synchronize() writes at once, and so does
    the program's quit. Without an application object every change is written at once.
    A failed write prints which file and why; the changes stay pending for the next write.

    Thread-safe. */
class UserDefaults {
public:
    /** How long a change waits before it is written. */
    static constexpr std::chrono::milliseconds writeDelay{300};

    /** The standard defaults of this program. Their file is $K7_DEFAULTS_FILE when set,
        otherwise com.zyl.zylTarn.k7.json in the user's configuration folder. */
    static UserDefaults &standard();

    /** Defaults kept in `filePath` (tests and tools). */
    explicit UserDefaults(const QString &filePath);
    /** Writes what is still pending. */
    ~UserDefaults();

    QString filePath() const;

    bool contains(const QString &key) const;
    QVariant object(const QString &key) const;
    void set(const QString &key, const QVariant &value);
    void remove(const QString &key);

    /** Like the platform's typed getters: a missing or mistyped value gives false, 0, empty. */
    bool boolForKey(const QString &key) const;
    qint64 integerForKey(const QString &key) const;
    double doubleForKey(const QString &key) const;
    QString stringForKey(const QString &key) const;
    /** The stored list, or an empty list when the key is absent or holds no list. */
    QVariantList arrayForKey(const QString &key) const;

    /** Writes every change made so far at once (before an export, after an import, at
        quit). True when the file holds them all; false, after printing the file and the
        reason, when it could not be written. Any thread; blocks on file I/O. */
    bool synchronize();

    /** True while changes wait to be written. */
    bool hasPendingChanges() const;

    /** How many writes of the file this instance attempted (tests and measurements). */
    quint64 writeCount() const;

private:
    void changed();
    bool writeLocked();

    mutable std::mutex m_mutex;
    const QString m_path;
    QVariantMap m_values;
    bool m_pending = false;
    bool m_scheduled = false;
    QString m_lastError;
    quint64 m_writes = 0;
    std::unique_ptr<QTimer> m_timer;
};
