#include "platform/foundation/BaseDirectories.h"

#include "platform/foundation/Console.h"

#include <QDir>

#include <atomic>

namespace baseDirectories {

namespace {

QString home(const char *variable, const QString &fallback, std::atomic<bool> &said)
{
    const QString value = qEnvironmentVariable(variable);
    if (QDir::isAbsolutePath(value))
        return value;
    const QString used = QDir::homePath() + fallback;
    if (!value.isEmpty() && !said.exchange(true))
        console::log(QStringLiteral("%1 is not an absolute path (%2); %3 is used instead.")
                         .arg(QLatin1String(variable), value, used));
    return used;
}

} // namespace

QString configHome()
{
    static std::atomic<bool> said{false};
    return home("XDG_CONFIG_HOME", QStringLiteral("/.config"), said);
}

QString dataHome()
{
    static std::atomic<bool> said{false};
    return home("XDG_DATA_HOME", QStringLiteral("/.local/share"), said);
}

QString stateHome()
{
    static std::atomic<bool> said{false};
    return home("XDG_STATE_HOME", QStringLiteral("/.local/state"), said);
}

} // namespace baseDirectories
