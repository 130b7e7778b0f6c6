/*
 * Measures what a thread does between a unit's pre- and post-render notifications. The pre-render
 * call raises a per-thread flag and takes the time; the post-render call adds the elapsed
 * nanoseconds to the probe and lowers the flag. Meanwhile the wrappers for the malloc family and
 * the mutex lock look at that flag, count if it is up, and pass the call on to the C library.
 * Times belong to one probe, while the allocation and lock counts are shared by the whole process.
 */
#include "bench/output/RenderProbe.h"

#include <dlfcn.h>
#include <pthread.h>

#include <chrono>
#include <cstdlib>

namespace {

// Per thread, so that what other threads allocate or lock during a render is not counted.
thread_local bool t_inCallback = false;
thread_local int64_t t_start = 0;
std::atomic<int64_t> g_allocations{0};
std::atomic<int64_t> g_locks{0};

void countAllocation()
{
    if (t_inCallback)
        g_allocations.fetch_add(1, std::memory_order_relaxed);
}

int64_t nowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

} // namespace

extern "C" {
void *__libc_malloc(size_t);
void *__libc_calloc(size_t, size_t);
void *__libc_realloc(void *, size_t);
void *__libc_memalign(size_t, size_t);
void __libc_free(void *);

void *malloc(size_t n)
{
    countAllocation();
    return __libc_malloc(n);
}
void *calloc(size_t n, size_t size)
{
    countAllocation();
    return __libc_calloc(n, size);
}
void *realloc(void *p, size_t n)
{
    countAllocation();
    return __libc_realloc(p, n);
}
void free(void *p)
{
    // Freeing null releases nothing, so it does not count.
    if (p)
        countAllocation();
    __libc_free(p);
}
int posix_memalign(void **p, size_t alignment, size_t n)
{
    countAllocation();
    *p = __libc_memalign(alignment, n);
    return *p ? 0 : 12;
}
void *aligned_alloc(size_t alignment, size_t n)
{
    countAllocation();
    return __libc_memalign(alignment, n);
}

int pthread_mutex_lock(pthread_mutex_t *m)
{
    using Lock = int (*)(pthread_mutex_t *);
    // Looked up once, at the first lock. RTLD_NEXT skips this wrapper, which would otherwise call
    // itself.
    static Lock real = reinterpret_cast<Lock>(dlsym(RTLD_NEXT, "pthread_mutex_lock"));
    if (t_inCallback)
        g_locks.fetch_add(1, std::memory_order_relaxed);
    return real(m);
}
}

OSStatus RenderProbe::notify(void *refCon, uint32_t *flags, const AudioTimeStamp *, uint32_t,
                             uint32_t, AudioBufferList *)
{
    auto *p = static_cast<RenderProbe *>(refCon);
    if (*flags == kAudioUnitRenderAction_PreRender) {
        t_inCallback = true;
        t_start = nowNs();
    } else if (*flags == kAudioUnitRenderAction_PostRender) {
        p->ns.fetch_add(nowNs() - t_start, std::memory_order_relaxed);
        p->blocks.fetch_add(1, std::memory_order_relaxed);
        t_inCallback = false;
    }
    return noErr;
}

int64_t RenderProbe::allocations()
{
    return g_allocations.load(std::memory_order_relaxed);
}

int64_t RenderProbe::locks()
{
    return g_locks.load(std::memory_order_relaxed);
}

void RenderProbe::resetCounts()
{
    // Only the shared counts start over; a probe's ns and blocks keep their sums.
    g_allocations = 0;
    g_locks = 0;
}
