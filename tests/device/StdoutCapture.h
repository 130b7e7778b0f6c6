#pragma once

#include <QString>
#include <QTest>

#include <cstdio>
#include <functional>
#include <unistd.h>

/** Runs `work` with standard output sent to a temporary file and returns what it printed.
    If the test failed meanwhile, the captured text (with the failure message) is passed on. */
inline QString captureStdout(const std::function<void()> &work)
{
    std::fflush(stdout);
    const int saved = dup(STDOUT_FILENO);
    std::FILE *file = std::tmpfile();
    dup2(fileno(file), STDOUT_FILENO);
    work();
    std::fflush(stdout);
    dup2(saved, STDOUT_FILENO);
    close(saved);
    std::rewind(file);
    QByteArray bytes;
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0)
        bytes.append(buffer, qsizetype(n));
    std::fclose(file);
    if (QTest::currentTestFailed())
        std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stdout);
    return QString::fromUtf8(bytes);
}
