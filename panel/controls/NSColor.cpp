/*
 * Turns hash-prefixed hexadecimal text into an opaque colour and supplies two fixed colours.
 * initWithHex() checks the form and scanHex() gathers the number digit by digit; a failure in
 * either comes back as an absent value.
 */
#include "panel/controls/NSColor.h"

namespace {

int hexDigit(QChar c)
{
    if (c >= '0' && c <= '9')
        return c.unicode() - '0';
    if (c >= 'a' && c <= 'f')
        return c.unicode() - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c.unicode() - 'A' + 10;
    return -1;
}

// Reads a hexadecimal number the way a text scanner does: leading white space, an
// optional 0x/0X prefix, then digits up to the first other character.
std::optional<quint64> scanHex(const QString &text)
{
    qsizetype i = 0;
    while (i < text.size() && text.at(i).isSpace())
        ++i;
    // The prefix counts only when a hexadecimal digit follows it. Otherwise the 0 is read as a
    // digit and reading stops at the x.
    const bool prefixed = i + 2 < text.size() && text.at(i) == '0' &&
                          (text.at(i + 1) == 'x' || text.at(i + 1) == 'X') &&
                          hexDigit(text.at(i + 2)) >= 0;
    if (prefixed)
        i += 2;
    quint64 value = 0;
    bool any = false;
    for (; i < text.size(); ++i) {
        const int d = hexDigit(text.at(i));
        if (d < 0)
            break;
        // The caller passes six characters, so the value stays within 24 bits.
        value = value * 16 + d;
        any = true;
    }
    if (!any)
        return std::nullopt;
    return value;
}

} // namespace

namespace NSColor {

std::optional<QColor> initWithHex(const QString &text)
{
    if (!text.startsWith('#'))
        return std::nullopt;
    const QString digits = text.mid(1);
    if (digits.size() != 6)
        return std::nullopt;
    const std::optional<quint64> v = scanHex(digits);
    if (!v)
        return std::nullopt;
    // "#FF8000" gives 255, 128, 0. "#12zzzz" stops after 12, which is 18, and gives 0, 0, 18.
    return QColor(int((*v >> 16) & 0xFF), int((*v >> 8) & 0xFF), int(*v & 0xFF), 255);
}

} // namespace NSColor

QColor labelTextColor()
{
    static const QColor color(224, 223, 223);
    return color;
}

QColor buttonBorderColor()
{
    static const QColor color(117, 117, 117);
    return color;
}
