#include "platform/net/HttpUpload.h"

#include <QFile>
#include <QHttpMultiPart>
#include <QNetworkAccessManager>
#include <QNetworkRequest>
#include <QTimer>

#include <algorithm>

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
    upload->m_maximumReplySize = options.maximumReplySize;
    // A followed 301, 302 or 303 turns the POST into a GET without the body, whose answer
    // would then count for an upload no server received.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                         QNetworkRequest::ManualRedirectPolicy);
    upload->m_reply = manager().post(request, multipart);
    multipart->setParent(upload->m_reply);
    QNetworkReply *reply = upload->m_reply;
    // Qt stops taking bytes off the socket while this much waits unread, so a huge reply
    // is never held whole, not even in the queue between Qt's network thread and this one.
    reply->setReadBufferSize(std::clamp<qint64>(options.maximumReplySize + 1, 4096, 1024 * 1024));

    // The transfer timeout only notices silence; a reply that trickles needs an end as well.
    upload->m_deadline = new QTimer(upload);
    upload->m_deadline->setSingleShot(true);
    connect(upload->m_deadline, &QTimer::timeout, upload, [upload, deadline = options.deadline] {
        upload->stop(QNetworkReply::TimeoutError,
                     QStringLiteral("the upload did not end within %1 s")
                         .arg(double(deadline.count()) / 1000.0));
    });
    upload->m_deadline->start(options.deadline);

    connect(reply, &QNetworkReply::uploadProgress, upload, &HttpUpload::progress);
    connect(reply, &QNetworkReply::metaDataChanged, upload, [upload] {
        bool known = false;
        const qint64 announced =
            upload->m_reply->header(QNetworkRequest::ContentLengthHeader).toLongLong(&known);
        if (known && announced > upload->m_maximumReplySize)
            upload->stop(QNetworkReply::UnknownContentError,
                         QStringLiteral("the server announced a reply of %1 bytes, more than "
                                        "the %2 an upload reply may have")
                             .arg(announced)
                             .arg(upload->m_maximumReplySize));
    });
    connect(reply, &QNetworkReply::readyRead, upload, &HttpUpload::readBody);
    connect(reply, &QNetworkReply::finished, upload, [upload] {
        QNetworkReply *reply = upload->m_reply;
        // What is left of the body, within the limit; past it, readBody() stops the upload.
        if (!upload->m_stopped && reply->isOpen())
            upload->readBody();
        HttpResult result;
        result.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        if (upload->m_stopped) {
            result.error = upload->m_stopped->error;
            result.errorString = upload->m_stopped->errorString;
        } else {
            result.error = reply->error();
            if (result.error != QNetworkReply::NoError)
                result.errorString = reply->errorString();
            if (result.status >= 300 && result.status < 400 && result.errorString.isEmpty())
                result.errorString =
                    QStringLiteral("HTTP status %1: the server redirected the upload to \"%2\"; "
                                   "a redirect is not followed, it would not carry the upload")
                        .arg(result.status)
                        .arg(QString::fromUtf8(reply->rawHeader("Location")));
            result.body = std::move(upload->m_body);
        }
        upload->m_body = QByteArray();
        upload->finish(std::move(result));
    });
    return upload;
}

void HttpUpload::readBody()
{
    if (!m_reply || m_stopped)
        return;
    // One byte past the limit tells a reply that is too long.
    const qint64 room = m_maximumReplySize + 1 - m_body.size();
    if (room > 0)
        m_body += m_reply->read(room);
    if (m_body.size() > m_maximumReplySize)
        stop(QNetworkReply::UnknownContentError,
             QStringLiteral("the server's reply is longer than the %1 bytes an upload reply may "
                            "have")
                 .arg(m_maximumReplySize));
}

void HttpUpload::stop(QNetworkReply::NetworkError error, const QString &why)
{
    if (m_finished || !m_reply || m_stopped)
        return;
    HttpResult stopped;
    stopped.error = error;
    stopped.errorString = why;
    m_stopped = stopped;
    m_body = QByteArray();
    // Ends in the finished handler, which reports the reason kept here.
    if (m_reply->isRunning())
        m_reply->abort();
}

void HttpUpload::finish(HttpResult result)
{
    if (m_finished)
        return;
    m_finished = true;
    m_result = std::move(result);
    if (m_deadline)
        m_deadline->stop();
    // The reply holds the request body (the report, up to the memory threshold) and Qt's
    // buffers; an upload that ended needs neither.
    if (m_reply) {
        m_reply->disconnect(this);
        m_reply->deleteLater();
        m_reply = nullptr;
    }
    emit finished(m_result);
}
