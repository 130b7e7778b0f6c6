#pragma once

#include <QString>
#include <QVariant>
#include <QVariantList>

#include <memory>
#include <mutex>

class QSettings;

/** The user defaults: a typed key-value store kept in a JSON file, so values come back
    with the type they were stored with (a routing matrix of booleans comes back as
    booleans, a name as text). Whole numbers come back as integers.

    Thread-safe; every setter writes the file through at once. */
class UserDefaults {
public:
    /** The standard defaults of this program. Their file is $K7_DEFAULTS_FILE when set,
        otherwise com.zyl.zylTarn.k7.json in the user's configuration folder. */
    static UserDefaults &standard();

    /** Defaults kept in `filePath` (tests and tools). */
    explicit UserDefaults(const QString &filePath);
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

    /** Reloads from disk and writes pending changes. */
    void synchronize();

private:
    mutable std::mutex m_mutex;
    std::unique_ptr<QSettings> m_settings;
};
