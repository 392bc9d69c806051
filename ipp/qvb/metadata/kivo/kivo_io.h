// Byte moves shared by the container and the Kivo segment code. Internal
// C++ header (not exported).
//
// putSome writes from a cursor and keeps the cursor in the caller's hands,
// so that a stream answering 1537 to a write lock is resumed at the same
// byte; putAll is the same loop for callers that do not resume.
#ifndef KIVO_IO_H
#define KIVO_IO_H

#include <cstdint>
#include <cstring>

#include "qvb/base/dtbuffer.h"
#include "qvb/base/dtstream/dtstream.h"
#include "qvf/base/qvberror.h"

namespace qv::kivo {

// JPEG marker bytes met by the walks and the in-place scan.
inline constexpr std::uint8_t kMarker = 0xFF;
inline constexpr std::uint8_t kSoi = 0xD8;
inline constexpr std::uint8_t kEoi = 0xD9;
inline constexpr std::uint8_t kSos = 0xDA;
inline constexpr std::uint8_t kApp0 = 0xE0;
inline constexpr std::uint8_t kApp2 = 0xE2;
inline constexpr std::uint8_t kApp4 = 0xE4;
inline constexpr std::uint8_t kApp15 = 0xEF;
inline constexpr std::uint32_t kMinSegmentLength = 19;  // a Kivo segment holds one byte at least
inline constexpr char kIdent[8] = {'Q', 'U', 'O', 'R', 'V', 'E', 'X', 0};
inline constexpr char kMpf[4] = {'M', 'P', 'F', 0};

inline bool isApp(std::uint8_t m) { return m >= kApp0 && m <= kApp15; }
// The identifier test at a segment's marker: seven characters, as older
// writers may not have put the zero byte.
inline bool hasIdent(const std::uint8_t* segment) { return std::memcmp(segment + 4, kIdent, 7) == 0; }

// Writes bytes [*done, n) of `from`; -255 once *done == n. 1537 with *done
// telling how far it got; any other stream code as it comes.
DRESULT putSome(DTStream* out, const std::uint8_t* from, std::uint32_t n, std::uint32_t* done);

inline DRESULT putAll(DTStream* out, const std::uint8_t* from, std::uint32_t n) {
  std::uint32_t done = 0;
  return putSome(out, from, n, &done);
}

// Reads exactly `length` bytes from the stream's position into a new buffer
// that grows as the bytes arrive (never larger than twice what the stream
// really holds, whatever `length` claims). 16 when the stream ends first;
// 6; another stream code as it comes. *out is null on failure.
DRESULT readGrowing(DTStream* in, std::uint32_t length, DTBuffer** out);

inline void putBE32(std::uint8_t* p, std::uint32_t v) {
  p[0] = std::uint8_t(v >> 24);
  p[1] = std::uint8_t(v >> 16);
  p[2] = std::uint8_t(v >> 8);
  p[3] = std::uint8_t(v);
}
inline void putBE16(std::uint8_t* p, std::uint32_t v) {
  p[0] = std::uint8_t(v >> 8);
  p[1] = std::uint8_t(v);
}
inline std::uint32_t getBE32(const std::uint8_t* p) {
  return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
}
inline std::uint32_t getBE16(const std::uint8_t* p) { return (std::uint32_t(p[0]) << 8) | p[1]; }

}  // namespace qv::kivo

#endif
