#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <memory>
#include <sys/types.h>

/** A child process for tests that run under ThreadSanitizer. Qt 6.4's QProcess starts children
    through the C library's clone() with the parent's memory shared; the sanitizer intercepts
    clone() and runs its after-fork bookkeeping in the child, which then lands in the parent: the
    calling thread stops being watched and the next thread the test starts dies. posix_spawn()
    clones inside the C library, where no sanitizer code runs. Main thread; the child is killed
    when this object goes. */
class SpawnedProcess {
public:
    struct Options {
        /** The child's environment as NAME=value; the test's own when empty. */
        QStringList environment;
        /** Where its standard output goes (truncated); a file of this object's own when
            empty, read with output(). */
        QString outputFile;
        /** Whether its standard error goes there too; else it is the test's own. */
        bool mergeErrors = false;
        /** Whether the test writes to its standard input (write()); /dev/null otherwise. */
        bool input = false;
    };

    /** Starts `program` (looked up in $PATH); null when it cannot be started. */
    static std::unique_ptr<SpawnedProcess>
    start(const QString &program, const QStringList &arguments, const Options &options);
    static std::unique_ptr<SpawnedProcess> start(const QString &program,
                                                 const QStringList &arguments)
    {
        return start(program, arguments, Options());
    }
    /** Runs `program` to its end and gives its exit code; -1 when it did not start, crashed or
        was still running after `timeoutMs` (it is killed then). `output`, when given, gets what
        it printed. */
    static int run(const QString &program, const QStringList &arguments, QByteArray *output,
                   int timeoutMs, const Options &options);
    static int run(const QString &program, const QStringList &arguments,
                   QByteArray *output = nullptr, int timeoutMs = 10000)
    {
        return run(program, arguments, output, timeoutMs, Options());
    }

    ~SpawnedProcess();
    SpawnedProcess(const SpawnedProcess &) = delete;
    SpawnedProcess &operator=(const SpawnedProcess &) = delete;

    pid_t pid() const { return m_pid; }
    /** Whether it has not ended yet. */
    bool isRunning();
    /** Waits up to `ms` for its end; true when it has ended, now or before. */
    bool waitForFinished(int ms);
    /** Its exit code once it ended normally; -1 while it runs or after a signal ended it. */
    int exitCode() const;
    /** Ends it with SIGTERM, with SIGKILL when it is still there after `ms`. False when it was
        not running. */
    bool terminate(int ms = 5000);

    /** Writes to its standard input (started with Options::input). False when it is gone. */
    bool write(const QByteArray &data);
    /** Closes its standard input: it reads the end of its input. */
    void closeInput();
    /** What it printed so far, when its output goes to a file of this object's own. */
    QByteArray output() const;

private:
    SpawnedProcess() = default;
    void reap(int options);

    pid_t m_pid = -1;
    int m_status = -1; // wait status once reaped
    bool m_ended = false;
    int m_input = -1;
    QString m_ownOutput; // removed when this object goes
};
