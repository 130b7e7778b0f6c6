#include "tests/support/StdoutCapture.h"

#include <QByteArray>
#include <QTest>

#include <unistd.h>

StdoutCapture::StdoutCapture()
{
    std::fflush(stdout);
    m_file = std::tmpfile();
    if (!m_file)
        return;
    m_saved = ::dup(STDOUT_FILENO);
    ::dup2(::fileno(m_file), STDOUT_FILENO);
}

StdoutCapture::~StdoutCapture()
{
    if (!m_file)
        return;
    const QString printed = text();
    ::dup2(m_saved, STDOUT_FILENO);
    ::close(m_saved);
    std::fclose(m_file);
    if (QTest::currentTestFailed()) {
        const QByteArray bytes = printed.toUtf8();
        std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stdout);
        std::fflush(stdout);
    }
}

QString StdoutCapture::text() const
{
    if (!m_file)
        return {};
    std::fflush(stdout);
    // pread leaves the file position alone: standard output shares it and keeps appending.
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
