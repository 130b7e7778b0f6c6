/*
 * Turns text into UTF-8 and writes it through C stdio, flushing after each call so nothing waits
 * in a buffer.
 */
#include "platform/foundation/Console.h"

#include <QCoreApplication>

#include <cstdarg>
#include <cstdio>

namespace console {

void print(const QString &text)
{
    const QByteArray bytes = text.toUtf8();
    // The length is passed on, so a zero character inside the text does not cut it short.
    std::fwrite(bytes.constData(), 1, bytes.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

void write(const QString &text)
{
    const QByteArray bytes = text.toUtf8();
    std::fwrite(bytes.constData(), 1, bytes.size(), stdout);
    std::fflush(stdout);
}

void printf(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    std::vfprintf(stdout, format, args);
    va_end(args);
    std::fflush(stdout);
}

void log(const QString &text)
{
    const QString app = QCoreApplication::applicationName();
    // Without an application name the line reads "K7_Controller: text".
    const QByteArray bytes =
        (app.isEmpty() ? QStringLiteral("K7_Controller") : app).toUtf8() + ": " + text.toUtf8();
    std::fwrite(bytes.constData(), 1, bytes.size(), stderr);
    std::fputc('\n', stderr);
    std::fflush(stderr);
}

} // namespace console
