// The encoder path of the MPO session: a picture encoded into the session.
//
// The record gets a 32,768-byte image buffer, a buffer stream over it that
// grows as the encoder writes, and a JPEG encoder on that stream, which the
// caller drives and the session owns. What needs care: the stream points
// at the record's own buffer member, so the three are made on the record
// itself and, on any failure, released in reverse order and the record
// left as it was; the encoder is always destroyed before its stream.
#include "qvb/codecs/encoder/dtencoder.h"
#include "qvb/metadata/mpo/mpo_internal.h"
#include "qvf/base/qvberror.h"
#include "qvf/osil/oslmem.h"

namespace qv::mpo {

namespace {
constexpr std::uint32_t kEncoderBufferBytes = 32768;
}

void destroyEncoder(DTEncoder* encoder) { dtencoder_destroy(encoder); }

DRESULT attachEncoder(DTMpoSession* record, DTEncoder** out) {
  record->buffer.data = static_cast<std::uint8_t*>(oslmem_alloc(kEncoderBufferBytes));
  if (!record->buffer.data) return QVB_E_NO_MEMORY;
  record->buffer.size = kEncoderBufferBytes;
  DTStream* stream = nullptr;
  DRESULT r = dtstream_createBufferStream(&record->buffer, 0, &stream);
  DTEncoder* encoder = nullptr;
  if (r == QVB_OK) r = dtlojpeg_createEncoder(stream, &encoder);
  if (r != QVB_OK) {
    dtencoder_destroy(encoder);
    dtstream_destroy(stream);
    oslmem_free(record->buffer.data);
    record->buffer = DTBuffer{0, nullptr};
    return r;
  }
  record->stream = stream;
  record->ownsStream = 1;
  record->encoder = encoder;
  *out = encoder;
  return QVB_OK;
}

}  // namespace qv::mpo
