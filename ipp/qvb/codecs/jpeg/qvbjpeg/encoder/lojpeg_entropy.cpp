// Entropy coding of the JPEG encoder: the data-unit coders (16-bit natural,
// 32-bit natural and zigzag-ordered input), the single-coefficient writer,
// the MCU-row operation and the finish of the entropy-coded data.
//
// What is hot and how it is kept fast: the bit writer's state is copied into
// locals for a whole MCU (or data unit); bits gather in a 64-bit accumulator
// and leave as 32-bit words, with a byte-by-byte path (0xFF stuffing) only
// for words that hold an 0xFF byte; a 64-bit mask of the non-zero zigzag
// positions lets the run-length loop jump from value to value. For the
// transform's 16-bit output that mask is built in vector lanes in natural
// order and moved to zigzag order through nibble tables, and the values are
// read in place, so no zigzag copy of the block is made. The common codes
// come whole from the fast tables (code and extra bits in one entry). Room
// in the output window is checked once per MCU, for the MCU's worst case,
// never per byte.
//
// What is delicate: the 32-bit and zigzag forms are fed coefficients decoded
// from files, so values beyond the baseline categories are clamped (AC to
// +-1023, DC differences to +-2047) and the DC predictor follows the value
// actually coded, keeping every decoder in step.
#include <cstring>

#include "qvb/base/bitstream/outputbitstream_internal.h"
#include "qvb/base/qvbresume.h"
#include "qvb/codecs/jpeg/qvbjpeg/dct/qvbjpeg_dct.h"
#include "qvb/codecs/jpeg/qvbjpeg/encoder/lojpeg_encoder_internal.h"
#include "qvb/codecs/jpeg/qvbjpeg/encoder/lojpeg_entropy.h"
#include "qvf/base/qvberror.h"
#include "qvf/base/qvbsimd.h"

namespace {

constexpr int32_t kMaxAc = 1023;
constexpr int32_t kMaxDcDiff = 2047;

// The most bytes one data unit can put into the window. Codes are at most
// 16 bits; after the clamps above the DC takes at most 16 + 11 bits and each
// of the 63 AC values at most 16 + 10 (a ZRL of 16 bits stands for 16 zero
// positions and the EOB for at least one, so neither adds to that bound):
// 27 + 63 x 26 = 1,665 bits, under 209 bytes, each doubled by stuffing at
// worst. An MCU of n units carries at most 7 pending bits in, and
// 7 + 1,665 n <= 8 x 209 n, so n x this bound covers the MCU.
constexpr uint32_t kMaxUnitBits = (16 + 11) + 63 * (16 + 10);
constexpr uint32_t kMaxUnitBytes = 2 * ((kMaxUnitBits + 7) / 8);
static_assert(kMaxUnitBytes == 418);
// The room asked for before each MCU: never less than the writer's usual
// margin, so windows are traded where they always were for MCUs that fit in
// it; at most 10 units x 418 = 4,180 bytes, well within a window.
constexpr uint32_t mcuRoom(uint32_t units) {
  return units * kMaxUnitBytes > OUTPUT_BITSTREAM_MARGIN ? units * kMaxUnitBytes : OUTPUT_BITSTREAM_MARGIN;
}
static_assert(mcuRoom(10) < OUTPUT_BITSTREAM_LOCK_SIZE);

inline int32_t clampTo(int32_t v, int32_t m) { return v > m ? m : v < -m ? -m : v; }

using lojpeg_detail::category;
using lojpeg_detail::extraBits;

// The bit writer's state in locals for one data unit or one MCU.
class BitSink {
 public:
  explicit BitSink(output_bitstream* w)
      : w_(w), acc_(w->accumulator), n_(w->pending), out_(w->window + w->index) {}
  ~BitSink() {
    while (n_ >= 8) {
      n_ -= 8;
      byte(uint32_t(acc_ >> n_) & 0xFF);
    }
    w_->accumulator = uint32_t(acc_);
    w_->pending = n_;
    w_->index = uint32_t(out_ - w_->window);
  }
  BitSink(const BitSink&) = delete;
  BitSink& operator=(const BitSink&) = delete;

  // len <= 27 (a 16-bit code and 11 extra bits); bits fit in len.
  inline __attribute__((always_inline)) void put(uint32_t bits, uint32_t len) {
    acc_ = (acc_ << len) | bits;
    n_ += len;
    if (n_ >= 32) {
      n_ -= 32;
      word(uint32_t(acc_ >> n_));
    }
  }

 private:
  inline void byte(uint32_t b) {
    *out_++ = uint8_t(b);
    if (b == 0xFF) *out_++ = 0;
  }
  inline __attribute__((always_inline)) void word(uint32_t w) {
    if ((((~w) - 0x01010101u) & w & 0x80808080u) == 0) {  // no 0xFF byte
      out_[0] = uint8_t(w >> 24);
      out_[1] = uint8_t(w >> 16);
      out_[2] = uint8_t(w >> 8);
      out_[3] = uint8_t(w);
      out_ += 4;
    } else {
      byte(w >> 24);
      byte((w >> 16) & 0xFF);
      byte((w >> 8) & 0xFF);
      byte(w & 0xFF);
    }
  }

  output_bitstream* w_;
  uint64_t acc_;
  uint32_t n_;
  uint8_t* out_;
};

inline void putSymbol(BitSink& sink, const HuffmanEncoder* e, uint32_t symbol, uint32_t extra, uint32_t s) {
  sink.put((uint32_t(e->code[symbol]) << s) | extra, e->codeLength[symbol] + s);
}

// The natural position of each zigzag position (the JPEG scan order).
constexpr uint8_t kNatural[64] = {0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,
                                  12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13, 6,  7,  14, 21, 28,
                                  35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51,
                                  58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

// kZigzagNibble[q][n]: the zigzag-position bits of the natural positions
// 4q + j for the bits j set in n (a natural-order mask moves to zigzag order
// four bits at a time; 2 KB, small beside the fast tables).
struct ZigzagNibbles {
  uint64_t bits[16][16];
};
constexpr ZigzagNibbles makeZigzagNibbles() {
  uint8_t zz[64] = {};
  for (uint32_t k = 0; k < 64; ++k) zz[kNatural[k]] = uint8_t(k);
  ZigzagNibbles t{};
  for (uint32_t q = 0; q < 16; ++q)
    for (uint32_t n = 0; n < 16; ++n)
      for (uint32_t j = 0; j < 4; ++j)
        if (n & (1u << j)) t.bits[q][n] |= uint64_t(1) << zz[4 * q + j];
  return t;
}
constexpr ZigzagNibbles kZigzagNibble = makeZigzagNibbles();

using qvsimd::V2u64;
using qvsimd::V4u32;
using qvsimd::V8s16;

// Bit i set for every non-zero coef[i], natural order. Rows 2r and 2r+1
// share 16-bit lanes (bits c and 8 + c for column c); interleaving and OR
// fold the lanes until one 64-bit word holds the eight row bytes in order.
// The block is also copied to `clamped` with every value limited to
// +-1023 (in the lanes, so the coding loop needs no clamp of its own).
inline uint64_t naturalNonZero(const int16_t* coef, int16_t* clamped) {
  const V8s16 w = {1, 2, 4, 8, 16, 32, 64, 128};
  V8s16 r[8];
  std::memcpy(r, coef, sizeof r);
  for (V8s16& v : r) {
    v = v > kMaxAc ? V8s16{} + kMaxAc : v;
    v = v < -kMaxAc ? V8s16{} - kMaxAc : v;
  }
  std::memcpy(clamped, r, sizeof r);
  V8s16 a[4];
  for (uint32_t i = 0; i < 4; ++i) a[i] = ((r[2 * i] != 0) & w) | (((r[2 * i + 1] != 0) & w) << 8);
  // 16-bit lanes j and j + 4 of a pair of vectors into one 32-bit lane.
  const V4u32 t01 = V4u32(qvsimd::shuffle<0, 8, 1, 9, 2, 10, 3, 11>(a[0], a[1]) |
                          qvsimd::shuffle<4, 12, 5, 13, 6, 14, 7, 15>(a[0], a[1]));
  const V4u32 t23 = V4u32(qvsimd::shuffle<0, 8, 1, 9, 2, 10, 3, 11>(a[2], a[3]) |
                          qvsimd::shuffle<4, 12, 5, 13, 6, 14, 7, 15>(a[2], a[3]));
  const V2u64 u = V2u64(qvsimd::shuffle<0, 4, 1, 5>(t01, t23) | qvsimd::shuffle<2, 6, 3, 7>(t01, t23));
  return u[0] | u[1];
}

// The natural-order mask in zigzag order (two 32-bit halves for 32-bit
// targets).
inline uint64_t toZigzag(uint64_t natural) {
  const uint32_t lo = uint32_t(natural), hi = uint32_t(natural >> 32);
  uint64_t z = 0;
  for (uint32_t q = 0; q < 8; ++q) z |= kZigzagNibble.bits[q][(lo >> (4 * q)) & 15];
  for (uint32_t q = 0; q < 8; ++q) z |= kZigzagNibble.bits[8 + q][(hi >> (4 * q)) & 15];
  return z;
}

// Codes one data unit, given the DC difference d and the mask of non-zero
// AC zigzag positions. The value at zigzag position k is z[k] (kNatural:
// false) or z[kNatural[k]] (true); AC values are within +-1023.
template <bool kNaturalOrder>
inline __attribute__((always_inline)) void codeUnit(BitSink& sink, const LojpegComponentCoder* cc, int32_t d,
                                                    const int16_t* z, uint64_t mask) {
  // DC.
  {
    const uint32_t fi = uint32_t(d + 128);
    const uint32_t e = fi < 256 ? cc->dcFast[fi] : 0;
    if (e) {
      sink.put(e & 0xFFF, e >> 12);
    } else {
      const uint32_t s = category(d);
      putSymbol(sink, cc->dcEncoder, s, extraBits(d, s), s);
    }
  }
  // AC: jump from non-zero value to non-zero value.
  const HuffmanEncoder* const ac = cc->acEncoder;
  const uint16_t* const fast = cc->acFast;
  uint32_t last = 0;
  while (mask) {
    const uint32_t k = uint32_t(__builtin_ctzll(mask));
    mask &= mask - 1;
    uint32_t run = k - last - 1;
    last = k;
    while (run > 15) {
      putSymbol(sink, ac, 0xF0, 0, 0);
      run -= 16;
    }
    const int32_t v = kNaturalOrder ? z[kNatural[k]] : z[k];
    const uint32_t vi = uint32_t(v + 128);
    const uint32_t e = (run < 8 && vi < 256) ? fast[run + 8 * vi] : 0;
    if (e) {
      sink.put(e & 0xFFF, e >> 12);
    } else {
      const uint32_t s = category(v);
      putSymbol(sink, ac, run * 16 + s, extraBits(v, s), s);
    }
  }
  if (last < 63) putSymbol(sink, ac, 0x00, 0, 0);
}

// The DC difference that can be coded, and the predictor that follows it.
inline int32_t dcDifference(LojpegComponentCoder* cc, int32_t d) {
  d = clampTo(d, kMaxDcDiff);
  cc->dcPredictor = int16_t(cc->dcPredictor + d);
  return d;
}

// The AC values of a 32-bit natural-order block in zigzag order, each taken
// as its low 16 bits and clamped; returns the mask of the non-zero ones.
inline uint64_t gatherNatural(const int32_t* coef, int16_t* z) {
  uint64_t mask = 0;
  for (uint32_t i = 1; i < 64; ++i) {
    const int32_t v = clampTo(int16_t(coef[deZigzagOrder[i]]), kMaxAc);
    z[i] = int16_t(v);
    mask |= uint64_t(v != 0) << i;
  }
  return mask;
}

}  // namespace

namespace {

// One 16-bit natural-order data unit into an open sink.
inline __attribute__((always_inline)) void encodeUnit16(BitSink& sink, LojpegEncoder* enc, LojpegComponentCoder* cc,
                                                        const int16_t* coef) {
  alignas(16) int16_t clamped[64];
  const uint64_t mask = toZigzag(naturalNonZero(coef, clamped) & ~uint64_t(1));
  const int32_t d = dcDifference(cc, int32_t(coef[0]) - cc->dcPredictor);
  codeUnit<true>(sink, cc, d, clamped, mask);
  ++enc->dataUnitsCoded;
}

// Transform, quantise and code the block at `samples` into an open sink.
inline __attribute__((always_inline)) void encodeBlock(BitSink& sink, LojpegEncoder* enc, LojpegComponentCoder* cc,
                                                       const uint8_t* samples) {
  if (cc->fineQuant)
    qvbjpeg_fdct8x8Exact(samples, cc->fineQuant, enc->coefficients, int32_t(cc->rowPitch));
  else
    qvbjpeg_fdct8x8(samples, cc->quantFactors, enc->coefficients, int32_t(cc->rowPitch));
  encodeUnit16(sink, enc, cc, enc->coefficients);
}

}  // namespace

void lojpeg_huffmanEncodeDataUnit16(LojpegEncoder* enc, LojpegComponentCoder* cc, const int16_t coef[64]) {
  BitSink sink(&enc->writer);
  encodeUnit16(sink, enc, cc, coef);
}

void lojpeg_huffmanEncodeDataUnit(LojpegEncoder* enc, LojpegComponentCoder* cc, const int32_t coef[64]) {
  alignas(16) int16_t z[64];
  const uint64_t mask = gatherNatural(coef, z);
  const int64_t full = int64_t(coef[0]) - cc->dcPredictor;
  const int32_t d = dcDifference(cc, int32_t(full > kMaxDcDiff ? kMaxDcDiff : full < -kMaxDcDiff ? -kMaxDcDiff : full));
  BitSink sink(&enc->writer);
  codeUnit<false>(sink, cc, d, z, mask);
  ++enc->dataUnitsCoded;
}

void lojpeg_huffmanEncodeDataUnitNonZigZag(LojpegEncoder* enc, LojpegComponentCoder* cc, const int32_t coef[64]) {
  alignas(16) int16_t z[64];
  uint64_t mask = 0;
  for (uint32_t i = 1; i < 64; ++i) {
    const int32_t v = clampTo(int16_t(coef[i]), kMaxAc);
    z[i] = int16_t(v);
    mask |= uint64_t(v != 0) << i;
  }
  const int32_t d = dcDifference(cc, int16_t(int16_t(coef[0]) - cc->dcPredictor));
  BitSink sink(&enc->writer);
  codeUnit<false>(sink, cc, d, z, mask);
  ++enc->dataUnitsCoded;
}

void lojpegEncodeDataUnit(LojpegEncoder* enc, LojpegComponentCoder* cc, const uint8_t* samples) {
  BitSink sink(&enc->writer);
  encodeBlock(sink, enc, cc, samples);
}

void lojpeg_outputCoefficient(const HuffmanEncoder* e, output_bitstream* w, int32_t value, uint32_t run) {
  const uint32_t s = lojpegGetHuffmanCategory(value);
  huffman_encodeSymbol(e, w, run * 16 + s);
  if (s == 0) return;
  // Up to 16 extra bits on at most 7 pending ones: fits the 32-bit word.
  const uint32_t extra = extraBits(int16_t(value), s);
  w->accumulator = (w->accumulator << s) | extra;
  w->pending += s;
  while (w->pending >= 8) {
    w->pending -= 8;
    output_flush_byte(w, (w->accumulator >> w->pending) & 0xFF);
  }
}

void lojpeg_otuputCoeffiecient(const HuffmanEncoder* e, output_bitstream* w, int32_t value, uint32_t run) {
  lojpeg_outputCoefficient(e, w, value, run);
}

DRESULT lojpegEncoderEncodeRows(LojpegEncoder** cell, const uint8_t* y, const uint8_t* cb, const uint8_t* cr,
                                uint32_t count) {
  LojpegEncoder* const enc = cell ? *cell : nullptr;
  if (!enc) return QVB_E_WRONG_STATE;
  LojpegComponentCoder* const c = enc->coders;
  const uint32_t id = enc->header.componentCount == 3 ? enc->header.samplingId : 0;
  // Room for the worst case of a whole MCU, asked once before it, so an MCU
  // is either coded whole or not begun (and a repeated call codes it once).
  const uint32_t room = mcuRoom(enc->blocksPerMcu);
  for (uint32_t m = 0; m < count; ++m) {
    const DRESULT r = output_ensure_room(&enc->writer, room);
    if (r != QVB_OK) return r;
    switch (id) {
      case 0x221111: {
        // One sink for the whole MCU: the bits stay in the accumulator
        // from block to block.
        BitSink sink(&enc->writer);
        const uint32_t pitch = c[0].rowPitch;
        encodeBlock(sink, enc, &c[0], y);
        encodeBlock(sink, enc, &c[0], y + 8);
        encodeBlock(sink, enc, &c[0], y + 8 * pitch);
        encodeBlock(sink, enc, &c[0], y + 8 * pitch + 8);
        encodeBlock(sink, enc, &c[1], cb);
        encodeBlock(sink, enc, &c[2], cr);
        y += 16, cb += 8, cr += 8;
        break;
      }
      case 0x211111: {
        BitSink sink(&enc->writer);
        encodeBlock(sink, enc, &c[0], y);
        encodeBlock(sink, enc, &c[0], y + 8);
        encodeBlock(sink, enc, &c[1], cb);
        encodeBlock(sink, enc, &c[2], cr);
        y += 16, cb += 8, cr += 8;
        break;
      }
      case 0x111111: {
        BitSink sink(&enc->writer);
        encodeBlock(sink, enc, &c[0], y);
        encodeBlock(sink, enc, &c[1], cb);
        encodeBlock(sink, enc, &c[2], cr);
        y += 8, cb += 8, cr += 8;
        break;
      }
      default: {
        // Any other sampling: one MCU in the MCU buffer layout.
        uint32_t b = 0;
        for (uint32_t k = 0; k < enc->header.componentCount && k < 4; ++k) {
          for (uint32_t u = 0; u < c[k].blocksPerMcu; ++u, ++b) lojpegEncodeDataUnit(enc, &c[k], y + enc->blockOffsets[b]);
        }
        y += 64 * enc->blocksPerMcu;
        break;
      }
    }
  }
  return QVB_OK;
}

DRESULT lojpegEncoderFinish(LojpegEncoder** cell, qvbcrt* context, LojpegMcuEncoder*) {
  LojpegEncoder* const enc = cell ? *cell : nullptr;
  if (!enc) return QVB_E_WRONG_STATE;
  qvb::ResumeFrame f(context);
  if (!f.ok()) return f.enterError();
  output_bitstream* const w = &enc->writer;
  enum : int32_t { kRelease = 1, kEoi, kReleaseEoi, kFlush };
  switch (f.label()) {
    case 0: {
      const uint64_t expected = uint64_t(enc->mcuColumns) * enc->mcuRows * enc->blocksPerMcu;
      if (enc->dataUnitsCoded != expected) return f.finish(QVB_E_WRONG_STATE);
      if (w->pending > 0) {
        const uint32_t k = 8 - w->pending;
        w->accumulator = (w->accumulator << k) | ((1u << k) - 1);
        w->pending = 0;
        output_flush_byte(w, w->accumulator & 0xFF);
      }
      dtstream_writeRespond(w->stream, w->index);
      f.setLabel(kRelease);
    }
      [[fallthrough]];
    case kRelease: {
      const DRESULT r = dtstream_writeRelease(w->stream);
      if (r != QVB_OK) return f.suspend(r);
      f.setLabel(kEoi);
    }
      [[fallthrough]];
    case kEoi: {
      uint8_t* p = nullptr;
      uint32_t len = 0;
      DRESULT r = dtstream_writeLock(w->stream, 2, &p, &len);
      if (r == QVB_OK && len < 2) r = QVB_E_STREAM_END;
      if (r != QVB_OK) {
        if (len > 0) {
          dtstream_writeRespond(w->stream, 0);
          dtstream_writeRelease(w->stream);
        }
        return f.suspend(r);
      }
      p[0] = 0xFF;
      p[1] = 0xD9;
      dtstream_writeRespond(w->stream, 2);
      f.setLabel(kReleaseEoi);
    }
      [[fallthrough]];
    case kReleaseEoi: {
      const DRESULT r = dtstream_writeRelease(w->stream);
      if (r != QVB_OK) return f.suspend(r);
      f.setLabel(kFlush);
    }
      [[fallthrough]];
    case kFlush: {
      const DRESULT r = dtstream_writeFlush(w->stream);
      if (r != QVB_OK) return f.suspend(r);
      return f.finish(QVB_OK);
    }
    default:
      return f.finish(QVB_E_WRONG_STATE);
  }
}
