#pragma once

#include <QString>

/** The user's base folders of the XDG base-directory rules: the variable's value when it is
    an absolute path, otherwise the folder under the home directory. A relative value would
    put the user's files under whatever folder the program was started from; it is ignored,
    with one console line per variable. Any thread. */
namespace baseDirectories {

/** $XDG_CONFIG_HOME, or ~/.config. */
QString configHome();

/** $XDG_DATA_HOME, or ~/.local/share. */
QString dataHome();

/** $XDG_STATE_HOME, or ~/.local/state. */
QString stateHome();

} // namespace baseDirectories
