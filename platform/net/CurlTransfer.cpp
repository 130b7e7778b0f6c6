#include "platform/net/CurlTransfer.h"

#include <QHostAddress>
#include <QString>

#include <curl/curl.h>

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <netdb.h>
#include <optional>
#include <pthread.h>

// Threads: the constructor builds the request and stop() and the destructor cancel it, on the
// owner's thread; run() and the curl callbacks it drives run on the transfer's thread. The two
// share `cancelled`, `ended` and the multi handle's wake-up, taken under `multiLock` so that
// the handle is not woken while the transfer's thread frees it.
//
// Names are looked up before curl starts, on a thread of the transfer's own that it cancels
// when the transfer ends: curl's own lookup thread cannot be stopped, and with a name server
// that never answers it runs on past the program's end (or, waited for, holds the end for as
// long as the resolver's timeouts). getaddrinfo() waits in poll() and recvfrom(), which are
// cancellation points; the thread takes cancellation nowhere else.

namespace {

using Clock = std::chrono::steady_clock;

bool curlReady()
{
    // Once per process, before the first transfer.
    static const CURLcode init = curl_global_init(CURL_GLOBAL_DEFAULT);
    return init == CURLE_OK;
}

QNetworkReply::NetworkError networkError(CURLcode code, long osErrno)
{
    switch (code) {
    case CURLE_COULDNT_CONNECT:
        return osErrno == ECONNREFUSED ? QNetworkReply::ConnectionRefusedError
                                       : QNetworkReply::UnknownNetworkError;
    case CURLE_COULDNT_RESOLVE_HOST:
        return QNetworkReply::HostNotFoundError;
    case CURLE_COULDNT_RESOLVE_PROXY:
        return QNetworkReply::ProxyNotFoundError;
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
        return QNetworkReply::ProtocolUnknownError;
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
        return QNetworkReply::RemoteHostClosedError;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_INVALIDCERTSTATUS:
        return QNetworkReply::SslHandshakeFailedError;
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
        return QNetworkReply::ProtocolFailure;
    case CURLE_OPERATION_TIMEDOUT:
        return QNetworkReply::TimeoutError;
    default:
        return QNetworkReply::UnknownNetworkError;
    }
}

HttpResult failure(QNetworkReply::NetworkError error, const QString &why)
{
    HttpResult result;
    result.error = error;
    result.errorString = why;
    return result;
}

QString seconds(std::chrono::milliseconds duration)
{
    return QString::number(double(duration.count()) / 1000.0);
}

/** A host curl would look up, and the port it would connect to there. */
struct Name {
    QByteArray host;
    QByteArray port;
    bool isProxy = false;
};

/** The host and port of `url`; `defaultPort` when it names none (nullptr: the scheme's). */
std::optional<Name> nameOf(const QByteArray &url, const char *defaultPort)
{
    CURLU *parsed = curl_url();
    if (!parsed)
        return std::nullopt;
    std::optional<Name> name;
    char *host = nullptr;
    char *port = nullptr;
    if (curl_url_set(parsed, CURLUPART_URL, url.constData(),
                     CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK &&
        curl_url_get(parsed, CURLUPART_HOST, &host, 0) == CURLUE_OK) {
        const CURLUcode hasPort =
            curl_url_get(parsed, CURLUPART_PORT, &port, defaultPort ? 0 : CURLU_DEFAULT_PORT);
        if (hasPort == CURLUE_OK)
            name = Name{host, port};
        else if (defaultPort)
            name = Name{host, defaultPort};
    }
    curl_free(host);
    curl_free(port);
    curl_url_cleanup(parsed);
    // An address needs no lookup: curl takes it as it is.
    if (name && !QHostAddress(QString::fromLatin1(name->host).remove(u'[').remove(u']')).isNull())
        return std::nullopt;
    return name;
}

/** The proxy curl takes from the environment for `scheme`, in curl's order. no_proxy is left
    to curl: for a host it names, curl looks the host up itself. */
std::optional<Name> proxyFromEnvironment(const QByteArray &scheme)
{
    const QByteArray own = scheme.toLower() + "_proxy";
    QList<QByteArray> variables{own};
    if (own != "http_proxy") // curl reads HTTP_PROXY in no case
        variables << own.toUpper();
    variables << "all_proxy"
              << "ALL_PROXY";
    for (const QByteArray &variable : variables) {
        const char *value = std::getenv(variable.constData());
        if (!value || !*value)
            continue;
        const QByteArray proxy(value);
        // curl's port for a proxy that names none: 1080, 443 for an HTTPS proxy.
        std::optional<Name> name =
            nameOf(proxy, proxy.toLower().startsWith("https://") ? "443" : "1080");
        if (name)
            name->isProxy = true;
        return name;
    }
    return std::nullopt;
}

} // namespace

struct CurlTransfer::State {
    // A file part's bytes, read as curl sends them.
    struct Source {
        State *state;
        QFile *file;
    };

    HttpUpload::Options options;
    Events events;
    std::vector<Part> parts;
    std::vector<Source> sources;
    CURL *easy = nullptr;
    curl_mime *mime = nullptr;
    curl_slist *headers = nullptr;
    char error[CURL_ERROR_SIZE] = {};
    std::optional<HttpResult> setUpFailure;

    std::mutex multiLock;
    CURLM *multi = nullptr; // freed by the transfer's thread, under multiLock
    std::atomic<bool> cancelled{false};
    // Set, under multiLock, as the transfer's thread lets go of everything.
    bool ended = false;
    std::condition_variable endedChanged;
    // Notified, under multiLock, when the transfer is cancelled or the lookup has ended.
    std::condition_variable wake;

    // The names to look up, set before the lookup's thread starts; its answers, written by
    // that thread before it sets `lookedUp` under multiLock.
    std::vector<Name> names;
    std::vector<QByteArray> answers;
    QByteArray unknownHost; // the upload's own host, when it could not be found
    bool lookedUp = false;
    std::optional<pthread_t> lookupThread; // the transfer's thread only
    curl_slist *resolved = nullptr;

    // The transfer's thread only.
    QByteArray body;
    std::optional<HttpResult> stopped; // why the transfer was cut short, when it was

    ~State() { release(); }
    void setUp(const QUrl &url);
    bool lookUp(Clock::time_point start);
    void endLookup(bool cancel);
    static void *lookUpNames(void *opaque);
    void run();
    void release();
    void stop(QNetworkReply::NetworkError error, const QString &why)
    {
        if (!stopped)
            stopped = failure(error, why);
    }
    HttpResult result(CURLcode code);

    static size_t onHeader(char *data, size_t size, size_t count, void *opaque);
    static size_t onBody(char *data, size_t size, size_t count, void *opaque);
    static size_t readFile(char *buffer, size_t size, size_t count, void *opaque);
    static int seekFile(void *opaque, curl_off_t offset, int origin);
};

CurlTransfer::CurlTransfer(const QUrl &url, std::vector<Part> parts,
                           const HttpUpload::Options &options, Events events)
    : m_state(std::make_unique<State>())
{
    m_state->options = options;
    m_state->events = std::move(events);
    m_state->parts = std::move(parts);
    m_state->setUp(url);
    try {
        m_thread = std::thread([state = m_state.get()] {
            pthread_setname_np(pthread_self(), "k7-upload");
            state->run();
            const std::lock_guard lock(state->multiLock);
            state->ended = true;
            state->endedChanged.notify_all();
        });
    } catch (const std::system_error &error) {
        m_state->events.finished(failure(QNetworkReply::UnknownNetworkError,
                                         QStringLiteral("the upload could not start: %1")
                                             .arg(QString::fromLocal8Bit(error.what()))));
    }
}

CurlTransfer::~CurlTransfer()
{
    cancel();
    if (m_thread.joinable())
        m_thread.join();
}

void CurlTransfer::cancel()
{
    std::lock_guard lock(m_state->multiLock);
    m_state->cancelled.store(true, std::memory_order_release);
    m_state->wake.notify_all();
    if (m_state->multi)
        curl_multi_wakeup(m_state->multi);
}

bool CurlTransfer::stop(std::chrono::steady_clock::time_point deadline)
{
    cancel();
    if (!m_thread.joinable())
        return true;
    {
        std::unique_lock lock(m_state->multiLock);
        if (!m_state->endedChanged.wait_until(lock, deadline, [this] { return m_state->ended; }))
            return false;
    }
    m_thread.join();
    return true;
}

void CurlTransfer::State::setUp(const QUrl &url)
{
    if (!curlReady() || !(easy = curl_easy_init()) || !(multi = curl_multi_init()) ||
        !(mime = curl_mime_init(easy))) {
        setUpFailure = failure(QNetworkReply::UnknownNetworkError,
                               QStringLiteral("the HTTP library could not be set up"));
        return;
    }

    sources.reserve(parts.size());
    for (Part &part : parts) {
        curl_mimepart *field = curl_mime_addpart(mime);
        curl_mime_name(field, part.name.constData());
        if (!part.fileName.isEmpty())
            curl_mime_filename(field, part.fileName.constData());
        if (!part.contentType.isEmpty())
            curl_mime_type(field, part.contentType.constData());
        if (part.file) {
            sources.push_back({this, part.file.get()});
            curl_mime_data_cb(field, part.file->size(), &State::readFile, &State::seekFile, nullptr,
                              &sources.back());
        } else {
            curl_mime_data(field, part.body.constData(), size_t(part.body.size()));
            part.body = QByteArray(); // curl keeps its own copy
        }
    }
    // curl asks a server to accept a body over 1 MiB before it sends it; no server here
    // expects that, and waiting for its answer would only delay the upload.
    headers = curl_slist_append(headers, "Expect:");

    const QByteArray target = url.toEncoded();
    // Through a proxy curl looks up the proxy's name, not the upload's host: the host may be
    // one only the proxy can find.
    if (std::optional<Name> proxy = proxyFromEnvironment(url.scheme().toLatin1()))
        names.push_back(*proxy);
    else if (std::optional<Name> host = nameOf(target, nullptr))
        names.push_back(*host);
    curl_easy_setopt(easy, CURLOPT_URL, target.constData());
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_MIMEPOST, mime);
    // Names and file names escaped with backslashes, as the form always was.
    curl_easy_setopt(easy, CURLOPT_MIME_OPTIONS, long(CURLMIMEOPT_FORMESCAPE));
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
    // A followed 301, 302 or 303 turns the POST into a GET without the body, whose answer
    // would then count for an upload no server received.
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(easy, CURLOPT_SSLVERSION, long(CURL_SSLVERSION_TLSv1_2));
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    // One upload, one connection: a finished upload keeps no socket open.
    curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L);
    // A lookup of curl's own (a name the lookup above did not foresee) is not waited for when
    // the transfer ends.
    curl_easy_setopt(easy, CURLOPT_QUICK_EXIT, 1L);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, error);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &State::onHeader);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &State::onBody);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);
    if (curl_multi_add_handle(multi, easy) != CURLM_OK)
        setUpFailure = failure(QNetworkReply::UnknownNetworkError,
                               QStringLiteral("the HTTP library could not start the upload"));
}

void CurlTransfer::State::run()
{
    if (setUpFailure) {
        release();
        events.finished(*setUpFailure);
        return;
    }
    const Clock::time_point start = Clock::now();
    Clock::time_point lastMove = start;
    curl_off_t moved = 0; // request, header and body bytes so far
    curl_off_t reportedSent = -1;
    std::optional<CURLcode> done;
    if (!lookUp(start) && !cancelled.load(std::memory_order_acquire) && !stopped)
        done = CURLE_COULDNT_RESOLVE_HOST;
    while (!done && !stopped && !cancelled.load(std::memory_order_acquire)) {
        int running = 0;
        const CURLMcode multiCode = curl_multi_perform(multi, &running);
        if (multiCode != CURLM_OK) {
            stop(QNetworkReply::UnknownNetworkError,
                 QString::fromUtf8(curl_multi_strerror(multiCode)));
            break;
        }
        int queued = 0;
        while (CURLMsg *message = curl_multi_info_read(multi, &queued)) {
            if (message->msg == CURLMSG_DONE)
                done = message->data.result;
        }

        curl_off_t sent = 0, total = 0, received = 0;
        long headerBytes = 0;
        curl_easy_getinfo(easy, CURLINFO_SIZE_UPLOAD_T, &sent);
        curl_easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_UPLOAD_T, &total);
        curl_easy_getinfo(easy, CURLINFO_SIZE_DOWNLOAD_T, &received);
        curl_easy_getinfo(easy, CURLINFO_HEADER_SIZE, &headerBytes);
        const Clock::time_point now = Clock::now();
        if (sent + received + headerBytes != moved) {
            moved = sent + received + headerBytes;
            lastMove = now;
        }
        if (sent != reportedSent) {
            reportedSent = sent;
            events.progress(sent, total);
        }
        if (done)
            break;

        // The stall timeout only notices silence; a reply that trickles needs an end too.
        const auto deadlineLeft = options.deadline - (now - start);
        const auto stallLeft = options.transferTimeout - (now - lastMove);
        if (deadlineLeft <= Clock::duration::zero()) {
            stop(QNetworkReply::TimeoutError, QStringLiteral("the upload did not end within %1 s")
                                                  .arg(seconds(options.deadline)));
            break;
        }
        if (stallLeft <= Clock::duration::zero()) {
            stop(QNetworkReply::OperationCanceledError,
                 QStringLiteral("the upload stalled: nothing moved for %1 s")
                     .arg(seconds(options.transferTimeout)));
            break;
        }
        const auto wait =
            std::chrono::ceil<std::chrono::milliseconds>(std::min(deadlineLeft, stallLeft));
        curl_multi_poll(multi, nullptr, 0, int(std::min<qint64>(wait.count(), 60'000)), nullptr);
    }
    if (cancelled.load(std::memory_order_acquire)) {
        release();
        return;
    }
    if (!unknownHost.isEmpty() && done == CURLE_COULDNT_RESOLVE_HOST)
        stop(QNetworkReply::HostNotFoundError,
             QStringLiteral("Could not resolve host: %1").arg(QString::fromLatin1(unknownHost)));
    HttpResult outcome = result(done.value_or(CURLE_OK));
    release();
    events.finished(std::move(outcome));
}

bool CurlTransfer::State::lookUp(Clock::time_point start)
{
    if (names.empty())
        return true;
    pthread_t thread;
    // The new thread takes the transfer's thread's name, so it is told as the upload's.
    if (pthread_create(&thread, nullptr, &State::lookUpNames, this) != 0)
        return true; // curl looks the names up itself
    lookupThread = thread;

    // Nothing moves while names are looked up: the stall timeout and the deadline run.
    const Clock::time_point stall = start + options.transferTimeout;
    const Clock::time_point deadline = start + options.deadline;
    bool answered = false;
    {
        std::unique_lock lock(multiLock);
        answered = wake.wait_until(lock, std::min(stall, deadline), [this] {
            return lookedUp || cancelled.load(std::memory_order_acquire);
        }) && lookedUp;
    }
    endLookup(!answered);
    if (!answered) {
        if (cancelled.load(std::memory_order_acquire))
            return false;
        if (Clock::now() >= deadline)
            stop(QNetworkReply::TimeoutError, QStringLiteral("the upload did not end within %1 s")
                                                  .arg(seconds(options.deadline)));
        else
            stop(QNetworkReply::OperationCanceledError,
                 QStringLiteral("the upload stalled: nothing moved for %1 s")
                     .arg(seconds(options.transferTimeout)));
        return false;
    }
    for (const QByteArray &answer : answers)
        resolved = curl_slist_append(resolved, answer.constData());
    if (resolved)
        curl_easy_setopt(easy, CURLOPT_RESOLVE, resolved);
    return unknownHost.isEmpty();
}

void CurlTransfer::State::endLookup(bool cancel)
{
    if (!lookupThread)
        return;
    if (cancel)
        pthread_cancel(*lookupThread);
    pthread_join(*lookupThread, nullptr);
    lookupThread.reset();
}

void *CurlTransfer::State::lookUpNames(void *opaque)
{
    auto *state = static_cast<State *>(opaque);
    int previous = 0;
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &previous);
    std::vector<QByteArray> answers;
    QByteArray unknownHost;
    for (const Name &name : state->names) {
        addrinfo hints = {};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo *found = nullptr;
        pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, &previous);
        const int failed =
            getaddrinfo(name.host.constData(), name.port.constData(), &hints, &found);
        pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &previous);
        if (failed) {
            // A proxy that is not found may not be needed (no_proxy): curl decides.
            if (!name.isProxy)
                unknownHost = name.host;
            continue;
        }
        QList<QByteArray> addresses;
        for (const addrinfo *a = found; a; a = a->ai_next) {
            char text[INET6_ADDRSTRLEN] = {};
            const void *bytes =
                a->ai_family == AF_INET
                    ? static_cast<const void *>(
                          &reinterpret_cast<const sockaddr_in *>(a->ai_addr)->sin_addr)
                    : static_cast<const void *>(
                          &reinterpret_cast<const sockaddr_in6 *>(a->ai_addr)->sin6_addr);
            if ((a->ai_family != AF_INET && a->ai_family != AF_INET6) ||
                !inet_ntop(a->ai_family, bytes, text, sizeof text))
                continue;
            const QByteArray address =
                a->ai_family == AF_INET6 ? '[' + QByteArray(text) + ']' : QByteArray(text);
            if (!addresses.contains(address))
                addresses << address;
        }
        freeaddrinfo(found);
        if (!addresses.isEmpty())
            answers.push_back(name.host + ':' + name.port + ':' + addresses.join(','));
    }
    const std::lock_guard lock(state->multiLock);
    state->answers = std::move(answers);
    state->unknownHost = unknownHost;
    state->lookedUp = true;
    state->wake.notify_all();
    return nullptr;
}

HttpResult CurlTransfer::State::result(CURLcode code)
{
    HttpResult result;
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    result.status = int(status);
    if (stopped) {
        result.error = stopped->error;
        result.errorString = stopped->errorString;
        return result;
    }
    if (code != CURLE_OK) {
        long osErrno = 0;
        curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &osErrno);
        result.error = networkError(code, osErrno);
        result.errorString = QString::fromUtf8(error[0] ? error : curl_easy_strerror(code));
        return result;
    }
    if (status >= 300 && status < 400) {
        curl_header *location = nullptr;
        const QByteArray target =
            curl_easy_header(easy, "Location", 0, CURLH_HEADER, -1, &location) == CURLHE_OK
                ? QByteArray(location->value)
                : QByteArray();
        result.errorString =
            QStringLiteral("HTTP status %1: the server redirected the upload to \"%2\"; a "
                           "redirect is not followed, it would not carry the upload")
                .arg(status)
                .arg(QString::fromUtf8(target));
    }
    result.body = std::move(body);
    body = QByteArray();
    return result;
}

void CurlTransfer::State::release()
{
    if (easy && multi)
        curl_multi_remove_handle(multi, easy);
    if (easy)
        curl_easy_cleanup(easy);
    easy = nullptr;
    if (mime)
        curl_mime_free(mime);
    mime = nullptr;
    curl_slist_free_all(headers);
    headers = nullptr;
    curl_slist_free_all(resolved);
    resolved = nullptr;
    parts.clear();
    sources.clear();
    body = QByteArray();
    std::lock_guard lock(multiLock);
    if (multi)
        curl_multi_cleanup(multi);
    multi = nullptr;
}

size_t CurlTransfer::State::onHeader(char *data, size_t size, size_t count, void *opaque)
{
    auto *state = static_cast<State *>(opaque);
    const size_t length = size * count;
    // curl hands over the empty line that ends a response's header as well; by then the
    // length the reply announces is known. 1xx answers come before the real one.
    if (length > 0 && length <= 2 && (data[0] == '\r' || data[0] == '\n')) {
        long status = 0;
        curl_off_t announced = -1;
        curl_easy_getinfo(state->easy, CURLINFO_RESPONSE_CODE, &status);
        curl_easy_getinfo(state->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
        const qint64 limit = state->options.maximumReplySize;
        if (status >= 200 && announced > limit) {
            state->stop(QNetworkReply::UnknownContentError,
                        QStringLiteral("the server announced a reply of %1 bytes, more than the "
                                       "%2 an upload reply may have")
                            .arg(announced)
                            .arg(limit));
            return 0; // ends the transfer
        }
    }
    return length;
}

size_t CurlTransfer::State::onBody(char *data, size_t size, size_t count, void *opaque)
{
    auto *state = static_cast<State *>(opaque);
    const size_t length = size * count;
    const qint64 limit = state->options.maximumReplySize;
    // One byte past the limit tells a reply that is too long; nothing past it is kept.
    const qint64 room = limit + 1 - state->body.size();
    state->body.append(data, qsizetype(std::min<qint64>(room, qint64(length))));
    if (state->body.size() > limit) {
        state->body = QByteArray();
        state->stop(QNetworkReply::UnknownContentError,
                    QStringLiteral("the server's reply is longer than the %1 bytes an upload "
                                   "reply may have")
                        .arg(limit));
        return 0; // ends the transfer at once
    }
    return length;
}

size_t CurlTransfer::State::readFile(char *buffer, size_t size, size_t count, void *opaque)
{
    auto *source = static_cast<Source *>(opaque);
    const qint64 read = source->file->read(buffer, qint64(size * count));
    if (read < 0) {
        source->state->stop(QNetworkReply::ContentNotFoundError, source->file->fileName() +
                                                                     QStringLiteral(": ") +
                                                                     source->file->errorString());
        return CURL_READFUNC_ABORT;
    }
    return size_t(read);
}

int CurlTransfer::State::seekFile(void *opaque, curl_off_t offset, int origin)
{
    auto *source = static_cast<Source *>(opaque);
    if (origin != SEEK_SET)
        return CURL_SEEKFUNC_CANTSEEK;
    return source->file->seek(offset) ? CURL_SEEKFUNC_OK : CURL_SEEKFUNC_FAIL;
}
