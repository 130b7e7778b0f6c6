#pragma once

#include "tests/support/CraftedReport.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QString>

/** Writes `bytes` to the file at `path`; false when that fails. */
inline bool writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

/** Leaves a crash report of an earlier run under the data folder `data` ($XDG_DATA_HOME), in
    folders only their owner may enter, as the panel makes them. The reports' folder, or an
    empty string when it could not be made. */
inline QString leavePendingReport(const QString &data)
{
    const QString reports = data + QStringLiteral("/K7_Controller/CrashReports");
    if (!QDir().mkpath(reports))
        return {};
    for (const QString &folder : {data, data + QStringLiteral("/K7_Controller"), reports})
        if (!QFile::setPermissions(folder, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner))
            return {};
    return writeFile(reports + QStringLiteral("/pending.k7crash"), CraftedReport().bytes())
               ? reports
               : QString();
}
