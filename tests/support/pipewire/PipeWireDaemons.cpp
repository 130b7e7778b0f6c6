/*
 * Stops, restarts and finds a PipeWire server and its session manager. The first pair is known by
 * PIDs in environment variables, a later pair by the SpawnedProcess objects that start() creates.
 * Whether m_pipewire is set decides which pair stop() acts on, and start() refuses while it is
 * set, so stop() has to come between two starts.
 */
#include "tests/support/pipewire/PipeWireDaemons.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QProcessEnvironment>
#include <QThread>

#include <csignal>

namespace {

QString wrapperDir()
{
    return qEnvironmentVariable("K7_PIPEWIRE_DIR");
}

bool terminate(SpawnedProcess *daemon)
{
    return daemon && daemon->terminate();
}

} // namespace

bool PipeWireDaemons::isRunning(int pid, const QByteArray &program)
{
    // The line reads like "41 (pipewire) S 1 ...". The name may itself hold parentheses, so the
    // last one is sought, and the state letter stands two characters after it. The kernel cuts the
    // name to 15 characters, so a longer `program` does not match.
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (pid <= 0 || !stat.open(QIODevice::ReadOnly))
        return false;
    const QByteArray line = stat.readAll();
    const int end = line.lastIndexOf(')');
    return line.contains("(" + program + ")") && end > 0 && end + 2 < line.size() &&
           line[end + 2] != 'Z' && line[end + 2] != 'X';
}

PipeWireDaemons::~PipeWireDaemons()
{
    // The session manager is a client of the server, so it goes first.
    terminate(m_wireplumber.get());
    terminate(m_pipewire.get());
}

bool PipeWireDaemons::available()
{
    return !wrapperDir().isEmpty() && qEnvironmentVariableIntValue("K7_PIPEWIRE_PID") > 0;
}

bool PipeWireDaemons::stop()
{
    if (m_pipewire) {
        terminate(m_wireplumber.get());
        const bool stopped = terminate(m_pipewire.get());
        m_wireplumber.reset();
        m_pipewire.reset();
        return stopped;
    }
    // The wrapper's pair is signalled once and not waited for; a caller can follow its end with
    // isRunning().
    if (m_wrapperStopped || !available())
        return false;
    // The wrapper reaps these when the test ends; until then their PIDs stay theirs.
    m_wrapperStopped = true;
    // An unset variable reads as 0 and is skipped, since kill() with PID 0 would signal the test's
    // whole process group.
    for (const char *variable : {"K7_WIREPLUMBER_PID", "K7_PIPEWIRE_PID"})
        if (const int pid = qEnvironmentVariableIntValue(variable); pid > 0)
            ::kill(pid_t(pid), SIGTERM);
    return true;
}

QStringList PipeWireDaemons::environment()
{
    // The folders the wrapper gave the first pair, and nothing of the test's own wrappers
    // (session bus, umockdev's preload).
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    const QString dir = wrapperDir();
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), dir + QStringLiteral("/run"));
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), dir + QStringLiteral("/config"));
    env.insert(QStringLiteral("XDG_STATE_HOME"), dir + QStringLiteral("/state"));
    // The first two would point clients to another socket than the one in XDG_RUNTIME_DIR.
    for (const char *name :
         {"PIPEWIRE_REMOTE", "PIPEWIRE_RUNTIME_DIR", "DBUS_SESSION_BUS_ADDRESS", "LD_PRELOAD"})
        env.remove(QString::fromLatin1(name));
    return env.toStringList();
}

std::unique_ptr<SpawnedProcess> PipeWireDaemons::launch(const QString &program,
                                                        const QStringList &arguments) const
{
    SpawnedProcess::Options options;
    options.environment = environment();
    options.outputFile = wrapperDir() + QLatin1Char('/') + program + QStringLiteral("-again.log");
    options.mergeErrors = true;
    return SpawnedProcess::start(program, arguments, options);
}

bool PipeWireDaemons::start()
{
    if (!available() || m_pipewire)
        return false;
    m_pipewire = launch(QStringLiteral("pipewire"),
                        {QStringLiteral("-c"), QStringLiteral("k7-ci-pipewire.conf")});
    if (!m_pipewire)
        return false;
    SpawnedProcess::Options quiet;
    quiet.environment = environment();
    quiet.mergeErrors = true;
    // The deadline is looked at between tries, and one try may take 3 s, so the wait can last
    // about 8 s. A server that has ended stops it early.
    const QDeadlineTimer deadline(5000);
    while (SpawnedProcess::run(QStringLiteral("pw-cli"),
                               {QStringLiteral("info"), QStringLiteral("0")}, nullptr, 3000,
                               quiet) != 0) {
        if (deadline.hasExpired() || !m_pipewire->isRunning())
            return false;
        QThread::msleep(50);
    }
    m_wireplumber = launch(QStringLiteral("wireplumber"), {});
    return m_wireplumber != nullptr;
}

int PipeWireDaemons::sessionManagerPid() const
{
    // The variable keeps its number after that process has ended, so a PID from here does not show
    // that it runs.
    return m_wireplumber ? int(m_wireplumber->pid())
                         : qEnvironmentVariableIntValue("K7_WIREPLUMBER_PID");
}

int PipeWireDaemons::serverPid() const
{
    return m_pipewire ? int(m_pipewire->pid()) : qEnvironmentVariableIntValue("K7_PIPEWIRE_PID");
}
