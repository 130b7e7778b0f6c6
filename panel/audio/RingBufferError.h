#pragma once

#include <cstdint>
#include <optional>

/** Result of a RingBuffer store or fetch, with fixed 32-bit raw values. Equality and hashing
    go by the raw value (std::hash of the enumeration). */
enum class RingBufferError : uint32_t {
    noError = 0,
    tooMuch = 3,     ///< a store of more frames than the ring holds; nothing was written
    CPUOverload = 4, ///< a fetch met the writer mid-update; try again in the next cycle
};

/** The error with raw value `raw`; only 0, 3 and 4 name one. Any thread. */
constexpr std::optional<RingBufferError> ringBufferErrorFromRaw(uint32_t raw)
{
    switch (raw) {
    case 0:
        return RingBufferError::noError;
    case 3:
        return RingBufferError::tooMuch;
    case 4:
        return RingBufferError::CPUOverload;
    default:
        return std::nullopt;
    }
}

constexpr uint32_t rawValue(RingBufferError e)
{
    return static_cast<uint32_t>(e);
}
