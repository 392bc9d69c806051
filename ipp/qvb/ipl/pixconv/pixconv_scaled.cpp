/* Scaled row converters: one template for the twenty members, by source
 * layout and destination policy. Per output row one float multiply picks
 * the band row; per pixel one addition of the 16.16 column step and shifts.
 *
 * The caller is meant to choose colStep, rowScale and rowOffset so that
 * every sample lies in the band, but the row comes from a float product
 * that can round past the band's edge; the sampled row and column are
 * therefore held inside the band (identical output for in-band positions),
 * and output rows that fall outside the destination are skipped. */
#include "qvb/ipl/pixconv/pixconv_scaled.h"

#include "qvb/ipl/pixconv/pixconv_kernels.h"

namespace qvpix {
namespace {

enum class Band { kYuv420, kYuv422, kYuv444, kAyuv };

/* trunc(n * rowScale) in single precision, saturated to the int32 range. */
int64_t scaledRow(int32_t n, float rowScale) {
  const float f = static_cast<float>(n) * rowScale;
  if (!(f > -2147483648.0f)) return INT32_MIN; /* NaN too */
  if (!(f < 2147483648.0f)) return INT32_MAX;
  return static_cast<int32_t>(f);
}

template <class D, Band S>
void scaledRows(const DTBitmap* src, const DTRect* outRect, const DTRect* dstRect, uint32_t colStep,
                float rowScale, int32_t rowOffset, DTBitmap* dst) {
  constexpr int kSX = (S == Band::kYuv420 || S == Band::kYuv422) ? 1 : 0;
  constexpr int kSY = S == Band::kYuv420 ? 1 : 0;
  const int32_t width = dst->width;
  const int32_t bandW = src->width, bandH = src->height;
  if (outRect->height < 1 || width < 1 || bandW < 1 || bandH < 1) return;
  const uint32_t lastCol = static_cast<uint32_t>(bandW - 1);
  const size_t ds = planeStride(dst, 0);
  for (int64_t k = 0; k < outRect->height; ++k) {
    const int64_t n = outRect->y + k;
    const int64_t dy = static_cast<int64_t>(dstRect->y) + k;
    if (dy < 0 || dy >= dst->height) continue;
    int64_t s = scaledRow(static_cast<int32_t>(n), rowScale) - rowOffset;
    s = s < 0 ? 0 : (s >= bandH ? bandH - 1 : s);
    const size_t cs = static_cast<size_t>(s >> kSY);
    const uint8_t* y = planeData(src, 0) + static_cast<size_t>(s) * planeStride(src, 0);
    const uint8_t* u = S == Band::kAyuv ? nullptr : planeData(src, 1) + cs * planeStride(src, 1);
    const uint8_t* v = S == Band::kAyuv ? nullptr : planeData(src, 2) + cs * planeStride(src, 2);
    uint8_t* __restrict out = planeDataMut(dst, 0) + static_cast<size_t>(dy) * ds;
    const uint8_t* dither = kDitherA[n & 3];
    uint32_t p = 0;
    for (int32_t i = 0; i < width; ++i, p += colStep) {
      uint32_t c = p >> 16;
      c = c > lastCol ? lastCol : c;
      if constexpr (S == Band::kAyuv) {
        const uint8_t* q = y + 4 * static_cast<size_t>(c);
        D::put(out + i * D::kBytes, q[1], D::chroma(q[2], q[3]), 255, dither[i & 3]);
      } else {
        const uint32_t cc = c >> kSX;
        D::put(out + i * D::kBytes, y[c], D::chroma(u[cc], v[cc]), 255, dither[i & 3]);
      }
    }
  }
}

}  // namespace
}  // namespace qvpix

using namespace qvpix;

#define QV_SCALED_MEMBER(name, D, S) \
  QV_PIXCONV_SCALED_DECL(name) { scaledRows<D, S>(src, outRect, dstRect, colStep, rowScale, rowOffset, dst); }

using ScaledDither = ToRgb565Dither<kRowDitherBias>;
using ScaledArgb = ToArgb<Formula::kQ7>;
using ScaledBgra = ToBgra<Formula::kQ7>;
using ScaledRgba = ToRgba<Formula::kQ7>;

QV_SCALED_MEMBER(pixconv_YUV420PToRGB565FD_scaled, ScaledDither, Band::kYuv420)
QV_SCALED_MEMBER(pixconv_YUV422PToRGB565FD_scaled, ScaledDither, Band::kYuv422)
QV_SCALED_MEMBER(pixconv_YUV444PToRGB565FD_scaled, ScaledDither, Band::kYuv444)
QV_SCALED_MEMBER(pixconv_AYUV4444ToRGB565FD_scaled, ScaledDither, Band::kAyuv)
QV_SCALED_MEMBER(pixconv_YUV420PToARGB8888_scaled, ScaledArgb, Band::kYuv420)
QV_SCALED_MEMBER(pixconv_YUV422PToARGB8888_scaled, ScaledArgb, Band::kYuv422)
QV_SCALED_MEMBER(pixconv_YUV444PToARGB8888_scaled, ScaledArgb, Band::kYuv444)
QV_SCALED_MEMBER(pixconv_AYUV4444ToARGB8888_scaled, ScaledArgb, Band::kAyuv)
QV_SCALED_MEMBER(pixconv_YUV420PToBGRA8888_scaled, ScaledBgra, Band::kYuv420)
QV_SCALED_MEMBER(pixconv_YUV422PToBGRA8888_scaled, ScaledBgra, Band::kYuv422)
QV_SCALED_MEMBER(pixconv_YUV444PToBGRA8888_scaled, ScaledBgra, Band::kYuv444)
QV_SCALED_MEMBER(pixconv_AYUV4444ToBGRA8888_scaled, ScaledBgra, Band::kAyuv)
QV_SCALED_MEMBER(pixconv_YUV420PToRGBA8888_scaled, ScaledRgba, Band::kYuv420)
QV_SCALED_MEMBER(pixconv_YUV422PToRGBA8888_scaled, ScaledRgba, Band::kYuv422)
QV_SCALED_MEMBER(pixconv_YUV444PToRGBA8888_scaled, ScaledRgba, Band::kYuv444)
QV_SCALED_MEMBER(pixconv_AYUV4444ToRGBA8888_scaled, ScaledRgba, Band::kAyuv)
QV_SCALED_MEMBER(pixconv_YUV420PToAYUV4444_scaled, ToAyuv, Band::kYuv420)
QV_SCALED_MEMBER(pixconv_YUV422PToAYUV4444_scaled, ToAyuv, Band::kYuv422)
QV_SCALED_MEMBER(pixconv_YUV444PToAYUV4444_scaled, ToAyuv, Band::kYuv444)
QV_SCALED_MEMBER(pixconv_AYUV4444ToAYUV4444_scaled, ToAyuv, Band::kAyuv)
