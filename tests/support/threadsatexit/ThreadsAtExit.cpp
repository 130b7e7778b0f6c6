// Preloaded into a program under test (LD_PRELOAD): as the process exits, after the program's
// own static objects and exit handlers have run, it looks for threads named as
// $K7_THREADS_AT_EXIT says (one name, or several separated by commas). For each name it says
// on standard error how many are left; when there are any it ends the process with status 4,
// so that a test sees a thread that outlived the program's end.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

namespace {

constexpr char kTaskFolder[] = "/proc/self/task/";
constexpr char kNameFile[] = "/comm";

int threadsNamed(const char *wanted, size_t length)
{
    DIR *tasks = opendir(kTaskFolder);
    if (!tasks)
        return 0;
    int left = 0;
    while (const dirent *task = readdir(tasks)) {
        if (task->d_name[0] == '.')
            continue;
        // Room for the longest entry name a directory can hold.
        char path[sizeof kTaskFolder + sizeof task->d_name + sizeof kNameFile];
        std::snprintf(path, sizeof path, "%s%s%s", kTaskFolder, task->d_name, kNameFile);
        const int fd = open(path, O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            continue;
        char name[32] = {};
        const ssize_t n = read(fd, name, sizeof name - 1);
        close(fd);
        if (n > 0 && name[n - 1] == '\n')
            name[n - 1] = '\0';
        if (std::strlen(name) == length && std::strncmp(name, wanted, length) == 0)
            ++left;
    }
    closedir(tasks);
    return left;
}

__attribute__((destructor)) void checkThreadsAtExit()
{
    const char *wanted = std::getenv("K7_THREADS_AT_EXIT");
    if (!wanted || !*wanted)
        return;
    bool any = false;
    for (const char *name = wanted; *name;) {
        const char *comma = std::strchr(name, ',');
        const size_t length = comma ? size_t(comma - name) : std::strlen(name);
        if (length > 0) {
            const int left = threadsNamed(name, length);
            std::fprintf(stderr, "threads named %.*s at exit: %d\n", int(length), name, left);
            any = any || left > 0;
        }
        name += length + (comma ? 1 : 0);
    }
    std::fflush(stderr);
    if (any)
        _exit(4);
}

} // namespace
