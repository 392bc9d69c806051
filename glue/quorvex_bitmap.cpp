// The QuorvexBitmap class (see quorvex_bitmap.h). All messages go to the
// tag "QUORVEXBITMAP" at debug level, without a log mask.
#include "glue/quorvex_bitmap.h"

#include <cstring>
#include <new>
#include <utility>

#include "glue/glue_log.h"
#include "qvf/osil/oslmem.h"

namespace android {

using qv::glue::kLogDebug;
using qv::glue::kTagBitmap;
using qv::glue::logUnmasked;

std::atomic<std::int32_t> QuorvexBitmap::BitmapCount{0};
// Kept in 64 bits because one buffer alone may reach INT32_MAX bytes, so the sum over two could
// overflow 32 bits.
std::atomic<std::int64_t> QuorvexBitmap::BitmapBytes{0};
std::atomic<std::int32_t> g_newArrayCount{0};
// Changed by the create and destroy natives, not by the constructor, so it can differ from
// BitmapCount.
std::atomic<std::int32_t> g_newCount{0};

// Relaxed ordering is enough for the counters, as they only report totals and guard no other data.
QuorvexBitmap::QuorvexBitmap() { BitmapCount.fetch_add(1, std::memory_order_relaxed); }

QuorvexBitmap::~QuorvexBitmap() {
  free();
  BitmapCount.fetch_sub(1, std::memory_order_relaxed);
}

QuorvexBitmap* QuorvexBitmap::create() {
  void* block = oslmem_alloc(sizeof(QuorvexBitmap));
  // The block is raw memory, so the object is constructed in place. It must end through destroy(),
  // because delete would hand the block to the wrong allocator.
  return block ? new (block) QuorvexBitmap() : nullptr;
}

void QuorvexBitmap::destroy(QuorvexBitmap* bitmap) {
  if (!bitmap) return;
  // The destructor runs first because it still needs the object to free the pixels; only then can
  // the block itself go.
  bitmap->~QuorvexBitmap();
  oslmem_free(bitmap);
}

// Can be called repeatedly: the reset at the end clears the buffer pointer, so a second call
// neither frees nor counts anything twice.
void QuorvexBitmap::free() {
  if (info_.buffer) {
    BitmapBytes.fetch_sub(info_.bufferBytes, std::memory_order_relaxed);
    oslmem_free(info_.buffer);
    g_newArrayCount.fetch_sub(1, std::memory_order_relaxed);
  }
  info_ = BitmapInfo{};
}

// Leaves either a buffer with matching fields or, when the allocation fails, an empty bitmap. Bad
// parameters are refused before the old pixels are touched. New pixels are not zeroed.
bool QuorvexBitmap::allocateBitmap(std::uint32_t format, std::int32_t width, std::int32_t height) {
  const int bpp = bytesPerPixel(format);
  if (width < 1 || height < 1 || bpp == 0) {
    logUnmasked(kTagBitmap, kLogDebug, "allocateBitmap NG - error parameter");
    return false;
  }
  // The same format and size keep the buffer with its old contents, so the caller must overwrite
  // every pixel it cares about.
  if (info_.buffer && format == info_.pixelFormat && width == info_.width && height == info_.height) return true;
  free();
  // Rows are rounded up to an even byte count: 5 pixels of 3 bytes take 15, stored as 16, while 5
  // pixels of 2 bytes stay at 10.
  const std::int64_t scanline = (std::int64_t{width} * bpp + 1) & ~std::int64_t{1};
  const std::int64_t bytes = std::int64_t{height} * scanline;
  void* buffer = bytes <= INT32_MAX ? oslmem_alloc(static_cast<std::size_t>(bytes)) : nullptr;
  if (!buffer) {
    logUnmasked(kTagBitmap, kLogDebug, "new buffer NG");
    free();
    return false;
  }
  info_ = {format, width, height, static_cast<std::int32_t>(scanline), static_cast<std::uint8_t*>(buffer),
           static_cast<std::int32_t>(bytes)};
  g_newArrayCount.fetch_add(1, std::memory_order_relaxed);
  BitmapBytes.fetch_add(bytes, std::memory_order_relaxed);
  return true;
}

// The byte count must equal the rounded scanline times the height: a 5 x 2 picture in kRGB888
// needs 32 bytes, not 30. Refused parameters keep the old pixels, but a failure after that point
// leaves the bitmap empty.
bool QuorvexBitmap::setBitmap(std::uint32_t format, std::int32_t width, std::int32_t height, const void* data,
                              std::int32_t bytes) {
  if (width < 1 || format == 0 || !data || height < 1 || bytes <= 0) {
    logUnmasked(kTagBitmap, kLogDebug, "setBitmap NG - error parameter %08X %d,%d %p,%d", format, width, height,
                data, bytes);
    return false;
  }
  // This test also keeps memcpy from being given the same block as source and destination, which
  // it does not allow.
  if (data == info_.buffer && format == info_.pixelFormat && width == info_.width && height == info_.height &&
      bytes == info_.bufferBytes)
    return true;  // its own pixels: nothing to copy
  if (!allocateBitmap(format, width, height)) {
    logUnmasked(kTagBitmap, kLogDebug, "setBitmap NG");
    free();
    return false;
  }
  if (info_.bufferBytes != bytes) {
    logUnmasked(kTagBitmap, kLogDebug, "setBitmap NG - buffer bytes error %d %d %d", info_.scanlineBytes,
                info_.bufferBytes, bytes);
    free();
    return false;
  }
  std::memcpy(info_.buffer, data, static_cast<std::size_t>(bytes));
  return true;
}

bool QuorvexBitmap::copyFrom(const QuorvexBitmap* other) {
  if (!other) return false;
  if (other == this) return true;
  const BitmapInfo& o = other->info_;
  // An empty source has format 0 and no buffer, so setBitmap refuses it and this object keeps its
  // pixels.
  return setBitmap(o.pixelFormat, o.width, o.height, o.buffer, o.bufferBytes);
}

void QuorvexBitmap::swapBitmap(QuorvexBitmap* other) {
  // Only the descriptors change places, no pixels are copied. The byte and buffer counters stay
  // right because the same buffers remain owned.
  if (other) std::swap(info_, other->info_);
}

// Accepts descriptors with rows or buffers larger than needed, so padded pixels pass; only too
// small ones are refused. The products are taken in 64 bits so that a huge width or height cannot
// wrap and pass.
bool QuorvexBitmap::IsBitmapInfoValid(const BitmapInfo& info) {
  const int bpp = bytesPerPixel(info.pixelFormat);
  if (bpp < 2 || bpp > 4) {
    logUnmasked(kTagBitmap, kLogDebug, "Invalid pixel format - %08X", info.pixelFormat);
    return false;
  }
  if (info.width <= 0 || info.height <= 0) {
    logUnmasked(kTagBitmap, kLogDebug, "Invalid size - %d %d", info.width, info.height);
    return false;
  }
  if (info.scanlineBytes < std::int64_t{info.width} * bpp) {
    logUnmasked(kTagBitmap, kLogDebug, "Invalid scanline bytes - %d  %08X %d", info.scanlineBytes, info.pixelFormat,
                info.width);
    return false;
  }
  if (!info.buffer) {
    logUnmasked(kTagBitmap, kLogDebug, "Invalid buffer.");
    return false;
  }
  if (info.bufferBytes < std::int64_t{info.height} * info.scanlineBytes) {
    logUnmasked(kTagBitmap, kLogDebug, "Invalid buffer bytes - %d  %d %d", info.bufferBytes, info.scanlineBytes,
                info.height);
    return false;
  }
  return true;
}

namespace {

// Pixel (x, y) of a 2-byte format; rows are scanline bytes apart (even, so
// every pixel is aligned).
inline std::uint16_t* pixel16(const QuorvexBitmap::BitmapInfo& info, std::int32_t x, std::int32_t y) {
  // The row offset is in bytes and x in pixels, so x is added after the cast: with a scanline of
  // 20, pixel (3, 2) lies at byte 2 * 20 + 3 * 2 = 46.
  return reinterpret_cast<std::uint16_t*>(info.buffer + std::size_t(y) * std::size_t(info.scanlineBytes)) + x;
}

constexpr std::uint16_t kAlpha5551 = 1;

}  // namespace

// Clears just the alpha bit of the one-pixel edges chosen in sides; the colours stay. Corner
// pixels may be cleared twice, which changes nothing.
bool QuorvexBitmap::addTransparentBordersForAntiAliasing(std::uint32_t sides) {
  if (!IsBitmapInfoValid(info_)) {
    logUnmasked(kTagBitmap, kLogDebug, "addTransparentBordersForAntiAliasing invalid bitmap info");
    return false;
  }
  if (info_.pixelFormat != kRGBA5551) {
    logUnmasked(kTagBitmap, kLogDebug, "addTransparentBordersForAntiAliasing unsupported pixel format: %08X",
                info_.pixelFormat);
    return false;
  }
  const std::int32_t w = info_.width, h = info_.height;
  for (std::int32_t y = 0; y < h; ++y) {
    if (sides & kBorderLeft) *pixel16(info_, 0, y) &= ~kAlpha5551;
    if (sides & kBorderRight) *pixel16(info_, w - 1, y) &= ~kAlpha5551;
  }
  for (std::int32_t x = 0; x < w; ++x) {
    if (sides & kBorderTop) *pixel16(info_, x, 0) &= ~kAlpha5551;
    if (sides & kBorderBottom) *pixel16(info_, x, h - 1) &= ~kAlpha5551;
  }
  return true;
}

// The destination must already have its buffer, format and size, since nothing is allocated here.
// The two buffers must not overlap, as the row pointers are declared __restrict.
bool QuorvexBitmap::ConvertPixelFormatFromRGB565ToRGBA5551(const BitmapInfo* source, BitmapInfo* destination) {
  if (!destination || !source) return false;
  if (source->pixelFormat != kRGB565 || destination->pixelFormat != kRGBA5551) {
    logUnmasked(kTagBitmap, kLogDebug, "RGB565ToRGBA5551 pixel format NG - %08X %08X", source->pixelFormat,
                destination->pixelFormat);
    return false;
  }
  if (source->width != destination->width || source->height != destination->height || source->width <= 0 ||
      source->height <= 0) {
    logUnmasked(kTagBitmap, kLogDebug, "RGB565ToRGBA5551 size NG - %d,%d %d,%d", source->width, source->height,
                destination->width, destination->height);
    return false;
  }
  if (!IsBitmapInfoValid(*source) || !IsBitmapInfoValid(*destination)) return false;
  for (std::int32_t y = 0; y < source->height; ++y) {
    const std::uint16_t* __restrict in = pixel16(*source, 0, y);
    std::uint16_t* __restrict out = pixel16(*destination, 0, y);
    for (std::int32_t x = 0; x < source->width; ++x) {
      const std::uint16_t p = in[x];
      // Red and the upper five green bits stay in place, the lowest green bit is dropped, blue
      // moves up one bit and alpha is set: 0x07E0 becomes 0x07C1, and 0x001F becomes 0x003F.
      out[x] = static_cast<std::uint16_t>((p & ~0x3Fu) | ((p & 0x1Fu) << 1) | kAlpha5551);
    }
  }
  return true;
}

}  // namespace android
