#pragma once

#include <QString>

/** Starting the panel at login: registers the launch helper K7LaunchHelper as the login
    item and tells a helper that is already running to quit. Never instantiated.

    The helper is the program K7LaunchHelper beside this program's executable, or the one
    that $K7_LAUNCH_HELPER names. */
class AppAutoStartUtils {
public:
    AppAutoStartUtils() = delete;

    enum class ServiceOperation { Register, Unregister };

    /** Registers (true) or unregisters (false) the helper as the login item, printing the
        outcome, then posts the quit request if the helper runs. A missing helper prints
        "launcherApp no exist" and its path and does nothing more. Main thread; blocks
        briefly on file I/O and the session bus. */
    static void setAutoStart(bool enable);

    /** Runs `operation` for the helper's login item; prints `successText` on success, the
        error otherwise. Main thread. */
    static void registerLoginItemService(ServiceOperation operation, const QString &successText);

    /** The helper program's path (whether or not it exists). */
    static QString helperPath();
};
