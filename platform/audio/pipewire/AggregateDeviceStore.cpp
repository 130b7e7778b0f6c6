/*
 * Keeps a list of aggregate descriptions in memory and a JSON array of the same entries on disk.
 * load() fills the memory copy from the file, find() searches that copy by UID, and add() writes
 * the extended list to disk first and takes it into memory only after that has succeeded. A file
 * that does not parse sets a flag, which makes the next add() rename it before writing. load() has
 * to run before add(), because add() replaces the whole file with what is in memory plus the new
 * entry.
 */
#include "platform/audio/pipewire/AggregateDeviceStore.h"

#include "platform/audio/AudioDeviceTypes.h"
#include "platform/foundation/BaseDirectories.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>

QString AggregateDeviceStore::defaultPath()
{
    return baseDirectories::stateHome() + QStringLiteral("/k7/aggregate-devices.json");
}

AggregateDeviceStore::AggregateDeviceStore(QString path) : m_path(std::move(path)) {}

bool AggregateDeviceStore::load(QString *error)
{
    // Cleared before anything can fail, so an error return leaves an empty list and not the
    // entries of an earlier load.
    m_descriptions.clear();
    m_corrupt = false;
    QFile file(m_path);
    if (!file.exists())
        return true;
    if (!file.open(QIODevice::ReadOnly)) {
        if (error)
            *error = QStringLiteral("cannot read %1: %2").arg(m_path, file.errorString());
        return false;
    }
    QJsonParseError parseError;
    const QJsonDocument doc = QJsonDocument::fromJson(file.readAll(), &parseError);
    // Valid JSON with an object at the top counts as corrupt too, and so does a file of zero
    // bytes.
    if (parseError.error != QJsonParseError::NoError || !doc.isArray()) {
        m_corrupt = true;
        if (error)
            *error = QStringLiteral("%1 is not a list of aggregate devices; it is left as it is")
                         .arg(m_path);
        return false;
    }
    for (const QJsonValue &value : doc.array()) {
        // A value that is not an object becomes an empty map here, so the UID test below drops it
        // as well.
        const QVariantMap entry = value.toObject().toVariantMap();
        // Entries without a UID cannot be found again; skip them rather than fail the file.
        if (!entry.value(AudioAggregateKey::UID).toString().isEmpty())
            m_descriptions.append(entry);
    }
    return true;
}

QVariantMap AggregateDeviceStore::find(const QString &uid) const
{
    // add() does not check for duplicates; if two entries share a UID, the older one is found.
    for (const QVariant &entry : m_descriptions)
        if (entry.toMap().value(AudioAggregateKey::UID).toString() == uid)
            return entry.toMap();
    return {};
}

bool AggregateDeviceStore::add(const QVariantMap &description, QString *error)
{
    // QSaveFile does not create directories. A failure here shows up when the file is opened
    // below.
    QDir().mkpath(QFileInfo(m_path).absolutePath());
    if (m_corrupt) {
        // Keep the unreadable file for the user instead of writing over it.
        const QString aside = m_path + QStringLiteral(".corrupt");
        // QFile::rename() does not replace an existing file, so an older copy has to go first;
        // only the latest one is kept.
        QFile::remove(aside);
        QFile::rename(m_path, aside);
        m_corrupt = false;
    }
    QVariantList next = m_descriptions;
    next.append(description);
    QSaveFile file(m_path);
    if (!file.open(QIODevice::WriteOnly)) {
        if (error)
            *error = QStringLiteral("cannot write %1: %2").arg(m_path, file.errorString());
        return false;
    }
    // The result is not checked here: QSaveFile remembers a write error and then makes commit()
    // fail, leaving the old file in place.
    file.write(QJsonDocument(QJsonArray::fromVariantList(next)).toJson());
    if (!file.commit()) {
        if (error)
            *error = QStringLiteral("cannot write %1: %2").arg(m_path, file.errorString());
        return false;
    }
    m_descriptions = std::move(next);
    return true;
}
