#pragma once

#include <QMap>
#include <QString>
#include <QStringList>

#include <optional>

/** Reading and writing the parts of freedesktop.org desktop entries that login items and
    application launches need: the [Desktop Entry] group's keys, string escapes and the
    quoting rules of the Exec key. Pure functions apart from readFile; any thread. */
class DesktopEntry {
public:
    DesktopEntry() = delete;

    /** Keys and raw (still escaped) values of the [Desktop Entry] group of the file at
        `path`. Localised keys (Name[de]) are kept under their full name. Empty when the
        file cannot be read or has no such group. Blocks on file I/O. */
    static QMap<QString, QString> readFile(const QString &path);

    /** Undoes the string escapes of a value (\s \n \t \r \\). */
    static QString unescapeValue(const QString &value);

    /** Escapes `text` for a string value; nullopt if it holds characters a value cannot
        carry (line breaks and other control characters). */
    static std::optional<QString> escapeValue(const QString &text);

    /** One program argument quoted for an Exec value (before string escaping): reserved
        characters are put in double quotes, % becomes %%. */
    static QString quoteExecArgument(const QString &argument);

    /** Splits an unescaped Exec value into a program and its arguments; field codes
        (%f %U %i ...) are dropped, since nothing is passed to the launched program.
        nullopt when the value is empty or a quote is not closed. */
    static std::optional<QStringList> parseExec(const QString &exec);

    /** True for the value "true" of a boolean key. */
    static bool isTrue(const QMap<QString, QString> &entry, const QString &key);
};
