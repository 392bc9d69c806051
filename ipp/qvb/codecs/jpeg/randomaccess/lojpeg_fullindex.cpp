// The full index blob of a prepared decoder (write and load) and the
// checksums that tie stored index data to its picture.
//
// What is hard:
// - A blob comes from a file. Every number in it is checked before the
//   decoder uses it: the segment chain must cover the MCUs in order, each
//   segment must start within 9,000 bytes of the one before, and its byte
//   length must fit a cache slot (1 to 8,192 bytes), since seeking copies
//   that many bytes into one. Sizes are worked out in 64 bits.
// - Records are written and read field by field, little-endian: the
//   in-memory segment record holds a pointer and differs between targets.
// - The checksum reads from the stream the main decoder also reads: it
//   reads in bounded pieces and puts the position back and the lock away
//   on every path.
#include "qvb/codecs/jpeg/randomaccess/lojpeg_fullindex.h"

#include <cstring>

#include "qvb/base/util/qvbutil.h"
#include "qvb/codecs/jpeg/randomaccess/lojpeg_index.h"
#include "qvb/codecs/jpeg/randomaccess/lojpeg_internal.h"
#include "qvf/base/qvberror.h"
#include "qvf/base/qvblimits.h"
#include "qvf/osil/oslmem.h"

namespace {

constexpr uint32_t kRecordWords = LOJPEG_BLOB_SEGMENT_BYTES / 4;
constexpr uint32_t kMaxSegments = 0xFFFFu;
constexpr uint32_t kChecksumPiece = 65536u;  // bytes locked at a time by the checksum

inline void put16(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
}
inline void put32(uint8_t* p, uint32_t v) {
  put16(p, v);
  put16(p + 2, v >> 16);
}
inline uint32_t get16(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8; }
inline uint32_t get32(const uint8_t* p) { return get16(p) | get16(p + 2) << 16; }

// Bytes of the blob of a picture of m MCUs and d data units with s segments.
inline uint64_t blobBytes(uint64_t s, uint64_t m, uint64_t d) {
  return LOJPEG_BLOB_HEADER_BYTES + LOJPEG_BLOB_SEGMENT_BYTES * s + 2u * m + 2u * d;
}

// Checks the parsed segment records against the picture (mcus MCUs).
bool validSegments(const LojpegSegment* seg, uint32_t count, uint32_t mcus) {
  if (count == 0 || seg[0].firstMcu != 0 || seg[count - 1].lastMcu != mcus - 1) return false;
  for (uint32_t i = 0; i < count; ++i) {
    const LojpegSegment& s = seg[i];
    if (s.firstMcu > s.lastMcu || s.bitAdjust > LOJPEG_BLOB_MAX_BIT_ADJUST) return false;
    if (s.length == 0 || s.length > LOJPEG_SEGMENT_BYTES) return false;
    const uint32_t from = i ? seg[i - 1].position : 0;
    if (s.position < from || s.position - from > LOJPEG_BLOB_SEGMENT_DISTANCE) return false;
    if (i && s.firstMcu != seg[i - 1].lastMcu + 1) return false;
  }
  return true;
}

// The table set-up of a load: 6, 15, 16 and 774 as they are, others 14.
DRESULT allocateForLoad(LojpegDecoder* d) {
  if (d->state == LOJPEG_STATE_ALLOCATED && d->mcuOffsets) return QVB_OK;
  const DRESULT r = prepareForIndexingAlloc(d);
  if (r == QVB_OK || r == QVB_E_NO_MEMORY || r == QVB_E_CORRUPT || r == QVB_E_JPEG_END_IN_MARKERS ||
      r == QVB_E_NOT_SUPPORTED)
    return r;
  return QVB_E_UNSUPPORTED_CODING;
}

// Makes room for count segment records (zero-filled, none in use).
DRESULT segmentTableFor(LojpegDecoder* d, uint32_t count) {
  dropSegmentData(d);
  if (count <= d->segmentCapacity && d->segments) return QVB_OK;
  void* p = nullptr;
  if (oslmem_allocReset(uint32_t(uint64_t(count) * sizeof(LojpegSegment)), &p) != QVB_OK || !p)
    return QVB_E_NO_MEMORY;
  oslmem_free(d->segments);
  d->segments = static_cast<LojpegSegment*>(p);
  d->segmentCapacity = count;
  return QVB_OK;
}

// Restores the stream after the checksum read, whatever happened.
struct StreamRestore {
  DTStream* stream;
  uint32_t position;
  bool locked = false;
  ~StreamRestore() {
    if (locked) dtstream_readRelease(stream, 0);
    dtstream_seek(stream, position);
  }
};

}  // namespace

DRESULT lojpeg_getFullIndex(LojpegDecoder* d, DTBuffer* out) {
  if (!d || !out || !d->base.header) return QVB_E_BAD_ARG;
  *out = DTBuffer{0, nullptr};
  if (qvbjpeg_isProgressive(d->base.header)) return QVB_E_NOT_SUPPORTED;
  DRESULT r = lojpeg_prepareDecoder(d, nullptr);
  if (r != QVB_OK) return r;
  const uint32_t s = d->segmentCount, m = d->mcuCount, n = d->dataUnitCount;
  if (s == 0 || s > kMaxSegments || !d->segments) return QVB_E_NOT_SUPPORTED;
  const uint64_t bytes = blobBytes(s, m, n);
  if (bytes > QVB_DECODE_BUFFER_LIMIT) return QVB_E_NO_MEMORY;
  void* block = oslmem_alloc(size_t(bytes));
  if (!block) return QVB_E_NO_MEMORY;
  auto* p = static_cast<uint8_t*>(block);
  put16(p, s);
  put16(p + 2, 0);
  uint8_t* rec = p + LOJPEG_BLOB_HEADER_BYTES;
  uint32_t position = qvbjpeg_getFirstMCUPos(d->base.header);
  for (uint32_t i = 0; i < s; ++i, rec += LOJPEG_BLOB_SEGMENT_BYTES) {
    const LojpegSegment& seg = d->segments[i];
    if (i) {
      // Consecutive segments share a byte when the first MCU of the next
      // one begins inside it.
      position += d->segments[i - 1].length - ((d->mcuOffsets[seg.firstMcu] & 7u) ? 1u : 0u);
    }
    const uint32_t words[kRecordWords] = {position, seg.bitAdjust, seg.firstMcu, seg.lastMcu, seg.position, seg.length};
    for (uint32_t w = 0; w < kRecordWords; ++w) put32(rec + 4 * w, words[w]);
  }
  uint8_t* q = rec;
  for (uint32_t k = 0; k < m; ++k, q += 2) put16(q, d->mcuOffsets[k]);
  for (uint32_t u = 0; u < n; ++u) {
    const int32_t v = d->dcValues[u] >> 3;
    *q++ = uint8_t(v < 0 ? 0 : v > 255 ? 255 : v);
  }
  std::memcpy(q, d->lengths, n);
  *out = DTBuffer{uint32_t(bytes), p};
  return QVB_OK;
}

DRESULT lojpeg_setFullIndex(LojpegDecoder* d, const DTBuffer* blob) {
  if (!d || !blob || !d->base.header) return QVB_E_BAD_ARG;
  if (qvbjpeg_isProgressive(d->base.header)) return QVB_E_NOT_SUPPORTED;
  if (d->state != LOJPEG_STATE_HEADER && d->state != LOJPEG_STATE_ALLOCATED) return QVB_E_WRONG_STATE;
  if (!indexTablesFit(d)) return QVB_E_NOT_SUPPORTED;  // before anything of that size is read or made
  if (!blob->data || blob->size < LOJPEG_BLOB_HEADER_BYTES) return QVB_E_CORRUPT;
  const uint8_t* p = blob->data;
  const uint32_t s = get16(p);
  // The picture's sizes come from its header.
  const uint64_t m = uint64_t(d->base.mcusPerRow) * d->base.mcuRows;
  const uint64_t n = m * d->base.blocksPerMcu;
  if (s == 0 || m == 0 || blob->size < blobBytes(s, m, n)) return QVB_E_CORRUPT;
  DRESULT r = allocateForLoad(d);
  if (r != QVB_OK) return r;
  if ((r = segmentTableFor(d, s)) != QVB_OK) return r;
  if (!d->prefetch && (r = createSegmentCache(d)) != QVB_OK) return r;
  const uint8_t* rec = p + LOJPEG_BLOB_HEADER_BYTES;
  for (uint32_t i = 0; i < s; ++i, rec += LOJPEG_BLOB_SEGMENT_BYTES) {
    LojpegSegment& seg = d->segments[i];
    seg.data = nullptr;
    seg.position = get32(rec);  // the blob's position is the one seeks use
    seg.bitAdjust = get32(rec + 4);
    seg.firstMcu = get32(rec + 8);
    seg.lastMcu = get32(rec + 12);
    seg.length = get32(rec + 20);
  }
  if (!validSegments(d->segments, s, d->mcuCount)) {
    dropSegmentData(d);
    return QVB_E_CORRUPT;
  }
  d->segmentCount = s;
  d->currentSegment = nullptr;
  const uint8_t* q = rec;
  for (uint32_t k = 0; k < d->mcuCount; ++k, q += 2) d->mcuOffsets[k] = uint16_t(get16(q));
  for (uint32_t u = 0; u < d->dataUnitCount; ++u, ++q) d->dcValues[u] = int16_t((*q << 3) | (*q >> 5));
  d->dcValues[d->dataUnitCount] = 0;
  std::memcpy(d->lengths, q, d->dataUnitCount);
  d->coveredDataUnits = d->dataUnitCount;
  if (d->prefetch) {
    // No segment holds a copy of its bytes: they are read on demand
    // through the loaded-segment cache, as without prefetch.
    if ((r = createSegmentCache(d)) != QVB_OK) {
      dropSegmentData(d);
      return r;
    }
    d->prefetch = 0;
  }
  d->base.reader.stuffing = 1;
  d->state = LOJPEG_STATE_PREPARED;
  return QVB_OK;
}

DRESULT lojpeg_getAdler32(LojpegDecoder* d, uint32_t count, uint32_t* out) {
  if (!out) return QVB_E_BAD_ARG;
  *out = 1;
  if (!d || !d->base.header || !d->stream) return QVB_E_BAD_ARG;
  if (qvbjpeg_isProgressive(d->base.header)) return jprog_calculateChecksum(&d->progressive.state, count, out);
  if (d->state == LOJPEG_STATE_PREPARING) return QVB_E_WRONG_STATE;
  if (!dtstream_canSeek(d->stream)) return QVB_E_BAD_ARG;
  StreamRestore restore{d->stream, 0};
  DRESULT r = dtstream_tell(d->stream, &restore.position);
  if (r != QVB_OK) return r;
  if ((r = dtstream_seek(d->stream, qvbjpeg_getFirstMCUPos(d->base.header))) != QVB_OK) return r;
  uint32_t adler = 1, budget = 0, done = 0;
  while (done < count) {
    const uint32_t want = count - done < kChecksumPiece ? count - done : kChecksumPiece;
    dtstream_readRequest(d->stream, want);
    const uint8_t* data = nullptr;
    uint32_t have = 0;
    r = dtstream_readLock(d->stream, &data, &have);
    if (r != QVB_OK && r != QVB_E_STREAM_END) return r;
    restore.locked = true;
    if (!data || have > want) have = data ? want : 0;
    util_updateAdler32(&adler, data, have, &budget);
    done += have;
    dtstream_readRelease(d->stream, have);
    restore.locked = false;
    if (r == QVB_E_STREAM_END || have == 0) {
      if (done == 0) return QVB_E_STREAM_END;
      break;  // fewer bytes than asked: the rest of the data
    }
  }
  *out = adler;
  return QVB_OK;
}

DRESULT lojpeg_getAdler32Index(const LojpegDecoder* d, uint32_t* out) {
  if (!out) return QVB_E_BAD_ARG;
  *out = 0;
  if (!d) return QVB_E_BAD_ARG;
  if (d->state < LOJPEG_STATE_PREPARED || !d->lengths) return QVB_E_NOT_READY;
  uint32_t adler = 1, budget = 0;
  util_updateAdler32(&adler, d->lengths, d->dataUnitCount, &budget);
  *out = adler;
  return QVB_OK;
}
