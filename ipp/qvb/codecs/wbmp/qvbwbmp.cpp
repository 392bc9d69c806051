// WBMP codec: the type-0 header (two zero bytes, then width and height as
// multi-byte integers of at most two bytes) and the copy of the packed rows.
//
// What is hard: both steps can stop at any byte. The header is read one
// byte per request, the bytes kept in the record, and the field values are
// taken from them once all have come; a row may come in several locks (a
// stream that ends hands out what is left), so the copy keeps its position
// inside the row and never writes past (width + 7) / 8 x height bytes.
#include "qvb/codecs/wbmp/qvbwbmp.h"

#include <cstdint>
#include <cstring>

#include "qvb/base/dtstream/dtstream.h"
#include "qvb/base/dtstream/dtstream_peek.h"
#include "qvb/base/qvbresume.h"
#include "qvf/base/qvberror.h"
#include "qvf/osil/oslmem.h"

namespace qv::wbmp {
namespace {

constexpr std::uint8_t kContinuation = 0x80;
constexpr std::uint8_t kLowSeven = 0x7F;

inline std::uint32_t rowLength(const QvbWbmpDecoder* d) { return (std::uint32_t(d->width) + 7) / 8; }

// One more header byte into the record.
DRESULT readHeaderByte(DTStream* s, QvbWbmpDecoder* d) {
  const DRESULT r = qv::stream::readExact(s, d->header + d->headerBytes, 1);
  if (r == QVB_OK) ++d->headerBytes;
  return r == QVB_E_STREAM_END ? QVB_E_UNEXPECTED_END : r;
}

// A multi-byte integer of one or two bytes starting at header[at]: its
// value, and the index after it in *next (0 when its second byte is yet to
// come).
std::uint32_t fieldValue(const QvbWbmpDecoder* d, std::uint32_t at, std::uint32_t* next) {
  const std::uint8_t first = d->header[at];
  if (!(first & kContinuation)) {
    *next = at + 1;
    return first;
  }
  if (d->headerBytes < at + 2) {
    *next = 0;
    return 0;
  }
  *next = at + 2;
  return (std::uint32_t(first & kLowSeven) << 7) + (d->header[at + 1] & kLowSeven);
}

// The rest of the current row: -255 when it is complete.
DRESULT copyRowPart(QvbWbmpDecoder* d, std::uint8_t* plane) {
  DTStream* const s = d->stream;
  const std::uint32_t length = rowLength(d);
  const std::uint32_t want = length - d->rowBytes;
  const std::uint8_t* p = nullptr;
  std::uint32_t len = 0;
  const DRESULT r = qv::stream::lockPiece(s, want, &p, &len);
  if (r != QVB_OK && r != QVB_E_STREAM_END) {
    if (r != QVB_E_STREAM_MORE_DATA) dtstream_readRelease(s, 0);
    return r;
  }
  const std::uint32_t n = len < want ? len : want;
  if (n) std::memcpy(plane + std::size_t(d->row) * length + d->rowBytes, p, n);
  dtstream_readRelease(s, n);
  d->rowBytes += n;
  if (d->rowBytes == length) {
    d->rowBytes = 0;
    ++d->row;
  }
  if (r == QVB_E_STREAM_END) return QVB_E_UNEXPECTED_END;
  return QVB_OK;
}

}  // namespace
}  // namespace qv::wbmp

using namespace qv::wbmp;

DRESULT qvbwbmp_checkIfWbmp(DTStream* stream, uint32_t* flagOut) {
  if (!stream || !flagOut) return QVB_E_BAD_ARG;
  *flagOut = 0;
  uint8_t type = 0xFF;
  uint32_t got = 0;
  const DRESULT r = qv::stream::peekBytes(stream, &type, 1, &got);
  *flagOut = r == QVB_OK && got == 1 && type == 0;
  return r;
}

DRESULT qvbwbmp_createDecoder(qvbcrt* registry, DTStream* stream, QvbWbmpDecoder** decoderOut) {
  if (!registry || !stream || !decoderOut) return QVB_E_BAD_ARG;
  qvb::ResumeFrame f(registry);
  if (!f.ok()) return f.enterError();
  *decoderOut = nullptr;
  QvbWbmpDecoder* d = nullptr;
  if (const DRESULT r = f.state(&d); r != QVB_OK) return f.finish(r);
  QVB_RESUME_BEGIN(f);
  d->bitDepth = 1;
  d->stream = stream;
  QVB_AWAIT(f, readHeaderByte(stream, d));
  QVB_AWAIT(f, readHeaderByte(stream, d));
  if (d->header[0] != 0 || d->header[1] != 0) return f.finish(QVB_E_NOT_SUPPORTED);
  // Width and height: one or two bytes each, read until both are whole.
  for (;;) {
    {
      uint32_t next = 0;
      (void)fieldValue(d, 2, &next);
      if (next != 0 && next < d->headerBytes) {
        uint32_t end = 0;
        (void)fieldValue(d, next, &end);
        if (end != 0) break;
      }
    }
    QVB_AWAIT(f, readHeaderByte(stream, d));
  }
  {
    uint32_t next = 0, end = 0;
    const uint32_t width = fieldValue(d, 2, &next);
    const uint32_t height = fieldValue(d, next, &end);
    if (width == 0 || height == 0) return f.finish(QVB_E_CORRUPT);
    d->width = uint16_t(width);
    d->height = uint16_t(height);
  }
  QVB_RESUME_END(f);
  *decoderOut = static_cast<QvbWbmpDecoder*>(f.disown());
  return f.finish(QVB_OK);
}

DRESULT qvbwbmp_decodeImage(qvbcrt* registry, QvbWbmpDecoder* d, uint8_t* plane) {
  if (!registry || !d || !plane) return QVB_E_BAD_ARG;
  if (d->height == 0) return QVB_OK;
  qvb::ResumeFrame f(registry);
  if (!f.ok()) return f.enterError();
  QVB_RESUME_BEGIN(f);
  d->row = 0;
  d->rowBytes = 0;
  while (d->row < d->height) QVB_AWAIT(f, copyRowPart(d, plane));
  QVB_RESUME_END(f);
  return f.finish(QVB_OK);
}

DRESULT qvbwbmp_getImageDimensions(const QvbWbmpDecoder* d, DTSize* sizeOut) {
  if (!d || !sizeOut) return QVB_E_BAD_ARG;
  sizeOut->width = d->width;
  sizeOut->height = d->height;
  return QVB_OK;
}

DRESULT qvbwbmp_getImageInfo(const QvbWbmpDecoder* d, uint32_t* out) {
  if (!d || !out) return QVB_E_BAD_ARG;
  *out = d->bitDepth;
  return QVB_OK;
}
