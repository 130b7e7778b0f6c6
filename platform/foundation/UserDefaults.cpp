#include "platform/foundation/UserDefaults.h"

#include "platform/foundation/BaseDirectories.h"
#include "platform/foundation/Console.h"
#include "platform/foundation/Dispatch.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QSaveFile>
#include <QThread>
#include <QTimer>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

QVariant fromJson(const QJsonValue &v)
{
    switch (v.type()) {
    case QJsonValue::Bool:
        return v.toBool();
    case QJsonValue::Double: {
        const double d = v.toDouble();
        if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 9.0e15)
            return static_cast<qlonglong>(d);
        return d;
    }
    case QJsonValue::String:
        return v.toString();
    case QJsonValue::Array: {
        QVariantList list;
        for (const QJsonValue &item : v.toArray())
            list.append(fromJson(item));
        return list;
    }
    case QJsonValue::Object: {
        QVariantMap map;
        const QJsonObject obj = v.toObject();
        for (auto it = obj.begin(); it != obj.end(); ++it)
            map.insert(it.key(), fromJson(it.value()));
        return map;
    }
    default:
        return {};
    }
}

QString standardPath()
{
    const QString env = qEnvironmentVariable("K7_DEFAULTS_FILE");
    if (!env.isEmpty())
        return env;
    return baseDirectories::configHome() + QStringLiteral("/zyl/com.zyl.zylTarn.k7.json");
}

QString systemError()
{
    return QString::fromLocal8Bit(std::strerror(errno));
}

// Closes a file descriptor when it goes.
struct Descriptor {
    int fd = -1;
    ~Descriptor()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

// Gives the open file `fd` a second name beside `path`, so a later write that replaces
// `path` leaves its bytes in place. A link costs nothing however large the file; where the
// file system has none, a copy is made. Empty when neither worked.
QString keepAside(const QString &path, int fd)
{
    const QString stem = path + QStringLiteral(".unreadable-") +
                         QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-HHmmss"));
    struct stat own {};
    fstat(fd, &own);
    const QByteArray source = "/proc/self/fd/" + QByteArray::number(fd);
    for (int n = 1; n < 100; ++n) {
        const QString kept = n == 1 ? stem : stem + QLatin1Char('-') + QString::number(n);
        const QByteArray target = QFile::encodeName(kept);
        if (linkat(AT_FDCWD, source.constData(), AT_FDCWD, target.constData(), AT_SYMLINK_FOLLOW) ==
            0)
            return kept;
        if (errno != EEXIST) {
            if (QFile::exists(kept))
                continue;
            return QFile::copy(path, kept) ? kept : QString();
        }
        struct stat other {};
        if (stat(target.constData(), &other) == 0 && other.st_dev == own.st_dev &&
            other.st_ino == own.st_ino)
            return kept; // kept already, by this process or another
    }
    return {};
}

// How an attempt at the file's lock ended.
enum class Lock { Taken, Busy, Failed };

// Ends a wait in flock(): a handler that does nothing, installed without SA_RESTART, so that
// the call returns with EINTR. Taken from the top of the real-time signals, which nothing
// else in this program uses. Installed once, at start: until then the signal's default
// action would end the program. 0 when sigaction() refuses it (whatever runs this process
// may keep that signal for itself); then the lock is not waited for.
int lockTimeoutSignal()
{
    static const int number = [] {
        const int n = SIGRTMAX;
        struct sigaction action {};
        action.sa_handler = [](int) {};
        sigemptyset(&action.sa_mask);
        if (sigaction(n, &action, nullptr) == 0)
            return n;
        console::log(QStringLiteral("The wait for the settings file's lock cannot be bounded "
                                    "(signal %1: %2): a save that finds the lock held does not "
                                    "wait for it and is tried again later.")
                         .arg(n)
                         .arg(systemError()));
        return 0;
    }();
    return number;
}

timespec toTimespec(std::chrono::nanoseconds d)
{
    return {time_t(d.count() / 1'000'000'000), long(d.count() % 1'000'000'000)};
}

// Takes the file's lock, waiting at most `wait` for another process to let go of it. The
// wait is in flock(), which wakes as the lock is let go (asking again and again would leave
// a writer that saves after every change holding it almost all the time); a timer of this
// thread ends it. The timer fires again every few milliseconds after the limit, in case it
// first fired before flock() began.
Lock lockExclusive(int fd, std::chrono::milliseconds wait)
{
    if (flock(fd, LOCK_EX | LOCK_NB) == 0)
        return Lock::Taken;
    if (errno != EWOULDBLOCK)
        return Lock::Failed;
    const int signal = lockTimeoutSignal();
    if (wait <= std::chrono::milliseconds::zero() || signal == 0)
        return Lock::Busy;

    sigevent event{};
    event.sigev_notify = SIGEV_THREAD_ID;
    event.sigev_signo = signal;
    event._sigev_un._tid = gettid(); // glibc names no field for it
    timer_t timer{};
    if (timer_create(CLOCK_MONOTONIC, &event, &timer) != 0)
        return Lock::Failed;
    sigset_t only{}, before{};
    sigemptyset(&only);
    sigaddset(&only, signal);
    pthread_sigmask(SIG_UNBLOCK, &only, &before);
    const auto deadline = std::chrono::steady_clock::now() + wait;
    itimerspec when{};
    when.it_value = toTimespec(wait);
    when.it_interval = toTimespec(std::chrono::milliseconds{5});
    timer_settime(timer, 0, &when, nullptr);

    Lock result = Lock::Failed;
    int error = 0;
    for (;;) {
        if (flock(fd, LOCK_EX) == 0) {
            result = Lock::Taken;
            break;
        }
        error = errno;
        if (error != EINTR)
            break;
        if (std::chrono::steady_clock::now() >= deadline) {
            result = Lock::Busy;
            break;
        }
    }
    timer_delete(timer);
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    errno = error;
    return result;
}

} // namespace

UserDefaults &UserDefaults::standard()
{
    static UserDefaults defaults(standardPath());
    return defaults;
}

bool UserDefaults::prepareLockWait()
{
    return lockTimeoutSignal() != 0;
}

UserDefaults::UserDefaults(const QString &filePath) : m_path(filePath)
{
    prepareLockWait();
    QDir().mkpath(QFileInfo(filePath).absolutePath());
    std::lock_guard lock(m_mutex);
    refreshLocked();
}

UserDefaults::~UserDefaults()
{
    saveBeforeQuit();
    if (m_held >= 0)
        ::close(m_held);
}

QString UserDefaults::filePath() const
{
    return m_path;
}

void UserDefaults::refreshLocked() const
{
    const QByteArray path = QFile::encodeName(m_path);
    FileIdentity now;
    now.known = true;
    struct stat info {};
    // Opened without blocking, so that a FIFO in its place cannot hold the program.
    Descriptor file{::open(path.constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)};
    const int openError = file.fd < 0 ? errno : 0;
    if (file.fd >= 0 && fstat(file.fd, &info) == 0) {
        now.exists = true;
        now.device = info.st_dev;
        now.inode = info.st_ino;
        now.size = info.st_size;
        now.modified = qint64(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec;
    }
    if (now == m_seen)
        return;
    const bool atStart = !m_seen.known;
    m_seen = now;
    // Held open, the file last looked at keeps its inode number, so no file that replaces it
    // can come with the same one and pass for it.
    if (m_held >= 0)
        ::close(m_held);
    m_held = file.fd >= 0 ? fcntl(file.fd, F_DUPFD_CLOEXEC, 0) : -1;

    QVariantMap disk;
    QString problem;
    if (file.fd < 0 && openError != ENOENT) {
        problem = QString::fromLocal8Bit(std::strerror(openError));
    } else if (file.fd >= 0 && !S_ISREG(info.st_mode)) {
        problem = QStringLiteral("not a regular file");
    } else if (now.size > maximumFileSize) {
        problem = QStringLiteral("%1 bytes, more than the %2 a settings file may have")
                      .arg(now.size)
                      .arg(maximumFileSize);
    } else if (file.fd >= 0) {
        QFile reader;
        reader.open(file.fd, QIODevice::ReadOnly, QFileDevice::DontCloseHandle);
        // One byte past the limit tells a file that grew after its size was taken.
        const QByteArray bytes = reader.read(maximumFileSize + 1);
        if (reader.error() != QFileDevice::NoError) {
            problem = reader.errorString();
        } else if (bytes.size() > maximumFileSize) {
            problem = QStringLiteral("more than the %1 bytes a settings file may have")
                          .arg(maximumFileSize);
        } else if (!bytes.trimmed().isEmpty()) {
            QJsonParseError error;
            const QJsonDocument doc = QJsonDocument::fromJson(bytes, &error);
            if (doc.isObject())
                disk = fromJson(doc.object()).toMap();
            else
                problem = error.error != QJsonParseError::NoError
                              ? error.errorString()
                              : QStringLiteral("not a JSON object");
        }
    }

    if (problem.isEmpty()) {
        // What this process changed and has not written yet stays over what the file says.
        for (const QString &key : m_changed) {
            const auto mine = m_values.constFind(key);
            if (mine != m_values.cend())
                disk.insert(key, *mine);
            else
                disk.remove(key);
        }
        m_values = std::move(disk);
        return;
    }
    // Keep the file for the user before a write replaces it; the values stay as they were.
    const QString kept = file.fd >= 0 ? keepAside(m_path, file.fd) : QString();
    const QString after = atStart ? QStringLiteral("the defaults start empty")
                                  : QStringLiteral("the values read before stay in use");
    console::log(!kept.isEmpty()
                     ? QStringLiteral("The settings in %1 could not be read (%2); they were kept "
                                      "as %3 and %4.")
                           .arg(m_path, problem, kept, after)
                     : QStringLiteral("The settings in %1 could not be read (%2) and could not "
                                      "be kept aside; %3.")
                           .arg(m_path, problem, after));
}

bool UserDefaults::contains(const QString &key) const
{
    std::lock_guard lock(m_mutex);
    refreshLocked();
    return m_values.contains(key);
}

QVariant UserDefaults::object(const QString &key) const
{
    std::lock_guard lock(m_mutex);
    refreshLocked();
    return m_values.value(key);
}

void UserDefaults::set(const QString &key, const QVariant &value)
{
    std::lock_guard lock(m_mutex);
    // Stored as it will read back from the file, so a value has one type before and after
    // a restart.
    m_values.insert(key, fromJson(QJsonValue::fromVariant(value)));
    changed(key);
}

void UserDefaults::remove(const QString &key)
{
    std::lock_guard lock(m_mutex);
    refreshLocked();
    if (m_values.remove(key) > 0)
        changed(key);
}

bool UserDefaults::boolForKey(const QString &key) const
{
    const QVariant v = object(key);
    switch (v.typeId()) {
    case QMetaType::Bool:
    case QMetaType::LongLong:
    case QMetaType::Int:
    case QMetaType::Double:
        return v.toBool();
    case QMetaType::QString: {
        const QString s = v.toString().trimmed().toLower();
        return s == QLatin1String("yes") || s == QLatin1String("true") || s.toLongLong() != 0;
    }
    default:
        return false;
    }
}

qint64 UserDefaults::integerForKey(const QString &key) const
{
    const QVariant v = object(key);
    bool ok = false;
    const double d = v.toDouble(&ok);
    if (!ok || !std::isfinite(d) || std::fabs(d) > 9.0e18)
        return 0;
    return static_cast<qint64>(d);
}

double UserDefaults::doubleForKey(const QString &key) const
{
    bool ok = false;
    const double d = object(key).toDouble(&ok);
    return ok ? d : 0.0;
}

QString UserDefaults::stringForKey(const QString &key) const
{
    const QVariant v = object(key);
    if (v.typeId() == QMetaType::QString || v.typeId() == QMetaType::LongLong ||
        v.typeId() == QMetaType::Double)
        return v.toString();
    return {};
}

QVariantList UserDefaults::arrayForKey(const QString &key) const
{
    const QVariant v = object(key);
    return v.typeId() == QMetaType::QVariantList ? v.toList() : QVariantList{};
}

bool UserDefaults::synchronize()
{
    std::lock_guard lock(m_mutex);
    m_scheduled = false;
    return m_changed.isEmpty() || writeLocked(lockWait);
}

void UserDefaults::saveBeforeQuit()
{
    std::lock_guard lock(m_mutex);
    m_scheduled = false;
    if (m_changed.isEmpty() || writeLocked(lockWait, true))
        return;
    QStringList keys(m_changed.cbegin(), m_changed.cend());
    keys.sort();
    console::log(QStringLiteral("The settings could not be saved to %1 before the end (%2); "
                                "these changes are lost: %3.")
                     .arg(m_path, m_lastError, keys.join(QStringLiteral(", "))));
    // Nothing is left for a later write to wait for.
    m_changed.clear();
    m_waitingForLock = false;
}

bool UserDefaults::hasPendingChanges() const
{
    std::lock_guard lock(m_mutex);
    return !m_changed.isEmpty();
}

bool UserDefaults::waitsForLock() const
{
    std::lock_guard lock(m_mutex);
    return m_waitingForLock;
}

quint64 UserDefaults::writeCount() const
{
    std::lock_guard lock(m_mutex);
    return m_writes;
}

void UserDefaults::changed(const QString &key)
{
    m_changed.insert(key);
    if (!QCoreApplication::instance()) {
        writeLocked(lockWait);
        return;
    }
    if (!m_scheduled)
        startTimer(writeDelay);
}

void UserDefaults::startTimer(std::chrono::milliseconds delay)
{
    QCoreApplication *app = QCoreApplication::instance();
    if (!app)
        return;
    m_scheduled = true;
    if (!m_timer) {
        // Lives on the application's thread, whichever thread changes the defaults first.
        m_timer = std::make_unique<QTimer>();
        m_timer->setSingleShot(true);
        QObject::connect(m_timer.get(), &QTimer::timeout, m_timer.get(), [this] {
            std::lock_guard lock(m_mutex);
            m_scheduled = false;
            // A retry only asks for the lock, so that the window does not wait every time.
            if (!m_changed.isEmpty())
                writeLocked(m_waitingForLock ? std::chrono::milliseconds{0} : lockWait);
        });
        QObject::connect(app, &QCoreApplication::aboutToQuit, m_timer.get(),
                         [this] { saveBeforeQuit(); });
        if (m_timer->thread() != app->thread())
            m_timer->moveToThread(app->thread());
    }
    QTimer *timer = m_timer.get();
    if (timer->thread() == QThread::currentThread())
        timer->start(delay);
    else
        postToThreadOf(timer, [timer, delay] { timer->start(delay); });
}

bool UserDefaults::writeLocked(std::chrono::milliseconds wait, bool lastWrite)
{
    ++m_writes;
    QDir().mkpath(QFileInfo(m_path).absolutePath());
    QString error;
    bool keptBack = false; // by the lock: tried again on its own
    const QString lockPath = m_path + QStringLiteral(".lock");
    // The lock is this program's own file: a link in its place is never followed, so that it
    // cannot make the program create or lock a file somewhere else.
    Descriptor lock{::open(QFile::encodeName(lockPath).constData(),
                           O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600)};
    if (lock.fd < 0) {
        keptBack = errno == ELOOP;
        error = keptBack ? QStringLiteral("its lock %1 is a symbolic link, which is never followed")
                               .arg(lockPath)
                         : lockPath + QStringLiteral(": ") + systemError();
    } else {
        switch (lockExclusive(lock.fd, wait)) {
        case Lock::Busy:
            keptBack = true;
            error = QStringLiteral("another process holds its lock %1").arg(lockPath);
            break;
        case Lock::Failed:
            error = lockPath + QStringLiteral(": ") + systemError();
            break;
        case Lock::Taken: {
            // Another process may have written since this one last read: take its keys in.
            refreshLocked();
            QJsonObject object;
            for (auto it = m_values.cbegin(); it != m_values.cend(); ++it)
                object.insert(it.key(), QJsonValue::fromVariant(it.value()));
            const QByteArray bytes = QJsonDocument(object).toJson(QJsonDocument::Indented);
            QSaveFile file(m_path);
            // commit() does not notice a failed flush of the write buffer, so flush first.
            if (file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size() &&
                file.flush() && file.commit()) {
                m_changed.clear();
                m_lastError.clear();
                m_waitingForLock = false;
                // What is on disk now is what this process holds; the lock is still held, so
                // nobody replaced it in between.
                refreshLocked();
                return true;
            }
            error = file.errorString();
            break;
        }
        }
    }
    m_waitingForLock = keptBack;
    const bool repeated = error == m_lastError;
    m_lastError = error;
    if (lastWrite)
        return false; // the caller names what is lost
    if (keptBack)
        startTimer(lockRetryInterval);
    if (repeated)
        return false;
    console::log(keptBack ? QStringLiteral("The settings could not be saved to %1 yet: %2. The "
                                           "changes are kept and saved once the lock is free.")
                                .arg(m_path, error)
                          : QStringLiteral("The settings could not be saved to %1: %2. The "
                                           "changes are kept until a later save succeeds.")
                                .arg(m_path, error));
    return false;
}
