#pragma once

#include <QString>

/** Console output as the program prints it: standard output, flushed at once so that
    the lines interleave correctly with other output. */
namespace console {

/** Prints `text` followed by a line end. */
void print(const QString &text);

/** Prints `text` as it stands, with no line end added. */
void write(const QString &text);

/** printf-style output to standard output, as it stands (the format gives any line end). */
void printf(const char *format, ...) __attribute__((format(printf, 1, 2)));

/** A log line on standard error, prefixed with the program's name. */
void log(const QString &text);

} // namespace console
