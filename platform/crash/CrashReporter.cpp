/*
 * Keeps one pending crash report in a private folder and prepares the signal handler that writes
 * it. Control starts in create, which opens and checks the folder and clears old temporaries.
 * Next, enable gathers the process and system details and hands them, with the folder's
 * descriptor, to CrashSignalHandler::install. The remaining methods let a later run find, load,
 * set aside or delete the report. They share the descriptor and the pending name, so they act on
 * the same folder the handler was given.
 */
#include "platform/crash/CrashReporter.h"

#include "platform/crash/CrashRecordFormat.h"
#include "platform/crash/CrashSignalHandler.h"
#include "platform/foundation/PrivateFolder.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QUuid>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

namespace {

// Gives an empty array when the file cannot be opened, so callers need no error path. Trimming
// drops the newline that ends a /proc comm entry.
QByteArray firstLineOf(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return file.readLine().trimmed();
}

// Removes the handler's temporaries that a process left when it ended between writing and
// renaming its report: only the user's own files, and only those old enough that no crash
// can still be writing them.
void removeStaleTemporaries(int directory)
{
    // Opening "." gives the listing a descriptor of its own: closedir closes the one it was given,
    // while the caller's must stay open for the reporter.
    const int listing = openat(directory, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listing < 0)
        return;
    DIR *entries = fdopendir(listing);
    // fdopendir takes over the descriptor only when it succeeds, so after a failure it is still
    // ours to close.
    if (!entries) {
        close(listing);
        return;
    }
    const std::size_t prefix = std::strlen(crashrecord::kTemporaryName);
    const time_t now = time(nullptr);
    while (const dirent *entry = readdir(entries)) {
        if (std::strncmp(entry->d_name, crashrecord::kTemporaryName, prefix) != 0)
            continue;
        struct stat info {};
        // A link is judged by its own owner and age, not its target's. A modification time in the
        // future makes the difference negative, so that file stays.
        if (fstatat(directory, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0 ||
            S_ISDIR(info.st_mode) || info.st_uid != geteuid() ||
            now - info.st_mtime < crashrecord::kStaleTemporarySeconds)
            continue;
        unlinkat(directory, entry->d_name, 0);
    }
    closedir(entries);
}

} // namespace

std::unique_ptr<CrashReporter> CrashReporter::create(const CrashReporterConfig &config,
                                                     QString *error, bool *notOwn)
{
    if (notOwn)
        *notOwn = false;
    if (config.storageDirectory.isEmpty()) {
        if (error)
            *error = QStringLiteral("no storage folder");
        return nullptr;
    }
    const QString directory = QDir(config.storageDirectory).absolutePath();
    QString why;
    bool foreign = false;
    const int fd = PrivateFolder::openOwn(directory, &why, &foreign);
    if (fd < 0) {
        if (notOwn)
            *notOwn = foreign;
        if (error)
            *error = foreign ? QStringLiteral("%1 is left alone: %2").arg(directory, why)
                             : QStringLiteral("%1: %2").arg(directory, why);
        return nullptr;
    }
    removeStaleTemporaries(fd);
    // The new object owns the descriptor from here on and closes it in its destructor.
    return std::unique_ptr<CrashReporter>(new CrashReporter(directory, fd));
}

CrashReporter::CrashReporter(QString directory, int directoryFd)
    : m_directory(std::move(directory)), m_directoryFd(directoryFd)
{
}

CrashReporter::~CrashReporter()
{
    // Handlers stay usable after this, since install duplicated the descriptor for them.
    close(m_directoryFd);
}

QString CrashReporter::pendingReportPath() const
{
    return QDir(m_directory).filePath(QString::fromLatin1(crashrecord::kPendingName));
}

// Everything that needs Qt, allocation or a /proc lookup by name is done here, because the handler
// can only copy out strings that are ready.
bool CrashReporter::enable(QString *error)
{
    CrashSignalHandler::Target target;
    target.directoryFd = m_directoryFd;

    const QString exe = QFileInfo(QStringLiteral("/proc/self/exe")).symLinkTarget();
    target.processPath = QFile::encodeName(exe);
    const QString appName = QCoreApplication::applicationName();
    target.processName =
        appName.isEmpty() ? firstLineOf(QStringLiteral("/proc/self/comm")) : appName.toUtf8();
    target.parentProcessName = firstLineOf(QStringLiteral("/proc/%1/comm").arg(getppid()));
    target.identifier = QCoreApplication::organizationDomain().toUtf8();
    target.version = QCoreApplication::applicationVersion().toUtf8();
    // Made once per call, ahead of any crash. One identifier is enough, as the handler writes at
    // most one report per process.
    target.incidentId = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper().toUtf8();

    utsname system{};
    // If uname fails, the four system fields stay empty and the install goes ahead.
    if (uname(&system) == 0) {
        target.osName = system.sysname;
        target.osRelease = system.release;
        target.osVersion = system.version;
        target.machine = system.machine;
    }
    return CrashSignalHandler::install(target, error);
}

bool CrashReporter::hasPendingCrashReport() const
{
    struct stat info {};
    // A directory or other special file under the pending name does not count as a report.
    return fstatat(m_directoryFd, crashrecord::kPendingName, &info, 0) == 0 &&
           S_ISREG(info.st_mode);
}

std::optional<QByteArray> CrashReporter::loadPendingCrashReport(QString *error,
                                                                bool *tooLarge) const
{
    if (tooLarge)
        *tooLarge = false;
    const int fd = openat(m_directoryFd, crashrecord::kPendingName, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (error)
            *error = QString::fromLocal8Bit(std::strerror(errno));
        return std::nullopt;
    }
    QFile file;
    // On success the QFile closes the descriptor on each return below; on failure it never took it
    // over, so it is closed by hand.
    if (!file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        close(fd);
        if (error)
            *error = file.errorString();
        return std::nullopt;
    }
    constexpr qint64 limit = crashrecord::kMaxFileSize;
    // One byte past the limit tells a file that grew after its size was taken.
    const QByteArray bytes = file.size() > limit ? QByteArray() : file.read(limit + 1);
    // A file of exactly the limit passes: the read asks for limit + 1 bytes and gets limit. One
    // that grew in between yields limit + 1 bytes and is refused here.
    if (file.size() > limit || bytes.size() > limit) {
        if (tooLarge)
            *tooLarge = true;
        if (error)
            *error = QStringLiteral("the report is %1 bytes, more than the %2 a report can have")
                         .arg(qMax(file.size(), qint64(bytes.size())))
                         .arg(limit);
        return std::nullopt;
    }
    // A failed read can look like a short or empty file, so the error state decides. A file that
    // is really empty gives an empty array, not nullopt.
    if (file.error() != QFileDevice::NoError) {
        if (error)
            *error = file.errorString();
        return std::nullopt;
    }
    return bytes;
}

bool CrashReporter::setPendingCrashReportAside(QString *keptAs, QString *error)
{
    // "set-aside.k7crash", then "set-aside-2.k7crash" and on: one set aside earlier is never
    // replaced. A link fails where the name is taken, so two processes never pick one name.
    const QString name = QString::fromLatin1(crashrecord::kSetAsideName);
    const QString stem = QFileInfo(name).completeBaseName();
    const QString suffix = QFileInfo(name).suffix();
    for (int n = 1; n <= maximumSetAside; ++n) {
        const QString target =
            n == 1 ? name : QStringLiteral("%1-%2.%3").arg(stem).arg(n).arg(suffix);
        // The second name is made before the pending one is removed, so the report has a name at
        // every moment, even if the process ends in between.
        if (linkat(m_directoryFd, crashrecord::kPendingName, m_directoryFd,
                   QFile::encodeName(target).constData(), 0) != 0) {
            // Only a taken name moves on to the next number. Other failures, such as no pending
            // report, would repeat for every name, so they end the search.
            if (errno == EEXIST)
                continue;
            if (error)
                *error = QString::fromLocal8Bit(std::strerror(errno));
            return false;
        }
        unlinkat(m_directoryFd, crashrecord::kPendingName, 0);
        if (keptAs)
            *keptAs = QDir(m_directory).filePath(target);
        return true;
    }
    if (error)
        *error = QStringLiteral("%1 reports are set aside already in %2; it stays pending")
                     .arg(maximumSetAside)
                     .arg(m_directory);
    return false;
}

bool CrashReporter::purgePendingCrashReport(QString *error)
{
    // A report that is already gone counts as success, so purging twice is harmless.
    if (unlinkat(m_directoryFd, crashrecord::kPendingName, 0) == 0 || errno == ENOENT)
        return true;
    if (error)
        *error = QString::fromLocal8Bit(std::strerror(errno));
    return false;
}
