#pragma once

#include <QColor>
#include <QString>

#include <optional>

/** Colour helpers shared by the controls, the layouts and the not-connected screen. */
namespace NSColor {

/** A colour with alpha 1 from "#" followed by exactly six characters read as one
    hexadecimal number (leading white space and a 0x prefix are accepted, reading stops at
    the first non-digit). Nothing when the text has another form or holds no digit. Pure. */
std::optional<QColor> initWithHex(const QString &text);

} // namespace NSColor

/** RGB 224, 223, 223: the text colour of the mixer window's labels and button titles. */
QColor labelTextColor();

/** RGB 117, 117, 117: the border of a titled toggle button. */
QColor buttonBorderColor();
