#include "panel/services/KZNetManager.h"

#include "platform/foundation/Console.h"
#include "platform/net/HttpUpload.h"

#include <QCoreApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>

namespace {

QHash<QString, HttpUpload *> &table()
{
    static QHash<QString, HttpUpload *> requests;
    return requests;
}

QPointer<HttpUpload> &inFlight()
{
    static QPointer<HttpUpload> upload;
    return upload;
}

HttpUpload::Options &options()
{
    static HttpUpload::Options options;
    return options;
}

// How long the end of the event loop waits for the uploads' threads to let go.
constexpr std::chrono::milliseconds kStopWait{500};

} // namespace

void KZNetManager::endUploads()
{
    const auto deadline = std::chrono::steady_clock::now() + kStopWait;
    int left = 0;
    for (auto it = table().begin(); it != table().end();) {
        if (!it.value()->stop(deadline)) {
            ++left;
            ++it;
            continue;
        }
        delete it.value();
        it = table().erase(it);
    }
    if (left > 0)
        console::log(QStringLiteral("An upload did not stop within %1 ms; the program ends "
                                    "without it.")
                         .arg(kStopWait.count()));
}

const QHash<QString, HttpUpload *> &KZNetManager::requests()
{
    return table();
}

bool KZNetManager::isUploading()
{
    return inFlight() && !inFlight()->isFinished();
}

void KZNetManager::setTransferTimeout(std::chrono::milliseconds timeout)
{
    options().transferTimeout = timeout;
}

void KZNetManager::setDeadline(std::chrono::milliseconds deadline)
{
    options().deadline = deadline;
}

void KZNetManager::upload(const QString &url, const std::optional<QVariantMap> &parameters,
                          const QUrl &fileUrl, const QString &name, Success success,
                          Failure failure)
{
    if (isUploading()) {
        // One at a time: a second report upload would only send the same report again.
        QMetaObject::invokeMethod(
            inFlight().data(),
            [failure] {
                if (failure)
                    failure({-1, QStringLiteral("another upload is in progress")});
            },
            Qt::QueuedConnection);
        return;
    }

    QList<FormPart> parts;
    parts.append({name.toUtf8(), {}, fileUrl.toLocalFile(), "file.txt", "text/plain"});
    if (parameters) {
        for (auto it = parameters->cbegin(); it != parameters->cend(); ++it) {
            if (it.value().metaType().id() == QMetaType::QString)
                parts.append({it.key().toUtf8(), it.value().toString().toUtf8(), {}, {}, {}});
        }
    }

    // Every upload ends with the event loop: a transfer's thread must not run on into the
    // program's exit, where the libraries it uses are torn down.
    static const bool endsWithTheEventLoop =
        QCoreApplication::instance() &&
        QObject::connect(QCoreApplication::instance(), &QCoreApplication::aboutToQuit,
                         &KZNetManager::endUploads);
    Q_UNUSED(endsWithTheEventLoop);

    HttpUpload *upload = HttpUpload::postMultipart(QUrl(url), parts, options());
    if (HttpUpload *previous = table().value(url))
        previous->deleteLater();
    table().insert(url, upload);
    inFlight() = upload;

    QObject::connect(upload, &HttpUpload::progress, upload, [](qint64 sent, qint64 total) {
        if (total > 0)
            console::print(QStringLiteral("Upload Progress: ") +
                           QString::number(double(sent) / double(total)));
    });
    QObject::connect(
        upload, &HttpUpload::finished, upload, [success, failure](const HttpResult &result) {
            // A server that did not take the report (status outside 2xx) must
            // not look like success, whatever its body says.
            if (!result.ok()) {
                if (failure) {
                    // The status when the server refused; the transport's error otherwise,
                    // also for a 2xx reply cut short.
                    const bool refused =
                        result.status != 0 && (result.status < 200 || result.status >= 300);
                    failure({refused ? result.status : int(result.error),
                             result.errorString.isEmpty()
                                 ? QStringLiteral("HTTP status %1").arg(result.status)
                                 : result.errorString});
                }
                return;
            }
            if (result.body.isEmpty()) {
                if (failure)
                    failure({result.status, QStringLiteral("empty reply")});
                return;
            }
            const QJsonDocument document = QJsonDocument::fromJson(result.body);
            if (!document.isObject())
                return;
            console::print(QString::fromUtf8(document.toJson(QJsonDocument::Indented)).trimmed());
            if (success)
                success(document.object().toVariantMap());
        });
}
