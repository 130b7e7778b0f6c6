#pragma once

#include "platform/audio/AudioUnitTypes.h"

/** Prints the status line of a failed audio-unit or device call:
    "Error: <status> ->  <file>:<line>" followed by a blank line. Returns true when `status`
    is noErr (and prints nothing). Not for real-time threads. */
bool checkAudioStatus(OSStatus status, const char *file, int line);

#define K7_CHECK_AUDIO_STATUS(expr) checkAudioStatus((expr), __FILE__, __LINE__)
