#include "audio/CircularBuffer.h"

template class CircularBuffer<float>;
