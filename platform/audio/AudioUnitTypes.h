#pragma once

#include <cstdint>

struct AudioBufferList;
struct AudioTimeStamp;

/** Status of an audio-unit or device call: 0 is success, anything else an error code. */
using OSStatus = int32_t;
constexpr OSStatus noErr = 0;

/** Error codes of the audio graph, with the values the platform's audio units use. */
constexpr OSStatus kAudioUnitErr_InvalidProperty = -10879;
constexpr OSStatus kAudioUnitErr_InvalidParameter = -10878;
constexpr OSStatus kAudioUnitErr_InvalidElement = -10877;
constexpr OSStatus kAudioUnitErr_Uninitialized = -10867;
constexpr OSStatus kAudioUnitErr_InvalidScope = -10866;
constexpr OSStatus kAudioUnitErr_CannotDoInCurrentContext = -10863;
constexpr OSStatus kAudioUnitErr_InvalidPropertyValue = -10851;

/** Error codes of the device layer (four-character codes read as big-endian integers). */
constexpr OSStatus kAudioHardwareUnspecifiedError = 0x77686174;          // 'what'
constexpr OSStatus kAudioHardwareIllegalOperationError = 0x6E6F7065;     // 'nope'
constexpr OSStatus kAudioHardwareBadObjectError = 0x216F626A;            // '!obj'
constexpr OSStatus kAudioHardwareBadDeviceError = 0x21646576;            // '!dev'
constexpr OSStatus kAudioHardwareUnsupportedOperationError = 0x756E6F70; // 'unop'
constexpr OSStatus kAudioHardwareNotRunningError = 0x73746F70;           // 'stop'

/** Render action flags passed to render notifications: a notification runs once before
    (PreRender) and once after (PostRender) the unit renders a block. */
constexpr uint32_t kAudioUnitRenderAction_PreRender = 1u << 2;
constexpr uint32_t kAudioUnitRenderAction_PostRender = 1u << 3;
constexpr uint32_t kAudioUnitRenderAction_OutputIsSilence = 1u << 4;

/** Matrix mixer parameter ids. */
constexpr uint32_t kMatrixMixerParam_Volume = 0;
constexpr uint32_t kMatrixMixerParam_Enable = 1;
/** Element of the master volume in global scope. */
constexpr uint32_t kMatrixMixerMasterElement = 0xFFFFFFFFu;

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

    /** Reads parameter `id` of `element` in `scope` into `value`; on failure `value` is untouched.
     */
    virtual OSStatus getParameter(uint32_t id, AudioUnitScope scope, uint32_t element,
                                  float &value) const = 0;
};

/** A render callback or render notification: `refCon` is the context given at registration,
    `ioActionFlags` the render action flags, `busNumber` the bus being rendered.
    Called on the audio thread that renders the unit; must not allocate, lock or block. */
using AURenderCallback = OSStatus (*)(void *refCon, uint32_t *ioActionFlags,
                                      const AudioTimeStamp *inTimeStamp, uint32_t inBusNumber,
                                      uint32_t inNumberFrames, AudioBufferList *ioData);

/** A render callback with its context, as a unit's input is given one. */
struct AURenderCallbackStruct {
    AURenderCallback inputProc = nullptr;
    void *inputProcRefCon = nullptr;
};
