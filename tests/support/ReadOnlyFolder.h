#pragma once

#include "tests/support/WithoutFileOverride.h"

#include <QFile>
#include <QString>

#include <fcntl.h>
#include <unistd.h>

/** Makes a folder read-only while it lives, also when the tests run as root: the calling
    thread puts down the capabilities that let root write anywhere, and takes them up again
    at the end. Files in the folder stay as writable as they were. */
class ReadOnlyFolder {
public:
    explicit ReadOnlyFolder(const QString &path) : m_path(path)
    {
        QFile::setPermissions(path, QFile::ReadOwner | QFile::ExeOwner | QFile::ReadGroup |
                                        QFile::ExeGroup | QFile::ReadOther | QFile::ExeOther);
    }
    ~ReadOnlyFolder()
    {
        QFile::setPermissions(m_path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner |
                                          QFile::ReadGroup | QFile::ExeGroup | QFile::ReadOther |
                                          QFile::ExeOther);
    }
    ReadOnlyFolder(const ReadOnlyFolder &) = delete;
    ReadOnlyFolder &operator=(const ReadOnlyFolder &) = delete;

    /** True when the folder really takes no new file: a file made there is refused. */
    bool holds() const
    {
        const QByteArray probe = QFile::encodeName(m_path + QStringLiteral("/.probe"));
        const int fd = open(probe.constData(), O_WRONLY | O_CREAT | O_EXCL, 0600);
        if (fd < 0)
            return true;
        close(fd);
        unlink(probe.constData());
        return false;
    }

private:
    WithoutFileOverride m_asOwner;
    QString m_path;
};
