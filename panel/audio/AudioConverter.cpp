/*
 * Connects a stored buffer list to the converter's input callback: setIoData() stores the list,
 * and inputDataProc() passes it to handOverConverterInput() together with the flag that limits it
 * to one hand-over.
 */
#include "panel/audio/AudioConverter.h"

#include "panel/audio/ConverterInput.h"

AudioConverter::AudioConverter(const AudioStreamBasicDescription &inputFormat)
    : m_inputBytesPerPacket(inputFormat.mBytesPerPacket)
{
}

void AudioConverter::setIoData(AudioBufferList *ioData)
{
    m_ioData = ioData;
    // Needed even when the same list is set again, or its new contents would not be handed over.
    m_handedOver = false;
}

OSStatus AudioConverter::inputDataProc(PcmConverter *, uint32_t *ioNumberDataPackets,
                                       AudioBufferList *ioData, AudioStreamPacketDescription **,
                                       void *inUserData)
{
    auto *self = static_cast<AudioConverter *>(inUserData);
    return handOverConverterInput(self->m_ioData, self->m_inputBytesPerPacket, self->m_handedOver,
                                  ioNumberDataPackets, ioData);
}
