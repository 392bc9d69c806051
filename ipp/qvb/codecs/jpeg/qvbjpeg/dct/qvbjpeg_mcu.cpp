// MCU decoders at four scales, the indexed quarter and eighth members, index
// recording and the MCU search.
//
// What is hard:
// - Reads are unchecked inside a block: the bit reader keeps 1,024 readable
//   bytes past its data length, and one data unit never needs more than
//   about 420 of them (stuffing included). So a block may START only while
//   at least kBlockReserve bytes of that slack remain; when less remains the
//   reader is refilled from the stream between blocks, and only when no
//   refill is possible does the decoder give up (0). Checking only after a
//   block, as a plain reading would, lets a block begin 1 byte before the
//   end of the readable memory.
// - The DC is resolved by one read of the component's fast DC table, whose
//   differences the decoder set-up has already multiplied by q[0]; the
//   predictor starts at 1028 (128 x 8 level shift + 4 rounding), so the
//   transforms add no level shift. The predictor is summed with wrap-around
//   and used as its low 16 bits, like every coefficient of the transforms.
// - Indexed members jump by stored 16-bit data-unit lengths, which may come
//   from a file: the length table has an end pointer, and a jump outside
//   the readable data fails (0) instead of reading there.
// - Skip tables are built on demand by the members that skip, so a context
//   set up for full size can still search or decode at 1/8.
//
// The decoder context and the Huffman decoding records belong to the
// Huffman module; every access to their fields is in the block of accessors
// below.
#include "qvb/codecs/jpeg/qvbjpeg/dct/qvbjpeg_mcu.h"

#include "qvb/base/bitstream/inputstream.h"
#include "qvb/base/dtbitmap/dtbitmap.h"
#include "qvb/codecs/jpeg/qvbjpeg/dct/qvbjpeg_dct.h"
#include "qvb/codecs/jpeg/qvbjpeg/huffman/huffman_bits.h"
#include "qvb/codecs/jpeg/qvbjpeg/huffman/qvbjpeg_huffman.h"
#include "qvb/codecs/jpeg/qvbjpeg/huffman/seqdec_jpeg_context.h"
#include "qvf/base/qvberror.h"

#include <type_traits>

namespace {

// ---------------------------------------------------------------------------
// Accessors: the only code that names fields of the context, its component
// records and the Huffman decoders.

using Component = SeqdecJpegComponent;

inline Component* blockComponent(SeqdecJpegContext* c, uint32_t block, uint32_t* index) {
  *index = c->blockList[block] & (SEQDEC_MAX_COMPONENTS - 1);
  return &c->components[*index];
}
inline inputStream* contextReader(SeqdecJpegContext* c) { return &c->reader; }
inline DTStream* contextStream(SeqdecJpegContext* c) { return c->stream; }
inline uint8_t* blockOutput(SeqdecJpegContext* c, uint32_t block) { return c->blockDest[block]; }
inline int32_t* coefficientBlock(SeqdecJpegContext* c) { return c->coefficients; }
inline uint32_t decodeMode(const SeqdecJpegContext* c) { return c->decodeMode; }
inline uint32_t planeStride(const DTBitmap* planes, uint32_t component) { return planes->plane[component].stride; }

// Index recording: the flag, the write pointer, the end of the previous data
// unit, and the index buffer the lengths go to (its end bounds the writes).
inline bool recording(const SeqdecJpegContext* c) { return c->recordLengths != 0; }
inline uint8_t*& lengthWrite(SeqdecJpegContext* c) { return c->lengthWrite; }
inline uint32_t& previousBitOffset(SeqdecJpegContext* c) { return c->previousBitOffset; }
inline bool lengthFits(const SeqdecJpegContext* c, const uint8_t* p) {
  const SeqdecIndexBuffer& ib = c->indexBuffer;
  return ib.data && p >= ib.data && p + 2 <= ib.data + ib.size;
}

// Indexed decoding: the current data unit's start and the stored lengths.
inline uint32_t& unitStart(SeqdecJpegContext* c) { return c->unitStartBit; }
inline const uint8_t*& lengthRead(SeqdecJpegContext* c) { return c->lengthRead; }
// End of the stored lengths: the context's own end pointer where it has one,
// else the end of its index buffer when the lengths lie in it; without
// either the table is not trusted (nullptr: the indexed members fail).
template <class C>
auto lengthReadEndOf(const C* c, int) -> decltype(c->lengthReadEnd, static_cast<const uint8_t*>(nullptr)) {
  return c->lengthReadEnd;
}
template <class C>
const uint8_t* lengthReadEndOf(const C* c, long) {
  const SeqdecIndexBuffer& ib = c->indexBuffer;
  const uint8_t* p = c->lengthRead;
  return ib.data && p >= ib.data && p <= ib.data + ib.size ? ib.data + ib.size : nullptr;
}
inline const uint8_t* lengthReadEnd(const SeqdecJpegContext* c) { return lengthReadEndOf(c, 0); }

inline const QvbJpegDataUnitRecord* unitRecord(const Component* r) { return &r->unit; }
inline inputStream* componentReader(Component* r) { return r->unit.reader; }
inline const HuffmanDecoder* dcDecoder(const Component* r) { return r->unit.dc; }
inline HuffmanDecoder* acDecoder(Component* r) { return r->unit.ac; }
inline const uint8_t* quant(const Component* r) { return r->quant; }
inline const uint16_t* idct8Table(const Component* r) { return r->idct8x8; }
inline const uint32_t* idct4Table(const Component* r) { return r->idct4x4; }
inline int32_t& dcPredictor(Component* r) { return r->dcPredictor; }

// ---------------------------------------------------------------------------

constexpr uint32_t kSlack = INPUTSTREAM_LOOKAHEAD;  // readable bytes past the data length
constexpr uint32_t kBlockReserve = 512;             // slack a block may need, stuffing included
constexpr uint32_t kRefillBytes = 8192;
constexpr uint32_t kHalfCount[3] = {25, 19, 10};     // zigzag positions decoded at 1/2, by decode mode

#define QVMCU_INLINE inline __attribute__((always_inline))

// Loads past the reader's readable limit give zeros.
QVMCU_INLINE void loadByte(inputStream* br) {
  const uint32_t b = br->index < br->limit ? br->data[br->index] : 0;
  br->index++;
  br->word = (br->word << 8) | b;
  br->count += 8;
  if (b == 0xFF && br->stuffing) br->index++;
}
QVMCU_INLINE void refillAbove(inputStream* br, uint32_t bits) {
  while (br->count <= bits) loadByte(br);
}
QVMCU_INLINE uint32_t peek(const inputStream* br, uint32_t n) { return (br->word >> (br->count - n)) & bitsMask[n]; }

QVMCU_INLINE uint8_t clampSample(int32_t x) { return static_cast<uint8_t>(x < 0 ? 0 : (x > 255 ? 255 : x)); }
// The predictor as the transforms see it: its low 16 bits.
QVMCU_INLINE int32_t dcValue(int32_t predictor) { return static_cast<int16_t>(predictor); }

// Raw stream byte position of the next unread bit, relative to data[0].
QVMCU_INLINE uint32_t rawBytePosition(const inputStream* br) {
  return qvbjpeg_huffmanUltraFastGetBitOffset(br->index, br->word, br->count) / 8;
}

// Whether a block may start: enough readable slack, if need be after a
// refill between blocks.
inline bool blockMayStart(SeqdecJpegContext* c, inputStream* br) {
  if (br->index + kBlockReserve <= br->limit && br->index <= br->length + kSlack - kBlockReserve) return true;
  DTStream* stream = contextStream(c);
  if (!br->endOfData && stream && inputStreamUpdateFromStream(br, stream, kRefillBytes) != QVB_OK) return false;
  return rawBytePosition(br) <= br->length + kSlack - kBlockReserve;
}

// The DC step: adds the (premultiplied) difference to the predictor and
// returns the predictor.
QVMCU_INLINE int32_t decodeDc(Component* r, inputStream* br) {
  const HuffmanDecoder* dc = dcDecoder(r);
  if (br->count <= 8) refillAbove(br, 9);  // the fast table's 9-bit window
  int32_t diff;
  const int32_t e = dc->fastDc[peek(br, 9)];
  if (e != 0) {
    br->count -= e & 15;
    diff = e >> 4;
  } else {
    const uint32_t t = dc->lookup8[peek(br, 8)];
    uint32_t category;
    if ((t >> 8) == 9) {
      category = huffman_continueFastDecodeSymbol(dc, br);
    } else {
      br->count -= t >> 8;
      category = t & 255;
    }
    category &= 15;  // baseline categories are at most 11: keep shifts defined on damaged tables
    diff = 0;
    if (category != 0) {
      refillAbove(br, 16);
      const uint32_t v = peek(br, category);
      br->count -= category;
      diff = qv::huff::extendSign(v, category) * quant(r)[0];
    }
  }
  int32_t& pred = dcPredictor(r);
  pred = static_cast<int32_t>(static_cast<uint32_t>(pred) + static_cast<uint32_t>(diff));
  return pred;
}

// One AC symbol for the quarter decoders: kind of symbol, its run and value.
enum class AcKind { kEndOfBlock, kZeroRun16, kCoefficient };
struct AcSymbol {
  AcKind kind;
  uint32_t run;
  int32_t value;
};

QVMCU_INLINE AcSymbol decodeAc(const HuffmanDecoder* ac, inputStream* br) {
  refillAbove(br, 24);
  const uint32_t e = ac->fastAc[peek(br, 8)];
  const int32_t folded = static_cast<int32_t>(e) >> 16;
  if (folded != 0) {
    br->count -= (e >> 8) & 255;
    return {AcKind::kCoefficient, (e >> 4) & 15, folded};
  }
  uint32_t sym = e & 255;
  const uint32_t len = (e >> 8) & 255;
  if (len > 8) {
    sym = huffman_continueFastDecodeSymbol(ac, br);
  } else {
    br->count -= len;
  }
  if (sym == 0x00) return {AcKind::kEndOfBlock, 0, 0};
  if (sym == 0xF0) return {AcKind::kZeroRun16, 15, 0};
  const uint32_t size = sym & 15;
  int32_t value = 0;
  if (size != 0) {
    refillAbove(br, 16);
    const uint32_t v = peek(br, size);
    br->count -= size;
    value = qv::huff::extendSign(v, size);
  }
  return {AcKind::kCoefficient, sym >> 4, value};
}

QVMCU_INLINE void ensureSkipTable(HuffmanDecoder* ac) {
  if (ac->skip[0] == 0) huffman_createSkipTableFast(ac);
}

// The quarter-size block: DC, first horizontal (H) and vertical (V) terms.
// Returns the zigzag position reached (64 or more: the data unit is done).
QVMCU_INLINE uint32_t quarterBlock(Component* r, inputStream* br, int32_t d, uint8_t* out, uint32_t stride) {
  const HuffmanDecoder* ac = acDecoder(r);
  const uint8_t* q = quant(r);
  int32_t h = 0, v = 0;
  uint32_t last;
  const AcSymbol s1 = decodeAc(ac, br);
  if (s1.kind == AcKind::kEndOfBlock) {
    last = 64;
  } else if (s1.kind == AcKind::kZeroRun16) {
    last = 16;
  } else if (s1.run >= 2) {
    last = s1.run + 1;
  } else if (s1.run == 1) {
    v = q[8] * s1.value;
    last = 2;
  } else {
    h = q[1] * s1.value;
    const AcSymbol s2 = decodeAc(ac, br);
    if (s2.kind == AcKind::kEndOfBlock) {
      last = 65;
    } else if (s2.kind == AcKind::kZeroRun16) {
      last = 17;
    } else {
      last = s2.run + 2;
      if (s2.run == 0) v = q[8] * s2.value;
    }
  }
  out[0] = clampSample((d + v + h) >> 3);
  out[1] = clampSample((d + v - h) >> 3);
  out[stride] = clampSample((d - v + h) >> 3);
  out[stride + 1] = clampSample((d - v - h) >> 3);
  return last;
}

// Appends the length of the data unit just decoded; past the end of the
// index buffer no more lengths are written (decoding goes on).
inline void recordLength(SeqdecJpegContext* c) {
  const uint32_t o = inputStreamGetBitOffset(contextReader(c));
  const uint32_t len = o - previousBitOffset(c);
  uint8_t*& w = lengthWrite(c);
  if (lengthFits(c, w)) {
    w[0] = static_cast<uint8_t>(len);
    w[1] = static_cast<uint8_t>(len >> 8);
    w += 2;
  }
  previousBitOffset(c) = o;
}

enum class Scale { kFull, kHalf, kQuarter, kEighth };

template <Scale kScale>
int32_t decodeMcu(SeqdecJpegContext* c, const DTBitmap* planes, uint32_t blocks) {
  const bool record = recording(c);
  int32_t* coef = coefficientBlock(c);
  const uint32_t mode = decodeMode(c);
  const uint32_t halfCount = kHalfCount[mode == 1 ? 1 : (mode == 2 ? 2 : 0)];
  for (uint32_t b = 0; b < blocks; ++b) {
    uint32_t ci;
    Component* r = blockComponent(c, b, &ci);
    inputStream* br = componentReader(r);
    if (!blockMayStart(c, br)) return 0;
    const int32_t d = decodeDc(r, br);
    uint8_t* out = blockOutput(c, b);
    if constexpr (kScale == Scale::kFull) {
      qvbjpeg_huffmanDecodeDataUnit32(unitRecord(r), coef, nullptr, 64);
      coef[0] = d;
      qvbjpeg_idct8x8(coef, idct8Table(r), out, static_cast<int32_t>(planeStride(planes, ci)));
    } else if constexpr (kScale == Scale::kHalf) {
      const uint32_t n = qvbjpeg_huffmanDecodeDataUnit32(unitRecord(r), coef, nullptr, halfCount);
      // The symbol that crossed the count still stored its coefficient: in
      // the reduced modes it may lie inside the 4x4 corner, and is dropped.
      if (n > halfCount) coef[deZigzagOrder[n - 1]] = 0;
      if (n < 64) {
        ensureSkipTable(acDecoder(r));
        huffman_SkipACs(acDecoder(r), br, 64 - n);
      }
      coef[0] = d;
      qvbjpeg_idct4x4(coef, idct4Table(r), out, static_cast<int32_t>(planeStride(planes, ci)));
    } else if constexpr (kScale == Scale::kQuarter) {
      const uint32_t last = quarterBlock(r, br, dcValue(d), out, planeStride(planes, ci));
      if (last < 63) {
        ensureSkipTable(acDecoder(r));
        huffman_SkipACs(acDecoder(r), br, 63 - last);
      }
    } else {
      *out = clampSample(dcValue(d) >> 3);
      ensureSkipTable(acDecoder(r));
      huffman_SkipACs(acDecoder(r), br, 63);
    }
    if (record) recordLength(c);
  }
  return 1;
}

// Places the reader at stream bit position p (the next data unit's start).
inline bool jumpTo(inputStream* br, uint64_t p) {
  const uint64_t byte = p / 8;
  if (byte < br->base) return false;  // behind the data held: inconsistent lengths
  const uint64_t rel = byte - br->base;
  if (rel + 4 >= static_cast<uint64_t>(br->length) + kSlack) return false;
  br->index = static_cast<uint32_t>(rel);
  br->word = 0;
  br->count = 0;
  loadByte(br);
  loadByte(br);
  br->count = 16 - static_cast<uint32_t>(p & 7);
  return true;
}

template <Scale kScale>
int32_t decodeMcuIndexed(SeqdecJpegContext* c, const DTBitmap* planes, uint32_t blocks) {
  inputStream* br = contextReader(c);
  uint64_t p = unitStart(c);
  const uint8_t*& lengths = lengthRead(c);
  const uint8_t* end = lengthReadEnd(c);
  for (uint32_t b = 0; b < blocks; ++b) {
    uint32_t ci;
    Component* r = blockComponent(c, b, &ci);
    if (!blockMayStart(c, br)) return 0;
    const int32_t d = dcValue(decodeDc(r, br));
    uint8_t* out = blockOutput(c, b);
    bool reposition = true;
    if constexpr (kScale == Scale::kQuarter) {
      reposition = quarterBlock(r, br, d, out, planeStride(planes, ci)) < 63;
    } else {
      *out = clampSample(d >> 3);
    }
    if (!lengths || !end || end - lengths < 2) return 0;
    p += static_cast<uint32_t>(lengths[0] | (lengths[1] << 8));
    lengths += 2;
    if (p > UINT32_MAX) return 0;
    if (reposition && !jumpTo(br, p)) return 0;
    unitStart(c) = static_cast<uint32_t>(p);
  }
  return 1;
}

}  // namespace

int32_t qvbjpeg_decodeMcuFull(SeqdecJpegContext* c, const DTBitmap* planes, uint32_t blocks, QvbScanline*) {
  return decodeMcu<Scale::kFull>(c, planes, blocks);
}
int32_t qvbjpeg_decodeMcuHalf(SeqdecJpegContext* c, const DTBitmap* planes, uint32_t blocks, QvbScanline*) {
  return decodeMcu<Scale::kHalf>(c, planes, blocks);
}
int32_t qvbjpeg_decodeMcuQuarter(SeqdecJpegContext* c, const DTBitmap* planes, uint32_t blocks, QvbScanline*) {
  return decodeMcu<Scale::kQuarter>(c, planes, blocks);
}
int32_t qvbjpeg_decodeMcuEighth(SeqdecJpegContext* c, const DTBitmap* planes, uint32_t blocks, QvbScanline*) {
  return decodeMcu<Scale::kEighth>(c, planes, blocks);
}
int32_t qvbjpeg_decodeMcuQuarterIndexed(SeqdecJpegContext* c, const DTBitmap* planes, uint32_t blocks, QvbScanline*) {
  return decodeMcuIndexed<Scale::kQuarter>(c, planes, blocks);
}
int32_t qvbjpeg_decodeMcuEighthIndexed(SeqdecJpegContext* c, const DTBitmap* planes, uint32_t blocks, QvbScanline*) {
  return decodeMcuIndexed<Scale::kEighth>(c, planes, blocks);
}

DRESULT qvbjpeg_search(inputStream* br, DTStream* stream, SeqdecJpegContext* c, uint32_t mcuCount) {
  DRESULT result = QVB_OK;
  for (uint32_t m = 0; m < mcuCount; ++m) {
    for (uint32_t b = 0; b < c->blocksPerMcu; ++b) {
      uint32_t ci;
      Component* r = blockComponent(c, b, &ci);
      if (br->index >= br->length && !br->endOfData && stream) {
        result = inputStreamUpdateFromStream(br, stream, kRefillBytes);
        if (result != QVB_OK) return result;  // the reader holds no valid piece now
      }
      // Past the readable slack with nothing left to refill from: stop
      // rather than read beyond the data.
      if (br->index > br->length + kSlack - kBlockReserve && rawBytePosition(br) > br->length + kSlack - kBlockReserve)
        return QVB_E_UNEXPECTED_END;
      decodeDc(r, br);
      ensureSkipTable(acDecoder(r));
      huffman_SkipACs(acDecoder(r), br, 63);
    }
  }
  return result;
}

static_assert(std::is_same_v<qvbjpegMcuDecoder, SeqdecMcuFunction>, "one MCU decoder type");

const qvbjpegMcuDecoder JPEG_mcuFunctions[4] = {qvbjpeg_decodeMcuFull, qvbjpeg_decodeMcuHalf,
                                                 qvbjpeg_decodeMcuQuarter, qvbjpeg_decodeMcuEighth};
const qvbjpegMcuDecoder IndexedJPEG_mcuFunctions[4] = {qvbjpeg_decodeMcuFull, qvbjpeg_decodeMcuHalf,
                                                        qvbjpeg_decodeMcuQuarterIndexed, qvbjpeg_decodeMcuEighthIndexed};
