// Copies between planar yuv420p and macroblock-tiled yuv420mb: pure byte
// reordering, no colour arithmetic.
//
// Tiled layout: macroblock (m, k) of an N-column picture owns luma bytes
// (m N + k) 256 .. +255 of plane 0, stored as its left 8 columns (16 rows of
// 8 bytes) then its right 8 columns, and chroma bytes (m N + k) 128 .. +127
// of plane 1, the 8 x 8 U/V pairs interleaved (U first), left 4 pair columns
// then right 4. The planar side is addressed as tightly packed, whatever its
// strides say. Luma moves in 8-byte units; chroma is interleaved byte by byte
// in straight-line code. The destination must be of the source's size: the
// copies write the whole picture.
#include "qvb/ipl/pixconv/pixconv_tiled.h"

#include <cstring>

#include "qvf/base/qvberror.h"

namespace {

constexpr int kMb = 16;           // macroblock side in luma samples
constexpr size_t kLumaTile = 256;
constexpr size_t kChromaTile = 128;
constexpr size_t kHalfLuma = 128;   // right half of a luma tile
constexpr size_t kHalfChroma = 64;  // right half of a chroma tile

DRESULT check(const DTBitmap* src, int32_t srcMode, const DTBitmap* dst, int32_t dstMode) {
  if (!dtbitmaputil_isValidBitmap(src) || !dtbitmaputil_isValidBitmap(dst)) return QVB_E_BAD_ARG;
  if (src->width != dst->width || src->height != dst->height) return QVB_E_BAD_ARG;
  // A bitmap of another mode has other (or no) planes and would be overrun.
  if (src->mode != srcMode || dst->mode != dstMode) return QVB_E_BAD_COLOR_MODE;
  if (src->width % kMb != 0 || src->height % kMb != 0) return QVB_E_NOT_SUPPORTED;
  return QVB_OK;
}

}  // namespace

DRESULT CopyBitmap_yuv420p_to_yuv420mb(const DTBitmap* src, DTBitmap* dst) {
  const DRESULT r = check(src, yuv420p, dst, yuv420mb);
  if (r != QVB_OK) return r;
  const size_t w = static_cast<size_t>(src->width), cw = w / 2;
  const size_t cols = w / kMb, rows = static_cast<size_t>(src->height) / kMb;
  const uint8_t* __restrict y = src->plane[0].data;
  const uint8_t* __restrict u = src->plane[1].data;
  const uint8_t* __restrict v = src->plane[2].data;
  uint8_t* __restrict ty = dst->plane[0].data;
  uint8_t* __restrict tc = dst->plane[1].data;

  for (size_t m = 0; m < rows; ++m) {
    uint8_t* lumaRow = ty + m * cols * kLumaTile;
    for (size_t r = 0; r < kMb; ++r) {
      const uint8_t* line = y + (m * kMb + r) * w;
      uint8_t* t = lumaRow + 8 * r;
      for (size_t k = 0; k < cols; ++k, line += kMb, t += kLumaTile) {
        std::memcpy(t, line, 8);
        std::memcpy(t + kHalfLuma, line + 8, 8);
      }
    }
    uint8_t* chromaRow = tc + m * cols * kChromaTile;
    for (size_t j = 0; j < 8; ++j) {
      const uint8_t* uu = u + (m * 8 + j) * cw;
      const uint8_t* vv = v + (m * 8 + j) * cw;
      uint8_t* t = chromaRow + 8 * j;
      for (size_t k = 0; k < cols; ++k, uu += 8, vv += 8, t += kChromaTile) {
        uint8_t* l = t;
        uint8_t* h = t + kHalfChroma;
        l[0] = uu[0]; l[1] = vv[0]; l[2] = uu[1]; l[3] = vv[1];
        l[4] = uu[2]; l[5] = vv[2]; l[6] = uu[3]; l[7] = vv[3];
        h[0] = uu[4]; h[1] = vv[4]; h[2] = uu[5]; h[3] = vv[5];
        h[4] = uu[6]; h[5] = vv[6]; h[6] = uu[7]; h[7] = vv[7];
      }
    }
  }
  return QVB_OK;
}

DRESULT CopyBitmap_yuv420mb_to_yuv420p(const DTBitmap* src, DTBitmap* dst) {
  const DRESULT r = check(src, yuv420mb, dst, yuv420p);
  if (r != QVB_OK) return r;
  const size_t w = static_cast<size_t>(src->width), cw = w / 2;
  const size_t cols = w / kMb, rows = static_cast<size_t>(src->height) / kMb;
  const uint8_t* __restrict ty = src->plane[0].data;
  const uint8_t* __restrict tc = src->plane[1].data;
  uint8_t* __restrict y = dst->plane[0].data;
  uint8_t* __restrict u = dst->plane[1].data;
  uint8_t* __restrict v = dst->plane[2].data;

  for (size_t m = 0; m < rows; ++m) {
    for (size_t k = 0; k < cols; ++k) {
      const uint8_t* t = ty + (m * cols + k) * kLumaTile;
      uint8_t* line = y + m * kMb * w + k * kMb;
      for (size_t r = 0; r < kMb; ++r, line += w) {
        std::memcpy(line, t + 8 * r, 8);
        std::memcpy(line + 8, t + kHalfLuma + 8 * r, 8);
      }
      const uint8_t* c = tc + (m * cols + k) * kChromaTile;
      uint8_t* uu = u + m * 8 * cw + k * 8;
      uint8_t* vv = v + m * 8 * cw + k * 8;
      for (size_t j = 0; j < 8; ++j, uu += cw, vv += cw) {
        const uint8_t* l = c + 8 * j;
        const uint8_t* h = c + kHalfChroma + 8 * j;
        uu[0] = l[0]; vv[0] = l[1]; uu[1] = l[2]; vv[1] = l[3];
        uu[2] = l[4]; vv[2] = l[5]; uu[3] = l[6]; vv[3] = l[7];
        uu[4] = h[0]; vv[4] = h[1]; uu[5] = h[2]; vv[5] = h[3];
        uu[6] = h[4]; vv[6] = h[5]; uu[7] = h[6]; vv[7] = h[7];
      }
    }
  }
  return QVB_OK;
}
