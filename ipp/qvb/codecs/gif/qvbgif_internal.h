// Internal pieces shared by the GIF walk (qvbgif.cpp) and the frame decoder
// (qvbgif_lzw.cpp). Not exported.
#ifndef QVBGIF_INTERNAL_H
#define QVBGIF_INTERNAL_H

#include <cstdint>
#include <cstring>

#include "qvb/base/dtstream/dtstream.h"
#include "qvb/codecs/gif/qvbgif.h"
#include "qvf/base/qvberror.h"

namespace qv::gif {

// Reads exactly n bytes (n > 0) in one request: -255; 1537 with nothing
// consumed and the request left open (the next call asks for the same n);
// 1539 when the data ends first; or the stream's error.
inline DRESULT readExact(DTStream* s, std::uint8_t* dst, std::uint32_t n) {
  dtstream_readRequest(s, n);
  const std::uint8_t* p = nullptr;
  std::uint32_t len = 0;
  const DRESULT r = dtstream_readLock(s, &p, &len);
  if (r == QVB_E_STREAM_MORE_DATA) return r;
  if (r != QVB_OK && r != QVB_E_STREAM_END) return r;
  if (r == QVB_OK && len == n) {
    std::memcpy(dst, p, n);
    dtstream_readRelease(s, n);
    return QVB_OK;
  }
  dtstream_readRelease(s, 0);
  return QVB_E_STREAM_END;
}

inline QvbGifFrame* frameAt(const QvbGifDecoder* d, std::uint32_t index) {
  if (!d || !d->frames || index >= std::uint32_t(util_stackSize(d->frames))) return nullptr;
  return static_cast<QvbGifFrame*>(util_stackGetAt(d->frames, std::int32_t(index)));
}

inline std::uint32_t pixelStep(const QvbGifDecoder* d) { return d->compose ? 4u : 1u; }

DRESULT createLzw(QvbGifLzw** out);
void destroyLzw(QvbGifLzw* lzw);

}  // namespace qv::gif

#endif
