/*
 * Turns a failing status into one console line and a bool the caller can branch on.
 */
#include "panel/audio/AudioStatus.h"

#include "platform/foundation/Console.h"

bool checkAudioStatus(OSStatus status, const char *file, int line)
{
    if (status == noErr)
        return true;
    console::print(
        QStringLiteral("Error: %1 ->  %2:%3\n").arg(status).arg(QString::fromUtf8(file)).arg(line));
    return false;
}
