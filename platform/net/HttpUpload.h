#pragma once

#include <QByteArray>
#include <QList>
#include <QNetworkReply>
#include <QObject>
#include <QString>
#include <QUrl>

#include <atomic>
#include <chrono>
#include <memory>

class CurlTransfer;

/** One part of a multipart/form-data body: in-memory bytes, or a file's contents. */
struct FormPart {
    QByteArray name;
    QByteArray body;
    QString filePath;       // when set, the part's bytes come from this file
    QByteArray fileName;    // empty: the part has no file name
    QByteArray contentType; // empty: the part has no content type
};

/** How an HTTP request ended; transport errors are told in Qt Network's terms. */
struct HttpResult {
    QNetworkReply::NetworkError error = QNetworkReply::NoError;
    QString errorString; // empty when nothing failed
    int status = 0;      // 0 when no HTTP reply came
    QByteArray body;

    bool ok() const { return error == QNetworkReply::NoError && status >= 200 && status < 300; }
};

/** A multipart POST in flight. The transfer runs on a thread of its own, so a busy event loop
    neither stalls it nor lets its reply pile up; create, use and destroy the object on the
    thread whose event loop it was created on (the main thread in the program), where its
    signals are delivered. */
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
        /** A reply body longer than this is not read on: the request is aborted as its bytes
            arrive, whatever the reply's framing, and fails. */
        qint64 maximumReplySize = 64 * 1024;
    };

    /** Starts sending `parts` in order. Returns at once; `finished` follows exactly once, also
        when a file part cannot be read (then without contacting the server). Redirects are
        not followed: their 3xx answer is the result. A reply over the size limit or past the
        deadline ends as a failure with an error text that says so. */
    static HttpUpload *postMultipart(const QUrl &url, const QList<FormPart> &parts,
                                     const Options &options, QObject *parent = nullptr);

    ~HttpUpload() override;

    /** Ends the upload where it stands, as the program quits: no signal follows, and the
        transfer's thread is waited for until `deadline` at most. True when it has ended (or
        had ended before); false when its thread still runs. */
    bool stop(std::chrono::steady_clock::time_point deadline);

    bool isFinished() const { return m_finished; }
    const HttpResult &result() const { return m_result; }

signals:
    /** Request bytes sent so far, and in all. Reports that come while the event loop is busy
        are folded into the latest one. */
    void progress(qint64 sent, qint64 total);
    void finished(const HttpResult &result);

private:
    explicit HttpUpload(QObject *parent);
    void showProgress();
    void finish(HttpResult result);

    std::unique_ptr<CurlTransfer> m_transfer;
    // Progress reports of the transfer's thread, folded into one queued call at a time.
    std::atomic<qint64> m_sent{0};
    std::atomic<qint64> m_total{0};
    std::atomic<bool> m_progressQueued{false};
    qint64 m_shownSent = -1;
    qint64 m_shownTotal = -1;
    bool m_finished = false;
    HttpResult m_result;
};
