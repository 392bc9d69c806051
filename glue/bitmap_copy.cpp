// A packed copy of the top-left corner of a Skia bitmap (see the header).
#include "glue/bitmap_copy.h"

#include <cstddef>
#include <cstring>

namespace qv::glue {

bool copyableBitmap(const SkBitmap& bitmap, std::int32_t width, std::int32_t height) {
  const int config = bitmap.config();
  return (config == SkBitmap::kRGB565Config || config == SkBitmap::kARGB8888Config) && width >= 1 && height >= 1 &&
         width <= bitmap.width() && height <= bitmap.height();
}

DRESULT copyBitmapCorner(SkBitmap& bitmap, std::int32_t width, std::int32_t height, DTImage** out) {
  *out = nullptr;
  if (!copyableBitmap(bitmap, width, height)) return QVB_E_BAD_ARG;
  const bool wide = bitmap.config() == SkBitmap::kARGB8888Config;
  // A 5-pixel row takes 20 bytes as 8888 and 10 as 565; the loop below copies this many per row
  // and leaves any padding behind.
  const std::uint32_t row = static_cast<std::uint32_t>(width) * (wide ? 4u : 2u);
  DTImage* image = nullptr;
  // The image is made before the pixels are locked, so a failure here can return with no lock to
  // undo.
  const DRESULT made = util_createImage(nullptr, width, height, row, wide ? 0x1004 : 0x21, &image);
  if (made != QVB_OK) return made;
  bitmap.lockPixels();
  const auto* pixels = static_cast<const std::uint8_t*>(bitmap.getPixels());
  if (pixels) {
    const std::size_t stride = bitmap.rowBytes();
    for (std::int32_t y = 0; y < height; ++y)
      std::memcpy(image->buffer->data + std::size_t(y) * image->scanline, pixels + std::size_t(y) * stride, row);
  }
  // Reached with null pixels too, so the lock above is released on both outcomes.
  bitmap.unlockPixels();
  if (!pixels) {
    // The image has not been handed out yet, so it is freed here and *out stays null.
    util_destroyImage(image);
    return QVB_E_NOT_READY;
  }
  *out = image;
  return QVB_OK;
}

}  // namespace qv::glue
