#pragma once

#include <QString>

/** The user's home and base folders of the XDG base-directory rules. A relative or empty value
    would put the user's files under whatever folder the program was started from: it is
    ignored, with one console line per variable.

    A value whose bytes are not UTF-8 still names the folder the shell names with it: Qt's
    file names cannot hold such bytes, so the folder is kept open and named through that
    descriptor (/proc/self/fd/N). Any thread. */
namespace baseDirectories {

/** $HOME when it is an absolute path, otherwise the home folder of the account in the
    password database (the root folder when that fails too). */
QString home();

/** $XDG_CONFIG_HOME, or ~/.config. */
QString configHome();

/** $XDG_DATA_HOME, or ~/.local/share. */
QString dataHome();

/** $XDG_STATE_HOME, or ~/.local/state. */
QString stateHome();

} // namespace baseDirectories
