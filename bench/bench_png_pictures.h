// The pictures of the PNG benchmarks and libpng's encoding of them: the
// fixed-seed 24 MP photograph-like picture as RGB, and a 6 MP RGBA picture
// made from it with a smooth alpha. libpng writes them at its defaults
// (filters chosen per row, level 6), non-interlaced or Adam7, so the inflater
// and codec benchmarks read the peer's own files.
#ifndef QV_BENCH_PNG_PICTURES_H
#define QV_BENCH_PNG_PICTURES_H

#include <png.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "bench_support.h"

namespace qvbench {

struct PngPicture {
  const char* name;
  int w, h, channels;
};
inline constexpr PngPicture kPngPictures[] = {{"rgb_24mp", 6000, 4000, 3}, {"rgba_6mp", 3000, 2000, 4}};

inline std::vector<uint8_t> pngPicturePixels(const PngPicture& pic) {
  std::vector<uint8_t> rgb = photoRgb(pic.w, pic.h);
  if (pic.channels == 3) return rgb;
  std::vector<uint8_t> pixels(size_t(pic.w) * pic.h * 4);
  for (size_t i = 0, n = size_t(pic.w) * pic.h; i < n; ++i) {
    std::memcpy(&pixels[i * 4], &rgb[i * 3], 3);
    pixels[i * 4 + 3] = uint8_t(255 - (rgb[i * 3 + 1] >> 2));  // a smooth alpha
  }
  return pixels;
}

inline std::vector<uint8_t> libpngEncode(const std::vector<uint8_t>& pixels, int w, int h, int channels,
                                         bool adam7 = false) {
  std::vector<uint8_t> file;
  png_structp p = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(p);
  png_set_write_fn(
      p, &file,
      [](png_structp pp, png_bytep data, png_size_t n) {
        auto* f = static_cast<std::vector<uint8_t>*>(png_get_io_ptr(pp));
        f->insert(f->end(), data, data + n);
      },
      nullptr);
  png_set_IHDR(p, info, png_uint_32(w), png_uint_32(h), 8, channels == 4 ? PNG_COLOR_TYPE_RGBA : PNG_COLOR_TYPE_RGB,
               adam7 ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(p, info);
  std::vector<png_bytep> rows(static_cast<size_t>(h));
  for (int y = 0; y < h; ++y) rows[size_t(y)] = const_cast<png_bytep>(&pixels[size_t(y) * w * channels]);
  png_write_image(p, rows.data());
  png_write_end(p, info);
  png_destroy_write_struct(&p, &info);
  return file;
}

}  // namespace qvbench

#endif
