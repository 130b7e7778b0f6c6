// Linked only into the panel program (and the tests of crash capture): takes the C library's
// place for every caller in the process (the definition in the program comes first), so that
// the threads libraries start begin on a signal stack of their own as well: Qt's network,
// D-Bus and pool threads, and any the audio server's library starts.
#include "platform/crash/ThreadSignalStack.h"

#include <cerrno>
#include <dlfcn.h>
#include <new>
#include <pthread.h>

namespace {

using CreateThread = int (*)(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *);

struct ThreadStart {
    void *(*routine)(void *);
    void *argument;
};

void *startOnSignalStack(void *raw)
{
    const ThreadStart start = *static_cast<ThreadStart *>(raw);
    delete static_cast<ThreadStart *>(raw);
    ThreadSignalStack::install();
    return start.routine(start.argument);
}

} // namespace

extern "C" int pthread_create(pthread_t *thread, const pthread_attr_t *attributes,
                              void *(*routine)(void *), void *argument)
{
    static const auto next = reinterpret_cast<CreateThread>(dlsym(RTLD_NEXT, "pthread_create"));
    if (!next)
        return EAGAIN;
    auto *start = new (std::nothrow) ThreadStart{routine, argument};
    if (!start)
        return next(thread, attributes, routine, argument);
    const int result = next(thread, attributes, startOnSignalStack, start);
    if (result != 0)
        delete start;
    return result;
}
