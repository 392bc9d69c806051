// The log stand-in: formats each message once, keeps it for the tests and
// mirrors it into the capture file. One mutex orders the records and the
// file lines, so the Java harness reads them in the order they were made.
#include "platform/android_log.h"

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>

namespace {

constexpr std::size_t kKeptRecords = 4096;
constexpr int kDefaultMask = 0x1E;  // debug 2, info 4, warning 8, error 16

struct LogState {
  std::mutex lock;
  std::deque<qvplatform::LogRecord> records;
  std::vector<qvplatform::MaskInitRecord> inits;
};

LogState& state() {
  static LogState s;
  return s;
}

// One line of the capture file; the caller holds the lock.
void appendCaptureLine(const std::string& line) {
  const char* path = std::getenv("QV_LOG_CAPTURE");
  if (!path || !*path) return;
  if (FILE* f = std::fopen(path, "a")) {
    std::fputs(line.c_str(), f);
    std::fputc('\n', f);
    std::fclose(f);
  }
}

std::string escaped(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\n') out += "\\n";
    else if (c == '\\') out += "\\\\";
    else out += c;
  }
  return out;
}

}  // namespace

extern "C" int __android_log_vprint(int prio, const char* tag, const char* fmt, va_list ap) {
  char text[1024] = "";
  int n = fmt ? std::vsnprintf(text, sizeof text, fmt, ap) : 0;
  if (n < 0) n = 0;
  qvplatform::LogRecord rec{prio, tag != nullptr, tag ? tag : "", text};
  LogState& s = state();
  std::lock_guard<std::mutex> guard(s.lock);
  appendCaptureLine("L\t" + std::to_string(prio) + "\t" + (tag ? tag : "(null)") + "\t" + escaped(rec.text));
  const char* err = std::getenv("QV_LOG_STDERR");
  if (err && *err == '1') std::fprintf(stderr, "%d/%s: %s\n", prio, tag ? tag : "(null)", text);
  s.records.push_back(std::move(rec));
  if (s.records.size() > kKeptRecords) s.records.pop_front();
  return n;
}

extern "C" int __android_log_print(int prio, const char* tag, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int n = __android_log_vprint(prio, tag, fmt, ap);
  va_end(ap);
  return n;
}

extern "C" int __zynlog_init_mask(const char* tag, int /*value*/, unsigned char* mask) {
  int bits = kDefaultMask;
  if (const char* env = std::getenv("QV_LOG_MASK"); env && *env) bits = static_cast<int>(std::strtol(env, nullptr, 0));
  LogState& s = state();
  std::lock_guard<std::mutex> guard(s.lock);
  char addr[32];
  std::snprintf(addr, sizeof addr, "%p", static_cast<void*>(mask));
  appendCaptureLine(std::string("M\t") + (tag ? tag : "(null)") + "\t" + addr);
  s.inits.push_back({tag != nullptr, tag ? tag : "", mask});
  return bits & 0x7F;
}

namespace qvplatform {

std::vector<LogRecord> logRecords() {
  LogState& s = state();
  std::lock_guard<std::mutex> guard(s.lock);
  return {s.records.begin(), s.records.end()};
}

std::vector<MaskInitRecord> maskInitRecords() {
  LogState& s = state();
  std::lock_guard<std::mutex> guard(s.lock);
  return s.inits;
}

void clearLog() {
  LogState& s = state();
  std::lock_guard<std::mutex> guard(s.lock);
  s.records.clear();
  s.inits.clear();
}

}  // namespace qvplatform
