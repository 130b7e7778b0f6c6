/*
 * Answers a converter's request for input by lending pointers into the stored list, without
 * copying samples.
 */
#include "panel/audio/ConverterInput.h"

#include "platform/audio/PcmConverter.h"

#include <algorithm>

OSStatus handOverConverterInput(const AudioBufferList *stored, uint32_t bytesPerPacket,
                                bool &handedOver, uint32_t *ioNumberDataPackets,
                                AudioBufferList *ioData)
{
    const uint32_t asked = std::min(ioData->numberBuffers, AudioBufferList::kMaxBuffers);
    // Cleared first so that the early returns, and buffers with no stored counterpart, leave no
    // stale pointer behind.
    for (uint32_t i = 0; i < asked; ++i) {
        ioData->buffers[i].dataByteSize = 0;
        ioData->buffers[i].data = nullptr;
    }
    if (!stored) {
        *ioNumberDataPackets = 0;
        return kAudio_ParamError;
    }
    if (handedOver) {
        *ioNumberDataPackets = 0;
        return noErr;
    }
    uint32_t held = UINT32_MAX;
    for (uint32_t i = 0; i < asked && i < stored->numberBuffers; ++i) {
        ioData->buffers[i].dataByteSize = stored->buffers[i].dataByteSize;
        ioData->buffers[i].data = stored->buffers[i].data;
        // The shortest buffer decides: with 4-byte packets, 400 and 396 bytes hold 100 and 99, so
        // 99 is reported.
        if (bytesPerPacket > 0)
            held = std::min(held, stored->buffers[i].dataByteSize / bytesPerPacket);
    }
    if (bytesPerPacket > 0)
        *ioNumberDataPackets = asked > 0 ? held : 0;
    handedOver = true;
    return noErr;
}
