#include "platform/foundation/PrivateFolder.h"

#include <QDir>
#include <QFile>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

QString systemError(int number)
{
    return QString::fromLocal8Bit(std::strerror(number));
}

// Walks `path` from the root, one folder at a time, creating each missing one 0700. The
// folders on the way are opened only to be passed (O_PATH), which needs no right to list
// them: a parent such as a /home of mode 0711 may be passed but not read. The last one is
// opened to be used, without following a link when `followLast` is false. Gives its
// descriptor, or -1 with errno set.
int walk(const QString &path, bool followLast)
{
    const QStringList parts =
        QDir::cleanPath(QDir(path).absolutePath()).split(QLatin1Char('/'), Qt::SkipEmptyParts);
    constexpr int passing = O_PATH | O_DIRECTORY | O_CLOEXEC;
    int at = open("/", parts.isEmpty() ? O_RDONLY | O_DIRECTORY | O_CLOEXEC : passing);
    for (qsizetype i = 0; at >= 0 && i < parts.size(); ++i) {
        const QByteArray name = QFile::encodeName(parts[i]);
        const bool last = i == parts.size() - 1;
        const int flags =
            last ? O_RDONLY | O_DIRECTORY | O_CLOEXEC | (followLast ? 0 : O_NOFOLLOW) : passing;
        int next = openat(at, name.constData(), flags);
        if (next < 0 && errno == ENOENT) {
            if (mkdirat(at, name.constData(), 0700) == 0) {
                // The umask may have taken bits away; what we made is exactly 0700.
                next =
                    openat(at, name.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
                if (next >= 0 && fchmod(next, 0700) != 0) {
                    const int saved = errno;
                    close(next);
                    next = -1;
                    errno = saved;
                }
            } else if (errno == EEXIST) { // made by someone else just now
                next = openat(at, name.constData(), flags);
            }
        }
        const int saved = errno;
        close(at);
        errno = saved;
        at = next;
    }
    return at;
}

} // namespace

bool PrivateFolder::makePath(const QString &path, QString *error)
{
    const int fd = walk(path, true);
    if (fd < 0) {
        if (error)
            *error = systemError(errno);
        return false;
    }
    close(fd);
    return true;
}

int PrivateFolder::openOwn(const QString &path, QString *error, bool *notOwn)
{
    if (notOwn)
        *notOwn = false;
    const int fd = walk(path, false);
    QString reason;
    struct stat info {};
    if (fd < 0) {
        const int number = errno;
        struct stat link {};
        // A link there fails the no-follow open (ELOOP or ENOTDIR, as the kernel sees it).
        if ((number == ELOOP || number == ENOTDIR) &&
            lstat(QFile::encodeName(path).constData(), &link) == 0 && S_ISLNK(link.st_mode)) {
            reason = QStringLiteral("it is a symbolic link");
        } else {
            if (error)
                *error = systemError(number);
            return -1;
        }
    } else if (fstat(fd, &info) != 0) {
        if (error)
            *error = systemError(errno);
        close(fd);
        return -1;
    } else if (info.st_uid != geteuid()) {
        reason = QStringLiteral("it belongs to another user (uid %1)").arg(info.st_uid);
    } else if (info.st_mode & (S_IWGRP | S_IWOTH)) {
        reason = QStringLiteral("it is writable by %1 (mode %2)")
                     .arg(info.st_mode & S_IWGRP
                              ? (info.st_mode & S_IWOTH ? QStringLiteral("group and others")
                                                        : QStringLiteral("group"))
                              : QStringLiteral("others"))
                     .arg(info.st_mode & 07777, 4, 8, QLatin1Char('0'));
    } else {
        return fd;
    }
    if (fd >= 0)
        close(fd);
    if (notOwn)
        *notOwn = true;
    if (error)
        *error = reason;
    return -1;
}
