// The glue's logging rule. Each source file of the glue owns one mask byte
// (a LogMask), 0x80 until the platform's __zynlog_init_mask has been asked
// for it on the first masked message; after that a message is written only
// when the bit of its level is set (debug 3 -> 2, info 4 -> 4, warning 5 ->
// 8, error 6 -> 16), which costs one test of one byte. Some messages bypass
// the mask by rule (the iteration record's debug messages, the pixel buffer
// class); they go through logUnmasked.
#ifndef QV_GLUE_LOG_H
#define QV_GLUE_LOG_H

#include <cstdint>

namespace qv::glue {

enum LogLevel : int { kLogDebug = 3, kLogInfo = 4, kLogWarn = 5, kLogError = 6 };

inline constexpr const char* kTagLib = "QuorvexLib";
inline constexpr const char* kTagIter = "QUORVEXITER";
inline constexpr const char* kTagBitmap = "QUORVEXBITMAP";

// One per glue source file, at namespace scope (zero-cost constant init).
struct LogMask {
  std::uint8_t bits = 0x80;
};

// A message through the file's mask; `tag` may be null.
void logMasked(LogMask& mask, const char* tag, LogLevel level, const char* fmt, ...)
    __attribute__((format(printf, 4, 5)));
// A message that no mask holds back.
void logUnmasked(const char* tag, LogLevel level, const char* fmt, ...) __attribute__((format(printf, 3, 4)));

}  // namespace qv::glue

#endif
