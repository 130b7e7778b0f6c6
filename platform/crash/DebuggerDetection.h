#pragma once

/** True when a tracer (a debugger) is attached to this process, from the TracerPid line of
    /proc/self/status. Any thread; reads one small file. False, with a log line, when the
    file cannot be read. */
bool isDebuggerAttached();
