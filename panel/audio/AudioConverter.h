#pragma once

#include "platform/audio/AudioBufferList.h"
#include "platform/audio/AudioStreamBasicDescription.h"
#include "platform/audio/PcmConverter.h"

#include <cstdint>

/** Feeds a converter from a stored buffer list: pass `MyAudioConverterCallback` with this
    object as user data to PcmConverter::fillComplexBuffer. Hold it in a std::shared_ptr when
    it is shared; it must outlive every fill that uses it. */
class AudioConverter {
public:
    /** `inputFormat` is the converter's input format, used to count the packets handed over. */
    explicit AudioConverter(const AudioStreamBasicDescription &inputFormat);

    /** The input buffers to hand over (not owned); setting them arms one hand-over. */
    AudioBufferList *ioData() const { return m_ioData; }
    void setIoData(AudioBufferList *ioData);

    /** Packet descriptions to go with the input (not owned); none for linear PCM. */
    AudioStreamPacketDescription *aspd() const { return m_aspd; }
    void setAspd(AudioStreamPacketDescription *aspd) { m_aspd = aspd; }

    /** Converter input callback (user data: the AudioConverter). Hands the stored buffers over
        once and then reports the end; fails with kAudio_ParamError when none are stored.
        Called on the thread that fills the converter; allocates nothing. */
    static OSStatus inputDataProc(PcmConverter *converter, uint32_t *ioNumberDataPackets,
                                  AudioBufferList *ioData,
                                  AudioStreamPacketDescription **outDataPacketDescription,
                                  void *inUserData);

    const AudioConverterComplexInputDataProc MyAudioConverterCallback = &inputDataProc;

private:
    AudioBufferList *m_ioData = nullptr;
    AudioStreamPacketDescription *m_aspd = nullptr;
    uint32_t m_inputBytesPerPacket = 0;
    bool m_handedOver = false;
};
