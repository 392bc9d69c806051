/* The image scan targets: row groups of a collector written into a caller's
 * image or bitmap description, interleaved (32-bit RGB, RGB565 with ordered
 * dither, AYUV4444) or planar 4:2:0.
 *
 * What is hard: the scale choice splits the reduction between the decoder
 * (1/2/4/8), power-of-two halvings done here in place on the collector (up
 * to 16) and one nearest-neighbour resample; the row mapping of the
 * resample is computed in single precision exactly as the scaled converters
 * compute it, so a group's output rectangle and the rows the converter
 * samples agree. The planar target copies only the samples the reduced
 * group has (a larger target repeats the last one) and writes each chroma
 * row from the group that holds its even luma row, so odd y0, odd heights
 * and single-row groups (factor 16) all get their chroma. */
#include "qvb/ipl/pixconv/scanline/imagescanproc.h"

#include <cstring>

#include "qvf/base/qvberror.h"
#include "qvf/base/qvbmath.h"
#include "qvf/osil/oslmem.h"
#include "qvb/ipl/pixconv/pixconv_rows.h"
#include "qvb/ipl/pixconv/pixconv_scaled.h"

namespace qvscan {
namespace {

// The values index the plain and scaled arrays of TargetConverters, so their order must stay that
// of the converter tables: 4:4:4 comes before 4:2:2 here, unlike in pixconv_scaled.h.
enum SourceKind { kSrc420 = 0, kSrc444 = 1, kSrc422 = 2, kSrcAyuv = 3 };

// One converter set per destination format. imagescanproc_fillIn takes the entry from plain when
// hScale is 0 and from scaled otherwise, with a SourceKind as the index in both cases.
struct TargetConverters {
  PixconvRowFunc plain[4];
  PixconvScaledFunc scaled[4];
};

/* Columns: 4:2:0, 4:4:4, 4:2:2 planar sources, then AYUV4444. */
constexpr TargetConverters kToArgb = {
    {pixconv_YUV420PToARGB8888, pixconv_YUV444PToARGB8888, pixconv_YUV422PToARGB8888, pixconv_AYUV4444ToARGB8888},
    {pixconv_YUV420PToARGB8888_scaled, pixconv_YUV444PToARGB8888_scaled, pixconv_YUV422PToARGB8888_scaled,
     pixconv_AYUV4444ToARGB8888_scaled}};
constexpr TargetConverters kToBgra = {
    {pixconv_YUV420PToBGRA8888, pixconv_YUV444PToBGRA8888, pixconv_YUV422PToBGRA8888, pixconv_AYUV4444ToBGRA8888},
    {pixconv_YUV420PToBGRA8888_scaled, pixconv_YUV444PToBGRA8888_scaled, pixconv_YUV422PToBGRA8888_scaled,
     pixconv_AYUV4444ToBGRA8888_scaled}};
constexpr TargetConverters kToRgba = {
    {pixconv_YUV420PToRGBA8888, pixconv_YUV444PToRGBA8888, pixconv_YUV422PToRGBA8888, pixconv_AYUV4444ToRGBA8888},
    {pixconv_YUV420PToRGBA8888_scaled, pixconv_YUV444PToRGBA8888_scaled, pixconv_YUV422PToRGBA8888_scaled,
     pixconv_AYUV4444ToRGBA8888_scaled}};
constexpr TargetConverters kToAyuv = {
    {pixconv_YUV420PToAYUV4444, pixconv_YUV444PToAYUV4444, pixconv_YUV422PToAYUV4444, pixconv_AYUV4444ToAYUV4444},
    {pixconv_YUV420PToAYUV4444_scaled, pixconv_YUV444PToAYUV4444_scaled, pixconv_YUV422PToAYUV4444_scaled,
     pixconv_AYUV4444ToAYUV4444_scaled}};
constexpr TargetConverters kTo565 = {
    {pixconv_YUV420PToRGB565FD, pixconv_YUV444PToRGB565FD, pixconv_YUV422PToRGB565FD, pixconv_AYUV4444ToRGB565FD},
    {pixconv_YUV420PToRGB565FD_scaled, pixconv_YUV444PToRGB565FD_scaled, pixconv_YUV422PToRGB565FD_scaled,
     pixconv_AYUV4444ToRGB565FD_scaled}};

// A null result doubles as the test for "not an interleaved target" in isInterleavedTarget and
// imagescanproc_fillIn, so a new destination format needs its table and its case here, and its
// fill value in imagescanproc_finishInterleaved. The three RGB565 modes share the dithering
// converters.
const TargetConverters* convertersFor(int32_t mode) {
  switch (mode) {
    case argb8888: return &kToArgb;
    case bgra8888: return &kToBgra;
    case rgba8888: return &kToRgba;
    case ayuv4444: return &kToAyuv;
    case rgb565:
    case rgb565d:
    case rgb565fd: return &kTo565;
    default: return nullptr;
  }
}

bool isInterleavedTarget(int32_t mode) { return convertersFor(mode) != nullptr; }

// A mode without a direct converter falls to kSrcAyuv, which makes imagescanproc_fillIn expand the
// group into the AYUV4444 band first.
SourceKind sourceKindOf(int32_t mode) {
  switch (mode) {
    case yuv420p: return kSrc420;
    case yuv444p: return kSrc444;
    case yuv422p: return kSrc422;
    default: return kSrcAyuv;
  }
}

// Ceiling of v / 2^s: 5 with s = 1 gives 3. The sum is taken in 32 bits, so v must stay at least
// 2^s - 1 below the top of the range, and s must be under 32.
inline uint32_t ceilShift(uint32_t v, uint32_t s) { return (v + (1u << s) - 1) >> s; }

/* trunc(x) of a float known to be finite and in range, as the converters
 * compute it. */
inline int64_t ftrunc(float x) {
  // Written as a negated comparison so that a NaN also ends here; casting a NaN or an out-of-range
  // float to int32_t is undefined.
  if (!(x > -2147483648.0f)) return INT32_MIN;
  if (!(x < 2147483648.0f)) return INT32_MAX;
  return static_cast<int32_t>(x);
}

/* One plane of width x height samples halved in place, keeping ceil(size /
 * 2) in each direction: 2 x 2 truncated means, an odd last column or row
 * the mean of its two samples, an odd corner copied. */
void halvePlane(uint8_t* p, size_t stride, uint32_t width, uint32_t height) {
  const uint32_t w2 = width >> 1, h2 = height >> 1;
  // Rows run from top to bottom because output row y lies above its source rows 2y and 2y + 1 for
  // y > 0; in the other direction it would overwrite rows still to be read. A 5 x 3 plane has w2 =
  // 2 and h2 = 1: this loop makes the first output row, the block after it the second, giving 3 x
  // 2. The stride stays as it was.
  for (uint32_t y = 0; y < h2; ++y) {
    const uint8_t* a = p + 2 * y * stride;
    const uint8_t* b = a + stride;
    uint8_t* __restrict d = p + y * stride;
    for (uint32_t x = 0; x < w2; ++x)
      d[x] = static_cast<uint8_t>((a[2 * x] + a[2 * x + 1] + b[2 * x] + b[2 * x + 1]) >> 2);
    if (width & 1) d[w2] = static_cast<uint8_t>((a[width - 1] + b[width - 1]) >> 1);
  }
  if (height & 1) {
    const uint8_t* a = p + (height - 1) * stride;
    uint8_t* __restrict d = p + h2 * stride;
    for (uint32_t x = 0; x < w2; ++x) d[x] = static_cast<uint8_t>((a[2 * x] + a[2 * x + 1]) >> 1);
    if (width & 1) d[w2] = a[width - 1];
  }
}

/* The same for AYUV4444 pixels; alpha becomes 255. */
void halveAyuv(uint8_t* p, size_t stride, uint32_t width, uint32_t height) {
  const uint32_t w2 = width >> 1, h2 = height >> 1;
  const uint32_t ow = (width + 1) >> 1;
  for (uint32_t y = 0; y < (height + 1) >> 1; ++y) {
    const uint8_t* a = p + 2 * y * stride;
    // An odd last row has no partner, so b is pointed back at a instead of at the row below the
    // group.
    const uint8_t* b = 2 * y + 1 < height ? a + stride : a;
    uint8_t* __restrict d = p + y * stride;
    for (uint32_t x = 0; x < ow; ++x) {
      const uint32_t x0 = 2 * x, x1 = x < w2 ? 2 * x + 1 : 2 * x;
      // n counts the distinct samples behind this output pixel: 4 inside, 2 on an odd last column
      // or row, 1 in an odd corner. The shift sh divides by that count, so edge pixels keep their
      // brightness.
      const uint32_t n = (x < w2 ? 2u : 1u) * (y < h2 ? 2u : 1u);
      const uint32_t sh = n == 4 ? 2 : n == 2 ? 1 : 0;
      d[4 * x] = 255;
      for (int ch = 1; ch < 4; ++ch) {
        const uint32_t s = n == 4   ? a[4 * x0 + ch] + a[4 * x1 + ch] + b[4 * x0 + ch] + b[4 * x1 + ch]
                           : n == 2 ? (x < w2 ? a[4 * x0 + ch] + a[4 * x1 + ch] : a[4 * x0 + ch] + b[4 * x0 + ch])
                                    : a[4 * x0 + ch];
        d[4 * x + ch] = static_cast<uint8_t>(s >> sh);
      }
    }
  }
}

/* The AYUV4444 band: made when missing or smaller than the group, then
 * sized to the group. */
DRESULT ensureTemp(DTBitmap** temp, int32_t width, int32_t height) {
  // Both dimensions must fit: a 640 x 8 band is replaced when a 320 x 16 group arrives. Whoever
  // shrinks the band's width and height for a group has to put them back, or this test would judge
  // by the smaller size.
  if (*temp) {
    /* At rest the band's width and height are those it was made with. */
    if ((*temp)->width >= width && (*temp)->height >= height) return QVB_OK;
    dtbitmap_destroy(*temp);
    *temp = nullptr;
  }
  return dtbitmap_create(width, height, ayuv4444, temp);
}

ImageScanProcContext* ctxOf(void* context) { return static_cast<ImageScanProcContext*>(context); }

/* What a group covers, common to both kinds: the group's own description
 * (height cut to the picture's last row when the collector is the one the
 * scale choice asked for), its output rectangle, and the padding row. */
struct GroupPlan {
  DTBitmap desc;
  DTRect rect;
  int32_t reducedWidth;
};

// Builds the group's plan on a copy of the collector's description. The copy still points at the
// collector's samples, so later halvings overwrite those samples, while the changed width and
// height stay in the copy. Clearing ownedMemory leaves ownership with the collector.
GroupPlan planGroup(ImageScanProcContext* c, const QvbScanline* collector) {
  GroupPlan g{};
  g.desc = collector->planes;
  g.desc.ownedMemory = nullptr;
  const int32_t rowPos = collector->rowPosition;
  const uint32_t scale = c->decoderScale ? c->decoderScale : 1;
  // Size of the whole picture after the decoder's reduction, rounded up: 4095 columns at scale 2
  // give 2048. The sums are in 64 bits so that large sizes cannot wrap.
  const uint64_t picW = (static_cast<uint64_t>(c->srcWidth) + scale - 1) / scale;
  const uint64_t picH = (static_cast<uint64_t>(c->srcHeight) + scale - 1) / scale;
  // With 100 reduced picture rows, a group of 8 at row 96 is cut to 4, which keeps rows past the
  // picture's end out of the halving and the output. A group whose width differs from picW keeps
  // its full height, because picH then does not describe it.
  if (static_cast<uint64_t>(g.desc.width) == picW && rowPos >= 0 &&
      static_cast<uint64_t>(rowPos) < picH && static_cast<uint64_t>(rowPos) + static_cast<uint32_t>(g.desc.height) > picH)
    g.desc.height = static_cast<int32_t>(picH - static_cast<uint64_t>(rowPos));
  const uint32_t factor = c->factor ? c->factor : 1;
  // Just the width is reduced here: imagescanproc_calcOutputRect takes the width as given but
  // divides the row position and the height by the factor itself.
  g.reducedWidth = static_cast<int32_t>((static_cast<uint32_t>(g.desc.width) + factor - 1) / factor);
  imagescanproc_calcOutputRect(rowPos, scale, factor, g.reducedWidth, g.desc.height, c->target.width,
                               c->target.height, c->vScaleF, &g.rect);
  const int32_t end = g.rect.y + g.rect.height;
  // Keeps the largest end row seen, so a group arriving out of order cannot lower it. The finish
  // functions fill from this row down to the target's bottom.
  if (g.rect.height > 0 && end > c->paddingRow) c->paddingRow = end;
  return g;
}

/* Target row y of a planar 4:2:0 target: n samples from src, the last
 * repeated up to width. */
inline void copyRowPadded(uint8_t* __restrict dst, const uint8_t* src, uint32_t n, uint32_t width) {
  if (n > width) n = width;
  // Without this return an empty source would read src[n - 1] with n wrapped around. Otherwise 3
  // samples a b c into width 5 become a b c c c.
  if (n == 0) return;
  std::memcpy(dst, src, n);
  if (n < width) std::memset(dst + n, src[n - 1], width - n);
}

}  // namespace
}  // namespace qvscan

using namespace qvscan;

// ---------------------------------------------------------------------------
// Creation

namespace {

// Shared by both kinds of target, which differ in their process and finish functions. On success
// the context belongs to the new QvbScanProc, which is given imagescanproc_destroy for it; on
// failure it is freed here and *out was already set to null.
DRESULT createTarget(const DTBitmap* description, QvbScanProcProcessFunc process, QvbScanProcFinishFunc finish,
                     QvbScanProc** out) {
  if (!out) return QVB_E_BAD_ARG;
  *out = nullptr;
  if (!description) return QVB_E_BAD_ARG;
  ImageScanProcContext* c = nullptr;
  if (oslmem_allocReset(sizeof *c, reinterpret_cast<void**>(&c)) != QVB_OK) return QVB_E_NO_MEMORY;
  // The description is copied but the pixels are not, so the caller's image memory has to stay
  // valid as long as groups are processed or rows padded. With ownedMemory cleared, the context's
  // copy holds no claim on that memory.
  c->target = *description;
  c->target.ownedMemory = nullptr;
  // 1.0 in 16.16. These are the values for "no resampling"; imagescanproc_start sets them again
  // for each picture.
  c->hScaleInverse = 65536;
  c->vScaleF = 1.0f;
  c->decoderScale = 1;
  c->factor = 1;
  const DRESULT r = qvbscanproc_create(c, imagescanproc_destroy, process, imagescanproc_start, finish, out);
  if (r != QVB_OK) {
    oslmem_free(c);
    return r;
  }
  return QVB_OK;
}

}  // namespace

// The mode is not checked here. With a mode that convertersFor does not know, groups would be
// accepted and nothing written, so the public creators test it beforehand.
DRESULT imagescanproc_createInterleaved(const DTBitmap* description, QvbScanProc** out) {
  return createTarget(description, imagescanproc_processInterleaved, imagescanproc_finishInterleaved, out);
}

DRESULT imagescanproc_createYUV420P(const DTBitmap* description, QvbScanProc** out) {
  return createTarget(description, imagescanproc_processYUV420P, imagescanproc_finishYUV420P, out);
}

// Releases the AYUV4444 band before the context that points to it. The target's pixels are not
// touched.
void imagescanproc_destroy(void* context) {
  if (!context) return;
  dtbitmap_destroy(ctxOf(context)->temp);
  oslmem_free(context);
}

DRESULT qvbimagescanproc_create(const DTImage* image, QvbScanProc** out) {
  if (!out) return QVB_E_BAD_ARG;
  *out = nullptr;
  if (!image) return QVB_E_BAD_ARG;
  const int32_t mode = image->mode;
  // Tested before the image's validity, so an unsupported mode is reported as
  // QVB_E_PLANAR_SAMPLING even when the image has other faults.
  if (mode != yuv420p && !isInterleavedTarget(mode)) return QVB_E_PLANAR_SAMPLING;
  if (!util_isValidImage(image)) return QVB_E_BAD_ARG;
  DTBitmap d{};
  d.mode = mode;
  d.width = image->width;
  d.height = image->height;
  uint8_t* data = image->buffer->data;
  if (mode == yuv420p) {
    // The planar image is laid out in one buffer without row padding: Y, then U, then V, with
    // chroma sizes rounded up. A 5 x 3 image has 15 luma bytes and 3 x 2 chroma planes, so U
    // starts at 15, V at 21, and the buffer needs 27 bytes. The image's scanline value is not used
    // for this mode.
    const uint64_t w = static_cast<uint64_t>(image->width), h = static_cast<uint64_t>(image->height);
    const uint64_t cw = (w + 1) / 2, chh = (h + 1) / 2;
    if (w * h + 2 * cw * chh > image->buffer->size) return QVB_E_NOT_READY;
    d.plane[0] = {static_cast<uint32_t>(w), data};
    d.plane[1] = {static_cast<uint32_t>(cw), data + w * h};
    d.plane[2] = {static_cast<uint32_t>(cw), data + w * h + cw * chh};
    return imagescanproc_createYUV420P(&d, out);
  }
  d.plane[0] = {image->scanline, data};
  return imagescanproc_createInterleaved(&d, out);
}

// Same order of checks as for an image, but planes and strides are taken from the description as
// they stand, so padded rows work for planar targets too.
DRESULT qvbbitmapscanproc_create(const DTBitmap* description, QvbScanProc** out) {
  if (!out) return QVB_E_BAD_ARG;
  *out = nullptr;
  if (!description) return QVB_E_BAD_ARG;
  const int32_t mode = description->mode;
  if (mode != yuv420p && !isInterleavedTarget(mode)) return QVB_E_PLANAR_SAMPLING;
  if (!dtbitmaputil_isValidBitmap(description)) return QVB_E_BAD_ARG;
  return mode == yuv420p ? imagescanproc_createYUV420P(description, out)
                         : imagescanproc_createInterleaved(description, out);
}

// ---------------------------------------------------------------------------
// Scale choice

DRESULT imagescanproc_start(void* context, uint32_t srcW, uint32_t srcH, uint32_t maxScale, uint32_t samplingCode,
                            uint32_t* scaleOut) {
  (void)samplingCode;
  ImageScanProcContext* c = ctxOf(context);
  if (!c || !scaleOut) return QVB_E_BAD_ARG;
  const int32_t W = c->target.width, H = c->target.height;
  if (maxScale == 0 || srcW == 0 || srcH == 0 || W < 1 || H < 1) return QVB_E_BAD_ARG;
  c->srcWidth = srcW;
  c->srcHeight = srcH;
  // The padding mark belongs to one picture; a value left from an earlier one would make the
  // finish functions skip rows that were not written.
  c->paddingRow = 0;
  /* The decoder reduces by 1, 2, 4 or 8. */
  uint32_t maxDec = qvbmath_flp2(maxScale);
  maxDec = maxDec > 8 ? 8 : maxDec;
  constexpr uint32_t kMaxFactor = 16;

  const float rx = static_cast<float>(srcW) / static_cast<float>(W);
  const float ry = static_cast<float>(srcH) / static_cast<float>(H);
  // The smaller ratio limits the power-of-two reduction, so neither side drops below the target
  // before the resample. For 4000 x 3000 into 900 x 700 the ratios are 4.44 and 4.29, and n is 4.
  const float ratio = rx < ry ? rx : ry;
  const uint32_t n = ratio > 1.0f ? static_cast<uint32_t>(ratio) : 1u;
  const bool planar = c->target.mode == yuv420p;

  /* Exact match: the target is one of the sizes a 2^k reduction gives
   * (the planar target also accepts them rounded to even). Only a total
   * the decoder and the halvings can do counts. */
  auto matches = [&](uint32_t src, int32_t dst, uint32_t k) {
    // lo and hi are the size rounded down and up: 4095 with k = 3 gives 511 and 512. src must be
    // at least 1 for the subtraction, which the argument check above ensures.
    const uint64_t lo = src >> k, hi = (static_cast<uint64_t>(src) - 1 + (uint64_t{1} << k)) >> k;
    const uint64_t d = static_cast<uint64_t>(dst);
    if (d == lo || d == hi) return true;
    if (!planar) return false;
    const uint64_t loEven = lo & ~uint64_t{1};
    // The next even size at or above the exact one. For a source of 5 with k = 0, loEven is 4 and
    // hiEven is 6, so a planar target of 4, 5 or 6 counts as a match.
    const uint64_t hiEven = ((static_cast<uint64_t>(src) - 1 + (uint64_t{2} << k)) >> k) & ~uint64_t{1};
    return d == loEven || d == hiEven;
  };
  // The search covers up to twice the smaller ratio and, whatever the
  // ratio, the decoder's own scales: a picture under 8 pixels on a side
  // (4095 x 3 into 512 x 1) matches 1/8 exactly, where a search bounded by
  // its short side fell back to 1/2 and point sampling.
  const uint32_t lastK = qvbmath_ilog2(n) + 1 > 3 ? qvbmath_ilog2(n) + 1 : 3;
  int32_t match = -1;
  for (uint32_t k = 0; k <= lastK && k < 31; ++k) {
    if ((uint64_t{1} << k) > static_cast<uint64_t>(maxDec) * kMaxFactor) break;
    // The loop goes on after a hit, so the largest matching k wins: 1 x 1 into 1 x 1 matches k = 0
    // to 3 and ends with 3. Both sides must match at the same k.
    if (matches(srcW, W, k) && matches(srcH, H, k)) match = static_cast<int32_t>(k);
  }
  const uint32_t total = match >= 0 ? (1u << match) : qvbmath_flp2(n);
  if (maxDec >= total) {
    c->decoderScale = total;
    c->factor = 1;
  } else {
    c->decoderScale = maxDec;
    const uint32_t f = total / maxDec;
    // In the 4000 x 3000 example the total is 4; a decoder limited to 2 leaves a factor of 2. If
    // the cap of 16 cuts the factor, the resample makes up the rest, because its ratios are
    // divided by the reduction really chosen.
    c->factor = f < kMaxFactor ? f : kMaxFactor;
  }
  *scaleOut = c->decoderScale;

  // hScale = 0 is the flag for "no resampling": imagescanproc_fillIn then uses the plain
  // converters, and imagescanproc_processYUV420P refuses any other value.
  c->hScale = 0;
  c->hScaleInverse = 65536;
  c->vScale = 0;
  c->vScaleF = 1.0f;
  // A target larger than the source in either direction gets no resample, so nothing is enlarged;
  // rows the picture does not reach are left to the finish functions. In the 4000 x 3000 example,
  // done is 4, fx is about 1.111 (hScale 72817) and fy about 1.071.
  if (match < 0 && static_cast<uint32_t>(W) <= srcW && static_cast<uint32_t>(H) <= srcH) {
    const float done = static_cast<float>(c->factor * c->decoderScale);
    const float fx = rx / done, fy = ry / done;
    if (!(fx == 1.0f && fy == 1.0f)) {
      c->hScale = static_cast<uint32_t>(fx * 65536.0f);
      c->hScaleInverse = static_cast<uint32_t>((1.0f / fx) * 65536.0f);
      c->vScale = static_cast<uint32_t>(fy * 65536.0f);
      c->vScaleF = fy;
    }
  }
  return QVB_OK;
}

// ---------------------------------------------------------------------------
// Output rectangle, conversion, reduction

void imagescanproc_calcOutputRect(int32_t rowPos, uint32_t decoderScale, uint32_t factor, int32_t groupWidth,
                                  int32_t groupHeight, int32_t W, int32_t H, float fy, DTRect* rect) {
  (void)decoderScale;
  if (!rect) return;
  if (factor == 0) factor = 1;
  if (!(fy > 0.0f)) fy = 1.0f;
  rect->x = 0;
  rect->width = W < groupWidth ? W : groupWidth;
  // a is the group's first row after the halvings and n its number of rows, rounded up. With
  // factor 1, a group of 8 rows at row 8 has a = 8 and n = 8, the case traced below with fy = 1.5.
  const int64_t a = rowPos / static_cast<int64_t>(factor);
  const int64_t n = (static_cast<int64_t>(groupHeight) - 1 + factor) / static_cast<int64_t>(factor);
  // The division is a first estimate, raised by the loop below until the sampled row is no longer
  // before the group. Here 8 / 1.5 gives 5, but output row 5 samples row 7, so y0 becomes 6, which
  // samples row 9.
  int64_t y0 = ftrunc(static_cast<float>(a) / fy);
  if (y0 < 0) y0 = 0;
  while (a > ftrunc(static_cast<float>(y0) * fy)) ++y0;
  // The end is estimated the same way: 16 / 1.5 gives 10, so h = 4. Output row 10 samples row 15,
  // still inside the group, so the next test makes h 5. The group covers output rows 6 to 10 and
  // the following one, at row 16, starts at 11: no gap and no overlap.
  int64_t h = ftrunc(static_cast<float>(n + a) / fy) - y0;
  if (n > ftrunc(static_cast<float>(h + y0) * fy) - a) ++h;
  // Cut at the target's bottom. A group wholly below it gets height 0, on which the process
  // functions write no rows.
  int64_t height = static_cast<int64_t>(H) - y0 < h ? static_cast<int64_t>(H) - y0 : h;
  if (height < 0) height = 0;
  rect->y = static_cast<int32_t>(y0 > INT32_MAX ? INT32_MAX : y0);
  rect->height = static_cast<int32_t>(height);
}

// The factor is taken as a power of two and done as that many halvings. Planar input needs the
// components, as their shifts give each plane's size; without them the bitmap is left unchanged,
// size included.
void imagescanproc_downscale(DTBitmap* bitmap, const QvbScanlineComponents* components, uint32_t factor) {
  if (!bitmap || factor < 2) return;
  const uint32_t passes = qvbmath_ilog2(factor);
  uint32_t w = static_cast<uint32_t>(bitmap->width), h = static_cast<uint32_t>(bitmap->height);
  if (bitmap->mode == ayuv4444) {
    for (uint32_t i = 0; i < passes; ++i) {
      halveAyuv(bitmap->plane[0].data, bitmap->plane[0].stride & ~uint32_t{3}, w, h);
      w = (w + 1) >> 1;
      h = (h + 1) >> 1;
    }
  } else if (components) {
    const uint32_t n = components->count < 3 ? components->count : 3;
    for (uint32_t c = 0; c < n; ++c) {
      // Each plane is halved from its own size: a 17-wide 4:2:0 group has 9 chroma columns, which
      // become 5 and then 3, the same as 17 / 8 rounded up.
      uint32_t pw = ceilShift(w, components->hShift[c]), ph = ceilShift(h, components->vShift[c]);
      for (uint32_t i = 0; i < passes; ++i) {
        halvePlane(bitmap->plane[c].data, bitmap->plane[c].stride, pw, ph);
        pw = (pw + 1) >> 1;
        ph = (ph + 1) >> 1;
      }
    }
    w = ceilShift(w, passes);
    h = ceilShift(h, passes);
  } else {
    return;
  }
  // Strides and data pointers stay, so the reduced samples fill the top left corner of the old
  // planes and must still be read with the old strides.
  bitmap->width = static_cast<int32_t>(w);
  bitmap->height = static_cast<int32_t>(h);
}

DRESULT imagescanproc_fillIn(DTBitmap* planeDescription, uint32_t factor, const DTRect* outRect,
                             const DTRect* dstRect, uint32_t hScale, uint32_t hScaleInverse, float fy,
                             int32_t rowOffset, const QvbScanlineComponents* components, DTBitmap** temp,
                             DTBitmap* target) {
  if (!planeDescription || !outRect || !dstRect || !temp || !target) return QVB_E_BAD_ARG;
  const TargetConverters* conv = convertersFor(target->mode);
  if (!conv) return QVB_OK;
  const SourceKind kind = sourceKindOf(planeDescription->mode);
  DTBitmap* src = planeDescription;
  // Planar sources with a direct converter are halved and read in place; the rest are expanded
  // into the band, which is created on first need and kept in the context for later groups.
  if (kind == kSrcAyuv) {
    const DRESULT r = ensureTemp(temp, planeDescription->width, planeDescription->height);
    if (r != QVB_OK) return r;
    src = *temp;
  }
  // Saved because the steps below shrink src to the group and then to its reduced size. For the
  // band, ensureTemp relies on finding the original size again at the next call.
  const int32_t savedW = src->width, savedH = src->height;
  if (kind == kSrcAyuv) {
    src->width = planeDescription->width;
    src->height = planeDescription->height;
    qvbscanline_copyScanlineToImage_yuvp_ayuv4444(planeDescription, components, src);
  }
  if (factor > 1) imagescanproc_downscale(src, components, factor);
  if (hScale == 0) {
    // The scaled converter is handed the rectangle as it is, while an empty one is held back from
    // the plain converter.
    if (outRect->width > 0 && outRect->height > 0)
      conv->plain[kind](src, static_cast<uint32_t>(outRect->x), static_cast<uint32_t>(dstRect->y), outRect->width,
                        outRect->height, target);
  } else {
    conv->scaled[kind](src, outRect, dstRect, hScale, hScaleInverse, fy, rowOffset, target);
  }
  src->width = savedW;
  src->height = savedH;
  return QVB_OK;
}

// ---------------------------------------------------------------------------
// Processing

DRESULT imagescanproc_processInterleaved(void* context, QvbScanline* collector) {
  ImageScanProcContext* c = ctxOf(context);
  if (!c || !collector) return QVB_E_BAD_ARG;
  GroupPlan g = planGroup(c, collector);
  if (g.rect.height < 1) return QVB_OK;
  const uint32_t factor = c->factor ? c->factor : 1;
  // The same division as for the first row in imagescanproc_calcOutputRect, so subtracting it
  // turns picture rows into band rows: with offset 8, sampled rows 9 to 15 become band rows 1 to
  // 7.
  const int32_t rowOffset = static_cast<int32_t>(static_cast<uint32_t>(collector->rowPosition) / factor);
  return imagescanproc_fillIn(&g.desc, factor, &g.rect, &g.rect, c->hScale, c->hScaleInverse, c->vScaleF, rowOffset,
                              collector->components, &c->temp, &c->target);
}

DRESULT imagescanproc_processYUV420P(void* context, QvbScanline* collector) {
  ImageScanProcContext* c = ctxOf(context);
  if (!c || !collector || !collector->components) return QVB_E_BAD_ARG;
  // Planar output has no resampler, so a target that no power-of-two reduction matches is refused
  // unless it is larger than the source in some direction.
  if (c->hScale != 0) return QVB_E_NOT_IMPLEMENTED;
  GroupPlan g = planGroup(c, collector);
  const uint32_t factor = c->factor ? c->factor : 1;
  const uint32_t W = static_cast<uint32_t>(c->target.width);
  const uint32_t chromaW = (W + 1) / 2;
  const int32_t y0 = g.rect.y, rows = g.rect.height;
  DTBitmap& t = c->target;
  const QvbScanlineComponents* k = collector->components;
  const int32_t mode = g.desc.mode;

  if ((mode == yuv422p || mode == yuv420p) && k->count >= 3) {
    /* Plane sizes after the halvings: each halving keeps the ceiling, and
     * ceilings of successive halvings compose into one. */
    const uint32_t passes = qvbmath_ilog2(factor);
    // Taken before the halving below, which overwrites the description's width and height with the
    // reduced ones.
    const uint32_t fullW = static_cast<uint32_t>(g.desc.width), fullH = static_cast<uint32_t>(g.desc.height);
    const uint32_t lumaW = ceilShift(fullW, k->hShift[0] + passes);
    const uint32_t chromaSrcW = ceilShift(fullW, k->hShift[1] + passes);
    const uint32_t chromaRows = ceilShift(fullH, k->vShift[1] + passes);
    if (factor > 1) imagescanproc_downscale(&g.desc, k, factor);
    if (rows < 1) return QVB_OK;
    // A 4:2:0 group has one chroma row for two luma rows, a 4:2:2 group one for each, so the
    // latter takes the chroma row of the even luma row itself and drops the odd ones.
    const uint32_t chromaShift = mode == yuv420p ? 1 : 0;
    for (int32_t i = 0; i < rows; ++i) {
      const uint32_t y = static_cast<uint32_t>(y0 + i);
      copyRowPadded(t.plane[0].data + size_t{y} * t.plane[0].stride,
                    g.desc.plane[0].data + static_cast<size_t>(i) * g.desc.plane[0].stride, lumaW, W);
      // Chroma row y / 2 is written with its even luma row y. If the group starts at an odd y0,
      // its first row writes luma alone and the chroma follows from i = 1.
      if (y & 1) continue;
      uint32_t cr = static_cast<uint32_t>(i) >> chromaShift;
      cr = cr < chromaRows ? cr : chromaRows - 1;
      for (int p = 1; p < 3; ++p)
        copyRowPadded(t.plane[p].data + size_t{y / 2} * t.plane[p].stride,
                      g.desc.plane[p].data + size_t{cr} * g.desc.plane[p].stride, chromaSrcW, chromaW);
    }
    return QVB_OK;
  }

  /* Other layouts: through the AYUV4444 band. */
  const DRESULT r = ensureTemp(&c->temp, g.desc.width, g.desc.height);
  if (r != QVB_OK) return r;
  DTBitmap* band = c->temp;
  const int32_t savedW = band->width, savedH = band->height;
  band->width = g.desc.width;
  band->height = g.desc.height;
  qvbscanline_copyScanlineToImage_yuvp_ayuv4444(&g.desc, k, band);
  if (factor > 1) imagescanproc_downscale(band, k, factor);
  const uint32_t n = static_cast<uint32_t>(band->width) < W ? static_cast<uint32_t>(band->width) : W;
  const size_t bs = band->plane[0].stride & ~uint32_t{3};
  for (int32_t i = 0; i < rows && n > 0; ++i) {
    const uint32_t y = static_cast<uint32_t>(y0 + i);
    // Rows past the band's reduced height repeat its last row. Pixels are stored as A, Y, U, V,
    // hence the byte offsets 1, 2 and 3 below.
    const uint8_t* px = band->plane[0].data + static_cast<size_t>(i < band->height ? i : band->height - 1) * bs;
    uint8_t* yr = t.plane[0].data + size_t{y} * t.plane[0].stride;
    for (uint32_t x = 0; x < W; ++x) yr[x] = px[4 * (x < n ? x : n - 1) + 1];
    if (y & 1) continue;
    uint8_t* ur = t.plane[1].data + size_t{y / 2} * t.plane[1].stride;
    uint8_t* vr = t.plane[2].data + size_t{y / 2} * t.plane[2].stride;
    for (uint32_t x = 0; x < chromaW; ++x) {
      // Chroma is point sampled from the even column of the even row, not averaged. With W = 5 the
      // three chroma samples come from columns 0, 2 and 4, held at the last column the band has.
      const uint32_t sx = 2 * x < n ? 2 * x : n - 1;
      ur[x] = px[4 * sx + 2];
      vr[x] = px[4 * sx + 3];
    }
  }
  band->width = savedW;
  band->height = savedH;
  return QVB_OK;
}

// ---------------------------------------------------------------------------
// Padding of rows never delivered

DRESULT imagescanproc_finishInterleaved(void* context) {
  ImageScanProcContext* c = ctxOf(context);
  if (!c) return QVB_OK;
  const DTBitmap& t = c->target;
  const int32_t from = c->paddingRow < 0 ? 0 : c->paddingRow;
  const size_t W = static_cast<size_t>(t.width);
  for (int32_t y = from; y < t.height; ++y) {
    uint8_t* row = t.plane[0].data + static_cast<size_t>(y) * t.plane[0].stride;
    switch (t.mode) {
      case argb8888:
      case ayuv4444:
        // One fill serves both modes, as alpha is the first byte in each: 0x80 in the other three
        // is mid grey as RGB, and also as YUV, where 0x80 is neutral chroma.
        for (size_t x = 0; x < W; ++x) {
          row[4 * x] = 0xFF;
          row[4 * x + 1] = row[4 * x + 2] = row[4 * x + 3] = 0x80;
        }
        break;
      case bgra8888:
      case rgba8888:
        for (size_t x = 0; x < W; ++x) {
          row[4 * x] = row[4 * x + 1] = row[4 * x + 2] = 0x80;
          row[4 * x + 3] = 0xFF;
        }
        break;
      case rgb565:
      case rgb565d:
      case rgb565fd:
        for (size_t x = 0; x < W; ++x) {
          // The value has red 15, green 31 and blue 15, about half of each channel's range, to
          // match the grey of the 32-bit modes.
          row[2 * x] = 0xEF; /* 0x7BEF, little-endian */
          row[2 * x + 1] = 0x7B;
        }
        break;
      default:
        return QVB_OK;
    }
  }
  return QVB_OK;
}

DRESULT imagescanproc_finishYUV420P(void* context) {
  ImageScanProcContext* c = ctxOf(context);
  if (!c) return QVB_OK;
  const DTBitmap& t = c->target;
  const int32_t from = c->paddingRow < 0 ? 0 : c->paddingRow;
  const size_t W = static_cast<size_t>(t.width), cw = (W + 1) / 2;
  for (int32_t y = from; y < t.height; ++y)
    std::memset(t.plane[0].data + static_cast<size_t>(y) * t.plane[0].stride, 0x7F, W);
  /* Chroma rows whose even luma row no group wrote. */
  const int32_t chromaRows = (t.height + 1) / 2;
  // Chroma row j goes with luma row 2j, so rounding up skips a row already written: from = 5
  // starts at j = 3 (luma row 6), since row 2 came with luma row 4. 0x80 is neutral chroma, which
  // makes the padding grey.
  for (int32_t j = (from + 1) / 2; j < chromaRows; ++j)
    for (int p = 1; p < 3; ++p) std::memset(t.plane[p].data + static_cast<size_t>(j) * t.plane[p].stride, 0x80, cw);
  return QVB_OK;
}
