#include "tests/support/StdoutCapture.h"

#include <QByteArray>
#include <QTest>

#include <atomic>
#include <csignal>
#include <iterator>
#include <unistd.h>

// The sanitizers' runtime calls this back when a report ends the process. Programs built
// without a sanitizer have none.
extern "C" void __sanitizer_set_death_callback(void (*callback)()) __attribute__((weak));

namespace {

// The signals that end a test, as QtTest's own handler lists them.
constexpr int kFatalSignals[] = {SIGHUP, SIGINT, SIGQUIT, SIGABRT, SIGTERM,
                                 SIGILL, SIGBUS, SIGFPE,  SIGSEGV};
struct sigaction g_previous[std::size(kFatalSignals)]; // while a capture is under way

/** Appends the whole of file `from` to `to`. Async-signal-safe. */
void copyFile(int from, int to)
{
    char buffer[4096];
    off_t at = 0;
    ssize_t n = 0;
    while ((n = ::pread(from, buffer, sizeof buffer, at)) > 0) {
        for (ssize_t done = 0; done < n;) {
            const ssize_t written = ::write(to, buffer + done, size_t(n - done));
            if (written <= 0)
                return;
            done += written;
        }
        at += n;
    }
}

// The innermost capture under way.
std::atomic<StdoutCapture *> g_innermost{nullptr};

} // namespace

StdoutCapture::StdoutCapture(std::FILE *stream) : m_stream(stream)
{
    if (__sanitizer_set_death_callback)
        __sanitizer_set_death_callback(&StdoutCapture::passOnAll);
    std::fflush(m_stream);
    m_file = std::tmpfile();
    if (!m_file)
        return;
    m_fd = ::fileno(m_stream);
    m_fileFd = ::fileno(m_file);
    m_saved = ::dup(m_fd);
    ::dup2(m_fileFd, m_fd);
    m_outer = g_innermost.exchange(this);
    if (m_outer)
        return;
    struct sigaction action = {};
    action.sa_handler = &StdoutCapture::onFatalSignal;
    action.sa_flags = SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    for (size_t i = 0; i < std::size(kFatalSignals); ++i)
        sigaction(kFatalSignals[i], &action, &g_previous[i]);
}

StdoutCapture::~StdoutCapture()
{
    if (!m_file)
        return;
    const QString printed = text();
    std::fflush(m_stream);
    ::dup2(m_saved, m_fd);
    g_innermost.store(m_outer);
    if (!m_outer)
        restoreHandlers();
    ::close(m_saved);
    std::fclose(m_file);
    if (QTest::currentTestFailed()) {
        const QByteArray bytes = printed.toUtf8();
        std::fwrite(bytes.constData(), 1, size_t(bytes.size()), m_stream);
        std::fflush(m_stream);
    }
}

void StdoutCapture::passOnAll()
{
    // Innermost first: what it holds goes where its stream went before, which may be the
    // next capture's file.
    for (StdoutCapture *c = g_innermost.exchange(nullptr); c; c = c->m_outer) {
        copyFile(c->m_fileFd, c->m_saved);
        ::dup2(c->m_saved, c->m_fd);
    }
}

void StdoutCapture::onFatalSignal(int signal)
{
    passOnAll();
    // The handler that was there before (QtTest's, which names the test) runs next.
    restoreHandlers();
    raise(signal);
}

void StdoutCapture::restoreHandlers()
{
    for (size_t i = 0; i < std::size(kFatalSignals); ++i) {
        // A handler set meanwhile (a crash reporter's) stays.
        struct sigaction current = {};
        if (sigaction(kFatalSignals[i], nullptr, &current) == 0 &&
            current.sa_handler == &StdoutCapture::onFatalSignal)
            sigaction(kFatalSignals[i], &g_previous[i], nullptr);
    }
}

QString StdoutCapture::text() const
{
    if (!m_file)
        return {};
    std::fflush(m_stream);
    // pread leaves the file position alone: the captured stream shares it and keeps appending.
    QByteArray bytes;
    char buffer[4096];
    ssize_t n = 0;
    while ((n = ::pread(m_fileFd, buffer, sizeof buffer, off_t(bytes.size()))) > 0)
        bytes.append(buffer, qsizetype(n));
    return QString::fromUtf8(bytes);
}

QString captureStdout(const std::function<void()> &work)
{
    StdoutCapture capture;
    work();
    return capture.text();
}

QStringList printedBy(const std::function<void()> &work)
{
    QStringList lines = captureStdout(work).split(QLatin1Char('\n'));
    if (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    return lines;
}
