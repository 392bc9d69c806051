/* The planar scanline collector: creation for any JPEG sampling, the
 * conversions to a 4:2:0 collector and to AYUV4444 pixels, and the scaler
 * that gathers reduced bands into another collector.
 *
 * What is hard: the geometry must hold a whole full-scale MCU of any
 * accepted sampling (factor 4 makes MCUs 32 samples wide or tall), so the
 * padding unit follows Hmax and Vmax; every reduction works in place on the
 * source planes, and a band that reduces to less than one row of a plane
 * (4:2:0 chroma at factor 16) is averaged with its neighbour bands into that
 * row instead of landing half a row into the plane. Writes are bounded by
 * the target's own plane sizes, reads by the source's. */
#include "qvb/ipl/pixconv/scanline/qvbscanline.h"

#include <cstring>

#include "qvf/base/qvberror.h"
#include "qvf/base/qvbsampling.h"
#include "qvf/base/qvbmath.h"
#include "qvf/osil/oslmem.h"

namespace qvscan {
namespace {

uint32_t samplingH(uint32_t code, int c) { return qvb_samplingH(code, uint32_t(c)); }
uint32_t samplingV(uint32_t code, int c) { return qvb_samplingV(code, uint32_t(c)); }

uint32_t componentCount(uint32_t code) {
  uint32_t n = 0;
  while (n < QVB_SCANLINE_MAX_COMPONENTS && samplingH(code, static_cast<int>(n)) != 0 &&
         samplingV(code, static_cast<int>(n)) != 0)
    ++n;
  return n;
}

int32_t collectorModeOf(uint32_t code) {
  switch (code) {
    case 0x211111: return yuv422p;
    case 0x221111: return yuv420p;
    case 0x111111: return yuv444p;
    default: return QVB_SCANLINE_MODE_OWN;
  }
}

/* Offsets of the planes inside the collector's buffer, from its geometry. */
void pointPlanesAt(const QvbScanline* s, uint8_t* base, DTBitmap* d) {
  const QvbScanlineComponents* k = s->components;
  size_t offset = 0;
  for (uint32_t c = 0; c < k->count; ++c) {
    const uint32_t stride = s->paddedWidth >> k->hShift[c];
    d->plane[c].stride = stride;
    d->plane[c].data = base + offset;
    offset += static_cast<size_t>(stride) * (s->paddedHeight >> k->vShift[c]);
  }
}

size_t bufferSize(const QvbScanline* s) {
  const QvbScanlineComponents* k = s->components;
  size_t total = 0;
  for (uint32_t c = 0; c < k->count; ++c)
    total += static_cast<size_t>(s->paddedWidth >> k->hShift[c]) * (s->paddedHeight >> k->vShift[c]);
  return total;
}

/* Own main planes again (a conversion may have pointed them elsewhere). */
void restoreOwnPlanes(QvbScanline* t) {
  if (!t->buffer) return;
  pointPlanesAt(t, t->buffer, &t->planes);
}

inline uint8_t avg2(unsigned a, unsigned b) { return static_cast<uint8_t>((a + b + 1) >> 1); }

}  // namespace
}  // namespace qvscan

using namespace qvscan;

DRESULT qvbscanline_createYuvPlanar(uint32_t samplingCode, uint32_t width, uint32_t height,
                                    uint32_t secondBuffer, QvbScanline** out) {
  if (!out) return QVB_E_BAD_ARG;
  *out = nullptr;
  if (width == 0 || height == 0) return QVB_E_BAD_ARG;
  const uint32_t count = componentCount(samplingCode);
  uint32_t hmax = 1, vmax = 1;
  for (uint32_t c = 0; c < count; ++c) {
    const uint32_t h = samplingH(samplingCode, static_cast<int>(c));
    const uint32_t v = samplingV(samplingCode, static_cast<int>(c));
    if (h == 3 || h > 4 || v == 3 || v > 4) return QVB_E_NOT_SUPPORTED;
    hmax = h > hmax ? h : hmax;
    vmax = v > vmax ? v : vmax;
  }
  /* A full-scale MCU is 8 * Hmax by 8 * Vmax samples. */
  const uint64_t unitW = 8u * hmax > 16u ? 8u * hmax : 16u;
  const uint64_t unitH = 8u * vmax > 16u ? 8u * vmax : 16u;
  const uint64_t pw = (static_cast<uint64_t>(width) + unitW - 1) / unitW * unitW;
  const uint64_t ph = (static_cast<uint64_t>(height) + unitH - 1) / unitH * unitH;
  /* Every plane is at most pw x ph; four of them must fit in 32 bits. */
  if (pw * ph * QVB_SCANLINE_MAX_COMPONENTS > UINT32_MAX || width > INT32_MAX || height > INT32_MAX)
    return QVB_E_NO_MEMORY;

  QvbScanline* s = nullptr;
  if (oslmem_allocReset(sizeof *s, reinterpret_cast<void**>(&s)) != QVB_OK) return QVB_E_NO_MEMORY;
  s->paddedWidth = static_cast<uint32_t>(pw);
  s->paddedHeight = static_cast<uint32_t>(ph);
  s->planes.width = static_cast<int32_t>(width);
  s->planes.height = static_cast<int32_t>(height);
  if (oslmem_allocReset(sizeof *s->components, reinterpret_cast<void**>(&s->components)) != QVB_OK) {
    qvbscanline_destroy(s);
    return QVB_E_NO_MEMORY;
  }
  QvbScanlineComponents* k = s->components;
  for (uint32_t c = 0; c < count; ++c) {
    k->hRatio[c] = hmax / samplingH(samplingCode, static_cast<int>(c));
    k->vRatio[c] = vmax / samplingV(samplingCode, static_cast<int>(c));
    k->hShift[c] = qvbmath_ilog2(k->hRatio[c]);
    k->vShift[c] = qvbmath_ilog2(k->vRatio[c]);
  }
  k->count = count;
  k->samplingCode = samplingCode;
  s->planes.mode = collectorModeOf(samplingCode);
  const size_t total = bufferSize(s);

  if (secondBuffer != 0 && total > 0) {
    // Room for three unsubsampled planes as well: the colour conversions of
    // RGB, CMYK and YCCK bands with subsampled components write full-size
    // Y, Cb and Cr there (each component replicated to every pixel).
    const size_t flat = static_cast<size_t>(s->paddedWidth) * s->paddedHeight * 3u;
    const size_t secondSize = total > flat ? total : flat;
    uint8_t* second = static_cast<uint8_t*>(oslmem_alloc(secondSize));
    if (!second) {
      qvbscanline_destroy(s);
      return QVB_E_NO_MEMORY;
    }
    // Like the first buffer: neutral samples, so a plane the conversion
    // leaves unwritten (the fourth of CMYK/YCCK rows) is never stale memory.
    std::memset(second, 128, secondSize);
    s->second.ownedMemory = second;
  }
  if (total > 0) {
    s->buffer = static_cast<uint8_t*>(oslmem_alloc(total));
    if (!s->buffer) {
      qvbscanline_destroy(s);
      return QVB_E_NO_MEMORY;
    }
    std::memset(s->buffer, 128, total);
  }
  pointPlanesAt(s, s->buffer, &s->planes);
  if (s->second.ownedMemory) {
    s->second.mode = s->planes.mode;
    s->second.width = s->planes.width;
    s->second.height = s->planes.height;
    pointPlanesAt(s, static_cast<uint8_t*>(s->second.ownedMemory), &s->second);
  }
  s->stride = s->planes.plane[0].stride;
  *out = s;
  return QVB_OK;
}

void qvbscanline_destroy(QvbScanline* collector) {
  if (!collector) return;
  oslmem_free(collector->second.ownedMemory);
  oslmem_free(collector->buffer);
  oslmem_free(collector->components);
  oslmem_free(collector);
}

void qvbscanline_convert(const QvbScanline* source, QvbScanline* target) {
  if (!source || !target) return;
  switch (source->planes.mode) {
    case yuv422p:
    case yuv420p:
    case yuv444p:
    case yuv422rp:
    case QVB_SCANLINE_MODE_OWN:
      qvbscanline_convertYuvPlanarYuv420P(source, target);
      break;
    default:
      break;
  }
}

void qvbscanline_convertYuvPlanarYuv420P(const QvbScanline* source, QvbScanline* target) {
  if (!source || !target || !source->components || !target->components) return;
  const QvbScanlineComponents* sk = source->components;
  const QvbScanlineComponents* tk = target->components;
  if (tk->count < 3) return; /* not a 4:2:0 collector */
  const uint32_t code = sk->samplingCode;
  restoreOwnPlanes(target);
  DTBitmap& t = target->planes;
  const DTBitmap& s = source->planes;

  if (code == 0x221111 || code == 0x211111) {
    for (int c = 0; c < 3; ++c) t.plane[c] = s.plane[c];
    t.width = s.width;
    t.height = s.height;
    if (code == 0x211111) {
      t.plane[1].stride *= 2;
      t.plane[2].stride *= 2;
    }
    return;
  }
  if (code == 0x110000 || (sk->count == 1)) {
    t.plane[0] = s.plane[0];
    return;
  }
  if (sk->count < 3) return;

  const uint32_t W = static_cast<uint32_t>(t.width), H = static_cast<uint32_t>(t.height);
  if (code == 0x111111) {
    /* Luma as is; chroma as the rounded mean of each 2 x 2 block. The last
     * column and row of an odd size take the padding samples beside them. */
    const uint32_t rows = H < source->paddedHeight ? H : source->paddedHeight;
    const uint32_t n = t.plane[0].stride < s.plane[0].stride ? t.plane[0].stride : s.plane[0].stride;
    for (uint32_t y = 0; y < rows && y < target->paddedHeight; ++y)
      std::memcpy(t.plane[0].data + size_t{y} * t.plane[0].stride, s.plane[0].data + size_t{y} * s.plane[0].stride, n);
    const uint32_t cw = (W + 1) / 2, ch = (H + 1) / 2;
    const uint32_t srcW = source->paddedWidth, srcH = source->paddedHeight;
    const uint32_t tcw = target->paddedWidth >> 1, tch = target->paddedHeight >> 1;
    for (int c = 1; c < 3; ++c) {
      const size_t ss = s.plane[c].stride, ts = t.plane[c].stride;
      for (uint32_t y = 0; y < ch && y < tch && 2 * y < srcH; ++y) {
        const uint8_t* a = s.plane[c].data + 2 * y * ss;
        const uint8_t* b = 2 * y + 1 < srcH ? a + ss : a;
        uint8_t* __restrict d = t.plane[c].data + y * ts;
        for (uint32_t x = 0; x < cw && x < tcw && 2 * x < srcW; ++x) {
          const uint32_t x1 = 2 * x + 1 < srcW ? 2 * x + 1 : 2 * x;
          d[x] = static_cast<uint8_t>((a[2 * x] + a[x1] + b[2 * x] + b[x1] + 2) >> 2);
        }
      }
    }
    return;
  }

  /* Any other sampling (4:4:0, the factor-4 samplings, four components
   * converted to YCbCr): point sampling of each component onto the 4:2:0
   * grid. Target sample (x, y) of plane c reads the source sample that
   * covers the same picture position. */
  for (int c = 0; c < 3; ++c) {
    const uint32_t tw = target->paddedWidth >> tk->hShift[c], th = target->paddedHeight >> tk->vShift[c];
    const uint32_t sw = source->paddedWidth >> sk->hShift[c], sh = source->paddedHeight >> sk->vShift[c];
    const uint32_t needW = (W + tk->hRatio[c] - 1) >> tk->hShift[c];
    const uint32_t needH = (H + tk->vRatio[c] - 1) >> tk->vShift[c];
    const uint32_t cols = needW < tw ? needW : tw, rows = needH < th ? needH : th;
    if (sw == 0 || sh == 0) continue;
    const size_t ss = s.plane[c].stride, ts = t.plane[c].stride;
    for (uint32_t y = 0; y < rows; ++y) {
      uint32_t sy = ((y << tk->vShift[c]) >> sk->vShift[c]);
      sy = sy < sh ? sy : sh - 1;
      const uint8_t* srow = s.plane[c].data + sy * ss;
      uint8_t* __restrict d = t.plane[c].data + y * ts;
      for (uint32_t x = 0; x < cols; ++x) {
        uint32_t sx = (x << tk->hShift[c]) >> sk->hShift[c];
        sx = sx < sw ? sx : sw - 1;
        d[x] = srow[sx];
      }
    }
  }
}

void qvbscanline_copyScanlineToImage_yuvp_ayuv4444(const DTBitmap* planeDescription,
                                                   const QvbScanlineComponents* components,
                                                   DTBitmap* bitmap) {
  if (!planeDescription || !components || !bitmap || components->count == 0) return;
  const DTBitmap& s = *planeDescription;
  const int32_t rows = s.height < bitmap->height ? s.height : bitmap->height;
  const int32_t cols = s.width < bitmap->width ? s.width : bitmap->width;
  if (rows < 1 || cols < 1) return;
  const size_t ds = bitmap->plane[0].stride & ~uint32_t{3};
  const uint32_t n = components->count;
  const uint32_t hs0 = components->hShift[0], vs0 = components->vShift[0];
  for (int32_t y = 0; y < rows; ++y) {
    uint8_t* __restrict d = bitmap->plane[0].data + static_cast<size_t>(y) * ds;
    const uint8_t* yr = s.plane[0].data + static_cast<size_t>(static_cast<uint32_t>(y) >> vs0) * s.plane[0].stride;
    if (n < 2) {
      for (int32_t x = 0; x < cols; ++x) {
        d[4 * x] = 255;
        d[4 * x + 1] = yr[static_cast<uint32_t>(x) >> hs0];
        d[4 * x + 2] = 128;
        d[4 * x + 3] = 128;
      }
      continue;
    }
    const uint32_t hs1 = components->hShift[1];
    const uint8_t* ur = s.plane[1].data + static_cast<size_t>(static_cast<uint32_t>(y) >> components->vShift[1]) * s.plane[1].stride;
    const uint8_t* vr = nullptr;
    uint32_t hs2 = 0;
    if (n >= 3) {
      hs2 = components->hShift[2];
      vr = s.plane[2].data + static_cast<size_t>(static_cast<uint32_t>(y) >> components->vShift[2]) * s.plane[2].stride;
    }
    for (int32_t x = 0; x < cols; ++x) {
      const uint32_t ux = static_cast<uint32_t>(x);
      d[4 * x] = 255;
      d[4 * x + 1] = yr[ux >> hs0];
      d[4 * x + 2] = ur[ux >> hs1];
      d[4 * x + 3] = vr ? vr[ux >> hs2] : 128;
    }
  }
}

DRESULT qvbscanline_createScaler(QvbScanline* target, uint32_t factor, QvbScanlineScaler** out) {
  if (!out) return QVB_E_BAD_ARG;
  *out = nullptr;
  if (!target || factor < 2 || (factor & (factor - 1)) != 0) return QVB_E_BAD_ARG;
  QvbScanlineScaler* s = nullptr;
  if (oslmem_allocReset(sizeof *s, reinterpret_cast<void**>(&s)) != QVB_OK) return QVB_E_NO_MEMORY;
  s->target = target;
  s->factor = factor;
  *out = s;
  return QVB_OK;
}

int32_t qvbscanline_isEmpty(const QvbScanlineScaler* scaler) { return !scaler || scaler->count == 0 ? 1 : 0; }

namespace qvscan {
namespace {

/* Target edges of a 4:2:0 collector: padding columns repeat the last real
 * column, padding rows the last real row (whole rows, padding included). */
void completeEdges(QvbScanline* t) {
  const DTBitmap& d = t->planes;
  const QvbScanlineComponents* k = t->components;
  const uint32_t W = static_cast<uint32_t>(d.width), H = static_cast<uint32_t>(d.height);
  if (W == 0 || H == 0) return;
  const uint32_t n = k->count < 3 ? k->count : 3;
  for (uint32_t c = 0; c < n; ++c) {
    const uint32_t pw = t->paddedWidth >> k->hShift[c], ph = t->paddedHeight >> k->vShift[c];
    const uint32_t lastCol = (W - 1) >> k->hShift[c], lastRow = (H - 1) >> k->vShift[c];
    const size_t st = d.plane[c].stride;
    uint8_t* p = d.plane[c].data;
    const uint32_t width = pw < st ? pw : static_cast<uint32_t>(st);
    if (lastCol + 1 < width)
      for (uint32_t y = 0; y < ph; ++y) std::memset(p + y * st + lastCol + 1, p[y * st + lastCol], width - lastCol - 1);
    for (uint32_t y = lastRow + 1; y < ph; ++y) std::memcpy(p + y * st, p + lastRow * st, width);
  }
}

}  // namespace
}  // namespace qvscan

int32_t qvbscanline_addScanline(QvbScanlineScaler* scaler, QvbScanline* source) {
  if (!scaler || !source || !scaler->target) return 0;
  QvbScanline* t = scaler->target;
  const QvbScanlineComponents* sk = source->components;
  const QvbScanlineComponents* tk = t->components;
  if (!sk || !tk) return 0;
  const uint32_t f = scaler->factor, lf = qvbmath_ilog2(f);
  const uint32_t n = sk->count < tk->count ? (sk->count < 3 ? sk->count : 3) : (tk->count < 3 ? tk->count : 3);

  for (uint32_t c = 0; c < n; ++c) {
    uint8_t* p = source->planes.plane[c].data;
    const size_t ss = source->planes.plane[c].stride;
    uint32_t w = source->paddedWidth >> sk->hShift[c];
    w = w < ss ? w : static_cast<uint32_t>(ss);
    const uint32_t bandRows = source->paddedHeight >> sk->vShift[c];
    uint32_t h = bandRows;
    if (w == 0 || h == 0) continue;

    /* Horizontal halvings, in place. */
    for (uint32_t pass = 0; pass < lf; ++pass) {
      const uint32_t nw = (w + 1) >> 1;
      for (uint32_t y = 0; y < h; ++y) {
        uint8_t* __restrict r = p + y * ss;
        const uint32_t pairs = w >> 1;
        for (uint32_t j = 0; j < pairs; ++j) r[j] = avg2(r[2 * j], r[2 * j + 1]);
        if (w & 1) r[pairs] = r[w - 1];
      }
      w = nw;
    }
    /* Vertical halvings inside the band; all but the last in place. */
    uint32_t inBand = 0;
    for (uint32_t hh = h; inBand < lf && hh > 1; hh = (hh + 1) >> 1) ++inBand;
    for (uint32_t pass = 0; pass + 1 < inBand; ++pass) {
      const uint32_t nh = (h + 1) >> 1;
      for (uint32_t i = 0; i < nh; ++i) {
        const uint8_t* a = p + 2 * i * ss;
        const uint8_t* b = 2 * i + 1 < h ? a + ss : a;
        uint8_t* __restrict d = p + i * ss;
        for (uint32_t x = 0; x < w; ++x) d[x] = avg2(a[x], b[x]);
      }
      h = nh;
    }
    const bool lastPair = inBand > 0;
    const uint32_t outRows = lastPair ? (h + 1) >> 1 : h;
    /* Bands that share one target row: 2^(lf - inBand). */
    const uint32_t shared = lf - inBand;
    /* Plane-c rows gathered so far, in the target's and the source's frame. */
    const uint32_t targetRow = (scaler->count >> tk->vShift[c]) >> lf;
    const uint32_t bandIndex = (scaler->count >> sk->vShift[c]) / bandRows;
    const uint32_t phase = shared ? bandIndex & ((1u << shared) - 1) : 0;

    const size_t ts = t->planes.plane[c].stride;
    uint32_t tw = t->paddedWidth >> tk->hShift[c];
    tw = tw < ts ? tw : static_cast<uint32_t>(ts);
    const uint32_t th = t->paddedHeight >> tk->vShift[c];
    const uint32_t cols = w < tw ? w : tw;
    for (uint32_t i = 0; i < outRows && targetRow + i < th; ++i) {
      const uint8_t* a = p + (lastPair ? 2 * i : i) * ss;
      const uint8_t* b = lastPair && 2 * i + 1 < h ? a + ss : a;
      uint8_t* __restrict d = t->planes.plane[c].data + (targetRow + i) * ts;
      if (phase == 0) {
        for (uint32_t x = 0; x < cols; ++x) d[x] = avg2(a[x], b[x]);
      } else {
        /* Running mean over the bands of this row. */
        const uint32_t j = phase;
        for (uint32_t x = 0; x < cols; ++x)
          d[x] = static_cast<uint8_t>((d[x] * j + avg2(a[x], b[x]) + (j + 1) / 2) / (j + 1));
      }
    }
  }

  scaler->count += source->paddedHeight;
  if (static_cast<uint64_t>(scaler->count) < static_cast<uint64_t>(t->paddedHeight) << lf) return 0;
  scaler->count = 0;
  completeEdges(t);
  return 1;
}
