#pragma once

#include <QByteArray>
#include <QList>
#include <QNetworkReply>
#include <QObject>
#include <QString>
#include <QUrl>

#include <chrono>
#include <optional>

class QTimer;

/** One part of a multipart/form-data body: in-memory bytes, or a file's contents. */
struct FormPart {
    QByteArray name;
    QByteArray body;
    QString filePath;       // when set, the part's bytes come from this file
    QByteArray fileName;    // empty: the part has no file name
    QByteArray contentType; // empty: the part has no content type
};

/** How an HTTP request ended. */
struct HttpResult {
    QNetworkReply::NetworkError error = QNetworkReply::NoError;
    QString errorString; // empty when nothing failed
    int status = 0;      // 0 when no HTTP reply came
    QByteArray body;

    bool ok() const { return error == QNetworkReply::NoError && status >= 200 && status < 300; }
};

/** A multipart POST in flight, on Qt Network. Create, use and destroy it on the thread that
    runs the event loop it was created on (the main thread in the program); its signals are
    delivered there. */
class HttpUpload : public QObject {
    Q_OBJECT
public:
    struct Options {
        /** A file part smaller than this is read into memory, a larger one streamed. */
        qint64 memoryThreshold = 10'000'000;
        /** The request is aborted when nothing moves for this long. */
        std::chrono::milliseconds transferTimeout{60'000};
        /** The request is aborted when it has not ended this long after it started, however
            slowly bytes still move. */
        std::chrono::milliseconds deadline{120'000};
        /** A reply body longer than this is not read on: the request is aborted and fails. */
        qint64 maximumReplySize = 64 * 1024;
    };

    /** Starts sending `parts` in order. Returns at once; `finished` follows exactly once, also
        when a file part cannot be read (then without contacting the server). Redirects are
        not followed: their 3xx answer is the result. A reply over the size limit or past the
        deadline ends as a failure with an error text that says so. */
    static HttpUpload *postMultipart(const QUrl &url, const QList<FormPart> &parts,
                                     const Options &options, QObject *parent = nullptr);

    ~HttpUpload() override;

    bool isFinished() const { return m_finished; }
    const HttpResult &result() const { return m_result; }

signals:
    void progress(qint64 sent, qint64 total);
    void finished(const HttpResult &result);

private:
    explicit HttpUpload(QObject *parent);
    void readBody();
    void stop(QNetworkReply::NetworkError error, const QString &why);
    void finish(HttpResult result);

    QNetworkReply *m_reply = nullptr;
    QTimer *m_deadline = nullptr;
    qint64 m_maximumReplySize = 0;
    QByteArray m_body;
    std::optional<HttpResult> m_stopped; // why the upload was cut short, when it was
    bool m_finished = false;
    HttpResult m_result;
};
