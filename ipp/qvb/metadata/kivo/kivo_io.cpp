// Byte moves shared by the container and the Kivo segments: a write loop
// that can be resumed at the byte where a stream said 1537, and a read that
// sizes its buffer from the bytes that arrive, not from the length a file
// claims (a hostile length would otherwise drive the allocation).
#include "qvb/metadata/kivo/kivo_io.h"

#include <cstring>

#include "qvf/osil/oslmem.h"

namespace qv::kivo {

namespace {
constexpr std::uint32_t kReadPiece = 32768;
}

DRESULT putSome(DTStream* out, const std::uint8_t* from, std::uint32_t n, std::uint32_t* done) {
  while (*done < n) {
    std::uint8_t* w = nullptr;
    std::uint32_t granted = 0;
    const DRESULT r = dtstream_writeLock(out, n - *done, &w, &granted);
    if (granted == 0) {
      // A lock that grants nothing with success would loop for ever.
      if (r == QVB_OK || r == QVB_E_STREAM_END) return QVB_E_STREAM_REFUSED;
      return r;
    }
    if (granted > n - *done) granted = n - *done;
    std::memcpy(w, from + *done, granted);
    dtstream_writeRespond(out, granted);
    const DRESULT rr = dtstream_writeRelease(out);
    if (rr != QVB_OK) return rr;
    *done += granted;
  }
  return QVB_OK;
}

DRESULT readGrowing(DTStream* in, std::uint32_t length, DTBuffer** out) {
  *out = nullptr;
  DTBuffer* buf = nullptr;
  if (util_createBuffer(0, &buf) != QVB_OK) return QVB_E_NO_MEMORY;
  std::uint32_t have = 0;
  while (have < length) {
    std::uint32_t want = length - have;
    if (want > kReadPiece) want = kReadPiece;
    dtstream_readRequest(in, want);
    const std::uint8_t* p = nullptr;
    std::uint32_t got = 0;
    DRESULT r = dtstream_readLock(in, &p, &got);
    if (r == QVB_OK || (r == QVB_E_STREAM_END && got == want)) {
      if (std::uint64_t(have) + got > buf->size) {
        // Double, never past the length asked for.
        std::uint64_t cap = buf->size ? std::uint64_t(buf->size) * 2 : kReadPiece;
        if (cap < std::uint64_t(have) + got) cap = std::uint64_t(have) + got;
        if (cap > length) cap = length;
        auto* block = static_cast<std::uint8_t*>(oslmem_alloc(std::size_t(cap)));
        if (!block) {
          dtstream_readRelease(in, 0);
          util_destroyBuffer(buf);
          return QVB_E_NO_MEMORY;
        }
        if (have) std::memcpy(block, buf->data, have);
        oslmem_free(buf->data);
        buf->data = block;
        buf->size = std::uint32_t(cap);
      }
      std::memcpy(buf->data + have, p, got);
      dtstream_readRelease(in, got);
      have += got;
      continue;
    }
    if (r == QVB_E_STREAM_END) {
      dtstream_readRelease(in, 0);
      r = QVB_E_CORRUPT;
    }
    util_destroyBuffer(buf);
    return r;
  }
  *out = buf;
  return QVB_OK;
}

}  // namespace qv::kivo
