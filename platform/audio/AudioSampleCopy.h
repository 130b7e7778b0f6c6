#pragma once

#include <cstddef>
#include <cstring>

#if defined(__SANITIZE_THREAD__)
#define K7_AUDIO_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define K7_AUDIO_TSAN 1
#endif
#endif

/** Sample copies for buffers that one thread writes while others may read them (the rings
    between capture and playback). Block moves normally; under ThreadSanitizer every sample
    goes through a relaxed atomic access, which is what the memory model asks for such
    sharing, so that the sanitizer checks the publication protocol around the copies rather
    than flag the intended overlap. Real-time safe. */
namespace audiocopy {

inline void copy(float *dst, const float *src, std::size_t count)
{
#ifdef K7_AUDIO_TSAN
    for (std::size_t i = 0; i < count; ++i)
        __atomic_store(dst + i, const_cast<float *>(src + i), __ATOMIC_RELAXED);
#else
    std::memcpy(dst, src, count * sizeof(float));
#endif
}

/** Like copy(), for a source that another thread may overwrite and a private destination. */
inline void copyFromShared(float *dst, const float *src, std::size_t count)
{
#ifdef K7_AUDIO_TSAN
    for (std::size_t i = 0; i < count; ++i)
        __atomic_load(const_cast<float *>(src + i), dst + i, __ATOMIC_RELAXED);
#else
    std::memcpy(dst, src, count * sizeof(float));
#endif
}

inline void zero(float *dst, std::size_t count)
{
#ifdef K7_AUDIO_TSAN
    const float z = 0.0f;
    for (std::size_t i = 0; i < count; ++i)
        __atomic_store(dst + i, const_cast<float *>(&z), __ATOMIC_RELAXED);
#else
    std::memset(dst, 0, count * sizeof(float));
#endif
}

} // namespace audiocopy
