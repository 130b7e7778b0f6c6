/*
 * Starts a child with posix_spawnp, its output going to a file and its input coming from a socket
 * or /dev/null, then follows it by polling. start() hands back an object that owns the child, the
 * parent's socket end and any temporary output file; the destructor gives up all three. Every
 * check for the child's end goes through reap(), which records the result once in m_ended and
 * m_status. The child is signalled only while it is not yet reaped, because its PID may be reused
 * afterwards.
 */
#include "tests/support/SpawnedProcess.h"

#include <QDir>
#include <QFile>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace {

/** NUL-terminated copies and the pointer array execve wants, null-terminated. */
struct CStrings {
    explicit CStrings(const QStringList &strings)
    {
        for (const QString &s : strings)
            bytes.push_back(s.toLocal8Bit());
        // The pointers lead into `bytes`, so this object has to outlive the spawn call. {"ls",
        // "-l"} gives three pointers, the last one null.
        for (QByteArray &b : bytes)
            pointers.push_back(b.data());
        pointers.push_back(nullptr);
    }
    std::vector<QByteArray> bytes;
    std::vector<char *> pointers;
};

} // namespace

std::unique_ptr<SpawnedProcess>
SpawnedProcess::start(const QString &program, const QStringList &arguments, const Options &options)
{
    // Each early return below destroys this object, which also removes the temporary file.
    std::unique_ptr<SpawnedProcess> process(new SpawnedProcess());
    QString outputFile = options.outputFile;
    if (outputFile.isEmpty()) {
        // mkstemp() replaces the X's in place and creates the file; the child later opens it by
        // name, so the descriptor is not kept.
        QByteArray name = QFile::encodeName(QDir::tempPath() + QStringLiteral("/k7-spawn-XXXXXX"));
        const int fd = mkstemp(name.data());
        if (fd < 0)
            return nullptr;
        ::close(fd);
        outputFile = process->m_ownOutput = QFile::decodeName(name);
    }
    // A socket rather than a pipe: a write to a child that is gone fails instead of raising
    // SIGPIPE in the test.
    int input[2] = {-1, -1};
    if (options.input && socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, input) != 0)
        return nullptr;

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (options.input)
        posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
    else
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    const QByteArray outputName = QFile::encodeName(outputFile);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outputName.constData(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // File actions run in the order they were added, so standard output is already the file here.
    // Both streams then share one file offset and do not overwrite each other.
    if (options.mergeErrors)
        posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    // The child starts with no signal blocked and every signal at its default.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    // Without these flags the mask and the default set above would be ignored.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    CStrings argv(QStringList{program} + arguments);
    CStrings env(options.environment);
    const int rc = posix_spawnp(&process->m_pid, argv.bytes.front().constData(), &actions,
                                &attributes, argv.pointers.data(),
                                options.environment.isEmpty() ? environ : env.pointers.data());
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    // If the parent kept the child's end open, write() would not fail after the child's death.
    if (options.input) {
        ::close(input[0]);
        process->m_input = input[1];
    }
    if (rc != 0) {
        process->m_pid = -1;
        return nullptr;
    }
    return process;
}

int SpawnedProcess::run(const QString &program, const QStringList &arguments, QByteArray *output,
                        int timeoutMs, const Options &options)
{
    auto process = start(program, arguments, options);
    if (!process)
        return -1;
    // On a timeout the local object goes out of scope, and its destructor kills and reaps the
    // child.
    if (!process->waitForFinished(timeoutMs))
        return -1;
    if (output)
        *output = process->output();
    return process->exitCode();
}

SpawnedProcess::~SpawnedProcess()
{
    closeInput();
    if (m_pid > 0 && !m_ended) {
        ::kill(m_pid, SIGKILL);
        reap(0);
    }
    if (!m_ownOutput.isEmpty())
        QFile::remove(m_ownOutput);
}

void SpawnedProcess::reap(int options)
{
    if (m_ended || m_pid <= 0)
        return;
    int status = 0;
    pid_t done;
    do {
        done = waitpid(m_pid, &status, options);
    } while (done < 0 && errno == EINTR);
    // With WNOHANG a running child gives 0, which changes nothing. ECHILD means the status is no
    // longer to be had, so -1 is kept and exitCode() gives -1.
    if (done == m_pid || (done < 0 && errno == ECHILD)) {
        m_ended = true;
        m_status = done == m_pid ? status : -1;
    }
}

bool SpawnedProcess::isRunning()
{
    reap(WNOHANG);
    return !m_ended;
}

bool SpawnedProcess::waitForFinished(int ms)
{
    // Time is counted in sleeps of 5 ms: with `ms` 12 the checks come at 0, 5, 10 and 15. With 0
    // there is a single check.
    for (int waited = 0;; waited += 5) {
        if (!isRunning())
            return true;
        if (waited >= ms)
            return false;
        usleep(5000);
    }
}

int SpawnedProcess::exitCode() const
{
    return m_ended && m_status >= 0 && WIFEXITED(m_status) ? WEXITSTATUS(m_status) : -1;
}

bool SpawnedProcess::terminate(int ms)
{
    if (!isRunning())
        return false;
    ::kill(m_pid, SIGTERM);
    if (!waitForFinished(ms)) {
        ::kill(m_pid, SIGKILL);
        reap(0);
    }
    return true;
}

bool SpawnedProcess::write(const QByteArray &data)
{
    qsizetype sent = 0;
    // send() may take part of the data, so the loop goes on from `sent`.
    while (m_input >= 0 && sent < data.size()) {
        const ssize_t n =
            ::send(m_input, data.constData() + sent, size_t(data.size() - sent), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        sent += n;
    }
    return m_input >= 0;
}

void SpawnedProcess::closeInput()
{
    if (m_input >= 0)
        ::close(m_input);
    // Makes a second call, such as the destructor's, do nothing.
    m_input = -1;
}

QByteArray SpawnedProcess::output() const
{
    QFile file(m_ownOutput);
    return !m_ownOutput.isEmpty() && file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}
