#include "tests/support/realtime/SyscallTrace.h"

#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>

#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>

namespace {

/** Who traces thread `tid` of this process: 0 for nobody, -1 when the thread is gone. */
qint64 tracerOf(pid_t tid)
{
    QFile status(QStringLiteral("/proc/self/task/%1/status").arg(tid));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n'))
        if (line.startsWith("TracerPid:"))
            return line.mid(10).trimmed().toLongLong();
    return 0;
}

/** "socket:[1234]" and "pipe:[1234]" name one object each; the kind is what matters. */
QString descriptorKind(const QString &annotation)
{
    static const QRegularExpression numbered(QStringLiteral("^(\\w+):\\[\\d+\\]$"));
    const auto m = numbered.match(annotation);
    return m.hasMatch() ? m.captured(1) : annotation;
}

} // namespace

SyscallTrace::SyscallTrace()
{
    // Under the Yama module a process may only be traced by its ancestors unless it says so.
    prctl(PR_SET_PTRACER, PR_SET_PTRACER_ANY, 0, 0, 0);
}

SyscallTrace::~SyscallTrace()
{
    if (m_strace && m_strace->state() != QProcess::NotRunning) {
        m_strace->terminate();
        m_strace->waitForFinished(10000);
    }
}

bool SyscallTrace::start(const std::vector<pid_t> &tids, QString *error)
{
    const QString strace = QStandardPaths::findExecutable(QStringLiteral("strace"));
    if (strace.isEmpty()) {
        *error = QStringLiteral("strace is not installed (scripts/deps.d/audio.txt lists it)");
        return false;
    }
    if (tids.empty()) {
        *error = QStringLiteral("no thread to trace");
        return false;
    }
    m_dir = std::make_unique<QTemporaryDir>();
    if (!m_dir->isValid()) {
        *error = QStringLiteral("no temporary folder for the trace");
        return false;
    }
    m_tids = tids;
    for (pid_t tid : tids)
        m_names[tid] = threadName(tid);
    // -y names what each descriptor is; -s 0 leaves the data out; -qq drops attach and exit
    // notes, since attachment is checked through /proc.
    QStringList args = {QStringLiteral("-qq"), QStringLiteral("-y"),
                        QStringLiteral("-s"),  QStringLiteral("0"),
                        QStringLiteral("-o"),  m_dir->filePath(QStringLiteral("trace"))};
    for (pid_t tid : tids)
        args << QStringLiteral("-p") << QString::number(tid);
    m_strace = std::make_unique<QProcess>();
    m_strace->setProgram(strace);
    m_strace->setArguments(args);
    m_strace->start();
    if (!m_strace->waitForStarted(5000)) {
        *error = QStringLiteral("strace did not start: ") + m_strace->errorString();
        return false;
    }
    const qint64 pid = m_strace->processId();
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < 10000) {
        const bool all = std::all_of(tids.begin(), tids.end(),
                                     [pid](pid_t tid) { return tracerOf(tid) == pid; });
        if (all)
            return true;
        if (m_strace->state() == QProcess::NotRunning)
            break;
        QThread::msleep(10);
    }
    m_strace->waitForFinished(100);
    *error = QStringLiteral("strace could not attach to the audio threads: ") +
             QString::fromLocal8Bit(m_strace->readAllStandardError()).trimmed();
    return false;
}

bool SyscallTrace::stop(QString *error)
{
    if (!m_strace)
        return false;
    // On SIGTERM strace detaches from every thread, writes out what it holds and exits.
    m_strace->terminate();
    if (!m_strace->waitForFinished(10000)) {
        m_strace->kill();
        m_strace->waitForFinished(1000);
        *error = QStringLiteral("strace did not stop");
        return false;
    }
    QFile file(m_dir->filePath(QStringLiteral("trace")));
    if (!file.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("no trace written: ") +
                 QString::fromLocal8Bit(m_strace->readAllStandardError()).trimmed();
        return false;
    }
    // With more than one thread traced, each line starts with the thread's id.
    static const QRegularExpression prefixed(QStringLiteral("^(\\d+)\\s+(.*)$"));
    std::map<pid_t, std::map<QString, Call>> byName;
    for (const QByteArray &raw : file.readAll().split('\n')) {
        QString line = QString::fromLocal8Bit(raw).trimmed();
        if (line.isEmpty())
            continue;
        pid_t tid = m_tids.front();
        if (m_tids.size() > 1) {
            const auto m = prefixed.match(line);
            if (!m.hasMatch())
                continue;
            tid = pid_t(m.captured(1).toLong());
            line = m.captured(2);
        }
        const QString name = callOf(line);
        if (name.isEmpty())
            continue;
        Call &call = byName[tid][name];
        if (call.count++ == 0) {
            call.name = name;
            call.example = line;
        }
    }
    m_calls.clear();
    for (pid_t tid : m_tids) {
        std::vector<Call> calls;
        for (auto &[name, call] : byName[tid])
            calls.push_back(call);
        std::sort(calls.begin(), calls.end(),
                  [](const Call &a, const Call &b) { return a.count > b.count; });
        m_calls[tid] = std::move(calls);
    }
    return true;
}

QString SyscallTrace::callOf(const QString &line)
{
    if (line.startsWith(QLatin1String("<...")) || line.startsWith(QLatin1String("+++")))
        return {};
    static const QRegularExpression signal(QStringLiteral("^--- (SIG\\w+)"));
    if (const auto m = signal.match(line); m.hasMatch())
        return QStringLiteral("signal ") + m.captured(1);
    static const QRegularExpression call(QStringLiteral("^(\\w+)\\((?:\\d+<([^>]*)>)?"));
    const auto m = call.match(line);
    if (!m.hasMatch())
        return {};
    if (m.captured(2).isEmpty())
        return m.captured(1);
    return m.captured(1) + QLatin1Char(' ') + descriptorKind(m.captured(2));
}

QStringList SyscallTrace::callsOutside(const QStringList &allowed) const
{
    QStringList lines;
    for (const auto &[tid, calls] : m_calls)
        for (const Call &call : calls)
            if (!allowed.contains(call.name))
                lines << QStringLiteral("thread %1 (%2) called %3 %4 times, e.g. %5")
                             .arg(tid)
                             .arg(m_names.at(tid), call.name)
                             .arg(call.count)
                             .arg(call.example);
    return lines;
}

QStringList SyscallTrace::summary() const
{
    QStringList lines;
    for (const auto &[tid, calls] : m_calls) {
        QStringList parts;
        for (const Call &call : calls)
            parts << QStringLiteral("%1 x%2").arg(call.name).arg(call.count);
        lines << QStringLiteral("thread %1 (%2): %3")
                     .arg(tid)
                     .arg(m_names.at(tid), parts.isEmpty() ? QStringLiteral("no system call")
                                                           : parts.join(QStringLiteral(", ")));
    }
    return lines;
}

QString SyscallTrace::threadName(pid_t tid)
{
    QFile comm(QStringLiteral("/proc/self/task/%1/comm").arg(tid));
    if (!comm.open(QIODevice::ReadOnly))
        return {};
    return QString::fromLocal8Bit(comm.readAll()).trimmed();
}
