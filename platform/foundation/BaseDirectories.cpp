/*
 * Turns HOME and the XDG variables into folder names, falling back step by step when a value is
 * not usable. The three XDG functions go through folder(), which takes an absolute value if
 * usable() can name it and otherwise appends its fallback to home(). home() itself falls back to
 * the password database and then to the root folder. The variables are read anew on each call,
 * while the log flags, the account's home and the opened descriptors last as long as the process.
 */
#include "platform/foundation/BaseDirectories.h"

#include "platform/foundation/Console.h"

#include <QDir>
#include <QFile>
#include <QHash>
#include <QStringDecoder>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <optional>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace baseDirectories {

namespace {

// Gives `bytes`, an absolute path, as a file name Qt keeps byte for byte, or nothing with the
// reason in `why`. A name that is not UTF-8 is named through a descriptor of the folder,
// opened once for the life of the process.
std::optional<QString> usable(const QByteArray &bytes, QString *why)
{
    // Stateless makes a sequence cut off at the end count as an error instead of being held back
    // for a next call.
    QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString text = utf8(bytes);
    if (!utf8.hasError())
        return text;

    static std::mutex mutex;
    static QHash<QByteArray, int> opened;
    // Held across the open, so two threads asking for the same bytes share one descriptor.
    // Failures are not stored, so a later call tries again.
    const std::lock_guard lock(mutex);
    int fd = opened.value(bytes, -1);
    if (fd < 0) {
        fd = open(bytes.constData(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) {
            *why = QString::fromLocal8Bit(std::strerror(errno));
            return std::nullopt;
        }
        opened.insert(bytes, fd);
    }
    const QString named = QStringLiteral("/proc/self/fd/%1").arg(fd);
    struct stat through {};
    struct stat direct {};
    // The name is good only if it leads to the very folder the descriptor holds. Inode numbers are
    // unique just within one device, so both are compared.
    if (stat(QFile::encodeName(named).constData(), &through) != 0 || fstat(fd, &direct) != 0 ||
        through.st_ino != direct.st_ino || through.st_dev != direct.st_dev) {
        *why = QStringLiteral("it is not UTF-8, and /proc cannot name it");
        return std::nullopt;
    }
    return named;
}

// The home folder of the account the program runs as, from the password database.
QByteArray accountHome()
{
    static const QByteArray home = [] {
        const long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
        std::vector<char> buffer(hint > 0 ? size_t(hint) : 16384);
        passwd entry{};
        passwd *found = nullptr;
        int error = 0;
        // The buffer doubles while the entry does not fit: from 16384 bytes, used without a hint,
        // six doublings reach the 1 MiB limit. If ERANGE still stands there, the result is empty.
        while ((error = getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &found)) ==
                   ERANGE &&
               buffer.size() < (size_t(1) << 20))
            buffer.resize(buffer.size() * 2);
        // pw_dir points into the buffer, so the path is copied out before that is freed.
        return error == 0 && found && found->pw_dir ? QByteArray(found->pw_dir) : QByteArray();
    }();
    return home;
}

// The line that says why a variable's value is not used, and what is used instead.
QString notUsed(const char *variable, const QByteArray &value, const QString &why,
                const QString &used)
{
    if (value.isEmpty())
        return QStringLiteral("%1 is empty; %2 is used instead.")
            .arg(QLatin1String(variable), used);
    if (!value.startsWith('/'))
        return QStringLiteral("%1 is not an absolute path (%2); %3 is used instead.")
            .arg(QLatin1String(variable), QString::fromLocal8Bit(value), used);
    return QStringLiteral("%1 (%2) cannot be used: %3; %4 is used instead.")
        .arg(QLatin1String(variable), QString::fromLocal8Bit(value), why, used);
}

QString folder(const char *variable, const QString &fallback, std::atomic<bool> &said)
{
    const QByteArray value = qgetenv(variable);
    QString why;
    if (value.startsWith('/')) {
        if (const std::optional<QString> path = usable(value, &why))
            return *path;
    }
    const QString used = home() + fallback;
    // An unset or empty variable stays silent; XDG_CONFIG_HOME=conf is logged once and gives
    // ~/.config.
    if (!value.isEmpty() && !said.exchange(true))
        console::log(notUsed(variable, value, why, used));
    return used;
}

} // namespace

QString home()
{
    static std::atomic<bool> said{false};
    const QByteArray value = qgetenv("HOME");
    QString why;
    if (value.startsWith('/')) {
        if (const std::optional<QString> path = usable(value, &why))
            return *path;
    }
    const QByteArray account = accountHome();
    // The reason the account's folder fails is dropped, since the log line is about HOME.
    QString unused;
    std::optional<QString> used;
    if (account.startsWith('/'))
        used = usable(account, &unused);
    if (!used)
        used = QDir::rootPath();
    // Unlike in folder(), an unset or empty HOME is logged too.
    if (!said.exchange(true))
        console::log(notUsed("HOME", value, why, *used));
    return *used;
}

QString configHome()
{
    static std::atomic<bool> said{false};
    return folder("XDG_CONFIG_HOME", QStringLiteral("/.config"), said);
}

QString dataHome()
{
    static std::atomic<bool> said{false};
    return folder("XDG_DATA_HOME", QStringLiteral("/.local/share"), said);
}

QString stateHome()
{
    static std::atomic<bool> said{false};
    return folder("XDG_STATE_HOME", QStringLiteral("/.local/state"), said);
}

} // namespace baseDirectories
