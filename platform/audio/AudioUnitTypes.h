#pragma once

#include <cstdint>

/** Status of an audio-unit or device call: 0 is success, anything else an error code. */
using OSStatus = int32_t;
constexpr OSStatus noErr = 0;

/** Error codes of the audio graph, with the values the platform's audio units use. */
constexpr OSStatus kAudioUnitErr_InvalidProperty = -10879;
constexpr OSStatus kAudioUnitErr_InvalidParameter = -10878;
constexpr OSStatus kAudioUnitErr_InvalidElement = -10877;
constexpr OSStatus kAudioUnitErr_Uninitialized = -10867;
constexpr OSStatus kAudioUnitErr_InvalidScope = -10866;

enum class AudioUnitScope : uint32_t { Global = 0, Input = 1, Output = 2 };

/** Something whose parameters can be set and read, such as the matrix mixer.
    Parameters are set from the main thread while the unit renders on its audio thread, so
    implementations publish values through atomics. */
class AudioUnitParameterTarget {
public:
    virtual ~AudioUnitParameterTarget() = default;

    /** Sets parameter `id` of `element` in `scope`. Any thread, never blocks. */
    virtual OSStatus setParameter(uint32_t id, AudioUnitScope scope, uint32_t element, float value,
                                  uint32_t bufferOffsetFrames = 0) = 0;

    /** Reads parameter `id` of `element` in `scope` into `value`; on failure `value` is untouched. */
    virtual OSStatus getParameter(uint32_t id, AudioUnitScope scope, uint32_t element,
                                  float &value) const = 0;
};
