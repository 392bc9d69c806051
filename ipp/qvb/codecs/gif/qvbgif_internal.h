// Internal pieces shared by the GIF walk (qvbgif.cpp) and the frame decoder
// (qvbgif_lzw.cpp). Not exported.
#ifndef QVBGIF_INTERNAL_H
#define QVBGIF_INTERNAL_H

#include <cstdint>
#include <cstring>

#include "qvb/base/dtstream/dtstream.h"
#include "qvb/base/dtstream/dtstream_peek.h"
#include "qvb/codecs/gif/qvbgif.h"
#include "qvf/base/qvberror.h"

namespace qv::gif {

// Exactly n bytes (n > 0) in one request: -255; 1537 with nothing consumed
// and the request left open (the next call asks for the same n); 1539 when
// the data ends first; or the stream's error.
using qv::stream::readExact;

inline QvbGifFrame* frameAt(const QvbGifDecoder* d, std::uint32_t index) {
  if (!d || !d->frames || index >= std::uint32_t(util_stackSize(d->frames))) return nullptr;
  return static_cast<QvbGifFrame*>(util_stackGetAt(d->frames, std::int32_t(index)));
}

inline std::uint32_t pixelStep(const QvbGifDecoder* d) { return d->compose ? 4u : 1u; }

DRESULT createLzw(QvbGifLzw** out);
void destroyLzw(QvbGifLzw* lzw);

}  // namespace qv::gif

#endif
