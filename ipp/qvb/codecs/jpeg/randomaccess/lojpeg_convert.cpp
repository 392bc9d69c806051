// MCU converter selection and the generic MCU converters.
//
// The selection is one constexpr table (sampling id x output mode) over the
// fixed-size converters of the pixel layer, with the generic converters for
// every other sampling and for RGB-coded pictures that are not plain 4:4:4.
// What is hard: every chosen converter must write exactly MCU width x MCU
// height pixels of the destination's own pixel size; the fixed-size members
// have one MCU size each, so an RGB picture with subsampling, or an RGB
// picture asked for a byte order the two RGB members do not give, must go
// to a generic converter (with R, G, B semantics) rather than keep a
// converter of another size. The generic converters read the block only
// through the layout of the components that exist.
#include <cstring>

#include "qvb/codecs/jpeg/randomaccess/lojpeg_convert.h"
#include "qvb/codecs/jpeg/randomaccess/lojpeg_decoder.h"
#include "qvb/codecs/jpeg/randomaccess/lojpeg_internal.h"
#include "qvb/ipl/pixconv/pixconv_color.h"
#include "qvf/base/qvbmath.h"

namespace {

using qvpix::clamp255;

enum class Out { kAyuv, kArgb, kBgra, kRgba, kRgb565 };
// What the planes hold: Y, Cb, Cr; grey; R, G, B; or some of Y, Cb, Cr
// (AYUV4444 output only: missing chroma is 128).
enum class Planes { kYcc, kGrey, kRgb, kPartialYcc };

template <Out O>
constexpr uint32_t kBytes = O == Out::kRgb565 ? 2u : 4u;

// The 16.16 JFIF conversion of the generic converters, with the offsets of
// Cb and Cr folded into the constants.
inline qvpix::Rgb yccToRgbGeneric(int y, int cb, int cr) {
  return {clamp255(y + ((cr * 0x166E9 - 0xB2F480) >> 16)),
          clamp255(y - ((cb * 0x581A + cr * 0xB6D2 - 0x86F601) >> 16)),
          clamp255(y + ((cb * 0x1C5A2 - 0xE25100) >> 16))};
}

template <Out O>
inline void putRgb(uint8_t* p, int r, int g, int b) {
  if constexpr (O == Out::kArgb) {
    p[0] = 0xFF, p[1] = uint8_t(r), p[2] = uint8_t(g), p[3] = uint8_t(b);
  } else if constexpr (O == Out::kBgra) {
    p[0] = uint8_t(b), p[1] = uint8_t(g), p[2] = uint8_t(r), p[3] = 0xFF;
  } else if constexpr (O == Out::kRgba) {
    p[0] = uint8_t(r), p[1] = uint8_t(g), p[2] = uint8_t(b), p[3] = 0xFF;
  } else if constexpr (O == Out::kRgb565) {
    const uint16_t v = qvpix::packRgb565(r, g, b);  // truncating, no dither
    p[0] = uint8_t(v), p[1] = uint8_t(v >> 8);
  } else {
    const qvpix::Ycc c = qvpix::rgbToYcc(r, g, b);
    p[0] = 0xFF, p[1] = uint8_t(c.y), p[2] = uint8_t(c.cb), p[3] = uint8_t(c.cr);
  }
}

template <Out O>
inline void putYcc(uint8_t* p, int y, int cb, int cr) {
  if constexpr (O == Out::kAyuv) {
    p[0] = 0xFF, p[1] = uint8_t(y), p[2] = uint8_t(cb), p[3] = uint8_t(cr);
  } else {
    const qvpix::Rgb c = yccToRgbGeneric(y, cb, cr);
    putRgb<O>(p, c.r, c.g, c.b);
  }
}

template <Out O, Planes P>
void convertBlock(const uint8_t* block, uint8_t* dst, uint32_t stride, const LojpegDecoder* d) {
  const uint32_t width = d->base.mcuWidth, height = d->base.mcuHeight;
  const LojpegMcuLayout* const L = d->layout;
  const uint32_t planes = P == Planes::kGrey ? 1u : P == Planes::kPartialYcc ? d->layoutComponents : 3u;
  for (uint32_t py = 0; py < height; ++py, dst += stride) {
    const uint8_t* row[3] = {nullptr, nullptr, nullptr};
    for (uint32_t k = 0; k < planes; ++k) row[k] = block + L[k].offset + ((py >> L[k].vShift) << L[k].rowLog2);
    const uint32_t h0 = L[0].hShift, h1 = L[1].hShift, h2 = L[2].hShift;
    uint8_t* p = dst;
    for (uint32_t px = 0; px < width; ++px, p += kBytes<O>) {
      const int a = row[0][px >> h0];
      if constexpr (P == Planes::kGrey) {
        if constexpr (O == Out::kAyuv) {
          putYcc<O>(p, a, 128, 128);
        } else {
          putRgb<O>(p, a, a, a);
        }
      } else if constexpr (P == Planes::kPartialYcc) {
        putYcc<O>(p, a, row[1] ? row[1][px >> h1] : 128, row[2] ? row[2][px >> h2] : 128);
      } else if constexpr (P == Planes::kRgb) {
        putRgb<O>(p, a, row[1][px >> h1], row[2][px >> h2]);
      } else {
        putYcc<O>(p, a, row[1][px >> h1], row[2][px >> h2]);
      }
    }
  }
}

// The exported generic converters: Y, Cb, Cr or grey by component count.
template <Out O>
void convertYcc(const uint8_t* block, void* out, uint32_t stride, void* context) {
  const auto* d = static_cast<const LojpegDecoder*>(context);
  auto* dst = static_cast<uint8_t*>(out);
  const uint32_t n = d->base.header ? d->base.header->componentCount : 0;
  if (n == 3) {
    convertBlock<O, Planes::kYcc>(block, dst, stride, d);
  } else if (n == 1) {
    convertBlock<O, Planes::kGrey>(block, dst, stride, d);
  } else if constexpr (O == Out::kAyuv) {
    if (d->layoutComponents) convertBlock<O, Planes::kPartialYcc>(block, dst, stride, d);
  }
}

// RGB-coded pictures (three components stored as R, G, B).
template <Out O>
void convertRgb(const uint8_t* block, void* out, uint32_t stride, void* context) {
  const auto* d = static_cast<const LojpegDecoder*>(context);
  if (d->layoutComponents == 3) convertBlock<O, Planes::kRgb>(block, static_cast<uint8_t*>(out), stride, d);
}

constexpr uint32_t kModes[5] = {64u, 4u, 0x100u, 0x1004u, 0x20u};

struct SelectionRow {
  uint32_t sampling;
  PixconvMcuFunc convert[5];
};

constexpr SelectionRow kTable[] = {
    {0x111111u,
     {pixconv_MCU_YUV444ToAYUV4444, pixconv_MCU_YUV444ToARGB8888, pixconv_MCU_YUV444ToBGRA8888,
      pixconv_MCU_YUV444ToRGBA8888, pixconv_MCU_YUV444ToRGB565FD}},
    {0x110000u,
     {pixconv_MCU_YUV400ToAYUV4444, pixconv_MCU_YUV400ToARGB8888, pixconv_MCU_YUV400ToBGRA8888,
      pixconv_MCU_YUV400ToRGBA8888, pixconv_MCU_YUV400ToRGB565FD}},
    {0x211111u,
     {pixconv_MCU_YUV422ToAYUV4444, pixconv_MCU_YUV422ToARGB8888, pixconv_MCU_YUV422ToBGRA8888,
      pixconv_MCU_YUV422ToRGBA8888, pixconv_MCU_YUV422ToRGB565FD}},
    {0x221111u,
     {pixconv_MCU_YUV420ToAYUV4444, pixconv_MCU_YUV420ToARGB8888, pixconv_MCU_YUV420ToBGRA8888,
      pixconv_MCU_YUV420ToRGBA8888, pixconv_MCU_YUV420ToRGB565FD}},
};
constexpr PixconvMcuFunc kGeneric[5] = {lojpeg_mcuToAYUV4444Generic, lojpeg_mcuToARGB8888Generic,
                                        lojpeg_mcuToBGRA8888Generic, lojpeg_mcuToRGBA8888Generic,
                                        lojpeg_mcuToRGB565FDGeneric};
constexpr PixconvMcuFunc kRgbGeneric[5] = {mcuRgbToAYUV4444Generic, mcuRgbToARGB8888Generic,
                                           mcuRgbToBGRA8888Generic, mcuRgbToRGBA8888Generic,
                                           mcuRgbToRGB565Generic};

int modeColumn(uint32_t mode) {
  for (int i = 0; i < 5; ++i)
    if (kModes[i] == mode) return i;
  return -1;
}

// 1 when blocks cached for this output mode may be in the 768-byte best
// layout (4:2:0 in best subsampling, ARGB8888 or AYUV4444 output).
uint32_t layoutGroup(const LojpegDecoder* d) {
  const uint32_t mode = d->outputColorMode;
  return d->subsamplingMode == 0 && effectiveSamplingId(d) == 0x221111u && (mode == 4u || mode == 64u) ? 1u : 0u;
}

}  // namespace

void mcuRgbToAYUV4444Generic(const uint8_t* b, void* o, uint32_t s, void* c) { convertRgb<Out::kAyuv>(b, o, s, c); }
void mcuRgbToARGB8888Generic(const uint8_t* b, void* o, uint32_t s, void* c) { convertRgb<Out::kArgb>(b, o, s, c); }
void mcuRgbToBGRA8888Generic(const uint8_t* b, void* o, uint32_t s, void* c) { convertRgb<Out::kBgra>(b, o, s, c); }
void mcuRgbToRGBA8888Generic(const uint8_t* b, void* o, uint32_t s, void* c) { convertRgb<Out::kRgba>(b, o, s, c); }
void mcuRgbToRGB565Generic(const uint8_t* b, void* o, uint32_t s, void* c) { convertRgb<Out::kRgb565>(b, o, s, c); }

void lojpeg_mcuToAYUV4444Generic(const uint8_t* b, void* o, uint32_t s, void* c) { convertYcc<Out::kAyuv>(b, o, s, c); }
void lojpeg_mcuToARGB8888Generic(const uint8_t* b, void* o, uint32_t s, void* c) { convertYcc<Out::kArgb>(b, o, s, c); }
void lojpeg_mcuToBGRA8888Generic(const uint8_t* b, void* o, uint32_t s, void* c) { convertYcc<Out::kBgra>(b, o, s, c); }
void lojpeg_mcuToRGBA8888Generic(const uint8_t* b, void* o, uint32_t s, void* c) { convertYcc<Out::kRgba>(b, o, s, c); }
void lojpeg_mcuToRGB565FDGeneric(const uint8_t* b, void* o, uint32_t s, void* c) {
  convertYcc<Out::kRgb565>(b, o, s, c);
}

uint32_t effectiveSamplingId(const LojpegDecoder* d) {
  const qvbjpegHeader* h = d->base.header;
  if (!h) return 0;
  return h->componentCount == 1 ? 0x110000u : h->samplingId;
}

void setupColorConversionFunctions(LojpegDecoder* d) {
  const uint32_t group = layoutGroup(d);
  if (group != d->cacheLayoutGroup) {
    dropCachedBlocks(d->cache);
    d->cacheLayoutGroup = group;
  }
  const int column = modeColumn(d->outputColorMode);
  if (column < 0 || !d->base.header) return;
  const uint32_t sampling = effectiveSamplingId(d);
  if (qvbjpeg_getJPGColorType(d->base.header) == QVBJPEG_COLOR_RGB) {
    if (sampling == 0x111111u && d->outputColorMode == 64u) {
      d->mcuConverter = pixconv_MCU_RGB444ToAYUV4444;
    } else if (sampling == 0x111111u && d->outputColorMode == 4u) {
      d->mcuConverter = pixconv_MCU_YUV444ToAYUV4444;  // A, R, G, B: the planes interleaved unchanged
    } else {
      d->mcuConverter = kRgbGeneric[column];
    }
    return;
  }
  for (const SelectionRow& row : kTable) {
    if (row.sampling == sampling) {
      d->mcuConverter = row.convert[column];
      return;
    }
  }
  d->mcuConverter = kGeneric[column];
}

void computeMcuBufferLayout(LojpegDecoder* d) {
  std::memset(d->layout, 0, sizeof d->layout);
  d->layoutComponents = 0;
  const qvbjpegHeader* h = d->base.header;
  if (!h || d->base.mcuWidth == 0 || d->base.mcuHeight == 0) return;
  const uint32_t n = h->componentCount < LOJPEG_LAYOUT_COMPONENTS ? h->componentCount : LOJPEG_LAYOUT_COMPONENTS;
  const uint32_t logW = qvbmath_ilog2(d->base.mcuWidth), logH = qvbmath_ilog2(d->base.mcuHeight);
  uint32_t offset = 0;
  for (uint32_t k = 0; k < n; ++k) {
    const uint32_t hf = d->base.hSampling[k], vf = d->base.vSampling[k];
    if (hf == 0 || vf == 0) return;  // the geometry did not describe it
    const uint32_t logRow = qvbmath_ilog2(8u * hf), logRows = qvbmath_ilog2(8u * vf);
    d->layout[k] = {offset, logRow, logW - logRow, logH - logRows};
    offset += 64u * hf * vf;
  }
  d->layoutComponents = n;
}
