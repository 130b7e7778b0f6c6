#pragma once

#include <QString>
#include <QStringList>

#include <map>
#include <memory>
#include <sys/types.h>
#include <vector>

class QProcess;
class QTemporaryDir;

/** Traces every system call that chosen threads of this process make, from start() until
    stop(), with strace attached to those threads alone, so that the rest of the process runs
    untraced. A call on a file descriptor is told apart by what the
    descriptor is, e.g. "write anon_inode:[eventfd]"; a call that strace shows resumed after
    an interruption ("restart_syscall") counts as the call it resumes.

    Control thread only. Needs strace and leave to trace this process (same user; the
    constructor allows any tracer under the Yama module's restrictions). */
class SyscallTrace {
public:
    /** One kind of call a thread made: its name (with the descriptor kind) and how often. */
    struct Call {
        QString name;
        int64_t count = 0;
        /** The first line strace wrote for it, for messages. */
        QString example;
    };

    SyscallTrace();
    ~SyscallTrace();
    SyscallTrace(const SyscallTrace &) = delete;
    SyscallTrace &operator=(const SyscallTrace &) = delete;

    /** Attaches to every thread of `tids` and returns once all are traced. False with `error`
        when strace is missing or cannot attach within 10 s. */
    bool start(const std::vector<pid_t> &tids, QString *error);
    /** Detaches and reads what each thread called. False with `error` when a trace could not
        be read. */
    bool stop(QString *error);

    /** Per traced thread, the calls it made while traced, most frequent first. */
    const std::map<pid_t, std::vector<Call>> &calls() const { return m_calls; }
    /** Every call, per thread, whose name `allowed` does not hold, as one line each naming
        the thread, the call, its count and an example. */
    QStringList callsOutside(const QStringList &allowed) const;
    /** One line per thread: its name and every call with its count. */
    QStringList summary() const;

    /** The name of thread `tid` of this process, empty when it is gone. */
    static QString threadName(pid_t tid);
    /** The call a line of strace's output is about ("signal SIGxxx" for a signal), empty for
        lines that continue a call shown before or tell of an exit. */
    static QString callOf(const QString &line);

private:
    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<QProcess> m_strace;
    std::vector<pid_t> m_tids;
    std::map<pid_t, std::vector<Call>> m_calls;
    std::map<pid_t, QString> m_names;
};
