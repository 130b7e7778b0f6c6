#pragma once

#include "platform/crash/CrashReporter.h"
#include "tests/support/SyscallFilter.h"

#include <QString>
#include <QtGlobal>

#include <cerrno>
#include <fcntl.h>
#include <functional>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace crashchild {

/** Forks a child that runs `first` (when given), enables a reporter on `directory`
    (`enables` times), then runs `body` and exits with 0 if it returns. Gives the child's wait
    status, or -1 when it did not end within the time limit (it is killed then). */
inline int run(const QString &directory, const std::function<void()> &body, int enables = 1,
               const std::function<void()> &first = {})
{
    const pid_t child = fork();
    if (child == 0) {
        if (first)
            first();
        auto reporter = CrashReporter::create({directory});
        if (!reporter)
            _exit(90);
        for (int i = 0; i < enables; ++i) {
            if (i > 0)
                reporter = CrashReporter::create({directory}); // a fresh instance, as each run does
            if (!reporter || !reporter->enable())
                _exit(91);
        }
        body();
        _exit(0);
    }
    if (child < 0)
        return -1;
    int status = 0;
    for (int waited = 0; waited < 20000; waited += 10) {
        const pid_t done = waitpid(child, &status, WNOHANG);
        if (done == child)
            return status;
        usleep(10 * 1000);
    }
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
    return -1;
}

/** A write through a null pointer the compiler cannot see as null. Left alone by the
    undefined-behaviour sanitizer, which would otherwise stop the child before the signal. */
__attribute__((no_sanitize("undefined"))) inline void writeThroughNull()
{
    volatile int *volatile pointer = nullptr;
    *pointer = 42;
}

/** Makes this process's file system one without unnamed files, as older kernels and some
    file systems are: from now on an open with O_TMPFILE fails with EOPNOTSUPP. For a child
    only; it cannot be undone. True when an unnamed file in `directory` is refused after. */
inline bool refuseUnnamedFiles(const char *directory)
{
    // The flags are openat's third argument.
    if (!syscallfilter::refuse(SYS_openat, 2, syscallfilter::Match::HasBits,
                               O_TMPFILE & ~O_DIRECTORY, EOPNOTSUPP))
        return false;
    const int fd = open(directory, O_TMPFILE | O_WRONLY, 0600);
    if (fd >= 0) {
        close(fd);
        return false;
    }
    return errno == EOPNOTSUPP;
}

} // namespace crashchild
