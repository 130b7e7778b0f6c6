/*
 * Tracks running programs through names on the session bus, and finds and starts programs through
 * their desktop entries. A process claims its identifier with registerRunningApplication and
 * isApplicationRunning looks for an owner of that name, so both must be given the same string.
 * What urlForApplication returns, a .desktop file or an executable, can go straight to
 * openApplication, which tells the two apart by the suffix.
 */
#include "platform/login/Workspace.h"

#include "platform/foundation/BaseDirectories.h"
#include "platform/foundation/Console.h"
#include "platform/login/DesktopEntry.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>

namespace {

QDBusConnection sessionBus()
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    static bool reported = false;
    if (!bus.isConnected() && !reported) {
        reported = true;
        console::log(QStringLiteral("no D-Bus session bus: %1").arg(bus.lastError().message()));
    }
    return bus;
}

} // namespace

bool Workspace::registerRunningApplication(const QString &bundleIdentifier)
{
    QDBusConnection bus = sessionBus();
    // Fails when another process already owns the name, so a false result can also mean that a
    // second instance is starting.
    return bus.isConnected() && bus.registerService(bundleIdentifier);
}

bool Workspace::isApplicationRunning(const QString &bundleIdentifier)
{
    QDBusConnection bus = sessionBus();
    if (!bus.isConnected())
        return false;
    const QDBusReply<bool> reply = bus.interface()->isServiceRegistered(bundleIdentifier);
    // A failed query counts as not running.
    return reply.isValid() && reply.value();
}

QString Workspace::urlForApplication(const QString &bundleIdentifier,
                                     const QString &fallbackProgram)
{
    if (!bundleIdentifier.isEmpty() && !bundleIdentifier.contains(u'/')) {
        // The first entry of that name along the data path decides, even when it is hidden.
        // Qt takes a relative $XDG_DATA_HOME as it stands; the folders of $XDG_DATA_DIRS follow.
        QStringList folders =
            QStandardPaths::standardLocations(QStandardPaths::ApplicationsLocation);
        // Qt's own idea of the user folder is taken out before ours goes in front, so the user's
        // entries are searched first and a differing Qt path is not searched at all.
        folders.removeAll(QStandardPaths::writableLocation(QStandardPaths::ApplicationsLocation));
        folders.prepend(baseDirectories::dataHome() + QStringLiteral("/applications"));
        const QString name = bundleIdentifier + QStringLiteral(".desktop");
        for (const QString &folder : std::as_const(folders)) {
            const QString entry = folder + u'/' + name;
            if (!QFileInfo(entry).isFile())
                continue;
            if (!DesktopEntry::isTrue(DesktopEntry::readFile(entry), QStringLiteral("Hidden")))
                return entry;
            // A hidden entry ends the search, so a user's copy with Hidden=true masks the
            // system-wide one; only the fallback program is left.
            break;
        }
    }
    const QFileInfo program(fallbackProgram);
    if (!fallbackProgram.isEmpty() && program.isFile() && program.isExecutable())
        return program.absoluteFilePath();
    return {};
}

bool Workspace::openApplication(const QString &url)
{
    if (!url.endsWith(QLatin1String(".desktop")))
        return QProcess::startDetached(url, {});

    const QMap<QString, QString> entry = DesktopEntry::readFile(url);
    // An unreadable file or a missing Exec key gives an empty string here, which parseExec
    // refuses.
    const std::optional<QStringList> command =
        DesktopEntry::parseExec(DesktopEntry::unescapeValue(entry.value(QStringLiteral("Exec"))));
    if (!command)
        return false;
    const QString workingDirectory =
        DesktopEntry::unescapeValue(entry.value(QStringLiteral("Path")));
    // Without a Path key the program starts in the home folder instead of inheriting this
    // process's current directory.
    return QProcess::startDetached(command->first(), command->mid(1),
                                   workingDirectory.isEmpty() ? baseDirectories::home()
                                                              : workingDirectory);
}
