#include "tests/support/realtime/AudioThreadWatch.h"

#include <dlfcn.h>
#include <pthread.h>
#include <semaphore.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <ctime>

namespace {

enum Call : int {
    Malloc,
    Calloc,
    Realloc,
    Reallocarray,
    Free,
    PosixMemalign,
    AlignedAlloc,
    Memalign,
    Valloc,
    Pvalloc,
    MutexLock,
    MutexTrylock,
    MutexTimedlock,
    MutexClocklock,
    RwlockRdlock,
    RwlockWrlock,
    RwlockTryrdlock,
    RwlockTrywrlock,
    RwlockTimedrdlock,
    RwlockTimedwrlock,
    RwlockClockrdlock,
    RwlockClockwrlock,
    SpinLock,
    SpinTrylock,
    SemWait,
    SemTrywait,
    SemTimedwait,
    SemClockwait,
    SemPost,
    CallCount
};

constexpr std::array<const char *, CallCount> kNames = {
    "malloc",
    "calloc",
    "realloc",
    "reallocarray",
    "free",
    "posix_memalign",
    "aligned_alloc",
    "memalign",
    "valloc",
    "pvalloc",
    "pthread_mutex_lock",
    "pthread_mutex_trylock",
    "pthread_mutex_timedlock",
    "pthread_mutex_clocklock",
    "pthread_rwlock_rdlock",
    "pthread_rwlock_wrlock",
    "pthread_rwlock_tryrdlock",
    "pthread_rwlock_trywrlock",
    "pthread_rwlock_timedrdlock",
    "pthread_rwlock_timedwrlock",
    "pthread_rwlock_clockrdlock",
    "pthread_rwlock_clockwrlock",
    "pthread_spin_lock",
    "pthread_spin_trylock",
    "sem_wait",
    "sem_trywait",
    "sem_timedwait",
    "sem_clockwait",
    "sem_post",
};

// Plain globals and a constant-initialised thread_local: the counting path itself must not
// allocate or lock, and it runs before main and inside the C library's own start-up.
thread_local bool t_audio = false;
std::atomic<bool> g_window{false};
std::array<std::atomic<int64_t>, CallCount> g_counts{};

constexpr int kMaxThreads = 64;
std::array<std::atomic<pid_t>, kMaxThreads> g_threads{};
std::array<std::atomic<bool>, kMaxThreads> g_late{};
std::atomic<int> g_threadCount{0};

inline void count(Call call)
{
    if (t_audio && g_window.load(std::memory_order_relaxed))
        g_counts[size_t(call)].fetch_add(1, std::memory_order_relaxed);
}

/** The C library's definition of `name`, found past this program's own. */
template <typename Fn> Fn next(const char *name)
{
    return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

} // namespace

void AudioThreadWatch::markCurrentThread()
{
    if (t_audio)
        return;
    t_audio = true;
    const int i = g_threadCount.fetch_add(1, std::memory_order_acq_rel);
    if (i >= kMaxThreads)
        return;
    g_late[size_t(i)].store(g_window.load(std::memory_order_relaxed), std::memory_order_relaxed);
    g_threads[size_t(i)].store(pid_t(syscall(SYS_gettid)), std::memory_order_release);
}

OSStatus AudioThreadWatch::markingNotify(void *, uint32_t *, const AudioTimeStamp *, uint32_t,
                                         uint32_t, AudioBufferList *)
{
    markCurrentThread();
    return noErr;
}

std::vector<pid_t> AudioThreadWatch::threads(size_t from)
{
    std::vector<pid_t> tids;
    const int n = std::min(g_threadCount.load(std::memory_order_acquire), kMaxThreads);
    for (int i = int(std::min<size_t>(from, size_t(n))); i < n; ++i)
        if (const pid_t tid = g_threads[size_t(i)].load(std::memory_order_acquire))
            tids.push_back(tid);
    return tids;
}

std::vector<pid_t> AudioThreadWatch::threadsMarkedLate()
{
    std::vector<pid_t> tids;
    const int n = std::min(g_threadCount.load(std::memory_order_acquire), kMaxThreads);
    for (int i = 0; i < n; ++i)
        if (g_late[size_t(i)].load(std::memory_order_relaxed))
            tids.push_back(g_threads[size_t(i)].load(std::memory_order_acquire));
    return tids;
}

void AudioThreadWatch::openWindow()
{
    for (auto &c : g_counts)
        c.store(0, std::memory_order_relaxed);
    g_window.store(true, std::memory_order_seq_cst);
}

void AudioThreadWatch::closeWindow()
{
    g_window.store(false, std::memory_order_seq_cst);
}

std::map<QString, int64_t> AudioThreadWatch::calls()
{
    std::map<QString, int64_t> seen;
    for (int c = 0; c < CallCount; ++c)
        if (const int64_t n = g_counts[size_t(c)].load(std::memory_order_relaxed))
            seen[QString::fromLatin1(kNames[size_t(c)])] = n;
    return seen;
}

// The stand-ins. Allocation goes to the C library's own entry points (dlsym itself allocates);
// everything else to the next definition of the same name.
extern "C" {
void *__libc_malloc(size_t);
void *__libc_calloc(size_t, size_t);
void *__libc_realloc(void *, size_t);
void *__libc_memalign(size_t, size_t);
void *__libc_valloc(size_t);
void *__libc_pvalloc(size_t);
void __libc_free(void *);

void *malloc(size_t n)
{
    count(Malloc);
    return __libc_malloc(n);
}

void *calloc(size_t n, size_t size)
{
    count(Calloc);
    return __libc_calloc(n, size);
}

void *realloc(void *p, size_t n)
{
    count(Realloc);
    return __libc_realloc(p, n);
}

void *reallocarray(void *p, size_t n, size_t size)
{
    count(Reallocarray);
    size_t bytes = 0;
    if (__builtin_mul_overflow(n, size, &bytes)) {
        errno = ENOMEM;
        return nullptr;
    }
    return __libc_realloc(p, bytes);
}

void free(void *p)
{
    if (p)
        count(Free);
    __libc_free(p);
}

int posix_memalign(void **p, size_t alignment, size_t n)
{
    count(PosixMemalign);
    if (alignment % sizeof(void *) != 0 || (alignment & (alignment - 1)) != 0)
        return EINVAL;
    void *q = __libc_memalign(alignment, n);
    if (!q)
        return ENOMEM;
    *p = q;
    return 0;
}

void *aligned_alloc(size_t alignment, size_t n)
{
    count(AlignedAlloc);
    return __libc_memalign(alignment, n);
}

void *memalign(size_t alignment, size_t n)
{
    count(Memalign);
    return __libc_memalign(alignment, n);
}

void *valloc(size_t n)
{
    count(Valloc);
    return __libc_valloc(n);
}

void *pvalloc(size_t n)
{
    count(Pvalloc);
    return __libc_pvalloc(n);
}

#define K7_COUNTED(call, ret, name, params, args)                                                  \
    ret name params                                                                                \
    {                                                                                              \
        count(call);                                                                               \
        using Fn = ret(*) params;                                                                  \
        static const Fn real = next<Fn>(#name);                                                    \
        return real args;                                                                          \
    }

K7_COUNTED(MutexLock, int, pthread_mutex_lock, (pthread_mutex_t * m), (m))
K7_COUNTED(MutexTrylock, int, pthread_mutex_trylock, (pthread_mutex_t * m), (m))
K7_COUNTED(MutexTimedlock, int, pthread_mutex_timedlock,
           (pthread_mutex_t * m, const struct timespec *t), (m, t))
K7_COUNTED(MutexClocklock, int, pthread_mutex_clocklock,
           (pthread_mutex_t * m, clockid_t c, const struct timespec *t), (m, c, t))
K7_COUNTED(RwlockRdlock, int, pthread_rwlock_rdlock, (pthread_rwlock_t * l), (l))
K7_COUNTED(RwlockWrlock, int, pthread_rwlock_wrlock, (pthread_rwlock_t * l), (l))
K7_COUNTED(RwlockTryrdlock, int, pthread_rwlock_tryrdlock, (pthread_rwlock_t * l), (l))
K7_COUNTED(RwlockTrywrlock, int, pthread_rwlock_trywrlock, (pthread_rwlock_t * l), (l))
K7_COUNTED(RwlockTimedrdlock, int, pthread_rwlock_timedrdlock,
           (pthread_rwlock_t * l, const struct timespec *t), (l, t))
K7_COUNTED(RwlockTimedwrlock, int, pthread_rwlock_timedwrlock,
           (pthread_rwlock_t * l, const struct timespec *t), (l, t))
K7_COUNTED(RwlockClockrdlock, int, pthread_rwlock_clockrdlock,
           (pthread_rwlock_t * l, clockid_t c, const struct timespec *t), (l, c, t))
K7_COUNTED(RwlockClockwrlock, int, pthread_rwlock_clockwrlock,
           (pthread_rwlock_t * l, clockid_t c, const struct timespec *t), (l, c, t))
K7_COUNTED(SpinLock, int, pthread_spin_lock, (pthread_spinlock_t * l), (l))
K7_COUNTED(SpinTrylock, int, pthread_spin_trylock, (pthread_spinlock_t * l), (l))
K7_COUNTED(SemWait, int, sem_wait, (sem_t * s), (s))
K7_COUNTED(SemTrywait, int, sem_trywait, (sem_t * s), (s))
K7_COUNTED(SemTimedwait, int, sem_timedwait, (sem_t * s, const struct timespec *t), (s, t))
K7_COUNTED(SemClockwait, int, sem_clockwait, (sem_t * s, clockid_t c, const struct timespec *t),
           (s, c, t))
K7_COUNTED(SemPost, int, sem_post, (sem_t * s), (s))

#undef K7_COUNTED
}
