#pragma once

#include <QByteArray>
#include <QString>

#include <memory>
#include <optional>

/** How a crash reporter captures. Crashes are caught by signal handlers (SIGSEGV, SIGBUS,
    SIGILL, SIGFPE, SIGABRT, SIGTRAP) on an alternate stack; stacks are never symbolicated. */
struct CrashReporterConfig {
    /** Folder of the pending report; created 0700 (with any missing parent) when missing. */
    QString storageDirectory;
};

/** Captures crashes of this process into a pending report that the next run reads.

    The handlers are process-wide: enabling any instance points them at that instance's
    storage. On a crash the handler does only async-signal-safe work, writes the report to a
    new file that never follows or reuses a name (unnamed until it is complete where the file
    system allows), syncs it, renames it into place, restores the default action and raises
    the signal again, so the process still ends the way it would have without the reporter.

    Instances are used from one thread at a time (the main thread in the program). */
class CrashReporter {
public:
    /** Gives nothing, with `error` saying why, when the storage folder cannot be created or
        is not the user's own (see PrivateFolder::openOwn); `notOwn` tells the second case.
        Such a folder is neither written nor read. In the user's own folder, temporaries that
        a crashing process left more than a minute ago are removed. Does not block for long. */
    static std::unique_ptr<CrashReporter> create(const CrashReporterConfig &config,
                                                 QString *error = nullptr, bool *notOwn = nullptr);
    ~CrashReporter();
    CrashReporter(const CrashReporter &) = delete;
    CrashReporter &operator=(const CrashReporter &) = delete;

    /** Installs the handlers, and an alternate signal stack on the calling thread when it has
        none. Enabling again, from this or another instance, replaces the target storage and
        never makes the handler call itself. False with `error` when a handler could not be
        installed. */
    bool enable(QString *error = nullptr);

    /** True when a report captured by an earlier crash waits in the storage folder. */
    bool hasPendingCrashReport() const;

    /** The pending report's bytes, or nothing with `error` when it cannot be read. A file
        larger than any report the handler writes is not read: nothing, with `error` and
        `tooLarge` set. */
    std::optional<QByteArray> loadPendingCrashReport(QString *error = nullptr,
                                                     bool *tooLarge = nullptr) const;

    /** How many reports may be set aside in the storage folder. */
    static constexpr int maximumSetAside = 20;

    /** Moves the pending report out of the way under a name of its own, beside any set aside
        before (none is replaced), so that it is no longer pending but stays for a person to
        look at. False with `error` when it could not be moved, or when `maximumSetAside`
        are there already; then it stays pending. `keptAs` gives where it went. */
    bool setPendingCrashReportAside(QString *keptAs = nullptr, QString *error = nullptr);

    /** Deletes the pending report. True when none is left. */
    bool purgePendingCrashReport(QString *error = nullptr);

    /** Full path of the pending report file. */
    QString pendingReportPath() const;

private:
    CrashReporter(QString directory, int directoryFd);
    QString m_directory;
    // The folder as it was checked: every file operation is made relative to it, so a folder
    // put in its place later is never used.
    int m_directoryFd;
};
