// The BMP and WBMP adapters on 6000 x 4000 pictures, through the decoder
// objects as a session drives them: the time to the first 128 x 16 tile
// (factory, header, region decoder, preparation, one decodeRegion) and the
// peak of the library's memory on the way, next to ImageMagick's whole
// decode of the same file in the same run (its start-up included, printed
// apart); decodeRegion per tile at factors 1 to 8 against a memcpy of the
// tile; a 24-bit BMP with prefetch on against off (tiles per second, bytes
// read per tile); the WBMP averaging in Mpixel/s per factor (1 to 32).
//
// Ends with one line per case: ratio <case> <ours_ms> <peer_ms> <ours/peer>.

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "qvb/base/dtbitmap/dtbitmap.h"
#include "qvb/base/dtstream/dtstream.h"
#include "qvb/codecs/bmp/dtbmp.h"
#include "qvb/codecs/wbmp/dtwbmp.h"
#include "qvf/base/qvberror.h"
#include "qvf/osil/oslmem_testhook.h"

namespace {

constexpr int kW = 6000, kH = 4000, kTileW = 128, kTileH = 16;

void le32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = uint8_t(v >> (8 * i));
}

// A bottom-up 24-bit file of the photograph.
std::vector<uint8_t> bmp24(const std::vector<uint8_t>& rgb) {
  const size_t row = (size_t(kW) * 3 + 3) & ~size_t(3);
  std::vector<uint8_t> f(54 + row * kH, 0);
  f[0] = 'B', f[1] = 'M', f[26] = 1, f[28] = 24;
  le32(f, 2, uint32_t(f.size())), le32(f, 10, 54), le32(f, 14, 40), le32(f, 18, kW), le32(f, 22, kH);
  for (int y = 0; y < kH; ++y) {
    const uint8_t* src = rgb.data() + size_t(kH - 1 - y) * kW * 3;
    uint8_t* dst = f.data() + 54 + size_t(y) * row;
    for (int x = 0; x < kW; ++x) dst[3 * x] = src[3 * x + 2], dst[3 * x + 1] = src[3 * x + 1], dst[3 * x + 2] = src[3 * x];
  }
  return f;
}

// The photograph's green channel against an ordered threshold, as a WBMP.
std::vector<uint8_t> wbmp(const std::vector<uint8_t>& rgb) {
  std::vector<uint8_t> f = {0, 0, uint8_t(0x80 | (kW >> 7)), uint8_t(kW & 0x7F), uint8_t(0x80 | (kH >> 7)),
                            uint8_t(kH & 0x7F)};
  const size_t rowBytes = (kW + 7) / 8, head = f.size();
  f.resize(head + rowBytes * kH, 0);
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW; ++x)
      if (rgb[(size_t(y) * kW + x) * 3 + 1] > uint8_t(((x * 7 + y * 13) & 63) * 4))
        f[head + size_t(y) * rowBytes + x / 8] |= uint8_t(0x80 >> (x & 7));
  return f;
}

using CreateFactory = DRESULT (*)(DTDecoderFactory**);

// A picture opened through the adapter over a buffer stream, prepared.
struct Opened {
  DTBuffer buf{};
  DTStream* s = nullptr;
  DTDecoderFactory* f = nullptr;
  DTDecoder* d = nullptr;
  DTRegionDecoder* r = nullptr;
  Opened(const std::vector<uint8_t>& file, CreateFactory create, bool prefetchOff = false) {
    buf = {uint32_t(file.size()), const_cast<uint8_t*>(file.data())};
    bool ok = dtstream_createBufferStream(&buf, buf.size, &s) == QVB_OK && create(&f) == QVB_OK &&
              dtdecoderfactory_createDecoder(f, s, &d) == QVB_OK && dtdecoder_parseHeader(d, nullptr, nullptr) == QVB_OK;
    if (ok && prefetchOff) {
      void* p = nullptr;
      ok = dtdecoder_interfaceContext(d, DTDECODERSETTINGS_PREFETCH_IID, &p) == QVB_OK &&
           dtdecodersettingsprefetch_enable(static_cast<DTDecoderSettingsPrefetch*>(p), 0) == QVB_OK;
    }
    ok = ok && dtdecoder_getRegionDec(d, &r) == QVB_OK && dtregiondec_prepare(r, nullptr) == QVB_OK;
    if (!ok) std::fprintf(stderr, "opening failed\n");
  }
  ~Opened() {
    dtregiondec_destroy(r);
    dtdecoder_destroy(d);
    dtdecoderfactory_destroy(f);
    dtstream_destroy(s);
  }
};

struct Tile {
  std::vector<uint8_t> px = std::vector<uint8_t>(kTileW * kTileH * 4);
  DTBitmap bm{};
  Tile() { dtbitmaputil_initFromData(px.data(), kTileW, kTileH, kTileW * 4, 0x4, &bm); }
};

// The first tile of a fresh opening; *peak gets the most oslmem bytes held.
double firstTile(const std::vector<uint8_t>& file, CreateFactory create, bool prefetchOff, size_t* peak) {
  Tile t;
  const DTRect rc = {0, 0, kTileW, kTileH};
  qv::testhook::resetPeakBytes();
  const size_t before = qv::testhook::liveBytes();
  const double s = qvbench::bestOf([&] {
    Opened o(file, create, prefetchOff);
    if (dtregiondec_decodeRegion(o.r, &rc, 1, &t.bm) != QVB_OK) std::fprintf(stderr, "tile failed\n");
  }, 3);
  *peak = qv::testhook::peakBytes() - before;
  return s;
}

// Seconds per tile over n tiles spread over the reduced picture.
double perTile(DTRegionDecoder* r, uint32_t f, int n) {
  Tile t;
  const int tilesX = std::max(1, (kW / int(f)) / kTileW), tilesY = std::max(1, (kH / int(f)) / kTileH);
  return qvbench::bestOf([&] {
           for (int i = 0; i < n; ++i) {
             const DTRect rc = {(i % tilesX) * kTileW, ((i / tilesX) % tilesY) * kTileH, kTileW, kTileH};
             dtregiondec_decodeRegion(r, &rc, f, &t.bm);
           }
           benchmark::DoNotOptimize(t.px.data());
         }, 3) /
         n;
}


// ImageMagick's whole decode of the file, start-up included; 0 without it.
double magickDecode(const std::vector<uint8_t>& file, const char* name) {
  const std::string path = (std::filesystem::temp_directory_path() / name).string();
  qvbench::writeAll(path, file);
  const double t = qvbench::bestOf([&] { qvbench::runQuiet({"convert", path, "-depth", "8", "rgb:/dev/null"}); }, 3);
  std::filesystem::remove(path);
  return t;
}

}  // namespace

int main() {
  const std::vector<uint8_t> rgb = qvbench::photoRgb(kW, kH);
  const bool haveMagick = qvbench::runQuiet({"convert", "-size", "1x1", "xc:black", "null:"});
  if (haveMagick)
    std::printf("ImageMagick start-up %.1f ms\n",
                qvbench::bestOf([] { qvbench::runQuiet({"convert", "-size", "1x1", "xc:black", "null:"}); }, 3) * 1e3);

  struct Picture {
    const char* name;
    std::vector<uint8_t> file;
    CreateFactory create;
    bool prefetchOff;
  };
  const std::vector<uint8_t> b24 = bmp24(rgb), w1 = wbmp(rgb);
  const Picture pictures[] = {{"bmp24", b24, dtbmp_createDecoderFactory, false},
                              {"bmp24_prefetch_off", b24, dtbmp_createDecoderFactory, true},
                              {"wbmp", w1, dtwbmp_createDecoderFactory, false}};
  for (const Picture& p : pictures) {
    size_t peak = 0;
    const double first = firstTile(p.file, p.create, p.prefetchOff, &peak);
    std::printf("%s: first tile %.3f ms, peak %.1f KB\n", p.name, first * 1e3, double(peak) / 1e3);
    if (haveMagick) {
      const double magick = magickDecode(p.file, p.create == dtbmp_createDecoderFactory ? "qv_bench_adapter.bmp"
                                                                                       : "qv_bench_adapter.wbmp");
      std::printf("  ImageMagick whole decode %.1f ms\n", magick * 1e3);
      qvbench::printRatio(std::string("first_tile_") + p.name + "_vs_imagemagick", first, magick);
    }
  }

  // Tiles of a prepared picture against a memcpy of one tile.
  std::vector<uint8_t> a(kTileW * kTileH * 4, 1), b(a.size());
  const int copies = 20000;
  const double copy = qvbench::bestOf([&] {
                        for (int i = 0; i < copies; ++i) {
                          std::memcpy(b.data(), a.data(), a.size());
                          benchmark::DoNotOptimize(b.data());
                        }
                      }) /
                      copies;
  std::printf("memcpy of a tile %.2f us\n", copy * 1e6);
  {
    Opened on(b24, dtbmp_createDecoderFactory), off(b24, dtbmp_createDecoderFactory, true);
    for (uint32_t f = 1; f <= 8; f *= 2) {
      const double tOn = perTile(on.r, f, 2000), tOff = perTile(off.r, f, 300);
      const double bytesOff = double(kTileH) * ((kTileW - 1) * f + 1) * 3;
      std::printf("bmp24 factor %u: prefetch on %.0f tiles/s, off %.0f tiles/s (%.0f bytes read per tile)\n", f,
                  1 / tOn, 1 / tOff, bytesOff);
      qvbench::printRatio("tile_bmp24_f" + std::to_string(f) + "_vs_memcpy", tOn, copy);
      qvbench::printRatio("tile_bmp24_f" + std::to_string(f) + "_prefetch_off_vs_on", tOff, tOn);
    }
  }
  {
    Opened w(w1, dtwbmp_createDecoderFactory);
    // Up to the factor at which a tile still fits in the reduced picture.
    for (uint32_t f = 1; f <= 32; f *= 2) {
      const double t = perTile(w.r, f, f <= 8 ? 2000 : 200);
      const double sourcePixels = double(kTileW) * kTileH * f * f;
      std::printf("wbmp factor %u: %.0f source Mpixel/s, %.1f output Mpixel/s\n", f, sourcePixels / t / 1e6,
                  double(kTileW) * kTileH / t / 1e6);
      if (f <= 8) qvbench::printRatio("tile_wbmp_f" + std::to_string(f) + "_vs_memcpy", t, copy);
    }
  }
  return 0;
}
