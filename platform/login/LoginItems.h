#pragma once

#include <QString>

/** The login-item service: a program registered under an identifier is started when the
    user logs in. Each login item is an XDG autostart desktop entry,
    <identifier>.desktop in $XDG_CONFIG_HOME/autostart (~/.config/autostart by default).

    A user who turned the item off in the desktop's start-up settings (Hidden=true, or
    X-GNOME-Autostart-enabled=false, in that entry) keeps it off: registering again does not
    switch it back on.

    Main thread (or any single thread); blocks briefly on file I/O. */
class LoginItems {
public:
    LoginItems() = delete;

    /** The folder of the user's autostart entries. */
    static QString autostartDirectory();

    /** Where the entry of `identifier` lives; empty for an identifier that cannot name a
        file (empty, or holding '/' or a control character). */
    static QString entryPath(const QString &identifier);

    /** Writes the entry that starts `program` (an absolute path) at login, replacing the
        file atomically. False with a readable `error` when the identifier or path cannot
        be used, the user turned the item off, or the file cannot be written. */
    static bool registerItem(const QString &identifier, const QString &displayName,
                             const QString &program, QString *error);

    /** Removes the entry. False with `error` when there is none or it cannot be removed. */
    static bool unregisterItem(const QString &identifier, QString *error);
};
