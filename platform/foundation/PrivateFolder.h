#pragma once

#include <QString>

/** Folders the program keeps its own files in. Every folder it has to create on the way is
    made with mode 0700 whatever the umask, so that no other user reads or changes what it
    holds. Any thread; blocks only on the file system. */
class PrivateFolder {
public:
    /** Creates the missing folders of `path` (absolute, or relative to the working folder).
        True when `path` is a folder afterwards; false with the system's reason in `error`. */
    static bool makePath(const QString &path, QString *error = nullptr);

    /** Creates what is missing as makePath does, then opens the folder `path` names and takes
        it only when it is the user's own: not a symbolic link itself (links on the way to it
        are followed), owned by the effective user, and writable by neither group nor others.
        Gives a close-on-exec descriptor of the folder, or -1 with the reason in `error`;
        `notOwn` is set when the folder is there but is not the user's own. */
    static int openOwn(const QString &path, QString *error = nullptr, bool *notOwn = nullptr);
};
