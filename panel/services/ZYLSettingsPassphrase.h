#pragma once

#include <QByteArray>
#include <QString>

/** The passphrase of the settings file, a setting of the program so that files exported on
    one computer open on another. It comes from $K7_SETTINGS_PASSPHRASE when set (tests),
    else from "settingsFile/passphrase" in the program's configuration file, else from the
    default built into the program. It is never printed or logged. */
class ZYLSettingsPassphrase {
public:
    /** The passphrase's UTF-8 bytes, read once per process on first use. Any thread. */
    static QByteArray current();

    /** Reads the passphrase afresh, taking the configuration from `configFile` (a missing
        or unreadable file counts as unset). An empty value counts as unset. Any thread. */
    static QByteArray resolve(const QString &configFile);

    /** The program's configuration file: K7_Controller.conf in the user's "zyl" config folder. */
    static QString configFilePath();
};
