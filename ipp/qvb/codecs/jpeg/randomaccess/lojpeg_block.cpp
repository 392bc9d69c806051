// Block decoding at scale: one block (s x s MCUs) of a prepared decoder
// into one MCU's worth of samples, at 1, 1/2, 1/4, 1/8 and DC-only from
// 1/16 to 1/128, then through the MCU converter (or straight into three
// planes for planar output).
//
// What is hard:
// - Every data unit is decoded alone: the DC difference in the stream is
//   skipped and the indexed DC used; after the coefficients the scale needs
//   the reader jumps by the indexed length, or, when the unit was decoded
//   to its end of block, stays where it is (re-skipping it would cost the
//   Huffman pass again and is wrong for length-0 units of 256+ bits).
// - Positions come from an index that may not match the data: every load
//   goes through the reader's checked loads (zeros past its limit), and a
//   reader that ran more than 1,024 bytes past its data ends the block
//   with 16.
// - The placement of a unit depends on the MCU's place in the block, the
//   unit's place in its component and the target's row lengths; the block
//   buffer of s x s MCUs at scale s has the layout of one MCU at scale 1.
// - A block that fails leaves the cache, so no later lookup presents a
//   half-written buffer.
#include <cstring>

#include "qvb/codecs/jpeg/qvbjpeg/dct/qvbjpeg_dct.h"
#include "qvb/codecs/jpeg/qvbjpeg/huffman/qvbjpeg_huffman.h"
#include "qvb/codecs/jpeg/randomaccess/lojpeg_block.h"
#include "qvb/codecs/jpeg/randomaccess/lojpeg_index.h"
#include "qvb/codecs/jpeg/randomaccess/lojpeg_internal.h"
#include "qvb/codecs/jpeg/randomaccess/lojpeg_seek.h"
#include "qvb/ipl/pixconv/pixconv_mcu.h"
#include "qvf/base/qvberror.h"

namespace {

constexpr uint32_t kCorruptSlack = 1024;
constexpr uint8_t kGrey = 127;
constexpr int16_t kMarker = LOJPEG_DC_MISSING;

// Coefficients decoded per data unit (DC included) by decode mode.
constexpr uint32_t kLimitFull[3] = {64, 36, 21};
constexpr uint32_t kLimitHalf[3] = {25, 14, 10};

inline uint8_t clampSample(int32_t x) { return uint8_t(x < 0 ? 0 : (x > 255 ? 255 : x)); }

// The reader ran far past its data: the index does not fit the data.
inline bool overrun(const inputStream* r) {
  const uint64_t bound = uint64_t(r->length) + kCorruptSlack;
  return r->index > bound && (qvbjpeg_getBitPosition(r) >> 3) > bound;
}

// Zeroes the coefficient of the symbol that crossed the limit (it may lie
// inside the kept corner in the reduced modes).
inline void dropCrossing(int32_t* coef, uint32_t reached, uint32_t limit) {
  if (reached > limit && reached < 64) coef[deZigzagOrder[reached - 1]] = 0;
}

// One AC symbol of the 2x2 decode: the zigzag positions it covers (64 for
// end of block) and its value.
struct Ac {
  uint32_t positions;
  int32_t value;
};

Ac decodeAc(const HuffmanDecoder* ac, inputStream* r) {
  lojpeg_fillBitBuffer(r, 16);
  const uint32_t e = ac->fastAc[(r->word >> (r->count - 8)) & 0xFFu];
  const int32_t folded = int32_t(e) >> 16;
  if (folded != 0) {
    r->count -= (e >> 8) & 255u;
    return {((e >> 4) & 15u) + 1u, folded};
  }
  uint32_t sym = e & 255u;
  const uint32_t len = (e >> 8) & 255u;
  if (len > 8) sym = huffman_continueFastDecodeSymbol(ac, r);  // long code: the 0x9FF entry is no symbol
  else r->count -= len;
  if (sym == 0x00) return {64, 0};
  if (sym == 0xF0) return {16, 0};
  const uint32_t size = sym & 15u;
  int32_t value = 0;
  if (size) {
    lojpeg_fillBitBuffer(r, size);
    r->count -= size;
    const uint32_t v = (r->word >> r->count) & ((1u << size) - 1u);
    value = v >> (size - 1) ? int32_t(v) : int32_t(v) - int32_t((1u << size) - 1u);
  }
  return {(sym >> 4) + 1u, value};
}

}  // namespace

uint32_t qvbjpeg_getBitPosition(const inputStream* r) {
  return qvbjpeg_huffmanUltraFastGetBitOffset(r->index, r->word, r->count);
}

void lojpeg_skipDcCoeff(SeqdecJpegComponent* c) { huffman_decodeDC(c->unit.dc, c->unit.reader); }

namespace {

// The coefficients up to the limit, the indexed DC, then the transform of
// the scale (8 x 8 or 4 x 4 samples).
template <bool kHalf>
bool decodeTransformed(SeqdecJpegComponent* c, uint8_t* out, uint32_t limit, int32_t dc, uint32_t rowLength,
                       int32_t* coef) {
  lojpeg_skipDcCoeff(c);
  const uint32_t n = qvbjpeg_huffmanDecodeDataUnit32(&c->unit, coef, nullptr, limit);
  dropCrossing(coef, n, limit);
  coef[0] = dc;
  if constexpr (kHalf) qvbjpeg_idct4x4(coef, c->idct4x4, out, int32_t(rowLength));
  else qvbjpeg_idct8x8(coef, c->idct8x8, out, int32_t(rowLength));
  return n >= 64;
}

}  // namespace

bool decodeDataUnitScale1(SeqdecJpegComponent* c, uint8_t* out, uint32_t limit, int32_t dc, uint32_t rowLength,
                          int32_t* coef) {
  return decodeTransformed<false>(c, out, limit, dc, rowLength, coef);
}

bool decodeDataUnitScale2(SeqdecJpegComponent* c, uint8_t* out, uint32_t limit, int32_t dc, uint32_t rowLength,
                          int32_t* coef) {
  return decodeTransformed<true>(c, out, limit, dc, rowLength, coef);
}

bool decodeDataUnitScale4Ex(SeqdecJpegComponent* c, uint8_t* out, int32_t dc, uint32_t rowLength) {
  lojpeg_skipDcCoeff(c);
  const HuffmanDecoder* ac = c->unit.ac;
  inputStream* r = c->unit.reader;
  int32_t h = 0, v = 0;
  bool end = false;
  const Ac a = decodeAc(ac, r);
  if (a.positions == 64) {
    end = true;
  } else if (a.positions == 2 && a.value) {
    v = a.value * c->quant[8];
  } else if (a.positions == 1) {
    h = a.value * c->quant[1];
    const Ac b = decodeAc(ac, r);
    if (b.positions == 64) end = true;
    else if (b.positions == 1) v = b.value * c->quant[8];
  }
  out[0] = clampSample((dc + h + v) >> 3);
  out[1] = clampSample((dc - h + v) >> 3);
  out[rowLength] = clampSample((dc + h - v) >> 3);
  out[rowLength + 1] = clampSample((dc - h - v) >> 3);
  return end;
}

namespace {

// Where a block goes: three plane starts, their row lengths, and the scale
// each component is decoded at (the block's, or one step finer for the
// chroma of best subsampling).
struct Target {
  uint8_t* plane[3];
  uint32_t rowLength[3];
  uint32_t unitScale[3];
};

void fillArea(uint8_t* p, uint32_t n, uint32_t rowLength) {
  for (uint32_t y = 0; y < n; ++y) std::memset(p + y * rowLength, kGrey, n);
}

// Per data unit of an MCU: its component and its offset within the MCU's
// area of its plane.
struct UnitPlace {
  uint32_t component[SEQDEC_MAX_BLOCKS];
  uint32_t offset[SEQDEC_MAX_BLOCKS];
};

void placeUnits(const LojpegDecoder* d, const Target& t, UnitPlace* p) {
  uint32_t seen[SEQDEC_MAX_COMPONENTS] = {};
  for (uint32_t u = 0; u < d->base.blocksPerMcu; ++u) {
    const uint32_t c = d->base.blockList[u] < 3 ? d->base.blockList[u] : 2;
    const uint32_t hf = d->base.hSampling[c] ? d->base.hSampling[c] : 1;
    const uint32_t n = 8 / t.unitScale[c];
    const uint32_t k = seen[c]++;
    p->component[u] = c;
    p->offset[u] = (k / hf) * n * t.rowLength[c] + (k % hf) * n;
  }
}

// Which MCUs of the picture a block at scale s <= 8 covers: up to s rows of
// min(s, MCUs across) MCUs, each row MCUs-across below the previous one.
inline uint32_t blockColumns(const LojpegDecoder* d, uint32_t s) {
  return d->base.mcusPerRow < s ? d->base.mcusPerRow : s;
}

DRESULT decodeBlock(LojpegDecoder* d, uint32_t block, uint32_t s, const Target& t) {
  const uint32_t units = d->base.blocksPerMcu, across = d->base.mcusPerRow;
  const uint32_t mode = d->decodeMode < 3 ? d->decodeMode : 2;
  UnitPlace place;
  placeUnits(d, t, &place);
  bool entropy = false;
  for (uint32_t c = 0; c < d->layoutComponents; ++c) entropy = entropy || t.unitScale[c] < 8;
  const uint32_t cols = blockColumns(d, s);
  int32_t* coef = d->base.coefficients;
  for (uint32_t i = 0; i < s; ++i) {
    for (uint32_t j = 0; j < cols; ++j) {
      const uint64_t m64 = uint64_t(block) + uint64_t(i) * across + j;
      if (m64 >= d->mcuCount) return QVB_OK;
      const uint32_t m = uint32_t(m64);
      const int16_t* dcs = d->dcValues + uint64_t(m) * units;
      const uint8_t* lengths = d->lengths + uint64_t(m) * units;
      uint8_t* at[3];
      for (uint32_t c = 0; c < 3; ++c) {
        const uint32_t hf = d->base.hSampling[c] ? d->base.hSampling[c] : 1;
        const uint32_t vf = d->base.vSampling[c] ? d->base.vSampling[c] : 1;
        const uint32_t n = t.unitScale[c] ? 8 / t.unitScale[c] : 1;
        at[c] = t.plane[c] ? t.plane[c] + i * vf * n * t.rowLength[c] + j * hf * n : nullptr;
      }
      if (dcs[0] == kMarker) {
        for (uint32_t u = 0; u < units; ++u) {
          const uint32_t c = place.component[u];
          fillArea(at[c] + place.offset[u], 8 / t.unitScale[c], t.rowLength[c]);
        }
        continue;
      }
      if (!entropy) {
        for (uint32_t u = 0; u < units; ++u)
          at[place.component[u]][place.offset[u]] = clampSample(dcs[u] >> 3);
        continue;
      }
      DRESULT r = lojpeg_seekToMcu(d, m);
      if (r != QVB_OK) return r;
      inputStream* reader = &d->base.reader;
      uint32_t p = qvbjpeg_getBitPosition(reader);
      for (uint32_t u = 0; u < units; ++u) {
        if (overrun(reader)) return QVB_E_CORRUPT;
        SeqdecJpegComponent* comp = d->dataUnitComponents[u];
        const uint32_t c = place.component[u], us = t.unitScale[c];
        uint8_t* out = at[c] + place.offset[u];
        bool end = false;
        if (us == 8) *out = clampSample(dcs[u] >> 3);  // DC only: jump over the unit
        else if (us == 1) end = decodeDataUnitScale1(comp, out, kLimitFull[mode], dcs[u], t.rowLength[c], coef);
        else if (us == 2) end = decodeDataUnitScale2(comp, out, kLimitHalf[mode], dcs[u], t.rowLength[c], coef);
        else end = decodeDataUnitScale4Ex(comp, out, dcs[u], t.rowLength[c]);
        p = end ? qvbjpeg_getBitPosition(reader) : lojpeg_seekToNextDataUnit(&comp->unit, p, lengths[u]);
      }
    }
  }
  return QVB_OK;
}

// DC of data unit u of MCU m as a sample; 0 past the picture's data units.
inline uint8_t dcSample(const LojpegDecoder* d, uint64_t m, uint32_t u) {
  const uint64_t i = m * d->base.blocksPerMcu + u;
  return i < d->dataUnitCount ? clampSample(d->dcValues[i] >> 3) : 0;
}

// Scales 16 to 128: up to 8 x 8 slots, each one MCU at 1/8 made of DC
// values of MCUs s/8 apart.
DRESULT decodeBlockDcOnly(LojpegDecoder* d, uint32_t block, uint32_t s, const Target& t) {
  const uint32_t sampling = effectiveSamplingId(d);
  if (sampling != 0x110000u && sampling != 0x111111u && sampling != 0x221111u && sampling != 0x211111u &&
      sampling != 0x121111u)
    return QVB_E_NOT_SUPPORTED;
  const uint32_t across = d->base.mcusPerRow, tt = s / 16, step = 2 * tt;
  uint32_t cols = (across + 1) / step;
  cols = cols < 1 ? 1 : (cols > 8 ? 8 : cols);
  const uint32_t h0 = d->base.hSampling[0] ? d->base.hSampling[0] : 1;
  const uint32_t v0 = d->base.vSampling[0] ? d->base.vSampling[0] : 1;
  const uint32_t chromaUnits = d->base.blocksPerMcu - h0 * v0;
  const bool narrow = across < step;
  for (uint32_t i = 0; i < 8; ++i) {
    for (uint32_t j = 0; j < cols; ++j) {
      const uint64_t m = uint64_t(block) + uint64_t(i) * step * across + uint64_t(j) * step;
      if (m >= d->mcuCount) {
        if (j == 0) return QVB_OK;
        break;
      }
      const bool marked = d->dcValues[m * d->base.blocksPerMcu] == kMarker;
      for (uint32_t dy = 0; dy < v0; ++dy)
        for (uint32_t dx = 0; dx < h0; ++dx) {
          const uint64_t src = m + uint64_t(dy) * tt * across + (narrow ? 0 : uint64_t(dx) * tt);
          t.plane[0][(i * v0 + dy) * t.rowLength[0] + j * h0 + dx] = marked ? kGrey : dcSample(d, src, 0);
        }
      for (uint32_t k = 0; k < chromaUnits && k < 2; ++k)
        t.plane[1 + k][i * t.rowLength[1 + k] + j] = marked ? kGrey : dcSample(d, m, h0 * v0 + k);
    }
  }
  return QVB_OK;
}

// Best subsampling: 4:2:0 chroma decoded one scale step finer than luma,
// into three 16 x 16 planes, for ARGB8888 and AYUV4444 at 1/2 to 1/8. Its
// blocks are cached under their own key.
constexpr uint32_t kBestKeyBit = 0x100;
constexpr uint32_t kBestPlaneBytes = 256;
constexpr uint32_t kBestRow = 16;

bool bestSubsampling(const LojpegDecoder* d, uint32_t scale) {
  return d->subsamplingMode == 0 && effectiveSamplingId(d) == 0x221111u && (scale == 2 || scale == 4 || scale == 8) &&
         (d->outputColorMode == LOJPEG_MODE_ARGB8888 || d->outputColorMode == LOJPEG_MODE_AYUV4444) &&
         d->layoutComponents == 3;
}

bool validScale(uint32_t s) { return s >= 1 && s <= 128 && (s & (s - 1)) == 0; }

}  // namespace

void forgetBlock(LojpegCache* cache, const uint8_t* buffer) {
  for (uint32_t e = 0; e < cache->size; ++e)
    if (cache->entries[e].buffer == buffer) cache->entries[e].key = LOJPEG_CACHE_NO_KEY;
}

bool lojpegDecoderReady(const LojpegDecoder* d) {
  return d && d->state >= LOJPEG_STATE_PREPARED && d->cache && d->mcuCount && d->dcValues && d->lengths &&
         d->dataUnitComponents;
}

DRESULT lojpeg_decodeMcuBlockCached(LojpegDecoder* d, uint32_t block, uint32_t scale, uint8_t* const planes[3],
                                    const uint32_t rowLengths[3]) {
  if (!d || !planes) return QVB_E_BAD_ARG;
  if (!validScale(scale)) return QVB_E_BAD_ARG;
  if (!lojpegDecoderReady(d)) return QVB_E_NOT_READY;
  if (block >= d->mcuCount) return QVB_E_CORRUPT;
  Target t{};
  for (uint32_t c = 0; c < 3; ++c) {
    t.plane[c] = c < d->layoutComponents ? planes[c] : nullptr;
    t.rowLength[c] = rowLengths[c];
    t.unitScale[c] = scale < 8 ? scale : 8;
  }
  return scale >= 16 ? decodeBlockDcOnly(d, block, scale, t) : decodeBlock(d, block, scale, t);
}

DRESULT decodeMcuBlockRows(LojpegDecoder* d, uint8_t* out, uint32_t stride, uint32_t block, uint32_t scale,
                           uint32_t firstRow, uint32_t rows, qvpix::McuRowsFunc rowsForm) {
  if (!d || !out) return QVB_E_BAD_ARG;
  if (!validScale(scale)) return QVB_E_BAD_ARG;
  if (!lojpegDecoderReady(d) || !d->mcuConverter) return QVB_E_NOT_READY;
  if (block >= d->mcuCount) return QVB_E_CORRUPT;
  const bool best = bestSubsampling(d, scale);
  uint8_t* buffer = nullptr;
  if (!lojpeg_getCachedMcu(d->cache, block, best ? scale | kBestKeyBit : scale, &buffer)) {
    if (!buffer) return QVB_E_NOT_READY;
    Target t{};
    for (uint32_t c = 0; c < d->layoutComponents; ++c) {
      t.plane[c] = best ? buffer + kBestPlaneBytes * c : buffer + d->layout[c].offset;
      t.rowLength[c] = best ? kBestRow : 1u << d->layout[c].rowLog2;
      t.unitScale[c] = scale < 8 ? scale : 8;
      if (best && c > 0) t.unitScale[c] = scale / 2;
    }
    const DRESULT r = scale >= 16 ? decodeBlockDcOnly(d, block, scale, t) : decodeBlock(d, block, scale, t);
    if (r != QVB_OK) {
      forgetBlock(d->cache, buffer);
      return r;
    }
  }
  const PixconvMcuFunc convert = !best                                          ? d->mcuConverter
                                 : d->outputColorMode == LOJPEG_MODE_ARGB8888 ? pixconv_MCU_YUV420ToARGB8888SubsBest
                                                                              : pixconv_MCU_YUV420ToAYUV4444SubsBest;
  // The row form only for the converter it was looked up for.
  if (rowsForm && !best) rowsForm(buffer, out, stride, firstRow, rows);
  else convert(buffer, out, stride, d);
  return QVB_OK;
}

DRESULT lojpeg_decodeMcuBlockScaled(LojpegDecoder* d, uint8_t* out, uint32_t stride, uint32_t block,
                                    uint32_t scale) {
  return decodeMcuBlockRows(d, out, stride, block, scale, 0, ~0u, nullptr);
}

DRESULT lojpeg_getMcuBlockScaled(LojpegDecoder* d, uint8_t* out, uint32_t stride, uint32_t block, uint8_t scale) {
  return lojpeg_decodeMcuBlockScaled(d, out, stride, block, scale);
}
