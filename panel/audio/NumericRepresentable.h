#pragma once

#include <cstdint>
#include <limits>
#include <optional>

/** Checked conversions between the numeric types of the audio and drawing code.

    Each conversion is a free function named after its target (`int32Value`, `doubleValue`, ...)
    with one overload per source type that may be converted; any other source type is rejected
    at compile time, so no implicit promotion picks a rule that was not meant for it.

    - A conversion that cannot lose anything returns the value itself, and is checked to be
      exact at compile time.
    - A range-checked conversion returns std::nullopt when the value is outside the target's
      range (NaN and infinities included); the range is checked before any cast, so nothing
      wraps or keeps low bits. Floating-point sources are truncated toward zero.
    - A nearest conversion returns the nearest representable value, ties to even.

    All are pure, constexpr, callable from any thread, including real-time ones. */
namespace numeric {

using Int = int64_t;
using Int32 = int32_t;
using Int64 = int64_t;
using UInt = uint64_t;
using UInt32 = uint32_t;
using UInt64 = uint64_t;
using Float = float;
using Double = double;
using CGFloat = double;

static_assert(std::numeric_limits<Float>::is_iec559 && std::numeric_limits<Double>::is_iec559);
static_assert(sizeof(long) == 8, "Int is the 64-bit machine word");

// Only the overloads below exist; these turn every other source type into a compile error.
template <typename T> void intValue(T) = delete;
template <typename T> void int32Value(T) = delete;
template <typename T> void int64Value(T) = delete;
template <typename T> void uintValue(T) = delete;
template <typename T> void uint32Value(T) = delete;
template <typename T> void uint64Value(T) = delete;
template <typename T> void floatValue(T) = delete;
template <typename T> void doubleValue(T) = delete;
template <typename T> void cgFloatValue(T) = delete;

// Int and Int64 (the same type here)

constexpr std::optional<Int32> int32Value(Int v)
{
    if (v < std::numeric_limits<Int32>::min() || v > std::numeric_limits<Int32>::max())
        return std::nullopt;
    return static_cast<Int32>(v);
}

constexpr std::optional<UInt32> uint32Value(Int v)
{
    if (v < 0 || v > Int{std::numeric_limits<UInt32>::max()})
        return std::nullopt;
    return static_cast<UInt32>(v);
}

/** Nearest: integers above 2^53 in magnitude round to the nearest double, ties to even. */
constexpr Double doubleValue(Int v)
{
    return static_cast<Double>(v);
}
constexpr CGFloat cgFloatValue(Int v)
{
    return static_cast<CGFloat>(v);
}

// UInt and UInt64 (the same type here)

constexpr std::optional<Int> intValue(UInt v)
{
    if (v > UInt{std::numeric_limits<Int>::max()})
        return std::nullopt;
    return static_cast<Int>(v);
}

constexpr std::optional<Int64> int64Value(UInt v)
{
    return intValue(v);
}

constexpr std::optional<UInt32> uint32Value(UInt v)
{
    if (v > std::numeric_limits<UInt32>::max())
        return std::nullopt;
    return static_cast<UInt32>(v);
}

/** Nearest: values above 2^53 round to the nearest double, ties to even. */
constexpr Double doubleValue(UInt v)
{
    return static_cast<Double>(v);
}

// Int32

constexpr std::optional<UInt32> uint32Value(Int32 v)
{
    if (v < 0)
        return std::nullopt;
    return static_cast<UInt32>(v);
}

// UInt32

static_assert(std::numeric_limits<Double>::digits >= 32, "every UInt32 is a Double");

constexpr Int intValue(UInt32 v)
{
    return v;
}
constexpr UInt uintValue(UInt32 v)
{
    return v;
}
constexpr Double doubleValue(UInt32 v)
{
    return v;
}

constexpr std::optional<Int32> int32Value(UInt32 v)
{
    if (v > UInt32{std::numeric_limits<Int32>::max()})
        return std::nullopt;
    return static_cast<Int32>(v);
}

// Float

static_assert(std::numeric_limits<CGFloat>::digits >= std::numeric_limits<Float>::digits &&
                  std::numeric_limits<CGFloat>::max_exponent >=
                      std::numeric_limits<Float>::max_exponent &&
                  std::numeric_limits<CGFloat>::min_exponent <=
                      std::numeric_limits<Float>::min_exponent,
              "every Float is a CGFloat");

constexpr CGFloat cgFloatValue(Float v)
{
    return v;
}

/** Truncated. The Int range is [-2^63, 2^63); no float lies between -2^63 - 1 and -2^63, so
    comparing the value itself is the same as comparing its truncation. NaN fails both tests. */
constexpr std::optional<Int> intValue(Float v)
{
    if (!(v >= -0x1p63f && v < 0x1p63f))
        return std::nullopt;
    return static_cast<Int>(v);
}

// Double and CGFloat (the same type here)

constexpr CGFloat cgFloatValue(Double v)
{
    return v;
}
constexpr Double doubleValue(CGFloat v)
{
    return v;
}

/** Nearest, ties to even; beyond the largest Float the result is the largest Float or, from
    half an ulp past it, an infinity (what IEEE rounding gives), never an undefined cast. */
constexpr Float floatValue(Double v)
{
    constexpr Double maxFloat = std::numeric_limits<Float>::max();
    constexpr Double overflow = 0x1.ffffffp127; // maxFloat + half its ulp
    if (v != v)
        return std::numeric_limits<Float>::quiet_NaN();
    if (v >= overflow)
        return std::numeric_limits<Float>::infinity();
    if (v <= -overflow)
        return -std::numeric_limits<Float>::infinity();
    if (v > maxFloat)
        return std::numeric_limits<Float>::max();
    if (v < -maxFloat)
        return -std::numeric_limits<Float>::max();
    return static_cast<Float>(v);
}

/** Truncated; the Int64 range is [-2^63, 2^63) and -2^63 - 1 is no double. */
constexpr std::optional<Int64> int64Value(Double v)
{
    if (!(v >= -0x1p63 && v < 0x1p63))
        return std::nullopt;
    return static_cast<Int64>(v);
}

constexpr std::optional<Int> intValue(CGFloat v)
{
    return int64Value(v);
}

/** Truncated: anything above -1 truncates to at least 0. */
constexpr std::optional<UInt64> uint64Value(Double v)
{
    if (!(v > -1.0 && v < 0x1p64))
        return std::nullopt;
    return static_cast<UInt64>(v);
}

/** Truncated: the open interval (-2^31 - 1, 2^31) is what truncates into the Int32 range. */
constexpr std::optional<Int32> int32Value(CGFloat v)
{
    if (!(v > -2147483649.0 && v < 2147483648.0))
        return std::nullopt;
    return static_cast<Int32>(v);
}

// A type conforms when it has the conversion; declared last so that lookup sees every overload.
template <typename T>
concept IntRepresentable = requires(T v)
{
    intValue(v);
};
template <typename T>
concept Int32Representable = requires(T v)
{
    int32Value(v);
};
template <typename T>
concept Int64Representable = requires(T v)
{
    int64Value(v);
};
template <typename T>
concept UIntRepresentable = requires(T v)
{
    uintValue(v);
};
template <typename T>
concept UInt32Representable = requires(T v)
{
    uint32Value(v);
};
template <typename T>
concept UInt64Representable = requires(T v)
{
    uint64Value(v);
};
template <typename T>
concept FloatRepresentable = requires(T v)
{
    floatValue(v);
};
template <typename T>
concept DoubleRepresentable = requires(T v)
{
    doubleValue(v);
};
template <typename T>
concept CGFloatRepresentable = requires(T v)
{
    cgFloatValue(v);
};

} // namespace numeric
