#pragma once

#include <QByteArray>
#include <QString>

/** The process-wide signal side of the crash reporter. Internal to this library. */
class CrashSignalHandler {
public:
    /** What the handler writes and where; copied at install time, so the handler itself
        touches nothing that may change under it. */
    struct Target {
        /** The checked storage folder; install keeps a descriptor of its own. */
        int directoryFd = -1;
        QByteArray processName;
        QByteArray processPath;
        QByteArray parentProcessName;
        QByteArray identifier;
        QByteArray version;
        QByteArray incidentId;
        QByteArray osName;
        QByteArray osRelease;
        QByteArray osVersion;
        QByteArray machine;
    };

    /** Installs the handlers (once) and points them at `target`; gives the calling thread an
        alternate signal stack when it has none. Call from a normal (non-signal) context.
        False with `error` when the folder's descriptor cannot be kept or sigaction or
        sigaltstack fails. */
    static bool install(const Target &target, QString *error);
};
