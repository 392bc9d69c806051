// Stand-in for the Android log and the handset maker's mask initialiser.
//
// __android_log_print accepts a null tag (the iteration glue logs without
// one). Every message is kept in a bounded in-memory record for the C++
// tests and, when QV_LOG_CAPTURE names a file, appended to it as one line
// for the Java harness:  "L<TAB>priority<TAB>tag<TAB>text", the tag "(null)"
// when there is none, newlines and backslashes in the text escaped as \n and
// \\. QV_LOG_STDERR=1 also prints the messages to stderr.
//
// __zynlog_init_mask returns the mask of enabled levels with 0x80 clear (so
// the caller never needs it again); QV_LOG_MASK (decimal or 0x hex) replaces
// the default 0x1E (debug, info, warning, error). Each call is counted and,
// with QV_LOG_CAPTURE, written as "M<TAB>tag<TAB>mask address".
#ifndef QV_PLATFORM_ANDROID_LOG_H
#define QV_PLATFORM_ANDROID_LOG_H

#include <cstdarg>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/platform_api.h"

enum {
  ANDROID_LOG_DEBUG = 3,
  ANDROID_LOG_INFO = 4,
  ANDROID_LOG_WARN = 5,
  ANDROID_LOG_ERROR = 6,
};

extern "C" {
QVP_API int __android_log_print(int prio, const char* tag, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));
QVP_API int __android_log_vprint(int prio, const char* tag, const char* fmt, va_list ap)
    __attribute__((format(printf, 3, 0)));
QVP_API int __zynlog_init_mask(const char* tag, int value, unsigned char* mask);
}

namespace qvplatform {

struct LogRecord {
  int priority;
  bool hasTag;
  std::string tag;
  std::string text;
};

struct MaskInitRecord {
  bool hasTag;
  std::string tag;
  const void* mask;
};

// The messages written since the last clearLog (the newest 4096 at most).
QVP_API std::vector<LogRecord> logRecords();
// The calls of __zynlog_init_mask since the last clearLog.
QVP_API std::vector<MaskInitRecord> maskInitRecords();
QVP_API void clearLog();

}  // namespace qvplatform

#endif
