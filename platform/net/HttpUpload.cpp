#include "platform/net/HttpUpload.h"

#include <QFile>
#include <QHttpMultiPart>
#include <QNetworkAccessManager>
#include <QNetworkRequest>

namespace {

QNetworkAccessManager &manager()
{
    // One manager per process, living on the thread of the first upload (the main thread).
    static auto *instance = new QNetworkAccessManager;
    return *instance;
}

QByteArray quoted(const QByteArray &value)
{
    QByteArray escaped = value;
    escaped.replace('\\', "\\\\").replace('"', "\\\"");
    return '"' + escaped + '"';
}

} // namespace

HttpUpload::HttpUpload(QObject *parent) : QObject(parent) {}

HttpUpload::~HttpUpload()
{
    if (m_reply) {
        m_reply->disconnect(this);
        m_reply->abort();
        m_reply->deleteLater();
    }
}

HttpUpload *HttpUpload::postMultipart(const QUrl &url, const QList<FormPart> &parts,
                                      const Options &options, QObject *parent)
{
    auto *upload = new HttpUpload(parent);
    auto *multipart = new QHttpMultiPart(QHttpMultiPart::FormDataType);

    for (const FormPart &part : parts) {
        QHttpPart http;
        QByteArray disposition = "form-data; name=" + quoted(part.name);
        if (!part.fileName.isEmpty())
            disposition += "; filename=" + quoted(part.fileName);
        http.setRawHeader("Content-Disposition", disposition);
        if (!part.contentType.isEmpty())
            http.setRawHeader("Content-Type", part.contentType);

        if (part.filePath.isEmpty()) {
            http.setBody(part.body);
        } else {
            auto *file = new QFile(part.filePath, multipart);
            if (!file->open(QIODevice::ReadOnly)) {
                HttpResult failed;
                failed.error = QNetworkReply::ContentNotFoundError;
                failed.errorString = part.filePath + QStringLiteral(": ") + file->errorString();
                delete multipart;
                QMetaObject::invokeMethod(
                    upload, [upload, failed] { upload->finish(failed); }, Qt::QueuedConnection);
                return upload;
            }
            if (file->size() < options.memoryThreshold) {
                http.setBody(file->readAll());
                file->close();
            } else {
                http.setBodyDevice(file);
            }
        }
        multipart->append(http);
    }

    QNetworkRequest request(url);
    request.setTransferTimeout(static_cast<int>(options.transferTimeout.count()));
    // A followed 301, 302 or 303 turns the POST into a GET without the body, whose answer
    // would then count for an upload no server received.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                         QNetworkRequest::ManualRedirectPolicy);
    upload->m_reply = manager().post(request, multipart);
    multipart->setParent(upload->m_reply);

    connect(upload->m_reply, &QNetworkReply::uploadProgress, upload, &HttpUpload::progress);
    connect(upload->m_reply, &QNetworkReply::finished, upload, [upload] {
        QNetworkReply *reply = upload->m_reply;
        HttpResult result;
        result.error = reply->error();
        if (result.error != QNetworkReply::NoError)
            result.errorString = reply->errorString();
        result.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        if (result.status >= 300 && result.status < 400 && result.errorString.isEmpty())
            result.errorString =
                QStringLiteral("HTTP status %1: the server redirected the upload to \"%2\"; a "
                               "redirect is not followed, it would not carry the upload")
                    .arg(result.status)
                    .arg(QString::fromUtf8(reply->rawHeader("Location")));
        if (reply->isOpen())
            result.body = reply->readAll();
        upload->finish(std::move(result));
    });
    return upload;
}

void HttpUpload::finish(HttpResult result)
{
    if (m_finished)
        return;
    m_finished = true;
    m_result = std::move(result);
    emit finished(m_result);
}
