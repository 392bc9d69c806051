// The two logging rules of the glue. The mask byte is read and written with
// relaxed atomic access: two threads that meet an uninitialised mask may
// both ask the initialiser, and both store the same answer. The initialiser
// gets the byte's address, as the platform's contract has it.
#include "glue/glue_log.h"

#include <atomic>
#include <cstdarg>

#include "platform/android_log.h"

namespace qv::glue {

namespace {

constexpr std::uint8_t kMaskUnset = 0x80;

std::uint8_t currentMask(LogMask& mask, const char* tag) {
  std::atomic_ref<std::uint8_t> bits(mask.bits);
  std::uint8_t m = bits.load(std::memory_order_relaxed);
  if (m & kMaskUnset) [[unlikely]] {
    m = static_cast<std::uint8_t>(__zynlog_init_mask(tag, -1, &mask.bits));
    bits.store(m, std::memory_order_relaxed);
  }
  return m;
}

}  // namespace

void logMasked(LogMask& mask, const char* tag, LogLevel level, const char* fmt, ...) {
  if (!(currentMask(mask, tag) & (1u << (level - 2)))) return;
  va_list ap;
  va_start(ap, fmt);
  __android_log_vprint(level, tag, fmt, ap);
  va_end(ap);
}

void logUnmasked(const char* tag, LogLevel level, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  __android_log_vprint(level, tag, fmt, ap);
  va_end(ap);
}

}  // namespace qv::glue
