// Region decoding: a rectangle of the picture at a scale into a bitmap of
// one of the five interleaved modes (blocks through the MCU converter) or
// planar YUV 4:2:2 (samples copied from cached blocks, 4:2:0 chroma rows
// duplicated).
//
// What is hard:
// - Clipping: the rectangle is cut to the scaled picture (ceil(W / s) x
//   ceil(H / s)); past it, blocks at 1/2 and 1/4 would copy the wrapped MCU
//   of the next row or stale cache contents. The destination pointers are
//   moved so the common part lands where it lies within the rectangle, and
//   moved back afterwards.
// - Blocks wholly inside go straight into the destination; edge blocks go
//   through the decoder's scratch block (only the rows kept converted,
//   since tiles cut most blocks) and a row copy. Nothing is allocated per
//   request.
// - The planar refusal (2049) and the colour-mode check run on every call,
//   before anything is stored, so a repeated request never runs the wrong
//   region function over a planar destination.
// - 4:2:0 planar chroma: blocks write the chroma of even picture rows (and
//   the first row of a copy); afterwards each row r with y + r even and
//   r + 1 < height is copied onto r + 1.
#include <cstring>

#include "qvb/base/util/qvbutil.h"
#include "qvb/codecs/jpeg/randomaccess/lojpeg_block.h"
#include "qvb/codecs/jpeg/randomaccess/lojpeg_internal.h"
#include "qvf/base/qvberror.h"

namespace {

constexpr uint32_t kSampling422 = 0x211111u;
constexpr uint32_t kSampling420 = 0x221111u;

bool interleaved(uint32_t mode) {
  return mode == LOJPEG_MODE_AYUV4444 || mode == LOJPEG_MODE_ARGB8888 || mode == LOJPEG_MODE_BGRA8888 ||
         mode == LOJPEG_MODE_RGBA8888 || mode == LOJPEG_MODE_RGB565;
}

uint32_t bytesPerPixel(uint32_t mode) { return mode == LOJPEG_MODE_RGB565 ? 2u : 4u; }

bool validScale(uint32_t s) { return s >= 1 && s <= 128 && (s & (s - 1)) == 0; }

// The block's samples (cache hit, or decoded into a claimed entry; a failed
// block leaves the cache through the block decoder).
DRESULT blockSamples(LojpegDecoder* d, uint32_t block, uint32_t scale, uint8_t** out) {
  if (lojpegCache_getMcu(d->cache, block, scale, out)) return QVB_OK;
  lojpegCache_getFreeMcu(d->cache, block, scale, out);
  if (!*out) return QVB_E_NOT_READY;
  uint8_t* planes[3] = {};
  uint32_t rows[3] = {};
  for (uint32_t c = 0; c < d->layoutComponents; ++c) {
    planes[c] = *out + d->layout[c].offset;
    rows[c] = 1u << d->layout[c].rowLog2;
  }
  const DRESULT r = lojpeg_decodeMcuBlockCached(d, block, scale, planes, rows);
  if (r != QVB_OK) forgetBlock(d->cache, *out);
  return r;
}

// The common part of block (r, c) with the rectangle.
struct Part {
  uint32_t x0, y0, cw, ch;
};

inline Part common(const DTRect& rc, uint32_t c, uint32_t r, uint32_t bw, uint32_t bh) {
  const uint32_t left = c * bw, top = r * bh;
  const uint32_t x = uint32_t(rc.x), y = uint32_t(rc.y);
  const uint32_t x0 = x > left ? x : left, y0 = y > top ? y : top;
  const uint32_t right = x + uint32_t(rc.width) < left + bw ? x + uint32_t(rc.width) : left + bw;
  const uint32_t bottom = y + uint32_t(rc.height) < top + bh ? y + uint32_t(rc.height) : top + bh;
  return {x0, y0, right - x0, bottom - y0};
}

// Arguments of a region function called directly: a clipped rectangle
// (origin not negative) over a prepared decoder.
DRESULT checkRegionCall(const LojpegDecoder* d, const DTRect* rc, uint32_t scale, const DTBitmap* dst) {
  if (!d || !rc || !dst || rc->x < 0 || rc->y < 0 || !validScale(scale)) return QVB_E_BAD_ARG;
  return lojpegDecoderReady(d) ? QVB_OK : QVB_E_NOT_READY;
}

}  // namespace

DRESULT lojpeg_decodeRegion(LojpegDecoder* d, const DTRect* rc, uint32_t scale, DTBitmap* dst) {
  const DRESULT ok = checkRegionCall(d, rc, scale, dst);
  if (ok != QVB_OK) return ok;
  const uint32_t bw = d->base.mcuWidth, bh = d->base.mcuHeight;
  const uint32_t bpp = bytesPerPixel(uint32_t(dst->mode)), stride = dst->plane[0].stride;
  if (rc->width <= 0 || rc->height <= 0) return QVB_OK;
  const uint32_t x = uint32_t(rc->x), y = uint32_t(rc->y);
  const uint32_t c0 = x / bw, c1 = (x + uint32_t(rc->width) + bw - 1) / bw;
  const uint32_t r0 = y / bh, r1 = (y + uint32_t(rc->height) + bh - 1) / bh;
  const qvpix::McuRowsFunc rowsForm = qvpix::mcuRowsForm(d->mcuConverter);
  for (uint32_t r = r0; r < r1; ++r) {
    for (uint32_t c = c0; c < c1; ++c) {
      const uint64_t block = uint64_t(scale) * (uint64_t(d->base.mcusPerRow) * r + c);
      if (block >= d->mcuCount) return QVB_E_CORRUPT;
      const Part p = common(*rc, c, r, bw, bh);
      uint8_t* out = dst->plane[0].data + uint64_t(stride) * (p.y0 - y) + uint64_t(bpp) * (p.x0 - x);
      if (p.cw == bw && p.ch == bh) {
        const DRESULT res = lojpeg_decodeMcuBlockScaled(d, out, stride, uint32_t(block), scale);
        if (res != QVB_OK) return res;
        continue;
      }
      // Only the rows kept are converted.
      const DRESULT res =
          decodeMcuBlockRows(d, d->scratchPixels, bw * bpp, uint32_t(block), scale, p.y0 - r * bh, p.ch, rowsForm);
      if (res != QVB_OK) return res;
      const uint8_t* from = d->scratchPixels + bpp * ((p.x0 - c * bw) + bw * (p.y0 - r * bh));
      for (uint32_t k = 0; k < p.ch; ++k) std::memcpy(out + uint64_t(k) * stride, from + k * bw * bpp, p.cw * bpp);
    }
  }
  return QVB_OK;
}

namespace {

// The common part of one block to planar 4:2:2: width luma bytes and
// (width + 1) / 2 chroma bytes a row. 4:2:0 blocks have half the chroma
// rows: only rows of even picture rows (and the copy's first row) get
// chroma; the others are filled after the walk.
template <bool k420>
void copyPlanar(const uint8_t* y, const uint8_t* u, const uint8_t* v, uint32_t left, uint32_t top,
                uint32_t rowLength, uint32_t x, uint32_t yPos, uint32_t width, uint32_t height,
                const uint32_t offsets[3], DTBitmap* dst) {
  const uint32_t half = rowLength / 2, chroma = (width + 1) / 2;
  for (uint32_t k = 0; k < height; ++k) {
    const uint32_t row = yPos - top + k;
    std::memcpy(dst->plane[0].data + offsets[0] + uint64_t(k) * dst->plane[0].stride,
                y + row * rowLength + (x - left), width);
    if (k420 && ((yPos + k) & 1u) && k != 0) continue;
    const uint32_t co = (k420 ? row / 2 : row) * half + (x - left) / 2;
    std::memcpy(dst->plane[1].data + offsets[1] + uint64_t(k) * dst->plane[1].stride, u + co, chroma);
    std::memcpy(dst->plane[2].data + offsets[2] + uint64_t(k) * dst->plane[2].stride, v + co, chroma);
  }
}

}  // namespace

void lojpeg_copyRegionYUV422P(const uint8_t* y, const uint8_t* u, const uint8_t* v, uint32_t left, uint32_t top,
                              uint32_t rowLength, uint32_t x, uint32_t yPos, uint32_t width, uint32_t height,
                              const uint32_t offsets[3], DTBitmap* dst) {
  copyPlanar<false>(y, u, v, left, top, rowLength, x, yPos, width, height, offsets, dst);
}

void lojpeg_copyRegionYUV420P(const uint8_t* y, const uint8_t* u, const uint8_t* v, uint32_t left, uint32_t top,
                              uint32_t rowLength, uint32_t x, uint32_t yPos, uint32_t width, uint32_t height,
                              const uint32_t offsets[3], DTBitmap* dst) {
  copyPlanar<true>(y, u, v, left, top, rowLength, x, yPos, width, height, offsets, dst);
}

DRESULT lojpeg_decodeRegionCached(LojpegDecoder* d, const DTRect* rc, uint32_t scale, DTBitmap* dst) {
  const DRESULT ok = checkRegionCall(d, rc, scale, dst);
  if (ok != QVB_OK) return ok;
  if (!d->planarBlockWriter || d->layoutComponents < 3) return QVB_E_PLANAR_SAMPLING;
  const uint32_t bw = d->base.mcuWidth, bh = d->base.mcuHeight;
  if (rc->width <= 0 || rc->height <= 0) return QVB_OK;
  const bool is420 = effectiveSamplingId(d) == kSampling420;
  const uint32_t s0 = dst->plane[0].stride, s1 = dst->plane[1].stride, s2 = dst->plane[2].stride;
  const uint32_t x = uint32_t(rc->x), y = uint32_t(rc->y), w = uint32_t(rc->width), h = uint32_t(rc->height);
  const uint32_t c0 = x / bw, c1 = (x + w + bw - 1) / bw, r0 = y / bh, r1 = (y + h + bh - 1) / bh;
  const uint32_t direct[3] = {s0, is420 ? 2 * s1 : s1, is420 ? 2 * s2 : s2};
  for (uint32_t r = r0; r < r1; ++r) {
    for (uint32_t c = c0; c < c1; ++c) {
      const uint64_t block = uint64_t(scale) * (uint64_t(d->base.mcusPerRow) * r + c);
      if (block >= d->mcuCount) return QVB_E_CORRUPT;
      const Part p = common(*rc, c, r, bw, bh);
      const uint32_t off[3] = {(p.y0 - y) * s0 + (p.x0 - x), (p.y0 - y) * s1 + (p.x0 - x) / 2,
                               (p.y0 - y) * s2 + (p.x0 - x) / 2};
      uint8_t* target[3] = {dst->plane[0].data + off[0], dst->plane[1].data + off[1], dst->plane[2].data + off[2]};
      uint8_t* buffer = nullptr;
      const bool hit = lojpegCache_getMcu(d->cache, uint32_t(block), scale, &buffer) != 0;
      const bool aligned = ((uintptr_t(target[0]) | uintptr_t(target[1]) | uintptr_t(target[2])) & 3u) == 0;
      if (!hit && p.cw == bw && p.ch == bh && aligned && (p.y0 - y) % 2 == 0) {
        const DRESULT res = lojpeg_decodeMcuBlockCached(d, uint32_t(block), scale, target, direct);
        if (res != QVB_OK) return res;
        continue;
      }
      if (!hit) {
        const DRESULT res = blockSamples(d, uint32_t(block), scale, &buffer);
        if (res != QVB_OK) return res;
      }
      d->planarBlockWriter(buffer + d->layout[0].offset, buffer + d->layout[1].offset, buffer + d->layout[2].offset,
                           c * bw, r * bh, bw, p.x0, p.y0, p.cw, p.ch, off, dst);
    }
  }
  if (is420) {
    const uint32_t chroma = (w + 1) / 2;
    for (uint32_t k = 0; k + 1 < h; ++k) {
      if ((y + k) & 1u) continue;
      for (uint32_t pl = 1; pl < 3; ++pl) {
        uint8_t* row = dst->plane[pl].data + uint64_t(k) * dst->plane[pl].stride;
        std::memcpy(row + dst->plane[pl].stride, row, chroma);
      }
    }
  }
  return QVB_OK;
}

DRESULT lojpeg_getRegionScaledClipped(LojpegDecoder* d, const DTRect* rc, uint32_t scale, DTBitmap* dst) {
  if (!d || !rc || !dst) return QVB_E_BAD_ARG;
  if (!lojpegDecoderReady(d)) return QVB_E_NOT_READY;
  if (!validScale(scale)) return QVB_E_BAD_ARG;
  const uint32_t mode = uint32_t(dst->mode);
  const uint32_t sampling = effectiveSamplingId(d);
  if (mode == LOJPEG_MODE_YUV422P) {
    if (sampling != kSampling422 && sampling != kSampling420) return QVB_E_PLANAR_SAMPLING;
  } else if (!interleaved(mode)) {
    return QVB_E_NOT_SUPPORTED;
  }
  if (rc->width > dst->width || rc->height > dst->height) return QVB_E_BAD_ARG;
  if (mode != d->outputColorMode || !d->regionFunction) {
    d->outputColorMode = mode;
    if (mode == LOJPEG_MODE_YUV422P) {
      d->regionFunction = lojpeg_decodeRegionCached;
      d->planarBlockWriter = sampling == kSampling422 ? lojpeg_copyRegionYUV422P : lojpeg_copyRegionYUV420P;
    } else {
      d->regionFunction = lojpeg_decodeRegion;
    }
    setupColorConversionFunctions(d);
  }
  const qvbjpegHeader* hd = d->base.header;
  const DTRect picture{0, 0, int32_t((uint64_t(hd->width) + scale - 1) / scale),
                       int32_t((uint64_t(hd->height) + scale - 1) / scale)};
  DTRect part{};
  const int32_t kind = util_rectUnion(rc, &picture, &part);
  if (kind == 1) return QVB_OK;
  if (kind == 2) return d->regionFunction(d, rc, scale, dst);
  const uint32_t dx = uint32_t(int64_t(part.x) - rc->x), dy = uint32_t(int64_t(part.y) - rc->y);
  uintptr_t moved[3] = {};
  if (mode == LOJPEG_MODE_YUV422P) {
    moved[0] = uintptr_t(dy) * dst->plane[0].stride + dx;
    moved[1] = uintptr_t(dy) * dst->plane[1].stride + dx / 2;
    moved[2] = uintptr_t(dy) * dst->plane[2].stride + dx / 2;
  } else {
    moved[0] = uintptr_t(dy) * dst->plane[0].stride + uintptr_t(dx) * bytesPerPixel(mode);
  }
  for (uint32_t k = 0; k < 3; ++k) dst->plane[k].data += moved[k];
  const DRESULT r = d->regionFunction(d, &part, scale, dst);
  for (uint32_t k = 0; k < 3; ++k) dst->plane[k].data -= moved[k];
  return r;
}

DRESULT lojpeg_getRegionScaled(LojpegDecoder* d, uint8_t* buffer, const DTRect* rc, uint32_t scale) {
  if (!d || !buffer || !rc) return QVB_E_BAD_ARG;
  if (rc->width <= 0 || rc->height <= 0) return QVB_OK;
  DTBitmap b{};
  b.mode = int32_t(LOJPEG_MODE_AYUV4444);
  b.width = rc->width;
  b.height = rc->height;
  b.plane[0].stride = uint32_t(rc->width) * 4u;
  b.plane[0].data = buffer;
  return lojpeg_getRegionScaledClipped(d, rc, scale, &b);
}
