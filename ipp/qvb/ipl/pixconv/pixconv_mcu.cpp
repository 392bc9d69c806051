/* MCU block converters. One template covers every decoder-side member: the
 * block geometry (MCU size, chroma subsampling, chroma row length and block
 * offsets) and the destination policy are its parameters, and each exported
 * member is one instantiation. The hard part is keeping each member on its
 * own arithmetic: 4:2:0 to ARGB8888 and its full-resolution twin use the
 * Q16 formula, every other RGB member the Q7 one, the dithered members the
 * MCU bias with matrix A, except 4:4:4 with matrix B, and grey without bias.
 * Rows are addressed through byte pointers, so no alignment is assumed. */
#include "qvb/ipl/pixconv/pixconv_mcu.h"

#include "qvb/ipl/pixconv/pixconv_kernels.h"
#include "qvb/ipl/pixconv/pixconv_optimized.h"

namespace qvpix {
namespace {

/* Block geometry: W x H pixels, Y rows of W bytes; chroma column c >> SX,
 * row r >> SY, CROW bytes per chroma row, Cb and Cr at CB and CR. CB < 0
 * marks a grey block, whose chroma is neutral. */
struct McuShape {
  int w, h, sx, sy, crow, cb, cr;
};
constexpr McuShape k420{16, 16, 1, 1, 8, 256, 320};
constexpr McuShape k422{16, 8, 1, 0, 8, 128, 192};
constexpr McuShape k444{8, 8, 0, 0, 8, 64, 128};
constexpr McuShape k400{8, 8, 0, 0, 0, -1, -1};
constexpr McuShape kFull{16, 16, 0, 0, 16, 256, 512};

alignas(16) constexpr uint8_t kNeutralChroma[16] = {128, 128, 128, 128, 128, 128, 128, 128,
                                                    128, 128, 128, 128, 128, 128, 128, 128};

/* Pitch bits that a destination ignores: AYUV rows are whole 32-bit words,
 * RGB565 rows whole 16-bit words. */
template <class D>
constexpr uint32_t pitchMask() {
  if constexpr (D::kBytes == 2) return ~1u;
  return ~0u;
}
template <>
constexpr uint32_t pitchMask<ToAyuv>() {
  return ~3u;
}

/* Rows first .. first + count - 1 of the block (cut to its height), out
 * being the address of row 0. The conversion starts at the multiple of 4
 * at or above first, where the dither phase and the chroma row pairing are
 * those of the whole block, so every row comes out as the whole block's. */
template <McuShape S, class D, bool MatrixB = false>
void mcuRowsToPixels(const uint8_t* __restrict block, void* out, uint32_t pitch, uint32_t first, uint32_t count) {
  const auto& m = MatrixB ? kDitherB : kDitherA;
  const bool grey = S.cb < 0;
  const uint32_t h = static_cast<uint32_t>(S.h);
  if (first >= h) return;
  const uint32_t start = first & ~3u, end = count < h - first ? first + count : h;
  const size_t cstart = static_cast<size_t>(start >> S.sy) * static_cast<size_t>(S.crow);
  const size_t outPitch = static_cast<size_t>(pitch & pitchMask<D>());
  const PlanarBlock b{block + static_cast<size_t>(start) * static_cast<size_t>(S.w),
                      grey ? kNeutralChroma : block + S.cb + cstart,
                      grey ? kNeutralChroma : block + S.cr + cstart,
                      static_cast<size_t>(S.w),
                      static_cast<size_t>(S.crow),
                      static_cast<size_t>(S.crow),
                      static_cast<uint8_t*>(out) + start * outPitch,
                      outPitch,
                      {m[0], m[1], m[2], m[3]}};
  planarBlock<D, S.sx, S.sy>(b, S.w, static_cast<int>(end - start));
}

/* The RGB block (R, G, B planes of 8 x 8) into AYUV4444. */
void rgbBlockToAyuv(const uint8_t* __restrict block, void* out, uint32_t pitch) {
  uint8_t* o = static_cast<uint8_t*>(out);
  pitch &= ~3u;
  for (int r = 0; r < 8; ++r) {
    uint8_t* __restrict p = o + static_cast<size_t>(r) * pitch;
    for (int c = 0; c < 8; ++c) {
      const int i = r * 8 + c;
      const Ycc q = rgbToYcc(block[i], block[64 + i], block[128 + i]);
      p[4 * c] = 255;
      p[4 * c + 1] = u8(q.y);
      p[4 * c + 2] = u8(q.cb);
      p[4 * c + 3] = u8(q.cr);
    }
  }
}

inline int avg2(int a, int b) { return (a + b + 1) >> 1; }

/* Encoder direction: W x H AYUV4444 pixels into a block of Y rows of W
 * bytes and, unless grey, chroma blocks subsampled by SX, SY. 4:2:0 averages
 * each row pair horizontally first, then the two results. */
template <int W, int H, int SX, int SY, bool Chroma>
void ayuvToBlock(const uint8_t* __restrict src, uint8_t* __restrict block, uint32_t pitch) {
  for (int r = 0; r < H; ++r) {
    const uint8_t* s = src + static_cast<size_t>(r) * pitch;
    for (int c = 0; c < W; ++c) block[r * W + c] = s[4 * c + 1];
  }
  if constexpr (Chroma) {
    uint8_t* cb = block + W * H;
    uint8_t* cr = cb + 64;
    for (int j = 0; j < 8; ++j) {
      const uint8_t* s0 = src + static_cast<size_t>(j << SY) * pitch;
      const uint8_t* s1 = src + static_cast<size_t>((j << SY) + SY) * pitch;
      for (int i = 0; i < 8; ++i) {
        const uint8_t* a = s0 + 4 * (i << SX);
        const uint8_t* b = s1 + 4 * (i << SX);
        for (int k = 2; k <= 3; ++k) {
          int val = SX ? avg2(a[k], a[k + 4]) : a[k];
          if constexpr (SY == 1) val = avg2(val, avg2(b[k], b[k + 4]));
          (k == 2 ? cb : cr)[j * 8 + i] = u8(val);
        }
      }
    }
  }
}

}  // namespace
}  // namespace qvpix

using namespace qvpix;

/* Every member made by mcuRowsToPixels: (name, shape, destination[, matrix B]). */
#define QV_MCU_MEMBERS(X) \
  X(pixconv_MCU_YUV420ToARGB8888, k420, ToArgb<Formula::kQ16>) \
  X(pixconv_MCU_YUV420ToBGRA8888, k420, ToBgra<Formula::kQ7>) \
  X(pixconv_MCU_YUV420ToRGBA8888, k420, ToRgba<Formula::kQ7>) \
  X(pixconv_MCU_YUV420ToAYUV4444, k420, ToAyuv) \
  X(pixconv_MCU_YUV420ToRGB565FD, k420, ToRgb565Dither<kMcuDitherBias>) \
  X(pixconv_MCU_YUV422ToARGB8888, k422, ToArgb<Formula::kQ7>) \
  X(pixconv_MCU_YUV422ToBGRA8888, k422, ToBgra<Formula::kQ7>) \
  X(pixconv_MCU_YUV422ToRGBA8888, k422, ToRgba<Formula::kQ7>) \
  X(pixconv_MCU_YUV422ToAYUV4444, k422, ToAyuv) \
  X(pixconv_MCU_YUV422ToRGB565FD, k422, ToRgb565Dither<kMcuDitherBias>) \
  X(pixconv_MCU_YUV444ToARGB8888, k444, ToArgb<Formula::kQ7>) \
  X(pixconv_MCU_YUV444ToBGRA8888, k444, ToBgra<Formula::kQ7>) \
  X(pixconv_MCU_YUV444ToRGBA8888, k444, ToRgba<Formula::kQ7>) \
  X(pixconv_MCU_YUV444ToAYUV4444, k444, ToAyuv) \
  X(pixconv_MCU_YUV444ToRGB565FD, k444, ToRgb565Dither<kMcuDitherBias>, true) \
  X(pixconv_MCU_YUV400ToARGB8888, k400, ToArgb<Formula::kQ7>) \
  X(pixconv_MCU_YUV400ToBGRA8888, k400, ToBgra<Formula::kQ7>) \
  X(pixconv_MCU_YUV400ToRGBA8888, k400, ToRgba<Formula::kQ7>) \
  X(pixconv_MCU_YUV400ToAYUV4444, k400, ToAyuv) \
  X(pixconv_MCU_YUV400ToRGB565FD, k400, ToRgb565Dither<kMcuGreyDitherBias>) \
  X(pixconv_MCU_YUV420ToARGB8888SubsBest, kFull, ToArgb<Formula::kQ16>) \
  X(pixconv_MCU_YUV420ToAYUV4444SubsBest, kFull, ToAyuv)

#define QV_MCU_MEMBER(name, ...) \
  QV_PIXCONV_MCU_DECL(name) { mcuRowsToPixels<__VA_ARGS__>(block, out, pitch, 0, ~0u); }
QV_MCU_MEMBERS(QV_MCU_MEMBER)
#undef QV_MCU_MEMBER

namespace {
struct RowsForm {
  PixconvMcuFunc member;
  qvpix::McuRowsFunc rows;
};
#define QV_MCU_ROWS_FORM(name, ...) {name, &mcuRowsToPixels<__VA_ARGS__>},
constexpr RowsForm kRowsForms[] = {QV_MCU_MEMBERS(QV_MCU_ROWS_FORM)};
#undef QV_MCU_ROWS_FORM
}  // namespace

qvpix::McuRowsFunc qvpix::mcuRowsForm(PixconvMcuFunc member) {
  for (const RowsForm& f : kRowsForms)
    if (f.member == member) return f.rows;
  return nullptr;
}

QV_PIXCONV_MCU_DECL(pixconv_MCU_RGB444ToAYUV4444) { rgbBlockToAyuv(block, out, pitch); }

QV_API void pixconv_MCU_AYUV4444ToYUV420(const uint8_t* src, uint8_t* block, uint32_t pitch) {
  ayuvToBlock<16, 16, 1, 1, true>(src, block, pitch);
}
QV_API void pixconv_MCU_AYUV4444ToYUV422(const uint8_t* src, uint8_t* block, uint32_t pitch) {
  ayuvToBlock<16, 8, 1, 0, true>(src, block, pitch);
}
QV_API void pixconv_MCU_AYUV4444ToYUV444(const uint8_t* src, uint8_t* block, uint32_t pitch) {
  ayuvToBlock<8, 8, 0, 0, true>(src, block, pitch);
}
QV_API void pixconv_MCU_AYUV4444ToYUV400(const uint8_t* src, uint8_t* block, uint32_t pitch) {
  ayuvToBlock<8, 8, 0, 0, false>(src, block, pitch);
}
