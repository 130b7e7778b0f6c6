#pragma once

#include <cstddef>

// A pending report file is this magic, then one packed k7crash.CrashRecord.
namespace crashrecord {
inline constexpr char kMagic[8] = {'K', '7', 'C', 'R', 'A', 'S', 'H', '1'};
inline constexpr std::size_t kMagicSize = sizeof kMagic;
inline constexpr unsigned kFormatVersion = 1;
inline constexpr const char *kPendingName = "pending.k7crash";
// How the names of the handler's files begin before they take the pending name; the rest
// tells the process and the time.
inline constexpr const char *kTemporaryName = ".pending.k7crash.tmp";
// A temporary older than this was left by a process that ended before it was renamed.
inline constexpr int kStaleTemporarySeconds = 60;
// Where a pending report that is too large to read is moved; later ones get "-2", "-3"...
inline constexpr const char *kSetAsideName = "set-aside.k7crash";

// What the handler writes at most, and so what a report read back may hold. The handler
// packs into 512 KiB; a larger file was not written by it.
inline constexpr std::size_t kMaxPackedSize = 512u * 1024u;
inline constexpr std::size_t kMaxFileSize = kMagicSize + kMaxPackedSize;
inline constexpr std::size_t kMaxFrames = 256;
inline constexpr std::size_t kMaxImages = 1024;
inline constexpr std::size_t kMaxRegisters = 32;
// Paths come from /proc/self/maps (PATH_MAX and a " (deleted)" mark) and the program's
// own settings.
inline constexpr std::size_t kMaxTextLength = 8192;
} // namespace crashrecord
