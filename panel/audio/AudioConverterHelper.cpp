/*
 * Runs one pull-style PCM conversion from start to end inside a single call. conver keeps the
 * input list and its packet size in members, creates a converter and prepares the output buffers;
 * fillComplexBuffer then calls back into inputDataProc, which reads those members through the
 * user-data pointer. Since the input travels through members, one instance can serve only one
 * conversion at a time.
 */
#include "panel/audio/AudioConverterHelper.h"

#include "panel/audio/CheckConverterStatus.h"
#include "panel/audio/ConverterInput.h"

#include <algorithm>
#include <cmath>

namespace {

constexpr uint32_t kBufferSize = 32768;

// Appends a buffer whose memory is kept in storage; growing that vector moves only the owning
// pointers, so addresses already in the list stay valid. numberBuffers is not checked here:
// callers stay within kMaxBuffers.
void addOwnBuffer(ConvertedBufferList &result, uint32_t channels, uint64_t bytes)
{
    // Clamped, since a plain cast would wrap 2^32 + 16 bytes to a 16-byte buffer.
    const auto size = uint32_t(std::min<uint64_t>(bytes, UINT32_MAX));
    result.storage.push_back(std::make_unique<std::byte[]>(size));
    result.bufferList.buffers[result.bufferList.numberBuffers++] = {channels, size,
                                                                    result.storage.back().get()};
}

} // namespace

void AudioConverterHelper::setIoData(AudioBufferList *ioData)
{
    m_ioData = ioData;
    m_handedOver = false;
}

ConvertedBufferList AudioConverterHelper::conver(const AudioStreamBasicDescription &input,
                                                 const AudioStreamBasicDescription &output,
                                                 AudioBufferList *ioData, bool interlaced,
                                                 uint32_t inNumberFrames)
{
    // Re-arms the hand-over; without it a second conversion on the same helper would meet the end
    // of input at once.
    setIoData(ioData);
    m_inputBytesPerPacket = input.mBytesPerPacket;

    OSStatus status = noErr;
    const std::unique_ptr<PcmConverter> converter = PcmConverter::create(input, output, &status);
    checkConverterStatus(status, "AudioConveterNew failed");

    uint32_t bufferSize = kBufferSize;
    uint32_t packets = 0;
    // Fixed-size packets: 4 bytes each gives room for 8192. A packet larger than the buffer gives
    // 0.
    if (output.mBytesPerPacket != 0) {
        packets = kBufferSize / output.mBytesPerPacket;
    } else {
        uint32_t maxPacketSize = 0;
        uint32_t size = sizeof maxPacketSize;
        status = converter ? converter->getProperty(kAudioConverterPropertyMaximumOutputPacketSize,
                                                    &size, &maxPacketSize)
                           : kAudio_ParamError;
        checkConverterStatus(status, "Couldn't get kAudioConverterPropertyMaximumOutputPacketSize");
        if (maxPacketSize > 0) {
            // At least one packet must fit: a maximum of 40000 bytes enlarges the buffer to 40000
            // for 1 packet, while 1000 keeps 32768 for 32.
            bufferSize = std::max(maxPacketSize, kBufferSize);
            packets = bufferSize / maxPacketSize;
        }
        m_aspd.assign(packets, {});
    }

    ConvertedBufferList result;
    AudioBufferList &list = result.bufferList;
    const uint32_t channels = std::min(output.mChannelsPerFrame, AudioBufferList::kMaxBuffers);
    if (interlaced) {
        addOwnBuffer(result, output.mChannelsPerFrame, bufferSize);
    } else {
        packets = inNumberFrames;
        // Writing over the input is safe only while no output sample lies beyond its input
        // sample: same rate, no wider samples, one channel per buffer on both sides.
        const bool inPlace = ioData && ioData->numberBuffers >= channels &&
                             input.mSampleRate == output.mSampleRate &&
                             output.mBitsPerChannel <= input.mBitsPerChannel &&
                             (input.mFormatFlags & kAudioFormatFlagIsNonInterleaved);
        // Rounded up so a fractional last frame has room: 512 frames from 44100 to 48000 Hz come
        // to 557.3, hence 558.
        if (converter && input.mSampleRate != output.mSampleRate)
            packets = uint32_t(std::min<double>(
                std::ceil(double(inNumberFrames) * output.mSampleRate / input.mSampleRate),
                UINT32_MAX));
        for (uint32_t i = 0; i < channels; ++i) {
            // In-place buffers are borrowed, so the caller's sample memory must outlive the
            // result.
            if (inPlace)
                list.buffers[list.numberBuffers++] = {1, ioData->buffers[i].dataByteSize,
                                                      ioData->buffers[i].data};
            else
                addOwnBuffer(result, 1, uint64_t(packets) * output.mBytesPerFrame);
        }
    }

    // packets goes in as the room available and comes back as the number produced.
    if (converter && packets > 0)
        converter->fillComplexBuffer(&AudioConverterHelper::inputDataProc, this, &packets, &list,
                                     aspd());
    else
        packets = 0;
    // Otherwise the buffers would still claim their full capacity with nothing converted into
    // them.
    if (packets == 0) {
        for (uint32_t i = 0; i < list.numberBuffers; ++i)
            list.buffers[i].dataByteSize = 0;
    }
    return result;
}

OSStatus AudioConverterHelper::inputDataProc(PcmConverter *, uint32_t *ioNumberDataPackets,
                                             AudioBufferList *ioData,
                                             AudioStreamPacketDescription **, void *inUserData)
{
    // m_handedOver is passed by reference so that it persists across the repeated callbacks of one
    // fill.
    auto *self = static_cast<AudioConverterHelper *>(inUserData);
    return handOverConverterInput(self->m_ioData, self->m_inputBytesPerPacket, self->m_handedOver,
                                  ioNumberDataPackets, ioData);
}
