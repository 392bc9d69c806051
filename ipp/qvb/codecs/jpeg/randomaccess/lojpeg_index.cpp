// Index building of the random-access decoder: the table set-up, the
// stepped scan over the entropy-coded data (generic Huffman skipping, or
// the picture's data-unit length stream), and the segment bookkeeping.
//
// What is hard:
// - Segments are reader windows. A segment opens where a window begins (at
//   the byte that holds its first MCU's first bit), and an MCU that runs
//   past the window's valid bytes is undone (reader, predictors, restart
//   countdown) and scanned again in the next window, which is then the next
//   segment. The overrun test comes before the restart step, so an MCU is
//   counted once and markers are dropped at the right MCUs.
// - A data unit's length is its own end minus its own start; restart
//   padding and marker bytes belong to no unit.
// - A stream short of data (1537) ends the step with the scan context kept;
//   the next step takes the lock again and rescans the MCU, so pieces of any
//   size give the tables of a whole read.
// - Everything that sizes a table comes from the file: sizes are worked out
//   in 64 bits against the index budget; lengths from a length stream are
//   checked against the window before any read.
#include "qvb/codecs/jpeg/randomaccess/lojpeg_index.h"

#include <cstring>

#include "qvb/base/qvbresume.h"
#include "qvb/codecs/jpeg/qvbjpeg/dct/qvbjpeg_dct.h"
#include "qvb/codecs/jpeg/qvbjpeg/huffman/huffman_bits.h"
#include "qvb/codecs/jpeg/randomaccess/lojpeg_brevix.h"
#include "qvb/codecs/jpeg/randomaccess/lojpeg_compressor.h"
#include "qvb/codecs/jpeg/randomaccess/lojpeg_internal.h"
#include "qvb/codecs/jpeg/randomaccess/lojpeg_transcode.h"
#include "qvf/base/qvberror.h"
#include "qvf/base/qvblimits.h"
#include "qvf/osil/oslmem.h"

namespace {

constexpr int32_t kPredictorStart = SEQDEC_DC_PREDICTOR_START;
constexpr uint32_t kMaxDataUnits = 16;
constexpr uint32_t kMaxScanComponents = 4;
constexpr uint32_t kSegmentCloseBits = 0xF000;  // length stream: close a segment from here
constexpr uint32_t kSegmentMaxBits = 0x10000;   // length stream: longer is malformed
constexpr int32_t kDcMax = 2047;

// Per group of the compressed index: data units per MCU, the run's
// remaining data units, the toggle (1 at the start; 1 after a header: a
// coded run) and the length of the group's previous data unit.
struct RebuildGroup {
  uint32_t unitsPerMcu;
  uint32_t remaining;
  uint32_t toggle;
  uint32_t previous;
};
struct RebuildGroups {
  RebuildGroup g[LOJPEG_INDEX_GROUPS];
};

// What a preparation keeps between steps (owned by the decoder's registry).
struct ScanContext {
  uint32_t mcu;             // next MCU to scan
  uint32_t dataUnit;        // its first data unit
  uint32_t segmentStart;    // stream bit position of the current segment's first byte
  uint32_t restartCountdown;
  int32_t predictors[kMaxScanComponents];
  uint32_t pendingLock;     // a refill answered 1537: lock again before scanning
  uint32_t lengthBytesUsed; // bytes of the current length lock already consumed
  // Rebuild from a compressed index: its reader (no unstuffing, zeros past
  // its bytes), the groups' runs, and the MCU where the generic scan takes
  // over (the last one, or the last three of one-unit MCUs).
  uint32_t rebuilding;
  uint32_t rebuildEnd;
  uint32_t groupCount;
  RebuildGroups groups;
  inputStream index;
};

void destroyScanContext(void* p) { oslmem_free(p); }

template <class T>
DRESULT allocZero(uint64_t count, T** out) {
  *out = nullptr;
  const uint64_t bytes = count * sizeof(T);
  if (bytes == 0 || bytes > QVB_DECODE_BUFFER_LIMIT) return QVB_E_NO_MEMORY;
  void* p = nullptr;
  if (oslmem_allocReset(uint32_t(bytes), &p) != QVB_OK || !p) return QVB_E_NO_MEMORY;
  *out = static_cast<T*>(p);
  return QVB_OK;
}

inline int16_t clampDc(int32_t v) { return int16_t(v < 0 ? 0 : v > kDcMax ? kDcMax : v); }

inline uint32_t relativeBit(const inputStream* r) {
  return qvbjpeg_huffmanUltraFastGetBitOffset(r->index, r->word, r->count);
}
inline uint32_t absoluteBit(const inputStream* r) { return r->base * 8u + relativeBit(r); }

// The component record of the scan for data unit u of an MCU.
inline SeqdecJpegComponent* unitComponent(const LojpegDecoder* d, uint32_t u) { return d->dataUnitComponents[u]; }
inline uint32_t componentIndex(const LojpegDecoder* d, uint32_t u) { return d->base.blockList[u]; }

// ---- Segments -------------------------------------------------------------

// Closes the current segment (the last record) at stream bit `end`; with
// prefetch its bytes are copied from the reader's window, which begins at
// the segment's first byte.
DRESULT closeSegment(LojpegDecoder* d, const ScanContext* s, uint32_t end, uint32_t lastMcu) {
  LojpegSegment& seg = d->segments[d->segmentCount - 1];
  seg.length = (end + 7u - s->segmentStart) >> 3;
  seg.lastMcu = lastMcu;
  if (!d->prefetch || seg.length == 0) return QVB_OK;
  uint8_t* copy = nullptr;
  if (allocZero<uint8_t>(uint64_t(seg.length) + LOJPEG_PREFETCH_PADDING, &copy) != QVB_OK) return QVB_E_NO_MEMORY;
  const inputStream* r = &d->base.reader;
  const uint32_t from = seg.position - r->base;  // 0: the window starts at the segment
  const uint32_t have = r->limit > from ? r->limit - from : 0;
  std::memcpy(copy, r->data + from, seg.length < have ? seg.length : have);
  oslmem_free(seg.data);
  seg.data = copy;
  return QVB_OK;
}

// Appends a segment record that starts with MCU m at stream bit `start`.
DRESULT openSegment(LojpegDecoder* d, ScanContext* s, uint32_t m, uint32_t start) {
  if (d->segmentCount == d->segmentCapacity) {
    const uint32_t capacity = d->segmentCapacity + LOJPEG_SEGMENT_CAPACITY_STEP;
    LojpegSegment* grown = nullptr;
    if (allocZero<LojpegSegment>(capacity, &grown) != QVB_OK) return QVB_E_NO_MEMORY;
    std::memcpy(grown, d->segments, sizeof(LojpegSegment) * d->segmentCount);
    oslmem_free(d->segments);
    d->segments = grown;
    d->segmentCapacity = capacity;
  }
  LojpegSegment& seg = d->segments[d->segmentCount++];
  seg = LojpegSegment{};
  seg.firstMcu = m;
  seg.position = start >> 3;
  s->segmentStart = start & ~7u;
  return QVB_OK;
}

// Ends the scan's last segment (-254 or 18): a segment that holds nothing is
// dropped. Then the loaded-segment cache, without prefetch.
DRESULT finishSegments(LojpegDecoder* d, ScanContext* s) {
  if (d->segmentCount == 0) return QVB_OK;
  LojpegSegment& seg = d->segments[d->segmentCount - 1];
  if (seg.length == 0) {
    const uint32_t end = d->bitPosition;
    if (end > s->segmentStart && s->mcu > seg.firstMcu) {
      DRESULT r = closeSegment(d, s, end, s->mcu - 1);
      if (r != QVB_OK) return r;
    } else {
      oslmem_free(seg.data);
      seg = LojpegSegment{};
      --d->segmentCount;
    }
  }
  return d->prefetch ? QVB_OK : createSegmentCache(d);
}

// The DC marker from the first data unit not reached to the end.
void markMissing(LojpegDecoder* d, uint32_t from) {
  for (uint32_t u = from; u < d->dataUnitCount; ++u) d->dcValues[u] = int16_t(LOJPEG_DC_MISSING);
  d->coveredDataUnits = from;
}

// Gives the consumed bytes of the reader's lock back to the stream.
void releaseReader(LojpegDecoder* d) {
  inputStream* r = &d->base.reader;
  if (!r->hasLock) return;
  const uint32_t pos = absoluteBit(r) >> 3;
  uint32_t release = pos > r->lockBase ? pos - r->lockBase : 0;
  if (release > r->locked) release = r->locked;
  dtstream_readRelease(d->stream, release);
  r->hasLock = 0;
}

// Refills the reader so that its window starts at the byte holding the
// reader's next bit; 1537 leaves the request open (lock again later).
DRESULT refill(LojpegDecoder* d, ScanContext* s) {
  const DRESULT r = inputStreamUpdateFromStream(&d->base.reader, d->stream, LOJPEG_SEGMENT_BYTES);
  s->pendingLock = r == QVB_E_STREAM_MORE_DATA ? 1u : 0u;
  return r;
}

DRESULT relock(LojpegDecoder* d, ScanContext* s) {
  const DRESULT r = inputStreamReadLock(&d->base.reader, d->stream);
  if (r == QVB_OK) {
    s->pendingLock = 0;
    inputStream* rd = &d->base.reader;
    if (rd->length > LOJPEG_SEGMENT_BYTES) rd->length = LOJPEG_SEGMENT_BYTES;
  }
  return r;
}

// Restart markers after MCU m: drop the bits to the byte boundary and the
// two marker bytes, reset the predictors (the caller's copies: they are
// committed with the MCU).
void restartStep(LojpegDecoder* d, uint32_t m, uint32_t& countdown, int32_t* predictors) {
  if (countdown == 0) return;
  if (--countdown != 0 || m + 1 >= d->mcuCount) return;
  inputStream* r = &d->base.reader;
  const uint32_t p = ((relativeBit(r) + 7u) & ~7u) + 16u;
  inputStreamSeek(r, p);
  for (uint32_t i = 0; i < kMaxScanComponents; ++i) predictors[i] = kPredictorStart;
  countdown = d->base.header->restartInterval;
}

// ---- Generic scan ------------------------------------------------------------

DRESULT scanGeneric(LojpegDecoder* d, ScanContext* s) {
  inputStream* const r = &d->base.reader;
  const uint32_t units = d->base.blocksPerMcu;
  uint32_t budget = LOJPEG_STEP_MCUS;
  // The units of an MCU go through the one-state scanner (same differences
  // and ends as decoding and skipping them one call at a time).
  const QvbJpegDataUnitRecord* records[kMaxDataUnits];
  const uint32_t fused = units <= kMaxDataUnits ? units : 0;
  for (uint32_t u = 0; u < fused; ++u) records[u] = &unitComponent(d, u)->unit;
  int32_t diffs[kMaxDataUnits];
  uint32_t ends[kMaxDataUnits];
  while (s->mcu < d->mcuCount && budget) {
    const uint32_t m = s->mcu;
    // The window does not change within an MCU: index, word and count
    // are the whole position.
    const uint32_t savedIndex = r->index, savedWord = r->word, savedCount = r->count;
    const uint32_t start = absoluteBit(r);
    d->mcuOffsets[m] = uint16_t(start - s->segmentStart);
    int32_t pred[kMaxScanComponents];
    std::memcpy(pred, s->predictors, sizeof pred);
    uint32_t countdown = s->restartCountdown;
    const uint32_t validBits = r->length * 8u;
    bool overrun = false;
    uint32_t du = s->dataUnit;
    uint32_t unitStart = relativeBit(r);
    const bool scanned = fused && qv::huff::scanUnits(r, records, fused, diffs, ends);
    for (uint32_t u = 0; u < units; ++u, ++du) {
      const SeqdecJpegComponent* c = unitComponent(d, u);
      const int32_t diff = scanned ? diffs[u] : huffman_decodeDC(c->unit.dc, r);
      int32_t& p = pred[componentIndex(d, u)];
      p += int32_t(c->quant[0]) * diff;
      d->dcValues[du] = clampDc(p);
      if (!scanned) huffman_SkipACs(c->unit.ac, r, 63);
      const uint32_t unitEnd = scanned ? ends[u] : relativeBit(r);
      const uint32_t bits = unitEnd - unitStart;
      d->lengths[du] = uint8_t(bits <= 255 ? bits : 0);
      if (unitEnd > validBits) {
        overrun = true;
        break;
      }
      unitStart = unitEnd;
    }
    const uint32_t end = absoluteBit(r);
    // A restart marker after the MCU belongs to the same window, so that
    // the next MCU (and segment) starts within it.
    if (!overrun) {
      restartStep(d, m, countdown, pred);
      overrun = relativeBit(r) > validBits;
    }
    if (overrun) {
      r->index = savedIndex;
      r->word = savedWord;
      r->count = savedCount;
      d->bitPosition = start;
      const LojpegSegment& seg = d->segments[d->segmentCount - 1];
      if (r->endOfData) return QVB_E_UNEXPECTED_END;
      // An MCU that does not fit into a window of its own: never in a
      // valid file (an MCU of 16 units is at most 6.7 KB).
      if (seg.firstMcu == m) return QVB_E_CORRUPT;
      // The segment ends with the byte that holds the MCU's first bit.
      DRESULT res = closeSegment(d, s, start, m - 1);
      if (res == QVB_OK) res = openSegment(d, s, m, start);
      if (res == QVB_OK) res = refill(d, s);
      if (res != QVB_OK) return res;
      continue;  // the MCU again, in the new window
    }
    std::memcpy(s->predictors, pred, sizeof pred);
    s->restartCountdown = countdown;
    s->dataUnit = du;
    s->mcu = m + 1;
    d->bitPosition = end;
    --budget;
  }
  return s->mcu == d->mcuCount ? QVB_DONE : QVB_OK;
}

// ---- Length-stream scan -------------------------------------------------------

DRESULT scanLengths(LojpegDecoder* d, ScanContext* s, DTStream* lengths) {
  inputStream* const r = &d->base.reader;
  const uint32_t units = d->base.blocksPerMcu;
  const uint32_t mcus = d->mcuCount - s->mcu < LOJPEG_STEP_MCUS ? d->mcuCount - s->mcu : LOJPEG_STEP_MCUS;
  const uint32_t need = mcus * units * 2u;
  dtstream_readRequest(lengths, need);
  const uint8_t* data = nullptr;
  uint32_t have = 0;
  DRESULT res = dtstream_readLock(lengths, &data, &have);
  if (res == QVB_E_STREAM_MORE_DATA) return res;
  if (res != QVB_OK && res != QVB_E_STREAM_END) return res;
  if (!data || have < need) {
    dtstream_readRelease(lengths, 0);
    return QVB_E_EMBEDDED_DATA;
  }
  uint32_t used = 0;
  res = QVB_OK;
  for (uint32_t k = 0; k < mcus; ++k) {
    const uint32_t m = s->mcu;
    uint32_t pos = d->bitPosition;
    if (pos - s->segmentStart >= kSegmentCloseBits) {
      if (pos - s->segmentStart > kSegmentMaxBits) {
        res = QVB_E_EMBEDDED_DATA;
        break;
      }
      const uint32_t winBit = pos - r->base * 8u;
      if ((winBit >> 3) >= r->limit) {
        res = QVB_E_EMBEDDED_DATA;
        break;
      }
      inputStreamSeek(r, winBit);
      res = closeSegment(d, s, pos, m - 1);
      if (res == QVB_OK) res = openSegment(d, s, m, pos);
      if (res == QVB_OK) res = refill(d, s);
      if (res != QVB_OK) break;
    }
    d->mcuOffsets[m] = uint16_t(pos - s->segmentStart);
    int32_t pred[kMaxScanComponents];
    std::memcpy(pred, s->predictors, sizeof pred);
    uint32_t du = s->dataUnit;
    for (uint32_t u = 0; u < units && res == QVB_OK; ++u, ++du) {
      // Every position is checked against the window before it is read.
      const uint64_t winBit = uint64_t(pos) - uint64_t(r->base) * 8u;
      // The lengths record a complete picture: a unit that would start
      // past the window or past the end of the data means they are not
      // this picture's.
      if (pos < r->base * 8u || (winBit >> 3) + 8u > r->limit || (r->endOfData && (winBit >> 3) >= r->length)) {
        res = QVB_E_EMBEDDED_DATA;
        break;
      }
      inputStreamSeek(r, uint32_t(winBit));
      const SeqdecJpegComponent* c = unitComponent(d, u);
      int32_t& p = pred[componentIndex(d, u)];
      p += int32_t(c->quant[0]) * huffman_decodeDC(c->unit.dc, r);
      d->dcValues[du] = clampDc(p);
      const uint32_t at = used + u * 2u;
      const uint32_t bits = uint32_t(data[at]) | uint32_t(data[at + 1]) << 8;
      if (bits == 0) {
        res = QVB_E_EMBEDDED_DATA;
        break;
      }
      d->lengths[du] = uint8_t(bits <= 255 ? bits : 0);
      pos += bits;
    }
    if (res != QVB_OK) break;
    used += units * 2u;
    std::memcpy(s->predictors, pred, sizeof pred);
    // Restart markers move the running position over their bytes.
    if (s->restartCountdown && --s->restartCountdown == 0 && m + 1 < d->mcuCount) {
      pos = ((pos + 7u) & ~7u) + 16u;
      for (int32_t& q : s->predictors) q = kPredictorStart;
      s->restartCountdown = d->base.header->restartInterval;
    }
    s->dataUnit = du;
    s->mcu = m + 1;
    d->bitPosition = pos;
  }
  dtstream_readRelease(lengths, used);
  if (res != QVB_OK) return res;
  // The reader follows the running position, so that the consumed bytes
  // released at the end are the right ones.
  const uint32_t winBit = d->bitPosition - r->base * 8u;
  if ((winBit >> 3) < r->limit) inputStreamSeek(r, winBit);
  return s->mcu == d->mcuCount ? QVB_DONE : QVB_OK;
}

// ---- Rebuild scan over a compressed index ---------------------------------------

// Bits of the compressed index consumed so far.
inline uint64_t indexBitsUsed(const inputStream* x) { return uint64_t(x->index) * 8u - x->count; }

// The group of data unit u of an MCU (luminance units, then Cb, then Cr).
inline uint32_t groupOfUnit(uint32_t u, uint32_t lumaUnits, uint32_t groups) {
  return groups == 1 ? 0 : u < lumaUnits ? 0 : u - lumaUnits + 1;
}

// One number of the index with group g's DC table; 9 once the reader has
// gone past the index's bytes (its zero padding included).
inline DRESULT indexNumber(const LojpegDecoder* d, ScanContext* s, uint32_t g, int32_t* v) {
  *v = huffman_decodeDC(d->base.components[g].unit.dc, &s->index);
  return indexBitsUsed(&s->index) > uint64_t(s->index.length) * 8u ? QVB_E_EMBEDDED_DATA : QVB_OK;
}

// Sets the rebuild up at the start of a scan: one header per group.
// Without a usable index (a picture that cannot carry one) the scan is the
// generic one.
DRESULT beginRebuild(LojpegDecoder* d, ScanContext* s) {
  s->rebuilding = 0;
  const qvbjpegHeader* h = d->base.header;
  if (!d->compressedIndexPresent || !lojpegCanCompressIndex(h) || !lojpegIndexLayoutSupported(h))
    return QVB_OK;
  const uint32_t units = d->base.blocksPerMcu;
  const uint32_t tail = units == 1 ? 3u : 1u;
  if (d->mcuCount <= tail) return QVB_OK;
  inputStreamInit(&s->index, 0);
  inputStreamSetBuffer(&s->index, d->compressedIndex, d->compressedIndexSize);
  s->index.limit = d->compressedIndexSize;  // no slack: loads past the bytes give zeros
  s->groupCount = units == 1 ? 1u : 3u;
  for (uint32_t g = 0; g < s->groupCount; ++g) {
    RebuildGroup& grp = s->groups.g[g];
    grp = RebuildGroup{g == 0 && units > 1 ? units - 2 : 1u, 0, 1, 0};
  }
  s->rebuildEnd = d->mcuCount - tail;
  s->rebuilding = 1;
  return QVB_OK;
}

// Reads the next header of group g: its run in data units, the toggle flipped.
DRESULT readRunHeader(const LojpegDecoder* d, ScanContext* s, uint32_t g) {
  int32_t v = 0;
  const uint64_t before = indexBitsUsed(&s->index);
  const DRESULT r = indexNumber(d, s, g, &v);
  if (r != QVB_OK) return r;
  if (indexBitsUsed(&s->index) == before) return QVB_E_EMBEDDED_DATA;  // no code there: never a run
  RebuildGroup& grp = s->groups.g[g];
  const int64_t run = v >= 0 ? 2 * int64_t(v) : -2 * int64_t(v) - 1;
  if (run % grp.unitsPerMcu != 0) return QVB_E_EMBEDDED_DATA;
  grp.remaining = uint32_t(run);
  grp.toggle ^= 1u;
  return QVB_OK;
}

// Closes the current segment at the MCU start pos and opens the next one
// there, with a window that begins at that byte.
DRESULT nextWindow(LojpegDecoder* d, ScanContext* s, uint32_t m, uint32_t pos) {
  inputStream* const r = &d->base.reader;
  const uint32_t winBit = pos - r->base * 8u;
  if ((winBit >> 3) >= r->limit) return QVB_E_CORRUPT;
  inputStreamSeek(r, winBit);
  DRESULT res = closeSegment(d, s, pos, m - 1);
  if (res == QVB_OK) res = openSegment(d, s, m, pos);
  if (res == QVB_OK) res = refill(d, s);
  return res;
}

// Rebuild scan: per data unit its DC code from the picture, then a jump by
// the length the index gives (coded runs) or a Huffman skip of its AC codes
// (skipped runs). Every jump target is checked against the window before
// anything is read there; a coded MCU that does not fit the window's valid
// bytes starts the next segment, and is read again there.
DRESULT scanRebuild(LojpegDecoder* d, ScanContext* s) {
  inputStream* const r = &d->base.reader;
  const uint32_t units = d->base.blocksPerMcu;
  const uint32_t luma = s->groups.g[0].unitsPerMcu;
  uint32_t budget = LOJPEG_STEP_MCUS;
  while (s->mcu < s->rebuildEnd && budget) {
    // Headers of the groups whose runs ended (also between the MCUs of a
    // step: runs are counted in data units).
    for (uint32_t g = 0; g < s->groupCount; ++g) {
      if (s->groups.g[g].remaining) continue;
      const DRESULT res = readRunHeader(d, s, g);
      if (res != QVB_OK) return res;
    }
    bool allRunning = true;
    for (uint32_t g = 0; g < s->groupCount; ++g) allRunning = allRunning && s->groups.g[g].remaining;
    if (!allRunning) continue;  // an empty run: its next header follows

    const uint32_t m = s->mcu;
    // The index state at the MCU start: an MCU read again in the next
    // window reads its numbers again.
    const uint32_t xIndex = s->index.index, xWord = s->index.word, xCount = s->index.count;
    const RebuildGroups saved = s->groups;
    const uint64_t winStart = uint64_t(r->base) * 8u;
    const uint64_t validEnd = winStart + uint64_t(r->length) * 8u;
    uint64_t pos = d->bitPosition;
    if (pos < winStart) return QVB_E_CORRUPT;
    d->mcuOffsets[m] = uint16_t(pos - s->segmentStart);
    int32_t pred[kMaxScanComponents];
    std::memcpy(pred, s->predictors, sizeof pred);
    uint32_t countdown = s->restartCountdown;
    uint32_t du = s->dataUnit;
    bool overrun = false;
    for (uint32_t u = 0; u < units; ++u, ++du) {
      // A unit that would begin past the window's valid bytes is not read
      // there (its DC code, or a skip, reads on from its start: the
      // look-ahead behind the valid bytes covers that).
      if (pos >= validEnd) {
        overrun = true;
        break;
      }
      inputStreamSeek(r, uint32_t(pos - winStart));
      const SeqdecJpegComponent* c = unitComponent(d, u);
      int32_t& p = pred[componentIndex(d, u)];
      p += int32_t(c->quant[0]) * huffman_decodeDC(c->unit.dc, r);
      d->dcValues[du] = clampDc(p);
      const uint32_t g = groupOfUnit(u, luma, s->groupCount);
      RebuildGroup& grp = s->groups.g[g];
      uint32_t bits;
      if (grp.toggle) {
        int32_t diff = 0;
        const DRESULT res = indexNumber(d, s, g, &diff);
        if (res != QVB_OK) return res;
        const int64_t len = int64_t(grp.previous) + diff;
        if (len <= 0 || len > 0xFFFF) return QVB_E_EMBEDDED_DATA;  // every unit has bits, at most 16-bit many
        bits = uint32_t(len);
      } else {
        huffman_SkipACs(c->unit.ac, r, 63);
        bits = uint32_t(winStart + relativeBit(r) - pos);
      }
      grp.previous = bits;
      d->lengths[du] = uint8_t(bits <= 255 ? bits : 0);
      pos += bits;
    }
    if (!overrun && countdown && --countdown == 0 && m + 1 < d->mcuCount) {
      pos = ((pos + 7u) & ~uint64_t(7)) + 16u;
      for (int32_t& q : pred) q = kPredictorStart;
      countdown = d->base.header->restartInterval;
    }
    // As in the generic scan: an MCU (with its restart marker) that runs
    // past the window's valid bytes starts the next segment.
    if (overrun || pos > validEnd) {
      if (r->endOfData || d->segments[d->segmentCount - 1].firstMcu == m) return QVB_E_CORRUPT;
      s->index.index = xIndex;
      s->index.word = xWord;
      s->index.count = xCount;
      s->groups = saved;
      const DRESULT res = nextWindow(d, s, m, d->bitPosition);
      if (res != QVB_OK) return res;
      continue;
    }
    for (uint32_t g = 0; g < s->groupCount; ++g) s->groups.g[g].remaining -= s->groups.g[g].unitsPerMcu;
    std::memcpy(s->predictors, pred, sizeof pred);
    s->restartCountdown = countdown;
    s->dataUnit = du;
    s->mcu = m + 1;
    d->bitPosition = uint32_t(pos);
    --budget;
  }
  if (s->mcu < s->rebuildEnd) return QVB_OK;
  // The generic scan takes the last MCUs from the running position.
  s->rebuilding = 0;
  const uint64_t at = uint64_t(d->bitPosition) - uint64_t(r->base) * 8u;
  if (d->bitPosition < r->base * 8u || (at >> 3) >= r->length) {
    if (r->endOfData) return QVB_E_CORRUPT;
    return nextWindow(d, s, s->mcu, d->bitPosition);
  }
  inputStreamSeek(r, uint32_t(at));
  return QVB_OK;
}

// The check word handed over with the index against the lengths the
// generic scan measured: 9 when they differ (a foreign index).
DRESULT checkRebuild(const LojpegDecoder* d) {
  const uint32_t high = d->compressedIndexCheck >> 16, low = d->compressedIndexCheck & 0xFFFFu;
  if (high > LOJPEG_INDEX_CHECK_LIMIT || low > LOJPEG_INDEX_CHECK_LIMIT || d->dataUnitCount < 3) return QVB_OK;
  const uint32_t n = d->dataUnitCount;
  return d->lengths[n - 3] == high && d->lengths[n - 2] == low ? QVB_OK : QVB_E_EMBEDDED_DATA;
}

// One scan step: the rebuild while a compressed index is read, then the
// generic scan (or the length-stream scan).
DRESULT buildIndexStep(LojpegDecoder* d, ScanContext* s, DTStream* lengths) {
  if (s->pendingLock) {
    const DRESULT r = relock(d, s);
    if (r != QVB_OK) return r;
  }
  const bool fromIndex = d->compressedIndexPresent && !lengths;
  DRESULT r;
  if (s->rebuilding && !lengths) {
    r = scanRebuild(d, s);
    if (r == QVB_OK || r == QVB_E_STREAM_MORE_DATA) return r;
  } else {
    r = lengths ? scanLengths(d, s, lengths) : scanGeneric(d, s);
    if (r == QVB_DONE && fromIndex) {
      const DRESULT c = checkRebuild(d);
      if (c != QVB_OK) r = c;
    }
  }
  if (r == QVB_OK || r == QVB_E_STREAM_MORE_DATA) return r;
  if (fromIndex && (r == QVB_E_EMBEDDED_DATA || r == QVB_E_CORRUPT)) return r;  // the caller falls back
  if (r == QVB_DONE) {
    const DRESULT f = finishSegments(d, s);
    if (f != QVB_OK) r = f;
    else d->coveredDataUnits = d->dataUnitCount;
    return r;
  }
  markMissing(d, s->dataUnit);
  if (r == QVB_E_UNEXPECTED_END) {
    const DRESULT f = finishSegments(d, s);
    if (f != QVB_OK) return f;
  }
  return r;
}

// ---- Set-up --------------------------------------------------------------------

DRESULT buildHuffmanDecoders(LojpegDecoder* d) {
  const qvbjpegHeader* h = d->base.header;
  for (uint32_t slot = 0; slot < 4; ++slot) {
    if (const uint8_t* t = h->huffmanTables[slot]; t && !d->base.dcDecoders[slot]) {
      DRESULT r = huffman_createDcDecoderHelper(&d->base.dcDecoders[slot], t);
      if (r != QVB_OK) return r;
      if (!huffman_ensuresValidJpegCategoryAndCodeLength(d->base.dcDecoders[slot], 0)) return QVB_E_CORRUPT;
    }
    if (const uint8_t* t = h->huffmanTables[QVBJPEG_AC_TABLE_BASE + slot]; t && !d->base.acDecoders[slot]) {
      DRESULT r = huffman_createAcDecoderHelper(&d->base.acDecoders[slot], t);
      if (r == QVB_OK) r = huffman_createSkipTableFast(d->base.acDecoders[slot]);
      if (r != QVB_OK) return r;
      if (!huffman_ensuresValidJpegCategoryAndCodeLength(d->base.acDecoders[slot], 1)) return QVB_E_CORRUPT;
    }
  }
  return QVB_OK;
}

DRESULT setupComponents(LojpegDecoder* d) {
  const qvbjpegHeader* h = d->base.header;
  const uint32_t n = h->componentCount;
  for (uint32_t i = 0; i < n && i < SEQDEC_MAX_COMPONENTS; ++i) {
    SeqdecJpegComponent& c = d->base.components[i];
    const uint8_t* q = h->quantTables[h->quantSelector[i] & 3u];
    c.unit.reader = &d->base.reader;
    c.unit.dc = d->base.dcDecoders[h->dcSelector[i] & 3u];
    c.unit.ac = d->base.acDecoders[h->acSelector[i] & 3u];
    if (!q || !c.unit.dc || !c.unit.ac) return QVB_E_CORRUPT;
    std::memcpy(c.quant, q, 64);
    qvbjpeg_preMultChenQuantization(c.quant, c.idct8x8);
    qvbjpeg_preMultChen4x4(c.quant, c.idct4x4);
    const uint32_t q0 = c.quant[0] ? c.quant[0] : 1u;
    c.dcReciprocal = q0 == 1 ? uint16_t(0xFFFF) : uint16_t(65536u / q0);
    c.blocks = uint32_t(d->base.hSampling[i]) * d->base.vSampling[i];
    c.rowLength = 8u * d->base.hSampling[i];
    c.dcPredictor = kPredictorStart;
  }
  return QVB_OK;
}

DRESULT allocateTables(LojpegDecoder* d) {
  const uint32_t units = d->base.blocksPerMcu;
  const uint64_t mcus = uint64_t(d->base.mcusPerRow) * d->base.mcuRows;
  const uint64_t dataUnits = mcus * units;
  if (!indexTablesFit(d)) return QVB_E_NOT_SUPPORTED;
  d->mcuCount = uint32_t(mcus);
  d->dataUnitCount = uint32_t(dataUnits);
  DRESULT r = allocZero<SeqdecJpegComponent*>(units, &d->dataUnitComponents);
  if (r != QVB_OK) return r;
  for (uint32_t u = 0; u < units; ++u) d->dataUnitComponents[u] = &d->base.components[d->base.blockList[u]];
  // Placement tables: sized here, filled by the region decoding that uses them.
  for (uint32_t k = 0; k < 4; ++k) {
    const uint32_t s = 1u << k;
    r = allocZero<uint16_t>(uint64_t(s) * s * units, &d->placements[k]);
    if (r != QVB_OK) return r;
  }
  d->segmentCapacity = LOJPEG_SEGMENT_CAPACITY_STEP;
  d->segmentCount = 0;
  if ((r = allocZero<LojpegSegment>(d->segmentCapacity, &d->segments)) != QVB_OK) return r;
  if ((r = allocZero<uint16_t>(mcus, &d->mcuOffsets)) != QVB_OK) return r;
  if ((r = allocZero<uint8_t>(dataUnits, &d->lengths)) != QVB_OK) return r;
  if ((r = allocZero<int16_t>(dataUnits + 1u, &d->dcValues)) != QVB_OK) return r;
  if (!d->scratchPixels)
    r = allocZero<uint8_t>(uint64_t(d->base.mcuWidth) * d->base.mcuHeight * 4u, &d->scratchPixels);
  return r;
}

// Starts the scan: reader, segment 0, the scan context in the registry.
DRESULT beginScan(LojpegDecoder* d) {
  const qvbjpegHeader* h = d->base.header;
  if (d->base.blocksPerMcu > kMaxDataUnits) return QVB_E_CORRUPT;
  if (h->componentCount > kMaxScanComponents) return QVB_E_UNSUPPORTED_CODING;
  dropSegmentData(d);
  for (uint32_t i = 0; i < LOJPEG_SEGMENT_SLOTS; ++i) d->segmentSlots[i].segment = nullptr;
  // A scan after an abandoned one starts from clean tables.
  std::memset(d->mcuOffsets, 0, sizeof(uint16_t) * d->mcuCount);
  std::memset(d->lengths, 0, d->dataUnitCount);
  std::memset(d->dcValues, 0, sizeof(int16_t) * (uint64_t(d->dataUnitCount) + 1u));

  qvb::ResumeFrame f(d->registry);
  if (!f.ok()) return f.enterError();
  ScanContext* s = nullptr;
  f.setLabel(0);
  if (DRESULT r = f.state(&s, destroyScanContext); r != QVB_OK) return f.finish(r);
  f.setLabel(1);  // the context outlives this call

  const uint32_t first = qvbjpeg_getFirstMCUPos(h);
  inputStream* rd = &d->base.reader;
  inputStreamInit(rd, 1);
  rd->base = first;
  for (int32_t& p : s->predictors) p = kPredictorStart;
  s->restartCountdown = h->restartInterval;
  d->bitPosition = first * 8u;
  d->coveredDataUnits = 0;
  DRESULT r = beginRebuild(d, s);
  if (r == QVB_OK) r = openSegment(d, s, 0, first * 8u);
  if (r == QVB_OK) {
    r = refill(d, s);
    if (r == QVB_E_STREAM_MORE_DATA) r = QVB_OK;  // the first step locks again
  }
  if (r != QVB_OK) return f.finish(r);
  return QVB_OK;
}

ScanContext* scanContext(LojpegDecoder* d) {
  qvbcrt* c = d->registry;
  return c && c->labels[0] == 1 ? static_cast<ScanContext*>(c->resources[0]) : nullptr;
}

void freeScanContext(LojpegDecoder* d) {
  qvb::ResumeFrame f(d->registry);
  if (f.ok()) f.finish(QVB_OK);
}

// The end of a preparation (every result but -255 and 1537).
DRESULT endPreparation(LojpegDecoder* d, DRESULT r) {
  releaseReader(d);
  freeScanContext(d);
  if (r == QVB_DONE || r == QVB_E_UNEXPECTED_END) {
    d->state = LOJPEG_STATE_PREPARED;
  } else {
    dtstream_abort(d->stream);
    d->state = LOJPEG_STATE_ALLOCATED;
  }
  return r;
}

}  // namespace

bool indexTablesFit(const LojpegDecoder* d) {
  const uint64_t mcus = uint64_t(d->base.mcusPerRow) * d->base.mcuRows;
  const uint64_t dataUnits = mcus * d->base.blocksPerMcu;
  // Offsets, DC values, lengths and the segment records a full scan needs.
  const uint64_t budget = mcus * 2u + (dataUnits + 1u) * 2u + dataUnits +
                          (mcus / 8u + LOJPEG_SEGMENT_CAPACITY_STEP) * sizeof(LojpegSegment);
  return mcus != 0 && mcus <= 0xFFFFFFFFu && dataUnits <= 0xFFFFFFFEu && budget <= QVB_LOJPEG_INDEX_BUDGET;
}

void dropSegmentData(LojpegDecoder* d) {
  if (!d->segments) return;
  for (uint32_t i = 0; i < d->segmentCapacity; ++i) {
    oslmem_free(d->segments[i].data);
    d->segments[i] = LojpegSegment{};
  }
  d->segmentCount = 0;
  d->currentSegment = nullptr;
}

DRESULT createSegmentCache(LojpegDecoder* d) {
  if (!d->segmentCacheData) {
    DRESULT r = allocZero<uint8_t>(uint64_t(LOJPEG_SEGMENT_SLOTS) * (LOJPEG_SEGMENT_BYTES + LOJPEG_SLOT_PADDING),
                                   &d->segmentCacheData);
    if (r != QVB_OK) return r;
  }
  for (uint32_t i = 0; i < LOJPEG_SEGMENT_SLOTS; ++i)
    d->segmentSlots[i] = {d->segmentCacheData + i * (LOJPEG_SEGMENT_BYTES + LOJPEG_SLOT_PADDING), nullptr};
  return QVB_OK;
}

DRESULT prepareForIndexingAlloc(LojpegDecoder* d) {
  DRESULT r = buildHuffmanDecoders(d);
  if (r == QVB_OK) r = setupComponents(d);
  if (r == QVB_OK) {
    computeMcuBufferLayout(d);
    r = allocateTables(d);
  }
  if (r != QVB_OK) {
    freeIndexTables(d);
    return r;
  }
  d->state = LOJPEG_STATE_ALLOCATED;
  return QVB_OK;
}

void freeIndexTables(LojpegDecoder* d) {
  dropSegmentData(d);
  oslmem_free(d->segments);
  d->segments = nullptr;
  d->segmentCapacity = LOJPEG_SEGMENT_CAPACITY_STEP;
  oslmem_free(d->dataUnitComponents);
  d->dataUnitComponents = nullptr;
  for (uint16_t*& t : d->placements) {
    oslmem_free(t);
    t = nullptr;
  }
  oslmem_free(d->mcuOffsets);
  oslmem_free(d->lengths);
  oslmem_free(d->dcValues);
  d->mcuOffsets = nullptr;
  d->lengths = nullptr;
  d->dcValues = nullptr;
  d->mcuCount = d->dataUnitCount = 0;
}

DRESULT lojpeg_startPrepareDecoder(LojpegDecoder* d) {
  if (!d || !d->base.header || !d->stream) return QVB_E_BAD_ARG;
  if (d->transcodeFailure) return d->transcodeFailure;
  if (d->state > LOJPEG_STATE_PREPARING) return QVB_OK;
  if (d->state == LOJPEG_STATE_PREPARING) return QVB_E_WRONG_STATE;
  if (qvbjpeg_isProgressive(d->base.header)) {
    // The steps transcode; the first one places the stream.
    d->state = LOJPEG_STATE_PREPARING;
    return QVB_OK;
  }
  const uint32_t first = qvbjpeg_getFirstMCUPos(d->base.header);
  uint32_t at = 0;
  DRESULT r = dtstream_tell(d->stream, &at);
  if (r == QVB_OK && at != first) r = dtstream_seek(d->stream, first);
  if (r != QVB_OK) return r;
  if (d->state == LOJPEG_STATE_HEADER || !d->mcuOffsets) {
    r = prepareForIndexingAlloc(d);
    if (r != QVB_OK) return r;
  }
  r = beginScan(d);
  if (r != QVB_OK) return r;
  d->state = LOJPEG_STATE_PREPARING;
  return QVB_OK;
}

DRESULT lojpeg_iterPrepareDecoder(LojpegDecoder* d, DTStream* lengths) {
  if (!d || !d->base.header) return QVB_E_BAD_ARG;
  if (qvbjpeg_isProgressive(d->base.header)) return lojpeg_progressiveIterateTranscode(d);
  if (d->state != LOJPEG_STATE_PREPARING) return QVB_E_WRONG_STATE;
  ScanContext* s = scanContext(d);
  if (!s) return QVB_E_WRONG_STATE;
  const DRESULT r = buildIndexStep(d, s, lengths);
  if (r == QVB_OK || r == QVB_E_STREAM_MORE_DATA) return r;
  if (d->compressedIndexPresent && !lengths && (r == QVB_E_EMBEDDED_DATA || r == QVB_E_CORRUPT)) {
    // A foreign or damaged compressed index: dropped, and the scan starts
    // again without it, so that the decoder still gets its index.
    d->compressedIndexPresent = 0;
    releaseReader(d);
    freeScanContext(d);
    dtstream_abort(d->stream);
    DRESULT f = dtstream_seek(d->stream, qvbjpeg_getFirstMCUPos(d->base.header));
    if (f == QVB_OK) f = beginScan(d);
    return f == QVB_OK ? QVB_OK : endPreparation(d, f);
  }
  return endPreparation(d, r);
}

DRESULT lojpegRebuildIndex(LojpegDecoder* d) {
  if (!d || !d->base.header || !d->stream) return QVB_E_BAD_ARG;
  if (qvbjpeg_isProgressive(d->base.header)) return QVB_E_NOT_SUPPORTED;
  if (d->state != LOJPEG_STATE_ALLOCATED || !d->mcuOffsets) return QVB_E_WRONG_STATE;
  return lojpeg_prepareDecoder(d, nullptr);
}

DRESULT lojpeg_prepareDecoder(LojpegDecoder* d, DTStream* lengths) {
  if (!d || !d->base.header) return QVB_E_BAD_ARG;
  if (d->transcodeFailure) return d->transcodeFailure;
  if (d->state > LOJPEG_STATE_PREPARING) return QVB_OK;
  if (d->state != LOJPEG_STATE_PREPARING) {
    DRESULT r = lojpeg_startPrepareDecoder(d);
    if (r != QVB_OK) return r;
  }
  DRESULT r;
  do r = lojpeg_iterPrepareDecoder(d, lengths);
  while (r == QVB_OK);
  return r == QVB_DONE ? QVB_OK : r;
}

void lojpeg_abortPrepareDecoder(LojpegDecoder* d) {
  if (!d || d->state != LOJPEG_STATE_PREPARING) return;
  freeScanContext(d);
  d->base.reader.hasLock = 0;
  d->state = LOJPEG_STATE_ABANDONED;
  dtstream_abort(d->stream);
  dtstream_seek(d->stream, d->imageDataPosition);
}

uint32_t lojpeg_getPrepareDecoderIterCount(const LojpegDecoder* d) {
  if (!d) return 0;
  return uint32_t((uint64_t(d->base.mcusPerRow) * d->base.mcuRows) >> 10);
}
