// giflib over memory for the GIF benchmarks: its encoder writing into a
// vector and its decoder reading from one (the peer's own I/O, no files).
#ifndef QV_BENCH_GIFLIB_H
#define QV_BENCH_GIFLIB_H

#include <gif_lib.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

namespace qvbench {

// EGifOpen(&out, gifWriteMem, &err): appends to the std::vector<uint8_t> out.
inline int gifWriteMem(GifFileType* gif, const GifByteType* data, int n) {
  auto* out = static_cast<std::vector<std::uint8_t>*>(gif->UserData);
  out->insert(out->end(), data, data + n);
  return n;
}

// An encoder into out whose w x h screen has the 3-3-2 global palette
// (index = RRRGGGBB); null when giflib fails. Close with EGifCloseFile.
inline GifFileType* gifOpen332(std::vector<std::uint8_t>* out, int w, int h) {
  int err = 0;
  GifFileType* gif = EGifOpen(out, gifWriteMem, &err);
  if (!gif) return nullptr;
  GifColorType colors[256];
  for (int i = 0; i < 256; ++i)
    colors[i] = {GifByteType((i >> 5) * 255 / 7), GifByteType(((i >> 2) & 7) * 255 / 7), GifByteType((i & 3) * 85)};
  ColorMapObject* map = GifMakeMapObject(256, colors);
  EGifSetGifVersion(gif, true);
  EGifPutScreenDesc(gif, w, h, 8, 0, map);
  GifFreeMapObject(map);
  return gif;
}

// DGifOpen(&reader, gifReadMem, &err) over a GifMemReader.
struct GifMemReader {
  const std::vector<std::uint8_t>* data;
  std::size_t pos;
};

inline int gifReadMem(GifFileType* gif, GifByteType* out, int n) {
  auto* m = static_cast<GifMemReader*>(gif->UserData);
  const std::size_t k = std::min(std::size_t(n), m->data->size() - m->pos);
  std::memcpy(out, m->data->data() + m->pos, k);
  m->pos += k;
  return int(k);
}

}  // namespace qvbench

#endif
