#pragma once

#include "platform/audio/AudioUnitTypes.h"

#include <string>

/** The line checkConverterStatus writes for `status`, with its line end; empty for noErr.
    A status whose four bytes, most significant first, are all printable is shown as that
    code in quotes ('fmt?'), any other in signed decimal. */
std::string converterStatusMessage(OSStatus status, const char *operation);

/** Reports a failed converter call on standard error as "Error: <operation> (<status>)".
    Nothing for noErr. Any thread; writes to stderr, so not for a real-time thread. */
void checkConverterStatus(OSStatus status, const char *operation);
