#pragma once

#include <cstdint>

/** A four-character code as one big-endian 32-bit number ("lpcm", "fmt?"). */
constexpr uint32_t fourCharCode(const char (&code)[5])
{
    return uint32_t(uint8_t(code[0])) << 24 | uint32_t(uint8_t(code[1])) << 16 |
           uint32_t(uint8_t(code[2])) << 8 | uint32_t(uint8_t(code[3]));
}

constexpr uint32_t kAudioFormatLinearPCM = fourCharCode("lpcm");

/** Format flags of linear PCM, with the values the platform's stream formats use. */
enum : uint32_t {
    kAudioFormatFlagIsFloat = 1u << 0,
    kAudioFormatFlagIsBigEndian = 1u << 1,
    kAudioFormatFlagIsSignedInteger = 1u << 2,
    kAudioFormatFlagIsPacked = 1u << 3,
    kAudioFormatFlagIsNonInterleaved = 1u << 5,
};

/** The format of an audio stream. For non-interleaved formats each buffer of a list carries
    one channel, and the byte and frame sizes describe one such buffer. */
struct AudioStreamBasicDescription {
    double mSampleRate = 0;
    uint32_t mFormatID = 0;
    uint32_t mFormatFlags = 0;
    uint32_t mBytesPerPacket = 0;
    uint32_t mFramesPerPacket = 0;
    uint32_t mBytesPerFrame = 0;
    uint32_t mChannelsPerFrame = 0;
    uint32_t mBitsPerChannel = 0;
    uint32_t mReserved = 0;
};

/** Where one packet of variable size lies in a buffer. */
struct AudioStreamPacketDescription {
    int64_t mStartOffset = 0;
    uint32_t mVariableFramesInPacket = 0;
    uint32_t mDataByteSize = 0;
};

/** Packed native-endian linear PCM: 32-bit float when `isFloat`, else signed integers of
    `bitsPerChannel` bits. */
constexpr AudioStreamBasicDescription makeLinearPCMFormat(double sampleRate, uint32_t channels,
                                                          uint32_t bitsPerChannel, bool isFloat,
                                                          bool nonInterleaved)
{
    AudioStreamBasicDescription f;
    f.mSampleRate = sampleRate;
    f.mFormatID = kAudioFormatLinearPCM;
    f.mFormatFlags = (isFloat ? kAudioFormatFlagIsFloat : kAudioFormatFlagIsSignedInteger) |
                     kAudioFormatFlagIsPacked |
                     (nonInterleaved ? kAudioFormatFlagIsNonInterleaved : 0u);
    f.mBitsPerChannel = bitsPerChannel;
    f.mChannelsPerFrame = channels;
    f.mFramesPerPacket = 1;
    f.mBytesPerFrame = bitsPerChannel / 8 * (nonInterleaved ? 1 : channels);
    f.mBytesPerPacket = f.mBytesPerFrame;
    return f;
}
