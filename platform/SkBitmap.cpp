// The bitmap stand-in. Sizes are computed in 64 bits and refused above
// INT32_MAX bytes, so a hostile width never yields a short block.
#include "platform/SkBitmap.h"

#include <cstdlib>
#include <new>

namespace {

// Keeps a bitmap's description with its pixels, either a counted block from allocPixels or
// borrowed memory from setPixels. setConfig comes first, since allocPixels sizes its block from
// the stored row bytes and height. The atomics here are shared by the whole process.
std::atomic<int> g_liveBitmaps{0};
std::atomic<int> g_livePixelRefs{0};
std::atomic<int> g_failAllocs{0};

// A failed exchange reloads n, so racing callers never claim the same failure: armed with 2, two
// calls return true and the third false.
bool takeAllocationFailure() {
  int n = g_failAllocs.load(std::memory_order_relaxed);
  while (n > 0) {
    if (g_failAllocs.compare_exchange_weak(n, n - 1, std::memory_order_relaxed)) return true;
  }
  return false;
}

}  // namespace

SkPixelRef::SkPixelRef(void* pixels, std::size_t size) : pixels_(pixels), size_(size) {
  g_livePixelRefs.fetch_add(1, std::memory_order_relaxed);
}

SkPixelRef::~SkPixelRef() {
  std::free(pixels_);
  g_livePixelRefs.fetch_sub(1, std::memory_order_relaxed);
}

void SkPixelRef::unref() {
  // fetch_sub returns the count before the decrement, so 1 marks the last reference;
  // acquire-release makes other holders' writes visible before the delete.
  if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
}

SkBitmap::SkBitmap() { g_liveBitmaps.fetch_add(1, std::memory_order_relaxed); }

SkBitmap::~SkBitmap() {
  dropPixels();
  g_liveBitmaps.fetch_sub(1, std::memory_order_relaxed);
}

int SkBitmap::bytesPerPixel() const {
  switch (config_) {
    case kRGB565Config: return 2;
    case kARGB8888Config: return 4;
    default: return 0;
  }
}

void SkBitmap::dropPixels() {
  // Borrowed pixels have no pixelRef_, so they are forgotten, not freed.
  if (pixelRef_) pixelRef_->unref();
  pixelRef_ = nullptr;
  pixels_ = nullptr;
}

void SkBitmap::setConfig(Config config, int width, int height, int rowBytes) {
  dropPixels();
  config_ = config;
  width_ = width > 0 ? width : 0;
  height_ = height > 0 ? height : 0;
  const std::int64_t packed = static_cast<std::int64_t>(width_) * bytesPerPixel();
  // For 100 RGB 565 pixels packed is 200: rowBytes 256 is kept, 150 becomes 200. A packed row
  // beyond int is stored as 0, which allocPixels refuses.
  if (rowBytes > 0 && rowBytes >= packed) rowBytes_ = rowBytes;
  else rowBytes_ = packed <= INT32_MAX ? static_cast<int>(packed) : 0;
}

bool SkBitmap::allocPixels(void*, void*) {
  const std::int64_t size = static_cast<std::int64_t>(rowBytes_) * height_;
  // The knob is tested last, so a size refusal does not use up an armed failure.
  if (size <= 0 || size > INT32_MAX || takeAllocationFailure()) return false;
  void* block = std::malloc(static_cast<std::size_t>(size));
  if (!block) return false;
  SkPixelRef* ref = new (std::nothrow) SkPixelRef(block, static_cast<std::size_t>(size));
  if (!ref) {
    std::free(block);
    return false;
  }
  // Old pixels go only now, so a failed call leaves them in place.
  dropPixels();
  pixelRef_ = ref;
  pixels_ = block;
  return true;
}

void SkBitmap::setPixels(void* pixels, void*) {
  dropPixels();
  pixels_ = pixels;
}

void* SkBitmap::getAddr(int x, int y) const {
  if (!pixels_ || x < 0 || y < 0 || x >= width_ || y >= height_) return nullptr;
  // In RGB 565 with 256 row bytes, (3, 2) lies at 2 * 256 + 3 * 2 = 518.
  return static_cast<std::uint8_t*>(pixels_) + static_cast<std::size_t>(y) * rowBytes_ +
         static_cast<std::size_t>(x) * bytesPerPixel();
}

namespace qvplatform {

int liveSkBitmaps() { return g_liveBitmaps.load(std::memory_order_relaxed); }
int liveSkPixelRefs() { return g_livePixelRefs.load(std::memory_order_relaxed); }
void failPixelAllocations(int count) { g_failAllocs.store(count > 0 ? count : 0, std::memory_order_relaxed); }

}  // namespace qvplatform
