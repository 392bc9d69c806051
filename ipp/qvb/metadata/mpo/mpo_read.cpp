// Reading an MPO stream into a session: image 0's header through a lojpeg
// decoder gives the MP index; every picture is then copied into its own
// memory stream, and the pictures after the first have their own header
// parsed for their attributes.
//
// What is hard: the file is hostile until proven otherwise. The index holds
// 32-bit sizes and offsets from anywhere; every picture's position (MP base
// + offset) and size are computed in 64 bits and checked against the
// stream's length (its position plus what remains), and so is their sum,
// all before the first picture buffer is allocated, so that memory never
// grows past the file's size. The loop runs over the entries the table
// really holds. A later picture may carry an index of its own: only its
// attributes and presence words 1 and 2 are taken, the rest is freed with
// its decoder. Any failure frees the whole session: no half-built result.
#include <cstdint>

#include "qvb/base/dtstream/dtstream_peek.h"
#include "qvb/codecs/jpeg/randomaccess/lojpeg_decoder.h"
#include "qvb/metadata/mpo/mpo_internal.h"
#include "qvf/base/qvberror.h"
#include "qvf/osil/oslmem.h"

namespace qv::mpo {

namespace {

constexpr std::uint32_t kCopyPiece = 32768;

// Parses the header of the picture at the stream's position and moves its
// MP values into the block.
DRESULT readHeader(DTStream* stream, MpBlock* mp, bool takeIndex) {
  LojpegDecoder* decoder = nullptr;
  const DRESULT r = lojpeg_createDecoder(stream, nullptr, 0, &decoder);
  if (r != QVB_OK) return r;
  qvbjpegHeader* header = nullptr;
  lojpeg_getDecoderHeader(decoder, &header);
  // Image 0 without an MPF segment (a plain JPEG: no pictures) keeps the
  // session's defaults; a later picture without one has no attributes.
  if (header && (header->mpfFlag || !takeIndex)) takeFromHeader(mp, header, takeIndex);
  lojpeg_destroyDecoder(decoder);
  return QVB_OK;
}

struct Span {
  std::uint64_t position;
  std::uint32_t size;
};

// Checks every entry against the stream before anything is allocated.
DRESULT checkEntries(const MpBlock& mp, std::uint32_t count, std::uint64_t start, std::uint64_t end,
                     Span* spans) {
  std::uint64_t total = 0;
  for (std::uint32_t k = 0; k < count; ++k) {
    const qvbjpegMpEntry& e = mp.entries[k];
    if (e.size == 0) return QVB_E_BAD_ARG;
    const std::uint64_t at = e.offset == 0 ? start : std::uint64_t(mp.baseOffset) + e.offset;
    if (at < start || at > end || e.size > end - at) return QVB_E_CORRUPT;
    total += e.size;
    if (total > end - start) return QVB_E_CORRUPT;
    spans[k] = {at, e.size};
  }
  return QVB_OK;
}

// Copies one picture into the record's own buffer and stream.
DRESULT copyPicture(DTMpoSession* record, DTStream* source, const Span& span) {
  record->buffer.data = static_cast<std::uint8_t*>(oslmem_alloc(span.size));
  if (!record->buffer.data) return QVB_E_NO_MEMORY;
  record->buffer.size = span.size;
  DRESULT r = dtstream_createBufferStream(&record->buffer, span.size, &record->stream);
  if (r != QVB_OK) return r;
  record->ownsStream = 1;
  r = dtstream_seek(source, std::uint32_t(span.position));
  if (r == QVB_OK) r = dtstream_copy(source, record->stream, span.size, kCopyPiece);
  if (r == QVB_OK) r = dtstream_seek(record->stream, 0);
  // A source that ends early is a file shorter than its index says.
  return r == QVB_E_STREAM_END ? QVB_E_CORRUPT : r;
}

DRESULT readSession(DTMpoSession* s, DTStream* stream) {
  // A peek first: it brings a pending seek to the stream, so that the
  // position and what remains after it describe the same place.
  std::uint8_t first = 0;
  std::uint32_t got = 0, start = 0, remaining = 0;
  DRESULT r = qv::stream::peekBytes(stream, &first, 1, &got);
  if (r == QVB_OK) r = dtstream_tell(stream, &start);
  if (r == QVB_OK) r = dtstream_getRemainingChunkSize(stream, &remaining);
  if (r != QVB_OK) return r;
  const std::uint64_t end = std::uint64_t(start) + remaining;

  r = readHeader(stream, &s->mp, true);
  if (r != QVB_OK) return r;
  MpBlock& mp = s->mp;
  std::uint32_t count = mp.imageCount < mp.entryCount ? mp.imageCount : mp.entryCount;
  if (!mp.entries) count = 0;
  // The session counts the records read, never more than the table holds.
  mp.imageCount = 0;
  if (count == 0) return QVB_OK;
  if (count > DTMPO_MAX_IMAGES) return QVB_E_NOT_READY;

  Span spans[DTMPO_MAX_IMAGES];
  r = checkEntries(mp, count, start, end, spans);
  if (r != QVB_OK) return r;

  DTMpoSession* last = s;
  for (std::uint32_t k = 0; k < count; ++k) {
    DTMpoSession* record = s;
    if (k > 0) {
      r = createRecord(&record);
      if (r != QVB_OK) return r;
      record->mp.present[kWordIndex] = kVersionBit;
      last->next = record;
      last = record;
      r = dtstream_seek(stream, std::uint32_t(spans[k].position));
      if (r == QVB_OK) r = readHeader(stream, &record->mp, false);
      if (r != QVB_OK) return r;
    }
    r = copyPicture(record, stream, spans[k]);
    if (r != QVB_OK) return r;
    mp.imageCount = k + 1;
  }
  return QVB_OK;
}

}  // namespace

}  // namespace qv::mpo

DRESULT dtmposession_createFromMpoStream(DTMpoSession** out, DTStream* stream) {
  if (!out) return QVB_E_BAD_ARG;
  *out = nullptr;
  if (!stream) return QVB_E_BAD_ARG;
  if (!dtstream_canSeek(stream)) return QVB_E_NOT_AVAILABLE;
  DTMpoSession* s = nullptr;
  DRESULT r = qv::mpo::createRecord(&s);
  if (r != QVB_OK) return r;
  r = qv::mpo::readSession(s, stream);
  if (r != QVB_OK) {
    dtmposession_destroy(s);
    return r;
  }
  *out = s;
  return QVB_OK;
}
