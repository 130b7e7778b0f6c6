#pragma once

#include "platform/audio/AudioBufferList.h"
#include "platform/audio/AudioUnitTypes.h"

#include <cstdint>

/** The input callback shared by the converter wrappers: points the buffers the converter asks
    for at those of `stored` and reports the packets they hold (each holds byte size /
    `bytesPerPacket`; with `bytesPerPacket` 0 the count is left as asked and the converter
    limits it to the byte sizes). Hands the data over once, then reports the end (0 packets)
    so that nothing is converted twice. Returns kAudio_ParamError, with no data, when there
    is nothing stored. Runs on the thread that fills the converter; allocates nothing. */
OSStatus handOverConverterInput(const AudioBufferList *stored, uint32_t bytesPerPacket,
                                bool &handedOver, uint32_t *ioNumberDataPackets,
                                AudioBufferList *ioData);
