#include "tests/support/StdoutCapture.h"

#include <QByteArray>
#include <QTest>

#include <unistd.h>

StdoutCapture::StdoutCapture(std::FILE *stream) : m_stream(stream)
{
    std::fflush(m_stream);
    m_file = std::tmpfile();
    if (!m_file)
        return;
    m_saved = ::dup(::fileno(m_stream));
    ::dup2(::fileno(m_file), ::fileno(m_stream));
}

StdoutCapture::~StdoutCapture()
{
    if (!m_file)
        return;
    const QString printed = text();
    std::fflush(m_stream);
    ::dup2(m_saved, ::fileno(m_stream));
    ::close(m_saved);
    std::fclose(m_file);
    if (QTest::currentTestFailed()) {
        const QByteArray bytes = printed.toUtf8();
        std::fwrite(bytes.constData(), 1, size_t(bytes.size()), m_stream);
        std::fflush(m_stream);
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
    while ((n = ::pread(::fileno(m_file), buffer, sizeof buffer, off_t(bytes.size()))) > 0)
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
