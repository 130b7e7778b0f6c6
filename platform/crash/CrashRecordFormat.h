#pragma once

#include <cstddef>

// A pending report file is this magic, then one packed k7crash.CrashRecord.
namespace crashrecord {
inline constexpr char kMagic[8] = {'K', '7', 'C', 'R', 'A', 'S', 'H', '1'};
inline constexpr std::size_t kMagicSize = sizeof kMagic;
inline constexpr unsigned kFormatVersion = 1;
inline constexpr const char *kPendingName = "pending.k7crash";
inline constexpr const char *kTemporaryName = ".pending.k7crash.tmp";
} // namespace crashrecord
