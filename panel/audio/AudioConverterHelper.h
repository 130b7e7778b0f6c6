#pragma once

#include "platform/audio/AudioBufferList.h"
#include "platform/audio/AudioStreamBasicDescription.h"
#include "platform/audio/PcmConverter.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

/** The result of AudioConverterHelper::conver: the converted buffers and the memory they
    point into when it is not the caller's. Move-only, so the pointers never dangle. */
struct ConvertedBufferList {
    AudioBufferList bufferList;
    std::vector<std::unique_ptr<std::byte[]>> storage;
};

/** Converts a whole buffer list from one stream format to another in one call. Main or
    worker thread; allocates, so not for a real-time thread. */
class AudioConverterHelper {
public:
    /** Converts `ioData` (`inNumberFrames` frames in `input` format) to `output` format.
        Interlaced: one buffer of 32768 bytes (or one largest packet) holding what fits.
        Not interlaced: one buffer per output channel holding every frame; these are the
        buffers of `ioData`, overwritten, when the output is no wider and at the same rate,
        and buffers of their own otherwise. A failed converter creation or property read is
        reported on stderr and yields buffers with a byte size of 0. */
    ConvertedBufferList conver(const AudioStreamBasicDescription &input,
                               const AudioStreamBasicDescription &output, AudioBufferList *ioData,
                               bool interlaced, uint32_t inNumberFrames);

    /** Packet descriptions of variable-size output packets; owned. Null when there are none. */
    AudioStreamPacketDescription *aspd() { return m_aspd.empty() ? nullptr : m_aspd.data(); }
    void setAspd(std::vector<AudioStreamPacketDescription> aspd) { m_aspd = std::move(aspd); }

    /** The input of the conversion in progress; not owned. Setting it arms one hand-over. */
    AudioBufferList *ioData() const { return m_ioData; }
    void setIoData(AudioBufferList *ioData);

    /** Converter input callback (user data: the AudioConverterHelper); hands `ioData` over
        once, then reports the end. */
    static OSStatus inputDataProc(PcmConverter *converter, uint32_t *ioNumberDataPackets,
                                  AudioBufferList *ioData,
                                  AudioStreamPacketDescription **outDataPacketDescription,
                                  void *inUserData);

private:
    std::vector<AudioStreamPacketDescription> m_aspd;
    AudioBufferList *m_ioData = nullptr;
    uint32_t m_inputBytesPerPacket = 0;
    bool m_handedOver = false;
};
