#pragma once

#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <optional>

/** An aggregate device's description (the dictionary of AudioAggregateKey keys) read into its
    parts, so that every backend reads it the same way. */
struct AggregateDescription {
    QString name;
    QString uid;
    /** The main sub-device's UID: the device whose clock the aggregate follows. */
    QString mainUID;
    /** Every sub-device's UID, the main one first, each once, in the order given. */
    QStringList subDeviceUIDs;

    /** Reads `description`. Nothing when the name, the UID, the main sub-device or the
        sub-device list is missing or empty. Any thread. */
    static std::optional<AggregateDescription> parse(const QVariantMap &description);
};
