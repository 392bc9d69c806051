// The encoder's input stage: tiles and single MCUs of ARGB8888, AYUV4444 or
// planar YUV 4:2:2 / 4:2:0 pixels become MCUs of Y, Cb and Cr samples for
// the MCU-row operation: 16.16 RGB->YCbCr conversion, box downsampling of
// chroma, and mirroring of the samples past the picture's right and bottom
// edges.
//
// What is hard:
// - Speed. Interior MCUs of 32-bit tiles are converted straight from the
//   tile (only edge MCUs are copied into a mirrored pixel block), and whole
//   planar MCU rows are coded straight from the caller's planes with the
//   component coders' row pitches set to the plane pitches.
// - Resumption. The output may answer 1537 in the middle of a tile. The
//   index of the pending MCU is kept in the frame record's saved word and
//   every MCU goes to the MCU-row operation on its own, so a resumed call
//   codes the pending MCU (its samples are still in the MCU buffer, or in
//   the caller's planes) and never one that was already coded.
#include <cstring>

#include "qvb/base/qvbresume.h"
#include "qvb/codecs/jpeg/qvbjpeg/encoder/lojpeg_encoder.h"
#include "qvb/codecs/jpeg/qvbjpeg/encoder/lojpeg_encoder_internal.h"
#include "qvf/base/qvberror.h"
#include "qvf/base/qvbsimd.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#elif defined(__ARM_NEON)
#include <arm_neon.h>
#endif

namespace {

// ---- colour ---------------------------------------------------------------

// 16.16 weights; each row sums to 65,536 (Y) or 0 (chroma), so every result
// lies in 0..255. 0x807fff is 128 x 65,536 + 32,767: offset and rounding.
inline uint32_t rgbY(uint32_t r, uint32_t g, uint32_t b) { return (19595 * r + 38470 * g + 7471 * b + 32767) >> 16; }
inline uint32_t rgbCb(int32_t r, int32_t g, int32_t b) {
  return uint32_t(32768 * b - 11056 * r - 21712 * g + 0x807fff) >> 16;
}
inline uint32_t rgbCr(int32_t r, int32_t g, int32_t b) {
  return uint32_t(32768 * r - 27440 * g - 5328 * b + 0x807fff) >> 16;
}

// Position of padded sample p (p >= n) taken from n real ones: back and
// forth, the edge sample repeated at each turn (n-1, ..., 0, 0, ..., n-1,
// n-1, ...).
inline uint32_t mirror(uint32_t p, uint32_t n) {
  if (p < n) return p;
  const uint32_t m = (p - n) % (2 * n);
  return m < n ? n - 1 - m : m - n;
}

// ARGB to YCbCr, eight pixels per step in 16-bit vector lanes (GCC vector
// extensions; NEON and plain builds, SSE2 has its own form below), exactly equal to the 16.16
// formulas above. Each weight is split as c = 256 ch + cl; the high sum
// H = sum ch x v and the low sum L = sum cl x v each stay below 2^16
// (the ch and the cl of a row add up to at most 255 and 256), and with the
// rounding constant K = 256 k1 + k0
//   (256 H + L + K) >> 16 == (H + k1 + ((L + k0) >> 8)) >> 8,
// every step of it within 16 bits. Chroma takes 255 - v for the channels
// with negative weights, so all its terms are positive: Cb = (32768 b +
// 11056 (255 - r) + 21712 (255 - g) + 65535) >> 16, Cr likewise. Pixels are
// loaded as 16-bit halves A | R << 8 and G | B << 8 and separated by one
// even/odd shuffle. argbToMcuReference is the plain form; the tests check
// that both agree for every colour.
using qvsimd::V8u16;
typedef uint8_t LojpegU8x8 __attribute__((vector_size(8)));

// The even and the odd lanes of a:b (a0, a2, ..., b6 and a1, a3, ..., b7).
// A general two-vector shuffle costs SSE2 some seven instructions; here
// SSE2 shifts each 32-bit pair into a sign-extended half and packs
// (exact: every packed value is a sign-extended 16-bit one), NEON unzips.
inline __attribute__((always_inline)) void evenOdd(V8u16 a, V8u16 b, V8u16& even, V8u16& odd) {
#if defined(__SSE2__)
  const __m128i x = __m128i(a), y = __m128i(b);
  even = V8u16(_mm_packs_epi32(_mm_srai_epi32(_mm_slli_epi32(x, 16), 16), _mm_srai_epi32(_mm_slli_epi32(y, 16), 16)));
  odd = V8u16(_mm_packs_epi32(_mm_srai_epi32(x, 16), _mm_srai_epi32(y, 16)));
#elif defined(__ARM_NEON)
  const uint16x8x2_t u = vuzpq_u16(uint16x8_t(a), uint16x8_t(b));
  even = V8u16(u.val[0]);
  odd = V8u16(u.val[1]);
#else
  even = qvsimd::shuffle<0, 2, 4, 6, 8, 10, 12, 14>(a, b);
  odd = qvsimd::shuffle<1, 3, 5, 7, 9, 11, 13, 15>(a, b);
#endif
}

struct Ycc8 {
  V8u16 y, cb, cr;
};

#if defined(__SSE2__)
// SSE2 multiplies pairs of 16-bit lanes and adds them (pmaddwd), which fits
// the pixel layout itself: as 16-bit lanes a pixel is (A | R << 8, G | B <<
// 8), so its high bytes are the pair (R, B) and its low bytes (A, G). With
// the weights above 32,767 halved against doubled samples (38470 g =
// 19235 x 2g, 32768 b = 16384 x 2b, and so on) every formula is two such
// products plus the constant, exactly, in 32-bit lanes of four pixels.
inline __m128i pairWeights(int even, int odd) {
  return _mm_set1_epi32(int32_t((uint32_t(uint16_t(odd)) << 16) | uint16_t(even)));
}

inline void argb4(__m128i v, __m128i& y, __m128i& cb, __m128i& cr) {
  const __m128i hi = _mm_srli_epi16(v, 8), lo = _mm_and_si128(v, _mm_set1_epi16(0xFF));
  const __m128i hi2 = _mm_add_epi16(hi, hi), lo2 = _mm_add_epi16(lo, lo);
  y = _mm_srai_epi32(_mm_add_epi32(_mm_add_epi32(_mm_madd_epi16(hi, pairWeights(19595, 7471)),
                                                 _mm_madd_epi16(lo2, pairWeights(0, 19235))),
                                   _mm_set1_epi32(32767)),
                     16);
  cb = _mm_srai_epi32(_mm_add_epi32(_mm_add_epi32(_mm_madd_epi16(hi2, pairWeights(-5528, 16384)),
                                                  _mm_madd_epi16(lo, pairWeights(0, -21712))),
                                    _mm_set1_epi32(0x807fff)),
                      16);
  cr = _mm_srai_epi32(_mm_add_epi32(_mm_add_epi32(_mm_madd_epi16(hi2, pairWeights(16384, -2664)),
                                                  _mm_madd_epi16(lo, pairWeights(0, -27440))),
                                    _mm_set1_epi32(0x807fff)),
                      16);
}

inline Ycc8 argb8(const uint8_t* p) {
  __m128i v0, v1;
  std::memcpy(&v0, p, 16);
  std::memcpy(&v1, p + 16, 16);
  __m128i y0, b0, r0, y1, b1, r1;
  argb4(v0, y0, b0, r0);
  argb4(v1, y1, b1, r1);
  // Every value is 0..255: the signed pack is exact.
  return {V8u16(_mm_packs_epi32(y0, y1)), V8u16(_mm_packs_epi32(b0, b1)), V8u16(_mm_packs_epi32(r0, r1))};
}
#else
inline Ycc8 argb8(const uint8_t* p) {
  const V8u16 v0 = qvsimd::load16<V8u16>(p), v1 = qvsimd::load16<V8u16>(p + 16);
  static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "byte order of the pixel halves");
  V8u16 lo, hi;
  evenOdd(v0, v1, lo, hi);
  const V8u16 r = lo >> 8, g = hi & 0xFF, b = hi >> 8;
  const V8u16 ri = r ^ 0xFF, gi = g ^ 0xFF, bi = b ^ 0xFF;
  // Y: 19595 = 76:139, 38470 = 150:70, 7471 = 29:47; K = 32767 = 127:255.
  const V8u16 yh = 76 * r + 150 * g + 29 * b, yl = 139 * r + 70 * g + 47 * b;
  // Cb: 32768 = 128:0, 11056 = 43:48, 21712 = 84:208; K = 65535 = 255:255.
  const V8u16 bh = (b << 7) + 43 * ri + 84 * gi, bl = 48 * ri + 208 * gi;
  // Cr: 32768 = 128:0, 27440 = 107:48, 5328 = 20:208.
  const V8u16 rh = (r << 7) + 107 * gi + 20 * bi, rl = 48 * gi + 208 * bi;
  return {(yh + 127 + ((yl + 255) >> 8)) >> 8, (bh + 255 + ((bl + 255) >> 8)) >> 8,
          (rh + 255 + ((rl + 255) >> 8)) >> 8};
}
#endif

// Eight lanes (each 0..255) to eight bytes.
inline void store8(uint8_t* d, V8u16 v) {
  const LojpegU8x8 n = __builtin_convertvector(v, LojpegU8x8);
  std::memcpy(d, &n, sizeof n);
}

// Sums of neighbouring lanes of two vectors: (a0 + a1, ..., a6 + a7, b0 + b1, ..., b6 + b7).
inline V8u16 pairSums(V8u16 a, V8u16 b) {
  V8u16 even, odd;
  evenOdd(a, b, even, odd);
  return even + odd;
}

// ARGB pixels of one standard MCU (W x H, chroma subsampled by SH x SV) to
// the MCU buffer layout: Y straight to its area, chroma summed over each
// subsampling cell and shifted (box filter, rounding down; sums of at most
// four values stay far inside 16 bits).
template <uint32_t W, uint32_t H, uint32_t SH, uint32_t SV, bool kChroma>
void argbToMcu(const uint8_t* __restrict src, uint32_t pitch, uint8_t* __restrict out) {
  constexpr uint32_t CW = W / SH;
  constexpr uint32_t kShift = (SH == 2 ? 1 : 0) + (SV == 2 ? 1 : 0);
  uint8_t* __restrict cb = out + W * H;
  uint8_t* __restrict cr = cb + CW * (H / SV);
  for (uint32_t cy = 0; cy < H / SV; ++cy) {
    for (uint32_t x = 0; x < W; x += 8 * SH) {
      V8u16 sb = {}, sr = {};
      for (uint32_t sv = 0; sv < SV; ++sv) {
        const uint32_t row = cy * SV + sv;
        const uint8_t* p = src + row * pitch + 4 * x;
        const Ycc8 a = argb8(p);
        store8(out + row * W + x, a.y);
        if constexpr (SH == 2) {
          const Ycc8 b = argb8(p + 32);
          store8(out + row * W + x + 8, b.y);
          sb += pairSums(a.cb, b.cb);
          sr += pairSums(a.cr, b.cr);
        } else {
          sb += a.cb;
          sr += a.cr;
        }
      }
      if constexpr (kChroma) {
        store8(cb + cy * CW + x / SH, sb >> kShift);
        store8(cr + cy * CW + x / SH, sr >> kShift);
      }
    }
  }
}

// AYUV pixels of one standard MCU to the MCU buffer layout, eight pixels
// per step in 16-bit lanes: Y copied, chroma averaged with rounding over
// each horizontal pair ((a + b + 1) >> 1) and, for 4:2:0, the two row
// results averaged the same way (the pixel converters' MCU rounding, which
// the tests hold this to).
template <uint32_t W, uint32_t H, uint32_t SH, uint32_t SV, bool kChroma>
void ayuvToMcu(const uint8_t* __restrict src, uint32_t pitch, uint8_t* __restrict out) {
  constexpr uint32_t CW = W / SH;
  uint8_t* __restrict cb = out + W * H;
  uint8_t* __restrict cr = cb + CW * (H / SV);
  const auto split = [](const uint8_t* p, V8u16& y, V8u16& u, V8u16& v) {
    const V8u16 v0 = qvsimd::load16<V8u16>(p), v1 = qvsimd::load16<V8u16>(p + 16);
    V8u16 lo, hi;
    evenOdd(v0, v1, lo, hi);
    y = lo >> 8, u = hi & 0xFF, v = hi >> 8;
  };
  for (uint32_t cy = 0; cy < H / SV; ++cy) {
    for (uint32_t x = 0; x < W; x += 8 * SH) {
      V8u16 cu[SV], cv[SV];
      for (uint32_t sv = 0; sv < SV; ++sv) {
        const uint32_t row = cy * SV + sv;
        const uint8_t* p = src + row * pitch + 4 * x;
        V8u16 y0, u0, v0;
        split(p, y0, u0, v0);
        store8(out + row * W + x, y0);
        if constexpr (SH == 2) {
          V8u16 y1, u1, v1;
          split(p + 32, y1, u1, v1);
          store8(out + row * W + x + 8, y1);
          cu[sv] = (pairSums(u0, u1) + 1) >> 1;
          cv[sv] = (pairSums(v0, v1) + 1) >> 1;
        } else {
          cu[sv] = u0, cv[sv] = v0;
        }
      }
      if constexpr (kChroma) {
        if constexpr (SV == 2) {
          store8(cb + cy * CW + x / SH, (cu[0] + cu[1] + 1) >> 1);
          store8(cr + cy * CW + x / SH, (cv[0] + cv[1] + 1) >> 1);
        } else {
          store8(cb + cy * CW + x / SH, cu[0]);
          store8(cr + cy * CW + x / SH, cv[0]);
        }
      }
    }
  }
}

}  // namespace

// The plain form of the ARGB MCU conversion for the standard samplings
// (test reference of the vector code above).
void lojpegConvertArgbMcuReference(uint32_t samplingId, const uint8_t* px, uint32_t pitch, uint8_t* out) {
  const bool grey = samplingId == LOJPEG_SAMPLING_GREY;
  const uint32_t w = samplingId == LOJPEG_SAMPLING_444 || grey ? 8 : 16;
  const uint32_t h = samplingId == LOJPEG_SAMPLING_420 ? 16 : 8;
  const uint32_t sh = w / 8, sv = h / 8;
  uint8_t* cb = out + w * h;
  uint8_t* cr = cb + 64;
  for (uint32_t cy = 0; cy < 8; ++cy)
    for (uint32_t cx = 0; cx < 8; ++cx) {
      uint32_t sb = 0, sr = 0;
      for (uint32_t dy = 0; dy < sv; ++dy)
        for (uint32_t dx = 0; dx < sh; ++dx) {
          const uint32_t x = cx * sh + dx, y = cy * sv + dy;
          const uint8_t* p = px + y * pitch + 4 * x;
          const int32_t r = p[1], g = p[2], b = p[3];
          out[y * w + x] = uint8_t((19595 * r + 38470 * g + 7471 * b + 32767) >> 16);
          sb += uint32_t(32768 * b - 11056 * r - 21712 * g + 0x807fff) >> 16;
          sr += uint32_t(32768 * r - 27440 * g - 5328 * b + 0x807fff) >> 16;
        }
      if (!grey) {
        cb[cy * 8 + cx] = uint8_t(sb / (sh * sv));
        cr[cy * 8 + cx] = uint8_t(sr / (sh * sv));
      }
    }
}

namespace {

// Box downsampling of the work buffer's full-resolution planes into the
// MCU buffer, by the downsampling records (any sampling).
void downsampleWork(const LojpegEncoder* e, uint8_t* out) {
  const uint32_t w = e->mcuWidth, h = e->mcuHeight;
  const uint32_t components = e->header.componentCount < 4 ? e->header.componentCount : 3;
  for (uint32_t c = 0; c < components; ++c) {
    const uint16_t* d = e->downsampling[c];
    const uint8_t* plane = e->workBuffer + c * w * h;
    const uint32_t rows = d[LOJPEG_DS_ROWS], cols = d[LOJPEG_DS_COLUMNS];
    const uint32_t f = d[LOJPEG_DS_STEP_V], g = d[LOJPEG_DS_STEP_H], shift = d[LOJPEG_DS_SHIFT];
    for (uint32_t r = 0; r < rows; ++r) {
      for (uint32_t col = 0; col < cols; ++col) {
        uint32_t sum = 0;
        for (uint32_t i = 0; i < f; ++i)
          for (uint32_t j = 0; j < g; ++j) sum += plane[(r * f + i) * w + col * g + j];
        *out++ = uint8_t(sum >> shift);
      }
    }
  }
}

template <bool kArgb>
void genericToMcu(LojpegEncoder* e, const uint8_t* px, uint32_t pitch, uint8_t* out) {
  const uint32_t w = e->mcuWidth, h = e->mcuHeight;
  uint8_t* y = e->workBuffer;
  uint8_t* cb = y + w * h;
  uint8_t* cr = cb + w * h;
  for (uint32_t r = 0; r < h; ++r) {
    const uint8_t* p = px + r * pitch;
    for (uint32_t x = 0; x < w; ++x) {
      const uint32_t a = p[4 * x + 1], b = p[4 * x + 2], c = p[4 * x + 3];
      const uint32_t i = r * w + x;
      if (kArgb) {
        y[i] = uint8_t(rgbY(a, b, c));
        cb[i] = uint8_t(rgbCb(int32_t(a), int32_t(b), int32_t(c)));
        cr[i] = uint8_t(rgbCr(int32_t(a), int32_t(b), int32_t(c)));
      } else {
        y[i] = uint8_t(a), cb[i] = uint8_t(b), cr[i] = uint8_t(c);
      }
    }
  }
  downsampleWork(e, out);
}

// ---- tiles ----------------------------------------------------------------

enum : int32_t { kCodePending = 1 };

// How far ahead of the MCU being converted a 32-bit tile's rows are fetched.
constexpr uint32_t kPrefetchMcus = 4;

// Sets the component coders' row pitches for a direct call on planes, and
// puts the prepared ones back on every way out.
class PitchOverride {
 public:
  PitchOverride(LojpegEncoder* e, const LojpegEncoderTile* t) : e_(e) {
    for (uint32_t c = 0; c < 3; ++c) {
      saved_[c] = e->coders[c].rowPitch;
      e->coders[c].rowPitch = t->planes[c].pitch;
    }
  }
  ~PitchOverride() {
    for (uint32_t c = 0; c < 3; ++c) e_->coders[c].rowPitch = saved_[c];
  }
  PitchOverride(const PitchOverride&) = delete;
  PitchOverride& operator=(const PitchOverride&) = delete;

 private:
  LojpegEncoder* e_;
  uint32_t saved_[3];
};

inline uint32_t mcusAcross(uint32_t width, uint32_t mcuWidth) { return (width + mcuWidth - 1) / mcuWidth; }

// Data units still to be coded in the picture.
inline uint64_t unitsLeft(const LojpegEncoder* e) {
  const uint64_t total = uint64_t(e->mcuColumns) * e->mcuRows * e->blocksPerMcu;
  return total > e->dataUnitsCoded ? total - e->dataUnitsCoded : 0;
}

// A tile is one MCU row high at most, lies within the picture's MCUs and
// describes readable planes.
DRESULT checkTile(const LojpegEncoder* e, const LojpegEncoderTile* t, bool planar) {
  if (!e->begun || !(planar ? e->planarExtractor != nullptr : e->mcuConverter != nullptr)) return QVB_E_WRONG_STATE;
  if (t->colorMode != e->inputColorMode) return QVB_E_BAD_COLOR_MODE;
  if (t->width == 0 || t->height == 0 || t->height > e->mcuHeight) return QVB_E_BAD_ARG;
  if (!planar) {
    if (!t->planes[0].data || uint64_t(t->planes[0].pitch) < 4ull * t->width) return QVB_E_BAD_ARG;
  } else {
    const uint64_t chromaWidth = (uint64_t(t->width) + 1) / 2;
    if (!t->planes[0].data || t->planes[0].pitch < t->width) return QVB_E_BAD_ARG;
    for (uint32_t c = 1; c < 3; ++c)
      if (!t->planes[c].data || t->planes[c].pitch < chromaWidth) return QVB_E_BAD_ARG;
  }
  const uint64_t units = uint64_t(mcusAcross(t->width, e->mcuWidth)) * e->blocksPerMcu;
  if (units > unitsLeft(e)) return QVB_E_WRONG_STATE;
  return QVB_OK;
}

// Copies the MCU at column x of a 32-bit tile into a pixel block of
// mcuWidth x mcuHeight, mirroring missing rows and columns.
void gatherPixels(const LojpegEncoder* e, const LojpegEncoderTile* t, uint32_t x, uint32_t* block) {
  const uint32_t w = e->mcuWidth, h = e->mcuHeight;
  const uint32_t cols = t->width - x < w ? t->width - x : w;
  const uint32_t rows = t->height < h ? t->height : h;
  for (uint32_t r = 0; r < h; ++r) {
    const uint8_t* src = t->planes[0].data + uint64_t(mirror(r, rows)) * t->planes[0].pitch + 4ull * x;
    uint32_t* dst = block + r * w;
    std::memcpy(dst, src, 4 * cols);
    for (uint32_t c = cols; c < w; ++c) dst[c] = dst[mirror(c, cols)];
  }
}

// The MCU-row operation makes room before the MCU, locking again after a
// lock that asked to be repeated, so a resumed call goes straight to it.
inline DRESULT codeOneMcu(LojpegEncoder* e, const uint8_t* y, const uint8_t* cb, const uint8_t* cr) {
  LojpegMcuEncoder* m = e->mcuEncoder;
  return m->encodeRows(m->state, y, cb, cr, 1);
}

inline DRESULT codeMcuBuffer(LojpegEncoder* e) {
  uint32_t oy = 0, ocb = 0, ocr = 0;
  lojpegGetMcuPlaneOffsets(e, &oy, &ocb, &ocr);
  return codeOneMcu(e, e->mcuBuffer + oy, e->mcuBuffer + ocb, e->mcuBuffer + ocr);
}

// Chroma of a planar MCU: copies the real samples of one plane and mirrors
// the rest. Padded columns follow the luma mirror (for an odd number of
// luma columns the last real chroma column is not repeated first).
void extractChroma(const LojpegTilePlane& plane, uint32_t x, uint32_t lumaCols, uint32_t realRows, uint32_t cw,
                   uint32_t ch, uint8_t* out) {
  const uint32_t realCols = (lumaCols + 1) / 2;
  for (uint32_t r = 0; r < ch; ++r) {
    const uint8_t* src = plane.data + uint64_t(mirror(r, realRows)) * plane.pitch + x / 2;
    uint8_t* dst = out + r * cw;
    std::memcpy(dst, src, realCols);
    for (uint32_t c = realCols; c < cw; ++c) dst[c] = src[mirror(2 * c, lumaCols) / 2];
  }
}

template <uint32_t SV>
void extractPlanar(const LojpegEncoderTile* t, uint32_t x, uint32_t mcuWidth, uint32_t mcuHeight, uint8_t* yArea,
                   uint8_t* cbArea, uint8_t* crArea) {
  const uint32_t cols = t->width - x < mcuWidth ? t->width - x : mcuWidth;
  const uint32_t rows = t->height < mcuHeight ? t->height : mcuHeight;
  for (uint32_t r = 0; r < mcuHeight; ++r) {
    const uint8_t* src = t->planes[0].data + uint64_t(mirror(r, rows)) * t->planes[0].pitch + x;
    uint8_t* dst = yArea + r * mcuWidth;
    std::memcpy(dst, src, cols);
    for (uint32_t c = cols; c < mcuWidth; ++c) dst[c] = dst[mirror(c, cols)];
  }
  const uint32_t chromaRows = (rows + SV - 1) / SV;
  extractChroma(t->planes[1], x, cols, chromaRows, mcuWidth / 2, mcuHeight / SV, cbArea);
  extractChroma(t->planes[2], x, cols, chromaRows, mcuWidth / 2, mcuHeight / SV, crArea);
}

}  // namespace

// ---- MCU converters ---------------------------------------------------------

void lojpegConvertArgbMcu(LojpegEncoder* e, const uint8_t* px, uint32_t pitch, uint8_t* out) {
  switch (e->header.componentCount == 1 ? LOJPEG_SAMPLING_GREY : e->header.samplingId) {
    case LOJPEG_SAMPLING_420:
      return argbToMcu<16, 16, 2, 2, true>(px, pitch, out);
    case LOJPEG_SAMPLING_422:
      return argbToMcu<16, 8, 2, 1, true>(px, pitch, out);
    case LOJPEG_SAMPLING_444:
      return argbToMcu<8, 8, 1, 1, true>(px, pitch, out);
    case LOJPEG_SAMPLING_GREY:
      if (e->mcuWidth == 8 && e->mcuHeight == 8) return argbToMcu<8, 8, 1, 1, false>(px, pitch, out);
      break;
    default:
      break;
  }
  genericToMcu<true>(e, px, pitch, out);
}

void lojpegConvertAyuvMcu(LojpegEncoder* e, const uint8_t* px, uint32_t pitch, uint8_t* out) {
  genericToMcu<false>(e, px, pitch, out);
}
void lojpegConvertAyuvMcu420(LojpegEncoder*, const uint8_t* px, uint32_t pitch, uint8_t* out) {
  ayuvToMcu<16, 16, 2, 2, true>(px, pitch, out);
}
void lojpegConvertAyuvMcu422(LojpegEncoder*, const uint8_t* px, uint32_t pitch, uint8_t* out) {
  ayuvToMcu<16, 8, 2, 1, true>(px, pitch, out);
}
void lojpegConvertAyuvMcu444(LojpegEncoder*, const uint8_t* px, uint32_t pitch, uint8_t* out) {
  ayuvToMcu<8, 8, 1, 1, true>(px, pitch, out);
}
void lojpegConvertAyuvMcu400(LojpegEncoder*, const uint8_t* px, uint32_t pitch, uint8_t* out) {
  ayuvToMcu<8, 8, 1, 1, false>(px, pitch, out);
}

void lojpegExtractYuv422PlanarMcu(const LojpegEncoderTile* t, uint32_t x, uint32_t mcuWidth, uint32_t mcuHeight,
                                  uint8_t* yArea, uint8_t* cbArea, uint8_t* crArea) {
  extractPlanar<1>(t, x, mcuWidth, mcuHeight, yArea, cbArea, crArea);
}
void lojpegExtractYuv420PlanarMcu(const LojpegEncoderTile* t, uint32_t x, uint32_t mcuWidth, uint32_t mcuHeight,
                                  uint8_t* yArea, uint8_t* cbArea, uint8_t* crArea) {
  extractPlanar<2>(t, x, mcuWidth, mcuHeight, yArea, cbArea, crArea);
}

void lojpegGetMcuPlaneOffsets(const LojpegEncoder* e, uint32_t* y, uint32_t* cb, uint32_t* cr) {
  const uint32_t id = e->header.samplingId;
  const uint32_t h0 = (id >> 20) & 15, v0 = (id >> 16) & 15, h1 = (id >> 12) & 15, v1 = (id >> 8) & 15;
  if (y) *y = 0;
  if (cb) *cb = 64 * h0 * v0;
  if (cr) *cr = 64 * (h0 * v0 + h1 * v1);
}

// ---- add-block operations -----------------------------------------------------

// Entry of the resumable tile operations: a fresh call checks the tile; a
// resumed one must stand at its pending MCU (whose pixels are already in the
// MCU buffer). Anything but QVB_OK has finished the frame and is returned.
static DRESULT enterTileOperation(qvb::ResumeFrame& f, LojpegEncoder* e, const LojpegEncoderTile* t, bool planar,
                                  bool* pending) {
  *pending = f.label() == kCodePending;
  if (*pending) return QVB_OK;
  if (f.label() != 0) return f.finish(QVB_E_WRONG_STATE);
  if (DRESULT r = checkTile(e, t, planar); r != QVB_OK) return f.finish(r);
  return QVB_OK;
}

DRESULT lojpegEncodeRowStep(qvbcrt* context, LojpegEncoder* e, const LojpegEncoderTile* t, uint32_t) {
  if (!e || !t) return QVB_E_BAD_ARG;
  qvb::ResumeFrame f(context);
  if (!f.ok()) return f.enterError();
  bool pending = false;
  if (DRESULT r = enterTileOperation(f, e, t, false, &pending); r != QVB_OK) return r;
  const uint32_t w = e->mcuWidth, h = e->mcuHeight;
  const uint32_t n = mcusAcross(t->width, w);
  uint32_t block[LOJPEG_MAX_MCU_PIXELS];
  for (uint32_t i = uint32_t(f.saved()); i < n; ++i) {
    if (!pending) {
      const uint32_t x = i * w;
      if (t->width - x >= w && t->height >= h) {
        // The tile's rows lie a whole picture row apart: fetch those of an
        // MCU a few columns ahead, or every MCU waits for its 16 rows.
        if (t->width - x >= (kPrefetchMcus + 1) * w)
          for (uint32_t r = 0; r < h; ++r)
            __builtin_prefetch(t->planes[0].data + uint64_t(r) * t->planes[0].pitch + 4ull * (x + kPrefetchMcus * w));
        e->mcuConverter(e, t->planes[0].data + 4ull * x, t->planes[0].pitch, e->mcuBuffer);
      } else {
        gatherPixels(e, t, x, block);
        e->mcuConverter(e, reinterpret_cast<const uint8_t*>(block), 4 * w, e->mcuBuffer);
      }
    }
    pending = false;
    f.saved() = i;
    f.setLabel(kCodePending);
    if (DRESULT r = codeMcuBuffer(e); r != QVB_OK) return f.stop(r);
  }
  return f.finish(QVB_OK);
}

DRESULT lojpegAddPlanarTile(qvbcrt* context, LojpegEncoder* e, const LojpegEncoderTile* t, uint32_t) {
  if (!e || !t) return QVB_E_BAD_ARG;
  qvb::ResumeFrame f(context);
  if (!f.ok()) return f.enterError();
  bool pending = false;
  if (DRESULT r = enterTileOperation(f, e, t, true, &pending); r != QVB_OK) return r;
  const uint32_t w = e->mcuWidth, h = e->mcuHeight;
  const uint32_t n = mcusAcross(t->width, w);
  // MCUs coded straight from the planes: whole ones of a full MCU row.
  const uint32_t direct = t->height == h ? t->width / w : 0;
  uint32_t i = uint32_t(f.saved());
  if (i < direct) {
    PitchOverride pitches(e, t);
    for (; i < direct; ++i) {
      f.saved() = i;
      f.setLabel(kCodePending);
      const uint64_t x = uint64_t(i) * w;
      const DRESULT r = codeOneMcu(e, t->planes[0].data + x, t->planes[1].data + x / 2, t->planes[2].data + x / 2);
      if (r != QVB_OK) return f.stop(r);
    }
    pending = false;
  }
  uint32_t oy = 0, ocb = 0, ocr = 0;
  lojpegGetMcuPlaneOffsets(e, &oy, &ocb, &ocr);
  for (; i < n; ++i) {
    if (!pending)
      e->planarExtractor(t, i * w, w, h, e->mcuBuffer + oy, e->mcuBuffer + ocb, e->mcuBuffer + ocr);
    pending = false;
    f.saved() = i;
    f.setLabel(kCodePending);
    if (DRESULT r = codeMcuBuffer(e); r != QVB_OK) return f.stop(r);
  }
  return f.finish(QVB_OK);
}

// ---- single MCUs ----------------------------------------------------------------

namespace {

template <bool kForceArgb>
DRESULT addOneMcu(qvbcrt* context, LojpegEncoder* e, const uint8_t* pixels, uint32_t pitch) {
  if (!e || !pixels) return QVB_E_BAD_ARG;
  qvb::ResumeFrame f(context);
  if (!f.ok()) return f.enterError();
  if (f.label() == 0) {
    if (!e->begun) return f.finish(QVB_E_WRONG_STATE);
    if (kForceArgb ? false : !e->mcuConverter) return f.finish(QVB_E_BAD_COLOR_MODE);
    if (uint64_t(pitch) < 4ull * e->mcuWidth) return f.finish(QVB_E_BAD_ARG);
    if (unitsLeft(e) < e->blocksPerMcu) return f.finish(QVB_E_WRONG_STATE);
    if (kForceArgb)
      lojpegConvertArgbMcu(e, pixels, pitch, e->mcuBuffer);
    else
      e->mcuConverter(e, pixels, pitch, e->mcuBuffer);
    f.setLabel(kCodePending);
  } else if (f.label() != kCodePending) {
    return f.finish(QVB_E_WRONG_STATE);
  }
  if (DRESULT r = codeMcuBuffer(e); r != QVB_OK) return f.stop(r);
  return f.finish(QVB_OK);
}

}  // namespace

DRESULT lojpeg_addMcuBlock(qvbcrt* context, LojpegEncoder* e, const uint8_t* pixels, uint32_t pitch) {
  return addOneMcu<false>(context, e, pixels, pitch);
}

DRESULT lojpeg_addMcuBlockArgb(qvbcrt* context, LojpegEncoder* e, const uint8_t* pixels, uint32_t pitch) {
  return addOneMcu<true>(context, e, pixels, pitch);
}

// ---- choice of the input functions ---------------------------------------------

namespace lojpeg_detail {

void selectInputFunctions(LojpegEncoder* e) {
  e->addBlock = nullptr;
  e->mcuConverter = nullptr;
  e->planarExtractor = nullptr;
  const uint32_t id = e->header.samplingId;
  switch (e->inputColorMode) {
    case LOJPEG_INPUT_AYUV4444:
      e->addBlock = lojpegEncodeRowStep;
      switch (e->header.componentCount == 1 ? LOJPEG_SAMPLING_GREY : id) {
        case LOJPEG_SAMPLING_420:
          e->mcuConverter = lojpegConvertAyuvMcu420;
          break;
        case LOJPEG_SAMPLING_422:
          e->mcuConverter = lojpegConvertAyuvMcu422;
          break;
        case LOJPEG_SAMPLING_444:
          e->mcuConverter = lojpegConvertAyuvMcu444;
          break;
        case LOJPEG_SAMPLING_GREY:
          e->mcuConverter = (e->mcuWidth == 8 && e->mcuHeight == 8) ? lojpegConvertAyuvMcu400 : lojpegConvertAyuvMcu;
          break;
        default:
          e->mcuConverter = lojpegConvertAyuvMcu;
          break;
      }
      break;
    case LOJPEG_INPUT_ARGB8888:
      e->addBlock = lojpegEncodeRowStep;
      e->mcuConverter = lojpegConvertArgbMcu;
      break;
    case LOJPEG_INPUT_YUV422P:
      if (id == LOJPEG_SAMPLING_422 && e->header.componentCount == 3) {
        e->addBlock = lojpegAddPlanarTile;
        e->planarExtractor = lojpegExtractYuv422PlanarMcu;
      }
      break;
    case LOJPEG_INPUT_YUV420P:
      if (id == LOJPEG_SAMPLING_420 && e->header.componentCount == 3) {
        e->addBlock = lojpegAddPlanarTile;
        e->planarExtractor = lojpegExtractYuv420PlanarMcu;
      }
      break;
    default:
      break;
  }
}

}  // namespace lojpeg_detail
