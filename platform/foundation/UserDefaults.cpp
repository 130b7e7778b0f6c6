#include "platform/foundation/UserDefaults.h"

#include "platform/foundation/Console.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QSaveFile>
#include <QStandardPaths>
#include <QTimer>

#include <cmath>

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
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
           QStringLiteral("/zyl/com.zyl.zylTarn.k7.json");
}

} // namespace

UserDefaults &UserDefaults::standard()
{
    static UserDefaults defaults(standardPath());
    return defaults;
}

UserDefaults::UserDefaults(const QString &filePath) : m_path(filePath)
{
    QDir().mkpath(QFileInfo(filePath).absolutePath());
    QFile file(filePath);
    if (!file.exists())
        return;
    QString problem;
    if (file.open(QIODevice::ReadOnly)) {
        const QByteArray bytes = file.readAll();
        if (file.error() != QFileDevice::NoError) {
            problem = file.errorString();
        } else if (!bytes.trimmed().isEmpty()) {
            QJsonParseError error;
            const QJsonDocument doc = QJsonDocument::fromJson(bytes, &error);
            if (doc.isObject())
                m_values = fromJson(doc.object()).toMap();
            else
                problem = error.error != QJsonParseError::NoError
                              ? error.errorString()
                              : QStringLiteral("not a JSON object");
        }
    } else {
        problem = file.errorString();
    }
    if (problem.isEmpty())
        return;
    // Keep the unreadable file for the user before the next write replaces it.
    const QString kept = filePath + QStringLiteral(".unreadable-") +
                         QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-HHmmss"));
    const bool copied = QFile::copy(filePath, kept);
    console::log(copied
                     ? QStringLiteral("The settings in %1 could not be read (%2); they were kept "
                                      "as %3 and the defaults start empty.")
                           .arg(filePath, problem, kept)
                     : QStringLiteral("The settings in %1 could not be read (%2) and could not "
                                      "be kept aside; the defaults start empty.")
                           .arg(filePath, problem));
}

UserDefaults::~UserDefaults()
{
    synchronize();
}

QString UserDefaults::filePath() const
{
    return m_path;
}

bool UserDefaults::contains(const QString &key) const
{
    std::lock_guard lock(m_mutex);
    return m_values.contains(key);
}

QVariant UserDefaults::object(const QString &key) const
{
    std::lock_guard lock(m_mutex);
    return m_values.value(key);
}

void UserDefaults::set(const QString &key, const QVariant &value)
{
    std::lock_guard lock(m_mutex);
    // Stored as it will read back from the file, so a value has one type before and after
    // a restart.
    m_values.insert(key, fromJson(QJsonValue::fromVariant(value)));
    changed();
}

void UserDefaults::remove(const QString &key)
{
    std::lock_guard lock(m_mutex);
    if (m_values.remove(key) > 0)
        changed();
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
    return !m_pending || writeLocked();
}

bool UserDefaults::hasPendingChanges() const
{
    std::lock_guard lock(m_mutex);
    return m_pending;
}

quint64 UserDefaults::writeCount() const
{
    std::lock_guard lock(m_mutex);
    return m_writes;
}

void UserDefaults::changed()
{
    m_pending = true;
    QCoreApplication *app = QCoreApplication::instance();
    if (!app) {
        writeLocked();
        return;
    }
    if (m_scheduled)
        return;
    m_scheduled = true;
    if (!m_timer) {
        // Lives on the application's thread, whichever thread changes the defaults first.
        m_timer = std::make_unique<QTimer>();
        m_timer->setSingleShot(true);
        m_timer->setInterval(writeDelay);
        QObject::connect(m_timer.get(), &QTimer::timeout, m_timer.get(), [this] { synchronize(); });
        QObject::connect(app, &QCoreApplication::aboutToQuit, m_timer.get(),
                         [this] { synchronize(); });
        if (m_timer->thread() != app->thread())
            m_timer->moveToThread(app->thread());
    }
    QTimer *timer = m_timer.get();
    QMetaObject::invokeMethod(timer, [timer] { timer->start(); });
}

bool UserDefaults::writeLocked()
{
    QJsonObject object;
    for (auto it = m_values.cbegin(); it != m_values.cend(); ++it)
        object.insert(it.key(), QJsonValue::fromVariant(it.value()));
    const QByteArray bytes = QJsonDocument(object).toJson(QJsonDocument::Indented);

    QDir().mkpath(QFileInfo(m_path).absolutePath());
    QSaveFile file(m_path);
    // commit() does not notice a failed flush of the write buffer, so flush first.
    const bool ok = file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size() &&
                    file.flush() && file.commit();
    ++m_writes;
    if (ok) {
        m_pending = false;
        m_lastError.clear();
        return true;
    }
    const QString error = file.errorString();
    if (error != m_lastError)
        console::log(QStringLiteral("The settings could not be saved to %1: %2. The changes are "
                                    "kept until a later save succeeds.")
                         .arg(m_path, error));
    m_lastError = error;
    return false;
}
