// Preparing the encoder's coding state from its header: completing the
// Huffman tables, the Huffman encoders and their fast tables, the
// quantisation factors of the forward transform, the MCU geometry, the
// component coders, the block offset table, the downsampling records and the
// input-stage buffers.
//
// What is delicate: the header may hold tables copied from a hostile file
// (the transcoder clones a decoder's header), so nothing here trusts it:
// a table lacking symbols is completed without taking the reserved all-ones
// code, a used quantisation entry of 0 is refused rather than divided by,
// fast entries exist only for symbols that have a code, and the sampling
// factors are bounded so the MCU buffer layout fits its allocation.
#include <cstring>
#include <initializer_list>

#include "qvb/codecs/jpeg/qvbjpeg/encoder/lojpeg_entropy.h"
#include "qvb/codecs/jpeg/qvbjpeg/encoder/lojpeg_encoder_internal.h"
#include "qvf/base/qvberror.h"
#include "qvf/base/qvbsampling.h"
#include "qvf/base/qvbmath.h"
#include "qvf/osil/oslmem.h"

const uint16_t binDCTCoeffs[64] = {
    8192,  11812, 12540, 13933, 16384, 9633,  10703, 11363,  //
    11812, 17032, 18081, 20091, 23624, 13890, 15433, 16384,  //
    12540, 18081, 19195, 21328, 25080, 14745, 16384, 17393,  //
    13933, 20091, 21328, 23699, 27867, 16384, 18205, 19326,  //
    16384, 23624, 25080, 27867, 32768, 19266, 21407, 22725,  //
    9633,  13890, 14745, 16384, 19266, 11327, 12586, 13361,  //
    10703, 15433, 16384, 18205, 21407, 12586, 13985, 14846,  //
    11363, 16384, 17393, 19326, 22725, 13361, 14846, 15760};

namespace {

constexpr uint32_t kDcSymbols = 12;
constexpr uint32_t kAcSymbols = 162;
constexpr uint32_t kTableBlockBytes = 16 + 256;
constexpr uint32_t kMaxBlocksPerMcu = 10;

// The symbols a baseline table must code, in increasing order.
uint32_t baselineSymbols(bool ac, uint8_t* out) {
  uint32_t n = 0;
  if (!ac) {
    for (uint32_t s = 0; s < kDcSymbols; ++s) out[n++] = uint8_t(s);
    return n;
  }
  for (uint32_t s = 0; s < 256; ++s) {
    const uint32_t size = s & 15;
    if (s == 0x00 || s == 0xF0 || (size >= 1 && size <= 10)) out[n++] = uint8_t(s);
  }
  return n;
}

// Adds the missing baseline symbols to one table; *slot may be replaced.
DRESULT completeTable(uint8_t** slot, bool ac) {
  const uint8_t* t = *slot;
  if (!t) return QVB_OK;
  uint32_t n = 0;
  uint32_t space = 0;  // code space used, in units of 2^-16
  for (uint32_t l = 1; l <= 16; ++l) {
    n += t[l - 1];
    space += uint32_t(t[l - 1]) << (16 - l);
  }
  bool present[256] = {};
  for (uint32_t i = 0; i < n && i < 256; ++i) present[t[16 + i]] = true;
  uint8_t all[kAcSymbols];
  const uint32_t total = baselineSymbols(ac, all);
  uint8_t absent[kAcSymbols];
  uint32_t missing = 0;
  for (uint32_t i = 0; i < total; ++i)
    if (!present[all[i]]) absent[missing++] = all[i];
  if (missing == 0) return QVB_OK;
  // Leave at least one unit of the code space unused, so that the last
  // code is never the reserved all-ones code.
  if (space > 65535 || 65535 - space < missing || n + missing > 256) return QVB_E_HUFFMAN_NO_ROOM;
  const uint32_t length = 16 - qvbmath_ilog2((65535 - space) / missing);
  void* block = nullptr;
  if (oslmem_allocReset(kTableBlockBytes, &block) != QVB_OK) return QVB_E_NO_MEMORY;
  auto* out = static_cast<uint8_t*>(block);
  std::memcpy(out, t, 16 + n);
  out[length - 1] = uint8_t(out[length - 1] + missing);
  std::memcpy(out + 16 + n, absent, missing);
  oslmem_free(*slot);
  *slot = out;
  return QVB_OK;
}

// (code << s | extra bits) with its bit count, or 0 when it does not fit.
uint16_t fastEntry(const HuffmanEncoder* e, uint32_t symbol, int32_t v) {
  const uint32_t len = e->codeLength[symbol];
  const uint32_t s = lojpegGetHuffmanCategory(v);
  const uint32_t n = len + s;
  if (len == 0 || n > LOJPEG_FAST_MAX_BITS) return 0;
  return uint16_t((n << 12) | (uint32_t(e->code[symbol]) << s) | lojpeg_detail::extraBits(v, s));
}

DRESULT buildDc(LojpegEncoder* enc, uint32_t slot, const uint8_t* t) {
  DRESULT r = huffman_createEncoder(t, t + 16, HUFFMAN_DC_TABLE_SIZE, &enc->dcEncoders[slot]);
  if (r != QVB_OK) return r;
  auto* fast = static_cast<uint16_t*>(oslmem_alloc(LOJPEG_DC_FAST_ENTRIES * sizeof(uint16_t)));
  if (!fast) return QVB_E_NO_MEMORY;
  enc->dcFast[slot] = fast;
  for (int32_t d = -128; d < 128; ++d)
    fast[d + 128] = fastEntry(enc->dcEncoders[slot], lojpegGetHuffmanCategory(d), d);
  return QVB_OK;
}

DRESULT buildAc(LojpegEncoder* enc, uint32_t slot, const uint8_t* t) {
  DRESULT r = huffman_createEncoder(t, t + 16, HUFFMAN_AC_TABLE_SIZE, &enc->acEncoders[slot]);
  if (r != QVB_OK) return r;
  auto* fast = static_cast<uint16_t*>(oslmem_alloc(LOJPEG_AC_FAST_ENTRIES * sizeof(uint16_t)));
  if (!fast) return QVB_E_NO_MEMORY;
  enc->acFast[slot] = fast;
  for (int32_t v = -128; v < 128; ++v)
    for (uint32_t run = 0; run < 8; ++run)
      fast[run + 8 * uint32_t(v + 128)] =
          v == 0 ? 0 : fastEntry(enc->acEncoders[slot], run * 16 + lojpegGetHuffmanCategory(v), v);
  return QVB_OK;
}

// Horizontal and vertical factor of component c from the sampling id.
void factors(uint32_t id, uint32_t c, uint32_t* h, uint32_t* v) {
  *h = qvb_samplingH(id, c);
  *v = qvb_samplingV(id, c);
}

// Fine tables: quantisers so small that the 16-bit transform's rounding
// error (about 0.5 rms in coefficient units) would show beside the
// quantisation's; they get the exact transform. A mean quantiser of at
// most 4: with the standard tables, luma from quality 97 and chroma from
// 98 on, so ordinary qualities keep their bytes.
constexpr uint32_t kFineMean = 4;

bool isFineTable(const uint8_t* q) {
  if (!q) return false;
  uint32_t sum = 0;
  for (int k = 0; k < 64; ++k) sum += q[k];
  return sum <= 64u * kFineMean;
}

}  // namespace

namespace lojpeg_detail {

void freeCodingState(LojpegEncoder* enc) {
  for (uint32_t i = 0; i < 4; ++i) {
    for (HuffmanEncoder** e : {&enc->dcEncoders[i], &enc->acEncoders[i]}) {
      if (*e) {
        huffman_destroyEncoder(*e);
        oslmem_free(*e);
        *e = nullptr;
      }
    }
    oslmem_free(enc->dcFast[i]);
    oslmem_free(enc->acFast[i]);
    enc->dcFast[i] = nullptr;
    enc->acFast[i] = nullptr;
  }
  oslmem_free(enc->blockOffsets);
  oslmem_free(enc->mcuBuffer);
  oslmem_free(enc->workBuffer);
  enc->blockOffsets = nullptr;
  enc->mcuBuffer = nullptr;
  enc->workBuffer = nullptr;
  std::memset(enc->coders, 0, sizeof enc->coders);
}

}  // namespace lojpeg_detail

uint32_t lojpegGetHuffmanCategory(int32_t value) { return lojpeg_detail::category(int16_t(value)); }

DRESULT lojpeg_completeHuffmanTables(LojpegEncoder* enc) {
  if (!enc) return QVB_E_BAD_ARG;
  for (uint32_t slot = 0; slot < 4; ++slot) {
    DRESULT r = completeTable(&enc->header.huffmanTables[slot], false);
    if (r == QVB_OK) r = completeTable(&enc->header.huffmanTables[QVBJPEG_AC_TABLE_BASE + slot], true);
    if (r != QVB_OK) return r;
  }
  return QVB_OK;
}

DRESULT lojpeg_initEncoder(LojpegEncoder* enc) {
  if (!enc) return QVB_E_BAD_ARG;
  qvbjpegHeader* const h = &enc->header;
  lojpeg_detail::freeCodingState(enc);
  enc->dataUnitsCoded = 0;
  const uint32_t count = h->componentCount;
  if (count > 4) return QVB_E_BAD_ARG;

  // Sampling factors and geometry first: they bound everything else.
  uint32_t hs[4] = {}, vs[4] = {}, maxH = 1, maxV = 1, blocks = 0;
  for (uint32_t c = 0; c < count; ++c) {
    factors(h->samplingId, c, &hs[c], &vs[c]);
    if (c == 0 && hs[0] == 0 && vs[0] == 0) hs[0] = vs[0] = 1;
    if (hs[c] < 1 || hs[c] > 4 || vs[c] < 1 || vs[c] > 4) return QVB_E_NOT_SUPPORTED;
    maxH = hs[c] > maxH ? hs[c] : maxH;
    maxV = vs[c] > maxV ? vs[c] : maxV;
    blocks += hs[c] * vs[c];
  }
  if (blocks > kMaxBlocksPerMcu) return QVB_E_NOT_SUPPORTED;

  // 1. Quantisation factors, transposed for the forward transform.
  for (uint32_t c = 0; c < 4; ++c) {
    const uint8_t* q = h->quantTables[h->quantSelector[c] & 3];
    bool usable = q != nullptr;
    for (int k = 0; usable && k < 64; ++k) usable = q[k] != 0;
    if (c < count && !usable) return QVB_E_BAD_ARG;
    for (uint32_t k = 0; k < 64; ++k)
      enc->quantFactors[c][8 * (k & 7) + (k >> 3)] = usable ? uint16_t((binDCTCoeffs[k] / q[k] + 1) / 2) : 0;
  }

  // 2, 3. Huffman encoders and fast tables of every table present.
  DRESULT r = lojpeg_completeHuffmanTables(enc);
  if (r != QVB_OK) return r;
  for (uint32_t slot = 0; slot < 4; ++slot) {
    if (const uint8_t* t = h->huffmanTables[slot]) {
      if ((r = buildDc(enc, slot, t)) != QVB_OK) return r;
    }
    if (const uint8_t* t = h->huffmanTables[QVBJPEG_AC_TABLE_BASE + slot]) {
      if ((r = buildAc(enc, slot, t)) != QVB_OK) return r;
    }
  }

  // 4. MCU geometry.
  const uint32_t mcuW = 8 * maxH, mcuH = 8 * maxV;
  enc->mcuWidth = uint8_t(mcuW);
  enc->mcuHeight = uint8_t(mcuH);
  enc->mcuColumns = uint16_t((h->width + mcuW - 1) / mcuW);
  enc->mcuRows = uint16_t((h->height + mcuH - 1) / mcuH);

  // 5. Component coders.
  for (uint32_t c = 0; c < count; ++c) {
    const uint32_t dc = h->dcSelector[c] & 3, ac = h->acSelector[c] & 3;
    if (!enc->dcEncoders[dc] || !enc->acEncoders[ac]) return QVB_E_BAD_ARG;
    LojpegComponentCoder& cc = enc->coders[c];
    cc.dcEncoder = enc->dcEncoders[dc];
    cc.acEncoder = enc->acEncoders[ac];
    cc.dcFast = enc->dcFast[dc];
    cc.acFast = enc->acFast[ac];
    cc.quantFactors = enc->quantFactors[c];
    cc.fineQuant = isFineTable(h->quantTables[h->quantSelector[c] & 3]) ? h->quantTables[h->quantSelector[c] & 3] : nullptr;
    cc.rowPitch = 8 * hs[c];
    cc.dcPredictor = 0;
    cc.blocksPerMcu = uint8_t(hs[c] * vs[c]);
  }

  // 6. Block offsets inside the MCU buffer, component after component.
  enc->blocksPerMcu = blocks;
  enc->blockOffsets = static_cast<uint16_t*>(oslmem_alloc((blocks ? blocks : 1) * sizeof(uint16_t)));
  if (!enc->blockOffsets) return QVB_E_NO_MEMORY;
  uint32_t b = 0, base = 0;
  for (uint32_t c = 0; c < count; ++c) {
    for (uint32_t v = 0; v < vs[c]; ++v)
      for (uint32_t x = 0; x < hs[c]; ++x) enc->blockOffsets[b++] = uint16_t(base + 64 * hs[c] * v + 8 * x);
    base += 64 * hs[c] * vs[c];
  }

  // 7. Downsampling records of the input stage.
  for (uint32_t c = 0; c < count; ++c) {
    const uint32_t f = mcuH / (8 * vs[c]), g = mcuW / (8 * hs[c]);
    uint16_t* d = enc->downsampling[c];
    d[0] = uint16_t(8 * vs[c]);
    d[1] = uint16_t(8 * hs[c]);
    d[2] = uint16_t(f);
    d[3] = uint16_t(g);
    d[4] = uint16_t(mcuW - g);
    d[5] = uint16_t(qvbmath_ilog2(g * f));
    d[6] = uint16_t(g - f * mcuW);  // negative, kept as its 16-bit pattern
    d[7] = uint16_t((f - 1) * mcuW);
  }

  // 8. MCU and work buffers.
  const uint32_t bytes = mcuW * mcuH * 3;
  enc->mcuBuffer = static_cast<uint8_t*>(oslmem_alloc(bytes));
  enc->workBuffer = static_cast<uint8_t*>(oslmem_alloc(bytes));
  if (!enc->mcuBuffer || !enc->workBuffer) return QVB_E_NO_MEMORY;

  // 9. Input functions.
  lojpeg_detail::selectInputFunctions(enc);
  return QVB_OK;
}
