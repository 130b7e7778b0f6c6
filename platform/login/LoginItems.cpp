/*
 * Switches login items on and off by writing or deleting one autostart file per identifier. Both
 * operations get their path from entryPath and give up when it is empty, so an unusable identifier
 * never reaches the file system. The registerItem method checks its arguments first, then the off
 * switches in an existing entry, and only then creates the folder and writes. Nothing is cached:
 * the file itself is the record.
 */
#include "platform/login/LoginItems.h"

#include "platform/foundation/BaseDirectories.h"
#include "platform/login/DesktopEntry.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

namespace {

void setError(QString *error, const QString &text)
{
    // A caller that does not need the reason may pass null.
    if (error)
        *error = text;
}

bool usableIdentifier(const QString &identifier)
{
    // The identifier becomes part of a path: a '/' could lead out of the autostart folder, and a
    // leading dot would make a hidden file.
    if (identifier.isEmpty() || identifier.startsWith(u'.') || identifier.contains(u'/'))
        return false;
    for (const QChar c : identifier) {
        if (c.category() == QChar::Other_Control)
            return false;
    }
    return true;
}

} // namespace

QString LoginItems::autostartDirectory()
{
    return baseDirectories::configHome() + QStringLiteral("/autostart");
}

QString LoginItems::entryPath(const QString &identifier)
{
    if (!usableIdentifier(identifier))
        return {};
    return autostartDirectory() + u'/' + identifier + QStringLiteral(".desktop");
}

bool LoginItems::registerItem(const QString &identifier, const QString &displayName,
                              const QString &program, QString *error)
{
    const QString path = entryPath(identifier);
    if (path.isEmpty()) {
        setError(error, QStringLiteral("Invalid login item identifier \"%1\"").arg(identifier));
        return false;
    }
    // Quoting comes first because a reader undoes the string escapes before it splits the line.
    // For /opt/a$b the quoted form is "/opt/a\$b", and the file then holds "/opt/a\\$b".
    const std::optional<QString> exec =
        DesktopEntry::escapeValue(DesktopEntry::quoteExecArgument(program));
    const std::optional<QString> name = DesktopEntry::escapeValue(displayName);
    // Only the form of the path is checked, not whether the program exists.
    if (!QFileInfo(program).isAbsolute() || !exec || !name || name->isEmpty()) {
        setError(error, QStringLiteral("Invalid login item program \"%1\"").arg(program));
        return false;
    }
    // A missing file reads as an empty map, so a first registration finds no off switch and goes
    // on.
    const QMap<QString, QString> existing = DesktopEntry::readFile(path);
    // The desktops' two off switches: Hidden=true, and GNOME's own autostart switch.
    const QString offSwitch =
        DesktopEntry::isTrue(existing, QStringLiteral("Hidden")) ? QStringLiteral("Hidden=true")
        : existing.value(QStringLiteral("X-GNOME-Autostart-enabled")) == QLatin1String("false")
            ? QStringLiteral("X-GNOME-Autostart-enabled=false")
            : QString();
    if (!offSwitch.isEmpty()) {
        setError(error,
                 QStringLiteral("Operation not permitted: the login item was turned off by the "
                                "user (%1 in %2)")
                     .arg(offSwitch, path));
        return false;
    }
    // Also succeeds when the folder is already there.
    if (!QDir().mkpath(autostartDirectory())) {
        setError(error, QStringLiteral("Cannot create the folder %1").arg(autostartDirectory()));
        return false;
    }

    // Both values go in through one arg() call, which replaces the markers in a single pass. With
    // chained calls, a display name containing "%2" would have the Exec text put into it.
    const QString text = QStringLiteral("[Desktop Entry]\n"
                                        "Type=Application\n"
                                        "Name=%1\n"
                                        "Exec=%2\n"
                                        "NoDisplay=true\n"
                                        "Terminal=false\n")
                             .arg(*name, *exec);
    QSaveFile file(path);
    // QSaveFile writes to a temporary file and puts it in place on commit, so a failure in any of
    // the three steps leaves the previous entry as it was.
    if (!file.open(QIODevice::WriteOnly) || file.write(text.toUtf8()) < 0 || !file.commit()) {
        setError(error, QStringLiteral("Cannot write %1: %2").arg(path, file.errorString()));
        return false;
    }
    return true;
}

bool LoginItems::unregisterItem(const QString &identifier, QString *error)
{
    const QString path = entryPath(identifier);
    if (path.isEmpty()) {
        setError(error, QStringLiteral("Invalid login item identifier \"%1\"").arg(identifier));
        return false;
    }
    QFile file(path);
    if (!file.exists()) {
        setError(error,
                 QStringLiteral("The login item is not registered (%1 not found)").arg(path));
        return false;
    }
    if (!file.remove()) {
        setError(error, QStringLiteral("Cannot remove %1: %2").arg(path, file.errorString()));
        return false;
    }
    return true;
}
