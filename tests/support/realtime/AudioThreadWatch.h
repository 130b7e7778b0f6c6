#pragma once

#include "platform/audio/AudioUnitTypes.h"

#include <QString>

#include <cstdint>
#include <map>
#include <sys/types.h>
#include <vector>

/** Counts what the audio threads call that a real-time thread must not: allocations and frees
    (operator new and delete reach them), mutex, read-write and spin locks, including their try
    and timed forms, and semaphores. The calls are counted in this process by functions that
    stand in for the C library's, so the program that links this must export its symbols (set
    ENABLE_EXPORTS), or libraries it loads at run time bypass the count.

    A thread counts as an audio thread once it called markCurrentThread(), and only while the
    window is open. System calls are not seen here: SyscallTrace traces them. */
class AudioThreadWatch {
public:
    /** Marks the calling thread as an audio thread. The first call on a thread asks for its
        id, a system call: mark every audio thread before the window opens (a render
        notification that calls this does, see markingNotify). Any thread. */
    static void markCurrentThread();
    /** A render notification that marks the thread it runs on; refCon unused. */
    static OSStatus markingNotify(void *refCon, uint32_t *flags, const AudioTimeStamp *ts,
                                  uint32_t bus, uint32_t frames, AudioBufferList *data);
    /** Thread ids of the marked threads in the order they were marked, from the `from`th on
        (to leave out threads an earlier test marked). */
    static std::vector<pid_t> threads(size_t from = 0);
    /** Threads marked while the window was open: they ran outside what a trace started at
        the window's opening could see. */
    static std::vector<pid_t> threadsMarkedLate();

    /** Forgets the counts and starts counting. Control thread. */
    static void openWindow();
    /** Stops counting. Control thread. */
    static void closeWindow();
    /** What the marked threads called while the window was open: call name to count, only
        calls made at least once. Control thread, after closeWindow(). */
    static std::map<QString, int64_t> calls();
};
