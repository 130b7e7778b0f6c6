#pragma once

#include <QHash>
#include <QString>
#include <QUrl>
#include <QVariantMap>

#include <chrono>
#include <functional>
#include <optional>

class HttpUpload;

/** A failed upload: the transport's error, or an HTTP status outside 2xx. */
struct KZNetError {
    int code = 0; // the transport's error code, or the HTTP status
    QString description;
};

/** Sends one file and text fields as a multipart/form-data POST and hands a JSON object
    reply back. Class-level only; call on the main thread. */
class KZNetManager {
public:
    using Success = std::function<void(const QVariantMap &reply)>;
    using Failure = std::function<void(const KZNetError &error)>;

    /** Posts the file at `fileUrl` under `name` (file name "file.txt", type "text/plain"),
        then one part per text value of `parameters` in key order; values of other types are
        left out. Returns at once. Later, on the main thread, at most one continuation runs:
        `success` with a JSON object reply of a 2xx answer, `failure` with a transport error,
        an answer outside 2xx, a reply longer than an upload reply may be (64 KiB), an upload
        past its deadline, or when another upload is still in flight. A reply that is not
        a JSON object ends the upload silently. Progress is printed as "Upload Progress: ". */
    static void upload(const QString &url, const std::optional<QVariantMap> &parameters,
                       const QUrl &fileUrl, const QString &name, Success success, Failure failure);

    /** Ends every upload where it stands, with no continuation, and waits a short, bounded
        time for their threads. Runs on its own as the application's event loop ends (File >
        Quit, the end of the session). Main thread. */
    static void endUploads();

    /** The latest upload started for each URL text. */
    static const QHash<QString, HttpUpload *> &requests();

    /** True while an upload waits for its answer. */
    static bool isUploading();

    /** How long an upload may stall before it fails (60 s unless set). */
    static void setTransferTimeout(std::chrono::milliseconds timeout);

    /** How long an upload may take in all before it fails, however slowly its reply still
        comes (120 s unless set). */
    static void setDeadline(std::chrono::milliseconds deadline);
};
