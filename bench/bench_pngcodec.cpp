// PNG codec against libpng (simplified API, RGBA) and libspng (RGBA8), in
// the same run, on libpng's encodings of the fixed-seed 24 MP RGB picture and
// the 6 MP RGBA picture made from it, and on their Adam7 twins.
//
// What is measured, per file:
// - decode to 32-bit pixels: ours is header parse, decode and one region
//   copy of the whole picture into ARGB8888; the peers decode to RGBA in
//   one call. This is the ratio line `ratio <case> ...` against libpng
//   (and `<case>_vs_spng`).
// - decode alone: our header parse and decode into the file's packing.
// - peak memory of ours (the library's allocator counts it).
// - the cost per output pixel of cutting 128 x 16 tiles at factors 1, 2, 4
//   and 8 out of the decoded picture, against a memcpy of the same bytes.
// Alternated runs, best of each: a shared machine's load falls on both.
#include <png.h>
#ifdef QV_HAVE_SPNG
#include <spng.h>
#endif

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bench_png_pictures.h"
#include "bench_support.h"
#include "qvb/base/dtstream/dtstream.h"
#include "qvb/base/qvbcrt.h"
#include "qvb/codecs/png/qvbpng.h"
#include "qvf/base/qvberror.h"
#include "qvf/osil/oslmem_testhook.h"

namespace {

using Bytes = std::vector<uint8_t>;

struct Ours {
  qvbcrt* crt = nullptr;
  DTStream* stream = nullptr;
  QvbPngDecoder* dec = nullptr;
  ~Ours() {
    qvbpng_destroyDecoder(dec);
    dtstream_destroy(stream);
    qvbcrt_destroy(crt);
  }
};

bool oursDecode(const Bytes& file, Ours& o) {
  DTBuffer buf{uint32_t(file.size()), const_cast<uint8_t*>(file.data())};
  return dtstream_createBufferStream(&buf, buf.size, &o.stream) == QVB_OK && qvbcrt_create(&o.crt) == QVB_OK &&
         qvbpng_createDecoder(o.crt, o.stream, &o.dec) == QVB_OK && qvbpng_decodeImage(o.crt, o.dec) == QVB_OK;
}

bool oursToArgb(const Bytes& file, Bytes& out) {
  Ours o;
  if (!oursDecode(file, o)) return false;
  int32_t w = 0, h = 0;
  qvbpng_getImageDimension(o.dec, &w, &h);
  const DTRect all{0, 0, w, h};
  return qvbpng_getRegionScaled(o.dec, out.data(), w * 4, &all, 1, 0x4) == QVB_OK;
}

bool libpngToRgba(const Bytes& file, Bytes& out) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, file.data(), file.size())) return false;
  image.format = PNG_FORMAT_RGBA;
  const bool ok = png_image_finish_read(&image, nullptr, out.data(), 0, nullptr) != 0;
  png_image_free(&image);
  return ok;
}

#ifdef QV_HAVE_SPNG
bool spngToRgba(const Bytes& file, Bytes& out) {
  spng_ctx* ctx = spng_ctx_new(0);
  bool ok = ctx && spng_set_png_buffer(ctx, file.data(), file.size()) == 0;
  size_t n = 0;
  ok = ok && spng_decoded_image_size(ctx, SPNG_FMT_RGBA8, &n) == 0 && n <= out.size();
  ok = ok && spng_decode_image(ctx, out.data(), n, SPNG_FMT_RGBA8, 0) == 0;
  spng_ctx_free(ctx);
  return ok;
}
#endif

void ratio(const std::string& name, double ours, double peer) {
  std::printf("ratio %s %.2f %.2f %.3f\n", name.c_str(), ours * 1e3, peer * 1e3, ours / peer);
}

const char* gOnly = nullptr;  // argv[1]: run only the cases whose name holds it

void runFile(const std::string& name, const Bytes& file, int w, int h) {
  if (gOnly && name.find(gOnly) == std::string::npos) return;
  Bytes ours(size_t(w) * h * 4), peer(size_t(w) * h * 4);
  if (!oursToArgb(file, ours) || !libpngToRgba(file, peer)) {
    std::printf("%s: decode failed\n", name.c_str());
    return;
  }
  // Same pixels (ARGB against RGBA).
  for (size_t i = 0; i < ours.size(); i += 4)
    if (ours[i] != peer[i + 3] || std::memcmp(&ours[i + 1], &peer[i], 3) != 0) {
      std::printf("%s: pixels differ from libpng at %zu\n", name.c_str(), i / 4);
      return;
    }
  double tOurs = 1e30, tPeer = 1e30, tAlone = 1e30;
  for (int rep = 0; rep < 3; ++rep) {
    tOurs = std::min(tOurs, qvbench::bestOf([&] { oursToArgb(file, ours); }, 1));
    tPeer = std::min(tPeer, qvbench::bestOf([&] { libpngToRgba(file, peer); }, 1));
    tAlone = std::min(tAlone, qvbench::bestOf([&] {
                        Ours o;
                        oursDecode(file, o);
                      }, 1));
  }
  qv::testhook::resetPeakBytes();
  const size_t before = qv::testhook::liveBytes();
  {
    Ours o;
    oursDecode(file, o);
  }
  const double peakMb = double(qv::testhook::peakBytes() - before) / 1e6;
  std::printf("%-22s %5.1f MB file: ours %7.1f ms (decode alone %7.1f ms, peak %6.1f MB), libpng %7.1f ms",
              name.c_str(), double(file.size()) / 1e6, tOurs * 1e3, tAlone * 1e3, peakMb, tPeer * 1e3);
#ifdef QV_HAVE_SPNG
  double tSpng = 1e30;
  for (int rep = 0; rep < 3; ++rep) tSpng = std::min(tSpng, qvbench::bestOf([&] { spngToRgba(file, peer); }, 1));
  std::printf(", libspng %7.1f ms\n", tSpng * 1e3);
#else
  const double tSpng = 0;
  std::printf("\n");
#endif
  ratio(name, tOurs, tPeer);
  ratio(name + "_decode_alone", tAlone, tPeer);
  if (tSpng > 0) ratio(name + "_vs_spng", tOurs, tSpng);
}

// Tiles of 128 x 16 output pixels cut at each factor, row of tiles after
// row of tiles, against a memcpy of the same output bytes.
void runTiles(const std::string& name, const Bytes& file) {
  if (gOnly && name.find(gOnly) == std::string::npos) return;
  Ours o;
  if (!oursDecode(file, o)) return;
  int32_t w = 0, h = 0;
  qvbpng_getImageDimension(o.dec, &w, &h);
  constexpr int32_t kTw = 128, kTh = 16;
  Bytes tile(size_t(kTw) * kTh * 4);
  for (int32_t f : {1, 2, 4, 8}) {
    const int32_t rw = (w + f - 1) / f, rh = (h + f - 1) / f;
    const int32_t cols = rw / kTw, rows = rh / kTh;
    const double pixels = double(cols) * rows * kTw * kTh;
    const double t = qvbench::bestOf([&] {
      for (int32_t ty = 0; ty < rows; ++ty)
        for (int32_t tx = 0; tx < cols; ++tx) {
          const DTRect rc{tx * kTw, ty * kTh, kTw, kTh};
          qvbpng_getRegionScaled(o.dec, tile.data(), kTw * 4, &rc, f, 0x4);
        }
    }, 3);
    Bytes src(tile.size() * 64), dst(tile.size());
    const double m = qvbench::bestOf([&] {
      for (int32_t i = 0; i < cols * rows; ++i) {
        std::memcpy(dst.data(), &src[(size_t(i) % 64) * tile.size()], tile.size());
        asm volatile("" : : "r"(dst.data()) : "memory");
      }
    }, 3);
    std::printf("%-22s tiles at 1/%d: %6.2f ns per pixel, memcpy %6.2f ns\n", name.c_str(), f, t / pixels * 1e9,
                m / pixels * 1e9);
    ratio(name + "_tiles_f" + std::to_string(f) + "_vs_memcpy", t, m);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) gOnly = argv[1];
  for (const auto& pic : qvbench::kPngPictures) {
    const Bytes pixels = qvbench::pngPicturePixels(pic);
    for (bool adam7 : {false, true}) {
      const std::string name = std::string(pic.name) + (adam7 ? "_adam7" : "");
      if (gOnly && name.find(gOnly) == std::string::npos) continue;
      const Bytes file = qvbench::libpngEncode(pixels, pic.w, pic.h, pic.channels, adam7);
      runFile(name, file, pic.w, pic.h);
      runTiles(name, file);
    }
  }
  return 0;
}
