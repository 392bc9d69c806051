// Stand-in for the two Skia classes the glue touches: a bitmap description
// (configuration, size, row bytes) with its pixels, and the reference-counted
// pixel block behind it. Only what the glue's call sites use is here:
// setConfig, allocPixels, setPixels, lock/unlock, getPixels, getAddr,
// isOpaque, pixelRef and setImmutable.
//
// Configurations are the two the glue makes: 4 (RGB 565, 2 bytes a pixel)
// and 6 (ARGB 8888, 4 bytes); others have 0 bytes a pixel and get no pixels.
// For the tests: live counts of bitmaps and pixel blocks, and a knob that
// makes the next allocPixels calls fail.
#ifndef QV_PLATFORM_SKBITMAP_H
#define QV_PLATFORM_SKBITMAP_H

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "platform/platform_api.h"

// A block of pixels owned by whoever holds references to it.
class QVP_API SkPixelRef {
 public:
  // Takes a block of `size` bytes from malloc.
  SkPixelRef(void* pixels, std::size_t size);
  SkPixelRef(const SkPixelRef&) = delete;
  SkPixelRef& operator=(const SkPixelRef&) = delete;

  void ref() { refs_.fetch_add(1, std::memory_order_relaxed); }
  void unref();

  void* pixels() const { return pixels_; }
  std::size_t size() const { return size_; }
  void setImmutable() { immutable_ = true; }
  bool isImmutable() const { return immutable_; }

 private:
  ~SkPixelRef();
  void* pixels_;
  std::size_t size_;
  std::atomic<int> refs_{1};
  bool immutable_ = false;
};

class QVP_API SkBitmap {
 public:
  enum Config { kNoConfig = 0, kRGB565Config = 4, kARGB8888Config = 6 };

  SkBitmap();
  ~SkBitmap();
  SkBitmap(const SkBitmap&) = delete;
  SkBitmap& operator=(const SkBitmap&) = delete;

  // Describes the bitmap and drops its pixels; rowBytes 0 means packed rows.
  void setConfig(Config config, int width, int height, int rowBytes = 0);
  // Pixels for the current description (allocator and colour table unused,
  // as at every call site). False for an empty or unsized description, when
  // the size overflows, or when memory (or the test knob) refuses.
  bool allocPixels(void* allocator = nullptr, void* colorTable = nullptr);
  // External pixels that the bitmap does not own; null drops the pixels.
  void setPixels(void* pixels, void* colorTable = nullptr);
  void lockPixels() { ++lockCount_; }
  void unlockPixels() { if (lockCount_ > 0) --lockCount_; }

  Config config() const { return config_; }
  int width() const { return width_; }
  int height() const { return height_; }
  int rowBytes() const { return rowBytes_; }
  int bytesPerPixel() const;
  std::size_t getSize() const { return static_cast<std::size_t>(rowBytes_) * static_cast<std::size_t>(height_); }
  void* getPixels() const { return pixels_; }
  // Address of pixel (x, y), or null without pixels or outside the bitmap.
  void* getAddr(int x, int y) const;
  bool isOpaque() const { return config_ == kRGB565Config || opaque_; }
  void setIsOpaque(bool opaque) { opaque_ = opaque; }
  SkPixelRef* pixelRef() const { return pixelRef_; }
  int lockCount() const { return lockCount_; }

 private:
  void dropPixels();
  Config config_ = kNoConfig;
  int width_ = 0;
  int height_ = 0;
  int rowBytes_ = 0;
  void* pixels_ = nullptr;
  SkPixelRef* pixelRef_ = nullptr;
  int lockCount_ = 0;
  bool opaque_ = false;
};

namespace qvplatform {

QVP_API int liveSkBitmaps();
QVP_API int liveSkPixelRefs();
// The next `count` calls of allocPixels fail (0 disarms).
QVP_API void failPixelAllocations(int count);

}  // namespace qvplatform

#endif
