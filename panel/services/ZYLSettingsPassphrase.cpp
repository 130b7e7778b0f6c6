/*
 * Picks the passphrase from the first source that gives a non-empty value, so a blank setting
 * falls through to the next one. resolve() makes that search afresh for a given file, and
 * current() runs it once on the program's own file and keeps the bytes.
 */
#include "panel/services/ZYLSettingsPassphrase.h"

#include "platform/foundation/BaseDirectories.h"

#include <QFileInfo>
#include <QSettings>

#ifndef K7_SETTINGS_PASSPHRASE_DEFAULT
#error "K7_SETTINGS_PASSPHRASE_DEFAULT must come from the build configuration"
#endif

namespace {
const char *const kEnvironmentKey = "K7_SETTINGS_PASSPHRASE";
const QString kConfigKey = QStringLiteral("settingsFile/passphrase");
} // namespace

QByteArray ZYLSettingsPassphrase::current()
{
    // The static local is initialised once even if several threads arrive together; later changes
    // to the environment or the file take effect only in a new process.
    static const QByteArray passphrase = resolve(configFilePath());
    return passphrase;
}

QByteArray ZYLSettingsPassphrase::resolve(const QString &configFile)
{
    const QByteArray fromEnvironment = qgetenv(kEnvironmentKey);
    if (!fromEnvironment.isEmpty())
        return fromEnvironment;
    if (QFileInfo(configFile).isFile()) {
        const QSettings config(configFile, QSettings::IniFormat);
        const QString fromConfig = config.value(kConfigKey).toString();
        if (!fromConfig.isEmpty())
            return fromConfig.toUtf8();
    }
    return QByteArrayLiteral(K7_SETTINGS_PASSPHRASE_DEFAULT);
}

QString ZYLSettingsPassphrase::configFilePath()
{
    return baseDirectories::configHome() + QStringLiteral("/zyl/K7_Controller.conf");
}
