// String helpers: lengths, copy, concat, clone, comparison, ASCII case
// folding, byte replacement and the wide <-> 8-bit conversions.
//
// The comparison lets the terminator of either string take part, so a
// string never equals a proper prefix of itself (interface identifiers are
// compared with it). Case folding leaves bytes from 0x80 up alone.
#include "qvb/base/util/qvbstr.h"

#include <cstring>

#include "qvb/base/util/qvbutil_internal.h"
#include "qvf/base/qvberror.h"
#include "qvf/osil/oslmem.h"

namespace {

template <class Op>
DRESULT mapBytes(char* s, Op op) {
  if (!s) return QVB_OK;
  for (auto* p = reinterpret_cast<unsigned char*>(s); *p; ++p) *p = op(*p);
  return QVB_OK;
}

}  // namespace

uint32_t qvbstr_length(const char* s) { return s ? std::uint32_t(std::strlen(s)) : 0u; }
uint32_t qvbstr_lengthAscii(const char* s) { return qvbstr_length(s); }
uint32_t qvbstr_byteLength(const char* s) { return qvbstr_length(s); }

uint32_t qvbstr_lengthWide(const uint16_t* s) {
  std::uint32_t n = 0;
  if (s)
    while (s[n]) ++n;
  return n;
}

void qvbstr_copy(char* dst, const char* src) { std::strcpy(dst, src); }

void qvbstr_concat(char* dst, const char* src) { std::strcat(dst, src); }

DRESULT qvbstr_clone(char** out, const char* src) {
  if (!out) return QVB_E_BAD_ARG;
  *out = nullptr;
  if (!src) return QVB_E_BAD_ARG;
  const std::size_t n = std::strlen(src) + 1;
  auto* copy = static_cast<char*>(oslmem_alloc(n));
  if (!copy) return QVB_E_NO_MEMORY;
  std::memcpy(copy, src, n);
  *out = copy;
  return QVB_OK;
}

int32_t qvbstr_compare(const char* a, const char* b) { return qv::util::compareStrings(a, b); }

DRESULT qvbstr_toUpper(char* s) {
  return mapBytes(s, [](unsigned char c) -> unsigned char {
    return (c >= 'a' && c <= 'z') ? (unsigned char)(c - 32) : c;
  });
}

DRESULT qvbstr_toLower(char* s) {
  return mapBytes(s, [](unsigned char c) -> unsigned char {
    return (c >= 'A' && c <= 'Z') ? (unsigned char)(c + 32) : c;
  });
}

DRESULT qvbstr_replace(char* s, char from, char to) {
  return mapBytes(s, [from, to](unsigned char c) -> unsigned char {
    return c == (unsigned char)from ? (unsigned char)to : c;
  });
}

void qvbstr_convertWideToAscii(const uint16_t* src, char* dst, uint32_t length) {
  if (length == 0xFFFFFFFFu) return;
  for (std::uint32_t i = 0; i <= length; ++i) dst[i] = char(src[i] & 0xFFu);
}

void qvbstr_convertAsciiToWide(const char* src, uint16_t* dst, uint32_t length) {
  if (length == 0xFFFFFFFFu) return;
  for (std::uint32_t i = 0; i <= length; ++i) dst[i] = std::uint16_t((unsigned char)src[i]);
}
