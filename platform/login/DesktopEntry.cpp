/*
 * Turns desktop entry files into a key map and converts single values between their file form and
 * plain text. Reading is layered: readFile hands back raw values, unescapeValue takes off the
 * string escapes, and parseExec then splits an Exec line into words. Writing goes the opposite
 * way, quoteExecArgument first and escapeValue over its result. Swapping the two steps of either
 * chain garbles any value that holds a backslash.
 */
#include "platform/login/DesktopEntry.h"

#include <QFile>
#include <QTextStream>

QMap<QString, QString> DesktopEntry::readFile(const QString &path)
{
    QMap<QString, QString> keys;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return keys;
    QTextStream in(&file);
    bool inGroup = false;
    while (!in.atEnd()) {
        const QString line = in.readLine();
        const QString trimmed = line.trimmed();
        if (trimmed.isEmpty() || trimmed.startsWith(u'#'))
            continue;
        if (trimmed.startsWith(u'[')) {
            // Any other group header ends the reading of keys, so those of an action group such as
            // [Desktop Action New] never mix with the main ones.
            inGroup = trimmed == QLatin1String("[Desktop Entry]");
            continue;
        }
        if (!inGroup)
            continue;
        // Only the first '=' separates, so "Exec=env A=1 prog" keeps "env A=1 prog" as its value.
        const qsizetype eq = line.indexOf(u'=');
        if (eq <= 0)
            continue;
        const QString key = line.left(eq).trimmed();
        // The first occurrence of a key wins, as in the reference parsers.
        if (!keys.contains(key))
            keys.insert(key, line.mid(eq + 1).trimmed());
    }
    return keys;
}

QString DesktopEntry::unescapeValue(const QString &value)
{
    QString out;
    out.reserve(value.size());
    for (qsizetype i = 0; i < value.size(); ++i) {
        const QChar c = value.at(i);
        // A backslash in last place has no partner and is kept; the test also keeps at(++i) inside
        // the string.
        if (c != u'\\' || i + 1 == value.size()) {
            out += c;
            continue;
        }
        const QChar next = value.at(++i);
        switch (next.unicode()) {
        case 's':
            out += u' ';
            break;
        case 'n':
            out += u'\n';
            break;
        case 't':
            out += u'\t';
            break;
        case 'r':
            out += u'\r';
            break;
        case '\\':
            out += u'\\';
            break;
        default:
            // Not a string escape (a list separator \; or an Exec quote): keep it as is.
            out += c;
            out += next;
            break;
        }
    }
    return out;
}

std::optional<QString> DesktopEntry::escapeValue(const QString &text)
{
    QString out;
    out.reserve(text.size() + 8);
    for (const QChar c : text) {
        // Refuses the whole text instead of dropping the character: a raw line break would start a
        // new line, and so a new key, in the file.
        if (c.category() == QChar::Other_Control)
            return std::nullopt;
        if (c == u'\\')
            out += QLatin1String("\\\\");
        else
            out += c;
    }
    return out;
}

QString DesktopEntry::quoteExecArgument(const QString &argument)
{
    // The characters that get a backslash below are all in this set, so a backslash is never added
    // without the quotes that give it meaning. '%' is not in it: "100%" becomes 100%% without
    // quotes, while "a $b" becomes "a \$b" within them.
    static const QString reserved = QStringLiteral(" \t\n\"'\\><~|&;$*?#()`");
    QString body;
    bool needsQuotes = argument.isEmpty();
    for (const QChar c : argument) {
        if (reserved.contains(c))
            needsQuotes = true;
        if (c == u'"' || c == u'`' || c == u'$' || c == u'\\')
            body += u'\\';
        body += c;
        if (c == u'%')
            body += u'%';
    }
    if (!needsQuotes)
        return body;
    return u'"' + body + u'"';
}

std::optional<QStringList> DesktopEntry::parseExec(const QString &exec)
{
    static const QString fieldCodes = QStringLiteral("fFuUdDnNickvm");
    QStringList args;
    QString current;
    bool inToken = false; // something (even "") was opened for the current argument
    bool inQuotes = false;
    for (qsizetype i = 0; i < exec.size(); ++i) {
        const QChar c = exec.at(i);
        // Tested ahead of the quote state, so codes count inside quotes too. A dropped code leaves
        // inToken alone: "prog %U" gives just "prog", with no empty second argument. An unknown
        // code rejects the whole line, and a lone '%' at the end is an ordinary character.
        if (c == u'%' && i + 1 < exec.size()) {
            const QChar code = exec.at(++i);
            if (code == u'%') {
                current += u'%';
                inToken = true;
            } else if (!fieldCodes.contains(code)) {
                return std::nullopt;
            }
            continue;
        }
        if (inQuotes) {
            if (c == u'\\' && i + 1 < exec.size()) {
                current += exec.at(++i);
            } else if (c == u'"') {
                // Closing a quote does not end the argument: a"b c"d is the single argument "ab
                // cd".
                inQuotes = false;
            } else {
                current += c;
            }
            continue;
        }
        if (c == u'"') {
            inQuotes = true;
            inToken = true;
        } else if (c == u' ' || c == u'\t' || c == u'\n') {
            // Asks inToken and not whether current is empty, so "" yields an empty argument while
            // a run of spaces yields none.
            if (inToken)
                args.append(current);
            current.clear();
            inToken = false;
        } else {
            current += c;
            inToken = true;
        }
    }
    if (inQuotes)
        return std::nullopt;
    if (inToken)
        args.append(current);
    // Later arguments may be empty, but the program may not; callers can use first() unchecked.
    if (args.isEmpty() || args.first().isEmpty())
        return std::nullopt;
    return args;
}

bool DesktopEntry::isTrue(const QMap<QString, QString> &entry, const QString &key)
{
    return entry.value(key) == QLatin1String("true");
}
