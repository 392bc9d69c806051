// Two reads that the format readers share, over the request/lock/release
// calls of DTStream. Internal C++ header (not exported).
//
// peekBytes looks at the first n bytes without consuming them (the format
// probes); readExact takes exactly n bytes or none. Both pass the stream's
// 1537 through with the request left open, so that a resumed call asks for
// the same size again.
#ifndef QV_DTSTREAM_PEEK_H
#define QV_DTSTREAM_PEEK_H

#include <cstdint>
#include <cstring>

#include "qvb/base/dtstream/dtstream.h"
#include "qvf/base/qvberror.h"

namespace qv::stream {

// Requests n bytes (unless a request is open) and locks them: -255 with all
// n, 1537, or 1539 with what was left (possibly nothing). The caller
// releases on every result but 1537.
inline DRESULT lockPiece(DTStream* s, std::uint32_t n, const std::uint8_t** p, std::uint32_t* len) {
  if (!(s->state & DTSTREAM_READ_REQUESTED)) dtstream_readRequest(s, n);
  const DRESULT r = dtstream_readLock(s, p, len);
  if (r == QVB_OK && *len < n) return QVB_E_STREAM_END;  // a kind that broke its contract
  return r;
}

// Copies up to n of the stream's next bytes into dst and leaves them
// unread: -255 with the count in *got (fewer at the end of the data), 1537,
// or the stream's error.
inline DRESULT peekBytes(DTStream* s, std::uint8_t* dst, std::uint32_t n, std::uint32_t* got) {
  *got = 0;
  const std::uint8_t* p = nullptr;
  std::uint32_t len = 0;
  const DRESULT r = lockPiece(s, n, &p, &len);
  if (r == QVB_E_STREAM_MORE_DATA) return r;
  if (r == QVB_OK || r == QVB_E_STREAM_END) {
    *got = len < n ? len : n;
    if (*got) std::memcpy(dst, p, *got);
  }
  dtstream_readRelease(s, 0);
  return r == QVB_E_STREAM_END ? QVB_OK : r;
}

// Exactly n bytes into dst: -255, 1537, or 1539 / the stream's error with
// nothing consumed.
inline DRESULT readExact(DTStream* s, std::uint8_t* dst, std::uint32_t n) {
  const std::uint8_t* p = nullptr;
  std::uint32_t len = 0;
  const DRESULT r = lockPiece(s, n, &p, &len);
  if (r == QVB_E_STREAM_MORE_DATA) return r;
  if (r != QVB_OK) {
    dtstream_readRelease(s, 0);
    return r;
  }
  std::memcpy(dst, p, n);
  dtstream_readRelease(s, n);
  return QVB_OK;
}

}  // namespace qv::stream

#endif
