// Preloaded into a program under test (LD_PRELOAD): as the process exits, after the program's
// own static objects and exit handlers have run, it looks for threads named as
// $K7_THREADS_AT_EXIT says. When there are any it says so on standard error and ends the
// process with status 4, so that a test sees a thread that outlived the program's end.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

namespace {

__attribute__((destructor)) void checkThreadsAtExit()
{
    const char *wanted = std::getenv("K7_THREADS_AT_EXIT");
    if (!wanted || !*wanted)
        return;
    DIR *tasks = opendir("/proc/self/task");
    if (!tasks)
        return;
    int left = 0;
    while (const dirent *task = readdir(tasks)) {
        if (task->d_name[0] == '.')
            continue;
        char path[64];
        std::snprintf(path, sizeof path, "/proc/self/task/%s/comm", task->d_name);
        const int fd = open(path, O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            continue;
        char name[32] = {};
        const ssize_t n = read(fd, name, sizeof name - 1);
        close(fd);
        if (n > 0 && name[n - 1] == '\n')
            name[n - 1] = '\0';
        if (std::strcmp(name, wanted) == 0)
            ++left;
    }
    closedir(tasks);
    std::fprintf(stderr, "threads named %s at exit: %d\n", wanted, left);
    std::fflush(stderr);
    if (left > 0)
        _exit(4);
}

} // namespace
