// Helpers of the opening and rendering tests: a raw render of a session
// into a fresh image, sessions over fixture files, and the file type that
// `file` names.
#ifndef QV_TESTS_API_RENDER_KIT_H
#define QV_TESTS_API_RENDER_KIT_H

#include <cstdint>
#include <string>
#include <vector>

#include "qvb/api/duvo_iterator.h"
#include "qvb/base/dtbitmap/dtbitmap.h"
#include "qvb/api/duvo_open.h"
#include "qvb/api/duvo_render.h"
#include "tests/ipp/qvb/api/session_kit.h"

namespace qvtest {

struct RawRender {
  DRESULT result = QVB_OK;
  std::vector<std::uint8_t> bytes;  // scanline x height
  std::uint32_t scanline = 0;
  std::uint32_t yOffset = 0;  // planar modes: the first plane's place and stride
  std::uint32_t yStride = 0;
};

// Renders the session into a new w x h image of `mode` (no iterator).
inline RawRender renderRaw(DTSession* s, int w, int h, std::int32_t mode = 0x4, std::int32_t option = 1) {
  RawRender out;
  DTImage* image = nullptr;
  out.result = util_createImage(nullptr, w, h, 0, mode, &image);
  if (out.result != QVB_OK) return out;
  out.result = duvo_renderAsRawToBuffer(s, image, option, nullptr);
  out.scanline = image->scanline;
  DTBitmap* bitmap = nullptr;
  const DRESULT planes = out.result == QVB_OK ? dtbitmap_createFromImage(image, &bitmap) : out.result;
  if (out.result == QVB_OK) out.result = planes;
  if (planes == QVB_OK) {
    DTBitmapPlane plane{};
    dtbitmap_getPlane(&plane, bitmap, 0);
    out.yOffset = static_cast<std::uint32_t>(plane.data - image->buffer->data);
    out.yStride = plane.stride;
    dtbitmap_destroy(bitmap);
  }
  if (out.result == QVB_OK)
    out.bytes.assign(image->buffer->data, image->buffer->data + static_cast<std::size_t>(image->scanline) * h);
  util_destroyImage(image);
  return out;
}

// The R, G, B bytes of a mode-4 (A R G B) or mode-0x1004 (R G B A) image.
inline std::vector<std::uint8_t> rgbOf(const RawRender& r, int w, int h, std::int32_t mode) {
  std::vector<std::uint8_t> rgb;
  rgb.reserve(static_cast<std::size_t>(w) * h * 3);
  const int first = mode == 0x4 ? 1 : 0;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      for (int c = 0; c < 3; ++c) rgb.push_back(r.bytes[static_cast<std::size_t>(y) * r.scanline + x * 4 + first + c]);
  return rgb;
}

// `file --mime-type -b` of a path; empty when `file` is missing.
inline std::string mimeOf(const std::string& path) {
  if (!programAvailable("file")) return {};
  const ProgramResult p = runProgram({"file", "--mime-type", "-b", path});
  std::string s(p.out.begin(), p.out.end());
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

}  // namespace qvtest

#endif
