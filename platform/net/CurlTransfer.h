#pragma once

#include "platform/net/HttpUpload.h"

#include <QByteArray>
#include <QFile>
#include <QUrl>

#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

/** One multipart POST run by libcurl on a thread of its own: the only code that knows curl.

    Threads: the constructor, stop() and the destructor run on the owner's thread; the
    transfer, the curl callbacks and both events run on the transfer's thread, named
    "k7-upload". */
class CurlTransfer {
public:
    /** A part of the form whose bytes are in memory, or in a file opened beforehand. */
    struct Part {
        QByteArray name;
        QByteArray fileName;    // empty: the part has no file name
        QByteArray contentType; // empty: the part has no content type
        QByteArray body;
        std::unique_ptr<QFile> file; // when set, the part's bytes are read from here as sent
    };

    /** Called on the transfer's thread; they must not block. */
    struct Events {
        /** Request bytes sent so far, and in all; each time they change. */
        std::function<void(qint64 sent, qint64 total)> progress;
        /** Exactly once, last, unless the transfer was destroyed first. */
        std::function<void(HttpResult result)> finished;
    };

    /** Starts the transfer on a thread of its own and returns at once. */
    CurlTransfer(const QUrl &url, std::vector<Part> parts, const HttpUpload::Options &options,
                 Events events);

    /** Ends a transfer that still runs, with no further event, and waits for its thread;
        that takes no longer than curl needs to let go of the connection. */
    ~CurlTransfer();

    /** Tells a transfer that still runs to end with no further event, and waits at most until
        `deadline` for its thread to end. True when it has ended (the destructor then waits
        for nothing); false when it still runs. */
    bool stop(std::chrono::steady_clock::time_point deadline);

    CurlTransfer(const CurlTransfer &) = delete;
    CurlTransfer &operator=(const CurlTransfer &) = delete;

private:
    void cancel();

    struct State;
    std::unique_ptr<State> m_state;
    std::thread m_thread;
};
