#pragma once

#include <QString>
#include <QVariantList>
#include <QVariantMap>

/** The aggregate devices this program created, kept in a JSON file so that the next run finds
    them again by UID. The audio server has no aggregate of its own that outlives a restart,
    so the record is ours; entries are only ever added, never removed.

    Not thread-safe: the owner serialises calls. */
class AggregateDeviceStore {
public:
    /** $XDG_STATE_HOME/k7/aggregate-devices.json (~/.local/state when the variable
        is unset or relative). */
    static QString defaultPath();

    explicit AggregateDeviceStore(QString path = defaultPath());

    /** Reads the file. A missing file gives no aggregates; an unreadable or corrupt one gives
        none and a message in `error`, and is moved aside on the next save so nothing is lost.
        Returns false on error. */
    bool load(QString *error = nullptr);

    /** The stored descriptions, in creation order. */
    const QVariantList &descriptions() const { return m_descriptions; }

    /** The stored description with this UID, or an empty map. */
    QVariantMap find(const QString &uid) const;

    /** Appends `description` and writes the file atomically. Returns false (and keeps the
        description out of the record) when the file cannot be written. */
    bool add(const QVariantMap &description, QString *error = nullptr);

    const QString &path() const { return m_path; }

private:
    QString m_path;
    QVariantList m_descriptions;
    bool m_corrupt = false;
};
