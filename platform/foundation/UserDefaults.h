#pragma once

#include <QSet>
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

    Several processes may share the file (one user in two desktop sessions). A read looks
    at the file's identity (one stat) and reads it again when another process replaced it;
    a write takes the file's lock ("<file>.lock", flock), reads the file again, puts in only
    the keys this process changed since its last write and replaces the file atomically. So
    a change made elsewhere is seen at the next read, and survives this process's writes.

    Changes are written together `writeDelay` after the first of them, so a burst of changes
    (a wheel gesture over a crosspoint) costs one write; synchronize() writes at once, and
    so does the program's quit. Without an application object every change is written at
    once. A failed write prints which file and why; the changes stay pending for the next
    write. A file that cannot be read, or is larger than `maximumFileSize`, is kept aside
    under a new name (never overwritten) with a message, and the values read before (at
    start: none) stay in use.

    A write waits for the lock at most `lockWait`: a process that keeps it (a panel stalled
    on a slow disk, a sync tool) must not freeze the window. The lock is never taken through
    a symbolic link. Either way the changes stay in memory with one message, and are tried
    again every `lockRetryInterval` until they are on disk.

    Thread-safe: every member takes the instance's mutex, and a write takes the file lock
    inside it. */
class UserDefaults {
public:
    /** How long a change waits before it is written. */
    static constexpr std::chrono::milliseconds writeDelay{300};
    /** How long a write waits for another process to let go of the file's lock. */
    static constexpr std::chrono::milliseconds lockWait{250};
    /** How often changes the lock kept back are tried again (with an application object). */
    static constexpr std::chrono::milliseconds lockRetryInterval{1000};
    /** A larger file is not read: the program writes a few kilobytes. */
    static constexpr qint64 maximumFileSize = 4 * 1024 * 1024;

    /** Installs what bounds the wait for the file's lock: a handler of the signal that ends
        it (SIGRTMAX), whose default action would otherwise end the program. Call first thing
        in main(); every instance calls it too, and calls after the first do nothing. False,
        after one console line, when it cannot be installed: then a write does not wait for
        a held lock, and its changes are tried again later. */
    static bool prepareLockWait();

    /** The standard defaults of this program. Their file is $K7_DEFAULTS_FILE when set,
        otherwise com.zyl.zylTarn.k7.json in the user's configuration folder. */
    static UserDefaults &standard();

    /** Defaults kept in `filePath` (tests and tools). */
    explicit UserDefaults(const QString &filePath);
    /** Writes what is still pending, as saveBeforeQuit() does. */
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
        reason, when it could not be written. Any thread; blocks on file I/O, and on the
        file's lock for at most `lockWait`. */
    bool synchronize();

    /** The program's last write: like synchronize(), and what it could not write is named
        on the console and given up, so that nothing waits for it afterwards. Called when the
        application's event loop ends and when the instance goes. */
    void saveBeforeQuit();

    /** True while changes wait to be written. */
    bool hasPendingChanges() const;

    /** True while the changes wait for the file's lock (another process holds it, or a link
        stands in its place): with an application object they reach the disk on their own
        once it is free. */
    bool waitsForLock() const;

    /** How many writes of the file this instance attempted (tests and measurements). */
    quint64 writeCount() const;

private:
    /** Which file the path named when it was last looked at. */
    struct FileIdentity {
        bool known = false; // false: not looked at yet
        bool exists = false;
        quint64 device = 0, inode = 0;
        qint64 size = 0, modified = 0; // modified in ns; not the change time, which a link
                                       // made to keep the file aside moves
        bool operator==(const FileIdentity &) const = default;
    };

    void refreshLocked() const;
    void changed(const QString &key);
    bool writeLocked(std::chrono::milliseconds wait, bool lastWrite = false);
    void startTimer(std::chrono::milliseconds delay);

    mutable std::mutex m_mutex;
    const QString m_path;
    mutable QVariantMap m_values; // the file as last read, with this process's changes over it
    mutable FileIdentity m_seen;
    mutable int m_held = -1; // the file of m_seen, open
    QSet<QString> m_changed; // keys set or removed here and not yet written
    bool m_scheduled = false;
    // The last write found the lock taken or a link in its place: a timer tries again.
    bool m_waitingForLock = false;
    QString m_lastError;
    quint64 m_writes = 0;
    std::unique_ptr<QTimer> m_timer;
};
