// IPLFScreenOverlay: a one-bit mask blended towards a colour, or a keyed
// RGB565 picture, drawn over the tile in place. The overlay is addressed by
// absolute output position plus the offset; a position is first tested
// against the overlay's width and height (so a narrow overlay never draws
// its next row to its right) and then against the data (SetParams has
// already made sure that height x scanline fits the buffer).
#include "qvb/ipl/filters/iplfoverlay.h"

#include <cstddef>
#include <cstdint>

#include "qvb/base/dtbuffer.h"
#include "qvb/ipl/engine/iplnode.h"
#include "qvb/ipl/filters/iplfpixels.h"
#include "qvb/ipl/pixconv/canvas/canvas_pixel.h"

namespace {

constexpr IPLFScreenOverlayParams kNoOverlay{};

constexpr qv::ipl::KindSpec kOverlay{
    .typeId = IPLFSCREENOVERLAY_TYPE_ID,
    .name = "Screen Overlay",
    .colourModeMask = IPL_MODE_MASK_32BIT,
};

DRESULT checkOverlay(IPLFilter*, IPLFScreenOverlayParams* p) {
  const DTImage& im = p->image;
  // Mode 0 is accepted before the buffer is looked at, so a stored block may carry a null buffer;
  // the render step must test the mode before it touches the image.
  if (im.mode == 0) return QVB_OK;
  if (im.mode != IPLFSCREENOVERLAY_MASK && im.mode != IPLFSCREENOVERLAY_KEYED) return QVB_E_BAD_ARG;
  if (!im.buffer || !im.buffer->data || im.width < 0 || im.height < 0) return QVB_E_BAD_ARG;
  // Negative heights are already refused, so the cast keeps the value, and the 64-bit product
  // cannot wrap to a small number that would seem to fit.
  if (std::uint64_t(std::uint32_t(im.height)) * im.scanline > im.buffer->size) return QVB_E_BAD_ARG;
  if (im.mode == IPLFSCREENOVERLAY_MASK && (!im.colorWord1 || !im.colorWord2)) return QVB_E_BAD_ARG;
  return QVB_OK;
}

// Only the size is replaced; the viewport's origin keeps its value.
void takeOverlaySize(IPLFilter* f, const IPLFScreenOverlayParams* p) {
  f->viewport.width = p->image.width;
  f->viewport.height = p->image.height;
}

// c + ((a x (q - c)) >> 8) on bytes 1 to 3; byte 0 (A) stays.
std::uint32_t blend(std::uint32_t px, std::uint32_t q) {
  // The weight is at most 255 and the shift divides by 256, so each result stays between c and t
  // and needs no clamp. With c = 100, t = 200 and a = 128 the step is 12800 >> 8 = 50, giving 150;
  // from 0 towards 255 at full weight it stops at 254.
  const int a = int(q & 0xFF);
  std::uint32_t out = px & 0xFF;
  for (unsigned s = 8; s < 32; s += 8) {
    const int c = int((px >> s) & 0xFF), t = int((q >> s) & 0xFF);
    out |= std::uint32_t(c + ((a * (t - c)) >> 8)) << s;
  }
  return out;
}

// The caller must have checked in.data. draw only receives positions inside the overlay, never
// negative, so its casts to unsigned keep their value.
template <class PerPixel>
void overDrawn(const IplPinRequest& in, const IPLFScreenOverlayParams& p, PerPixel&& draw) {
  std::uint32_t* px = qv::ipl::pixelsOf(in);
  const DTImage& im = p.image;
  for (std::int32_t y = 0; y < in.rect.height; ++y) {
    // The sum is 64-bit so that a large offset cannot wrap back into range. A tile at y = 16 with
    // yOffset -10 reads overlay row 8 for its third row.
    const std::int64_t oy = std::int64_t{in.rect.y} + y + p.yOffset;
    if (oy < 0 || oy >= im.height) continue;
    std::uint32_t* row = px + std::size_t(y) * std::size_t(in.rect.width);
    for (std::int32_t x = 0; x < in.rect.width; ++x) {
      const std::int64_t ox = std::int64_t{in.rect.x} + x + p.xOffset;
      if (ox < 0 || ox >= im.width) continue;
      draw(row[x], ox, oy);
    }
  }
}

}  // namespace

IPLFilter* IPLFScreenOverlay_Construct(void) {
  return qv::ipl::constructNode(sizeof(IPLFilter), kOverlay, [](IPLFilter* f) {
    f->Destruct = IPLFScreenOverlay_Destruct;
    f->SetParams = IPLFScreenOverlay_SetParams;
    f->OnRenderResponse = IPLFScreenOverlay_OnRenderResponse;
  });
}

DRESULT IPLFScreenOverlay_SetParams(IPLFilter* filter, const void* params) {
  return qv::ipl::storeParams<IPLFScreenOverlayParams, checkOverlay, takeOverlaySize>(
      filter, params, kNoOverlay);
}

void IPLFScreenOverlay_Destruct(IPLFilter* filter) { qv::ipl::destroyNode(filter); }

DRESULT IPLFScreenOverlay_OnRenderResponse(IPLFilter* filter, IplPinRequest* out,
                                           IplPinRequest* pins) {
  const IPLFScreenOverlayParams* p = qv::ipl::paramsOf<IPLFScreenOverlayParams>(filter);
  const IplPinRequest& in = pins[0];
  if (p && in.data && p->image.mode != 0) {
    const DTImage& im = p->image;
    const std::uint8_t* data = im.buffer->data;
    const std::uint64_t bytes = im.buffer->size;
    const bool yuv = filter->colourMode == IPL_MODE_AYUV4444;
    if (im.mode == IPLFSCREENOVERLAY_MASK) {
      // The colour word is read through its pointer at each render, so it must still be valid
      // then.
      const std::uint32_t q = yuv ? *im.colorWord2 : *im.colorWord1;
      overDrawn(in, *p, [&](std::uint32_t& px, std::int64_t ox, std::int64_t oy) {
        // Rows start on whole bytes: with scanline 4, position (10, 2) is bit 10 + 64 = 74, which
        // is bit 2 of byte 9.
        const std::uint64_t bit = std::uint64_t(ox) + std::uint64_t(im.scanline) * 8 * std::uint64_t(oy);
        // Width is not checked against scanline, so a wide last row could run past the data
        // without this test.
        if ((bit >> 3) < bytes && (data[bit >> 3] >> (bit & 7)) & 1) px = blend(px, q);
      });
    } else {
      overDrawn(in, *p, [&](std::uint32_t& px, std::int64_t ox, std::int64_t oy) {
        // The index counts 16-bit pixels: with scanline 8, position (3, 2) is pixel 11, bytes 22
        // and 23.
        const std::uint64_t i = std::uint64_t(ox) + std::uint64_t(im.scanline / 2) * std::uint64_t(oy);
        if (i * 2 + 1 >= bytes) return;
        const std::uint32_t v = std::uint32_t(data[i * 2]) | std::uint32_t(data[i * 2 + 1]) << 8;
        if (!(v & 0x20)) return;
        // Each channel keeps its top five bits, so full intensity becomes 248; the green mask also
        // drops the key bit. The tile's own A is kept.
        const qvcanvas::Rgba c{px & 0xFF, (v >> 8) & 0xF8, (v >> 3) & 0xF8, (v << 3) & 0xF8};
        px = yuv ? qvcanvas::ayuvFromRgba(c) : qvcanvas::packWord(c.a, c.r, c.g, c.b);
      });
    }
  }
  return IPLFilter_OnRenderResponse(filter, out, pins);
}
