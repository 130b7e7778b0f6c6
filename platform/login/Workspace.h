#pragma once

#include <QString>

/** Running applications and application launches, by bundle identifier.

    A running application owns its bundle identifier as a name on the D-Bus session bus;
    an installed application is found through its desktop entry <identifier>.desktop in the
    applications folders of the XDG data directories. Main thread. */
class Workspace {
public:
    Workspace() = delete;

    /** Marks this process as the running application `bundleIdentifier` by owning that name
        on the session bus for the rest of its life. False when there is no session bus or
        another process already owns the name. May block briefly on the bus. */
    static bool registerRunningApplication(const QString &bundleIdentifier);

    /** True when some process owns `bundleIdentifier` on the session bus; false also when
        there is no session bus. May block briefly on the bus. */
    static bool isApplicationRunning(const QString &bundleIdentifier);

    /** Where the application `bundleIdentifier` can be started from: the path of its
        desktop entry in $XDG_DATA_HOME or $XDG_DATA_DIRS (entries with Hidden=true count as
        absent), else `fallbackProgram` when that is an executable file, else empty.
        Blocks on file I/O. */
    static QString urlForApplication(const QString &bundleIdentifier,
                                     const QString &fallbackProgram = {});

    /** Starts the application at `url` (a desktop entry or a program) detached from this
        process; the launched program gets no arguments from us. False when the entry cannot
        be read or the program cannot be started. Does not wait for it. */
    static bool openApplication(const QString &url);
};
