/*
 * Runs a function with standard output redirected to a temporary file, then restores it and
 * returns the printed text as lines.
 */
#include "ConsoleCapture.h"

#include <QByteArray>
#include <QString>

#include <cstdio>
#include <unistd.h>

QStringList printedBy(const std::function<void()> &work)
{
    // Text buffered earlier belongs to the real output and would otherwise land in the sink.
    std::fflush(stdout);
    const int saved = ::dup(STDOUT_FILENO);
    std::FILE *sink = std::tmpfile();
    ::dup2(::fileno(sink), STDOUT_FILENO);
    work();
    std::fflush(stdout);
    ::dup2(saved, STDOUT_FILENO);
    ::close(saved);

    QByteArray text;
    std::rewind(sink);
    char buffer[4096];
    size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, sink)) > 0)
        text.append(buffer, static_cast<qsizetype>(n));
    std::fclose(sink);
    QStringList lines = QString::fromUtf8(text).split(QLatin1Char('\n'));
    // A final line break leaves an empty last piece: "a\n" splits into "a" and "".
    if (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    return lines;
}
