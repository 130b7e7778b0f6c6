#pragma once

#include "platform/audio/AudioBufferList.h"
#include "platform/audio/AudioStreamBasicDescription.h"
#include "platform/audio/AudioUnitTypes.h"

#include <cstdint>
#include <memory>

/** Status codes of the converter, with the values the platform's converter uses. */
constexpr OSStatus kAudio_ParamError = -50;
constexpr OSStatus kAudioConverterErr_FormatNotSupported = OSStatus(fourCharCode("fmt?"));
constexpr OSStatus kAudioConverterErr_PropertyNotSupported = OSStatus(fourCharCode("prop"));
constexpr OSStatus kAudioConverterErr_BadPropertySizeError = OSStatus(fourCharCode("!siz"));

/** Property: the largest output packet in bytes (uint32_t). */
constexpr uint32_t kAudioConverterPropertyMaximumOutputPacketSize = fourCharCode("xops");

class PcmConverter;

/** Supplies input to PcmConverter::fillComplexBuffer. On entry `*ioNumberDataPackets` is the
    least number of packets the converter needs; the callback points the buffers of `ioData`
    at its data (which must stay valid until the next call) and sets the count it supplies,
    0 for the end of the stream. A non-zero return stops the fill with that status. */
using AudioConverterComplexInputDataProc =
    OSStatus (*)(PcmConverter *converter, uint32_t *ioNumberDataPackets, AudioBufferList *ioData,
                 AudioStreamPacketDescription **outDataPacketDescription, void *inUserData);

/** Converts linear PCM between sample formats (32/64-bit float, 16/32-bit signed integer,
    native endian), interleaved and non-interleaved layouts and sample rates (band-limited
    resampling), for a fixed channel count.

    The converter pulls its input through a callback and never reads past the byte size of a
    buffer it is handed, whatever count the callback reports. One thread at a time. */
class PcmConverter {
public:
    /** A converter from `input` to `output`; nullptr with `*status` set when either is not
        packed native-endian linear PCM of a supported sample format, the channel counts
        differ or the rate ratio is out of range (kAudioConverterErr_FormatNotSupported).
        Allocates; do not call on a real-time thread. */
    static std::unique_ptr<PcmConverter> create(const AudioStreamBasicDescription &input,
                                                const AudioStreamBasicDescription &output,
                                                OSStatus *status);
    ~PcmConverter();

    /** Reads property `id` into `outData`, which holds `*ioSize` bytes; sets `*ioSize` to
        the bytes written. Any thread, never blocks. */
    OSStatus getProperty(uint32_t id, uint32_t *ioSize, void *outData) const;

    /** Converts up to `*ioOutputDataPacketSize` packets into `outOutputData` (one buffer, or
        one per channel for a non-interleaved output format), limited by the buffers' byte
        sizes; sets `*ioOutputDataPacketSize` and each buffer's byte size to what was written.
        Fewer packets than asked mean the input ended; the next fill starts a new stream.
        Returns the callback's error if it failed, kAudio_ParamError for missing buffers.
        `outPacketDescription` is unused for linear PCM. Allocates nothing; may run on an
        audio thread when the callback may. */
    OSStatus fillComplexBuffer(AudioConverterComplexInputDataProc inputProc, void *userData,
                               uint32_t *ioOutputDataPacketSize, AudioBufferList *outOutputData,
                               AudioStreamPacketDescription *outPacketDescription);

    /** Forgets buffered input and resampler state. */
    void reset();

    PcmConverter(const PcmConverter &) = delete;
    PcmConverter &operator=(const PcmConverter &) = delete;

private:
    struct Impl;
    explicit PcmConverter(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> d;
};
