/* Error-diffusion writers into rgb565 / bgr565. The low bits that 5-6-5
 * quantisation drops from a pixel are carried half to its right neighbour
 * and, through the caller's per-column error row, a quarter to the pixel
 * below-left of the next column.
 *
 * The three channels travel together in one 32-bit colour word (R in byte
 * 1, G in byte 2, B in byte 3): the saturating add of the carry, the
 * quantisation error mask and the carry shifts are whole-word operations.
 * What is hard is keeping the channels from disturbing one another: the
 * carry is masked to 3/2/3 bits per field before the add, and each
 * channel's top bit is set aside so that an overflow saturates to 255
 * instead of spilling into the next field. */
#include <cstring>

#include "qvb/ipl/pixconv/canvas/canvas.h"
#include "qvb/ipl/pixconv/canvas/canvas_pixel.h"
#include "qvb/ipl/pixconv/pixconv_color.h"

namespace qvcanvas {
namespace {

constexpr uint32_t kErrorMask = 0x07030700u;  /* R bits 8-10, G 16-17, B 24-26 */
constexpr uint32_t kTopBits = 0x80808000u;

/* Colour word of a working pixel. */
struct ArgbWord {
  static uint32_t colour(uint32_t w) { return w; }
};
struct AyuvWord {
  static uint32_t colour(uint32_t w) {
    const qvpix::Rgb c = qvpix::yccToRgbQ7Trunc(int((w >> 8) & 0xFF), int((w >> 16) & 0xFF), int(w >> 24));
    return packWord(0, uint32_t(c.r), uint32_t(c.g), uint32_t(c.b));
  }
};
struct Rgb565Word {
  static uint32_t pack(uint32_t v) { return (v & 0xF800) | (v >> 27) | ((v & 0xFC0000) >> 13); }
};
struct Bgr565Word {
  static uint32_t pack(uint32_t v) { return ((v >> 16) & 0xF800) | ((v >> 11) & 0x1F) | ((v & 0xFC0000) >> 13); }
};

template <class In, class Out>
void writeDiffused(const void* work, const DTRect* rc, uint32_t* errorRow, void* canvas, int32_t planeOffset,
                   int32_t stride) {
  if (emptyRect(rc) || !errorRow) return;
  const uint8_t* in = static_cast<const uint8_t*>(work);
  uint8_t* base = static_cast<uint8_t*>(canvas) +
                  2 * (ptrdiff_t(rc->x) + (planeOffset >> 1) + ptrdiff_t(rc->y) * (stride >> 1));
  uint32_t* __restrict err = errorRow + rc->x;
  for (int32_t r = 0; r < rc->height; ++r) {
    const uint8_t* __restrict src = in + ptrdiff_t(r) * rc->width * 4;
    uint8_t* __restrict dst = base + ptrdiff_t(r) * stride;
    uint32_t carry = 0;
    for (int32_t c = 0; c < rc->width; ++c) {
      const uint32_t w = In::colour(load32(src + 4 * c));
      const uint32_t m = w & kTopBits;
      const uint32_t s = (w & ~m) + (carry & kErrorMask);
      const uint32_t sm = s & m;
      const uint32_t v = s | m | (sm - (sm >> 7));
      store16(dst + 2 * c, Out::pack(v));
      const uint32_t e = v & kErrorMask;
      const uint32_t above = err[c + 1];
      err[c] = e;
      carry = (above >> 2) + (e >> 1);
    }
  }
}

}  // namespace
}  // namespace qvcanvas

using namespace qvcanvas;

#define QV_DITHER_PASS work, rect, errorRow, canvas, planeOffset, stride
QV_API void CopyToCanvasWithDithering_argb8888_rgb565(QV_CANVAS_DITHER_ARGS) {
  writeDiffused<ArgbWord, Rgb565Word>(QV_DITHER_PASS);
}
QV_API void CopyToCanvasWithDithering_argb8888_bgr565(QV_CANVAS_DITHER_ARGS) {
  writeDiffused<ArgbWord, Bgr565Word>(QV_DITHER_PASS);
}
QV_API void CopyToCanvasWithDithering_ayuv4444_rgb565(QV_CANVAS_DITHER_ARGS) {
  writeDiffused<AyuvWord, Rgb565Word>(QV_DITHER_PASS);
}
QV_API void CopyToCanvasWithDithering_ayuv4444_bgr565(QV_CANVAS_DITHER_ARGS) {
  writeDiffused<AyuvWord, Bgr565Word>(QV_DITHER_PASS);
}
