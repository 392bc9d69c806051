// Seeking in a prepared index: the segment that holds an MCU (the current
// prefetch copy, the four-slot loaded-segment cache, or a binary search
// over the segment table), loading a segment's bytes into a cache slot, and
// the reader primitives region decoding uses (one data unit skipped, one
// coded value read, the bit word filled).
//
// What is hard: a segment's bytes are followed by zeros that exist (512
// behind prefetch copies, 1,024 in slots), and the reader's readable limit
// is exactly those bytes, so a position taken from a stored index never
// loads memory that is not there. The cache keeps its entries in
// most-recently-used order; a miss takes the first empty entry or the
// least recently used one.
#include <cstring>

#include "qvb/codecs/jpeg/randomaccess/lojpeg_index.h"
#include "qvf/base/qvberror.h"

namespace {

constexpr uint32_t kSlotBytes = LOJPEG_SEGMENT_BYTES + LOJPEG_SLOT_PADDING;

bool covers(const LojpegSegment* s, uint32_t m) { return s && s->length && m >= s->firstMcu && m <= s->lastMcu; }

// Binary search over the segment table; null when no segment holds m.
LojpegSegment* findSegment(LojpegDecoder* d, uint32_t m) {
  uint32_t low = 0, high = d->segmentCount;
  uint32_t last = 0xFFFFFFFFu;
  while (low < high) {
    const uint32_t mid = low + (high - low) / 2;
    if (mid == last) break;
    last = mid;
    LojpegSegment* s = &d->segments[mid];
    if (m < s->firstMcu) high = mid;
    else if (m > s->lastMcu) low = mid;
    else return s;
  }
  return nullptr;
}

// Moves cache entry i to the front.
void toFront(LojpegDecoder* d, uint32_t i) {
  const LojpegSegmentSlot e = d->segmentSlots[i];
  for (; i > 0; --i) d->segmentSlots[i] = d->segmentSlots[i - 1];
  d->segmentSlots[0] = e;
}

// Copies a segment's bytes from the stream into the front slot.
DRESULT loadSegment(LojpegDecoder* d, LojpegSegment* s) {
  LojpegSegmentSlot& slot = d->segmentSlots[0];
  if (s->length > LOJPEG_SEGMENT_BYTES) return QVB_E_EMBEDDED_DATA;
  inputStream* r = &d->base.reader;
  if (r->hasLock) {
    dtstream_readRelease(d->stream, 0);
    r->hasLock = 0;
  }
  DRESULT res = dtstream_seek(d->stream, s->position);
  if (res != QVB_OK) return res;
  dtstream_readRequest(d->stream, s->length);
  const uint8_t* data = nullptr;
  uint32_t have = 0;
  res = dtstream_readLock(d->stream, &data, &have);
  if (res != QVB_OK && res != QVB_E_STREAM_END) return res;
  if (!data || have < s->length) {
    dtstream_readRelease(d->stream, 0);
    return res == QVB_OK ? QVB_E_UNEXPECTED_END : res;
  }
  std::memcpy(slot.buffer, data, s->length);
  std::memset(slot.buffer + s->length, 0, kSlotBytes - s->length);
  dtstream_readRelease(d->stream, s->length);
  slot.segment = s;
  return QVB_OK;
}

}  // namespace

DRESULT lojpeg_seekToMcu(LojpegDecoder* d, uint32_t m) {
  if (!d) return QVB_E_BAD_ARG;
  if (m >= d->mcuCount || d->state < LOJPEG_STATE_PREPARED || !d->mcuOffsets) return QVB_E_CORRUPT;
  LojpegSegment* seg = nullptr;
  const uint8_t* bytes = nullptr;
  uint32_t padding = 0;
  if (d->prefetch) {
    if (covers(d->currentSegment, m)) seg = d->currentSegment;
  } else {
    if (!d->segmentCacheData) return QVB_E_NOT_READY;
    uint32_t i = 0;
    while (i < LOJPEG_SEGMENT_SLOTS && !covers(d->segmentSlots[i].segment, m)) ++i;
    if (i < LOJPEG_SEGMENT_SLOTS) {
      toFront(d, i);
      seg = d->segmentSlots[0].segment;
    } else {
      i = 0;
      while (i < LOJPEG_SEGMENT_SLOTS && d->segmentSlots[i].segment) ++i;
      toFront(d, i < LOJPEG_SEGMENT_SLOTS ? i : LOJPEG_SEGMENT_SLOTS - 1);
      d->segmentSlots[0].segment = nullptr;
    }
  }
  if (!seg) {
    seg = findSegment(d, m);
    if (!seg) return QVB_E_NOT_READY;
    if (!seg->data && !d->prefetch) {
      const DRESULT r = loadSegment(d, seg);
      if (r != QVB_OK) return r;
    }
  }
  if (seg->data) {
    bytes = seg->data;
    padding = LOJPEG_PREFETCH_PADDING;
  } else if (!d->prefetch) {
    bytes = d->segmentSlots[0].buffer;
    padding = LOJPEG_SLOT_PADDING;
  } else {
    return QVB_E_NOT_READY;  // prefetch without the copy: a table from elsewhere
  }
  d->currentSegment = seg;
  inputStream* r = &d->base.reader;
  r->data = bytes;
  r->length = seg->length;
  r->limit = seg->length + padding;
  r->base = seg->position;
  r->stuffing = 1;
  r->endOfData = 1;
  r->hasLock = 0;
  r->locked = 0;
  inputStreamSeek(r, uint32_t(d->mcuOffsets[m]) + seg->bitAdjust);
  return QVB_OK;
}

uint32_t lojpeg_skipDataUnit(inputStream* r, const SeqdecJpegComponent* c) {
  const uint32_t start = qvbjpeg_huffmanUltraFastGetBitOffset(r->index, r->word, r->count);
  huffman_decodeDC(c->unit.dc, r);
  huffman_SkipACs(c->unit.ac, r, 63);
  return qvbjpeg_huffmanUltraFastGetBitOffset(r->index, r->word, r->count) - start;
}

void lojpeg_fillBitBuffer(inputStream* r, uint32_t n) {
  if (n > 25) n = 25;
  while (r->count < n) {
    const uint8_t b = r->index < r->limit ? r->data[r->index] : 0;
    r->index += (b == 0xFF && r->stuffing) ? 2u : 1u;
    r->word = (r->word << 8) | b;
    r->count += 8;
  }
}

int32_t lojpeg_inputCoefficient(const HuffmanDecoder* dec, inputStream* r) {
  const uint32_t category = huffman_decodeSymbol(dec, r) & 15u;
  if (category == 0) return 0;
  lojpeg_fillBitBuffer(r, category);
  r->count -= category;
  const int32_t v = int32_t((r->word >> r->count) & ((1u << category) - 1u));
  // Values below half the category's range are negative.
  return v < (1 << (category - 1)) ? v - (1 << category) + 1 : v;
}
