/*
 * Goes through the kernel's status text for this process line by line and turns one field into a
 * yes or no.
 */
#include "platform/crash/DebuggerDetection.h"

#include "platform/foundation/Console.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

bool isDebuggerAttached()
{
    FILE *status = std::fopen("/proc/self/status", "re");
    if (!status) {
        // The message the program has always logged when the kernel query fails.
        console::log(QString::asprintf("sysctl() failed: %s", std::strerror(errno)));
        return false;
    }
    char line[256];
    long tracer = 0;
    while (std::fgets(line, sizeof line, status)) {
        if (std::strncmp(line, "TracerPid:", 10) == 0) {
            // strtol skips the tab after the ten-character label, so "TracerPid:\t412" gives 412.
            tracer = std::strtol(line + 10, nullptr, 10);
            break;
        }
    }
    std::fclose(status);
    return tracer != 0;
}
