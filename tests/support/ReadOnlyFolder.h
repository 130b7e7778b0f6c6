#pragma once

#include <QFile>
#include <QString>

#include <cstring>
#include <fcntl.h>
#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

/** Makes a folder read-only while it lives, also when the tests run as root: the calling
    thread puts down the capabilities that let root write anywhere, and takes them up again
    at the end. Files in the folder stay as writable as they were. */
class ReadOnlyFolder {
public:
    explicit ReadOnlyFolder(const QString &path) : m_path(path)
    {
        m_header.version = _LINUX_CAPABILITY_VERSION_3;
        m_header.pid = 0;
        m_dropped = syscall(SYS_capget, &m_header, m_saved) == 0;
        if (m_dropped) {
            __user_cap_data_struct less[2];
            std::memcpy(less, m_saved, sizeof less);
            for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER})
                less[CAP_TO_INDEX(cap)].effective &= ~CAP_TO_MASK(cap);
            m_dropped = syscall(SYS_capset, &m_header, less) == 0;
        }
        QFile::setPermissions(path, QFile::ReadOwner | QFile::ExeOwner | QFile::ReadGroup |
                                        QFile::ExeGroup | QFile::ReadOther | QFile::ExeOther);
    }
    ~ReadOnlyFolder()
    {
        QFile::setPermissions(m_path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner |
                                          QFile::ReadGroup | QFile::ExeGroup | QFile::ReadOther |
                                          QFile::ExeOther);
        if (m_dropped)
            syscall(SYS_capset, &m_header, m_saved);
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
    QString m_path;
    __user_cap_header_struct m_header{};
    __user_cap_data_struct m_saved[2]{};
    bool m_dropped = false;
};
