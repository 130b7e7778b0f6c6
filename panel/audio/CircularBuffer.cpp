/*
 * Instantiates the float ring once; the header's extern template suppresses it elsewhere.
 */
#include "panel/audio/CircularBuffer.h"

template class CircularBuffer<float>;
