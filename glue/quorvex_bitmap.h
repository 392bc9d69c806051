// QuorvexBitmap: the glue's own pixel buffer, which carries pixels from a
// stepped decode to a stepped encode without a Java bitmap, plus the RGB 565
// to RGBA 5551 conversion and the transparent borders for anti-aliasing.
//
// What is hard: sizes come from Java (a preferred size can be anything), so
// the scanline and buffer sizes are computed in 64 bits and a buffer above
// INT32_MAX bytes is refused like a failed allocation; every buffer and
// object comes from oslmem (the allocation-failure hook reaches them); the
// counters are atomics, since objects live on any Java thread.
#ifndef QV_GLUE_QUORVEX_BITMAP_H
#define QV_GLUE_QUORVEX_BITMAP_H

#include <atomic>
#include <cstdint>

namespace android {

class QuorvexBitmap {
 public:
  struct BitmapInfo {
    std::uint32_t pixelFormat = 0;
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::int32_t scanlineBytes = 0;
    std::uint8_t* buffer = nullptr;
    std::int32_t bufferBytes = 0;
  };

  // Formats in use; bits 16 to 19 give the bytes per pixel.
  static constexpr std::uint32_t kRGB565 = 0x25650;
  static constexpr std::uint32_t kRGBA5551 = 0x25551;
  static constexpr std::uint32_t kRGB888 = 0x38880;
  static constexpr std::uint32_t kARGB8888 = 0x148888;
  static constexpr int bytesPerPixel(std::uint32_t format) { return static_cast<int>((format >> 16) & 0xF); }

  // Border bits of addTransparentBordersForAntiAliasing.
  static constexpr std::uint32_t kBorderLeft = 1, kBorderRight = 2, kBorderTop = 4, kBorderBottom = 8;

  QuorvexBitmap();
  ~QuorvexBitmap();
  QuorvexBitmap(const QuorvexBitmap&) = delete;
  QuorvexBitmap& operator=(const QuorvexBitmap&) = delete;

  // A new object from oslmem, or null; destroy(null) is accepted.
  static QuorvexBitmap* create();
  static void destroy(QuorvexBitmap* bitmap);

  void free();
  bool allocateBitmap(std::uint32_t format, std::int32_t width, std::int32_t height);
  bool setBitmap(std::uint32_t format, std::int32_t width, std::int32_t height, const void* data,
                 std::int32_t bytes);
  bool copyFrom(const QuorvexBitmap* other);
  void swapBitmap(QuorvexBitmap* other);
  BitmapInfo getBitmapInfo() const { return info_; }
  bool addTransparentBordersForAntiAliasing(std::uint32_t sides);

  static bool IsBitmapInfoValid(const BitmapInfo& info);
  static bool ConvertPixelFormatFromRGB565ToRGBA5551(const BitmapInfo* source, BitmapInfo* destination);

  // Process-wide counters (see printResourceLog).
  static std::atomic<std::int32_t> BitmapCount;
  static std::atomic<std::int64_t> BitmapBytes;

 private:
  BitmapInfo info_;
};

// Buffers allocated and not yet freed; objects made by createQuorvexBitmap
// plus the records the iteration record keeps around an object's pixels.
extern std::atomic<std::int32_t> g_newArrayCount;
extern std::atomic<std::int32_t> g_newCount;

}  // namespace android

#endif
