// BMP decoding: the whole-picture decode of 6000 x 4000 files at 24 and 8
// bits next to a memcpy of the decoded bytes and ImageMagick's decode of the
// same files in the same run (its time includes its start-up, printed apart);
// the 128 x 16 tile cut at factors 1 to 8 (ns per output pixel); and the
// on-demand path of the 24-bit file (prefetch off): tiles per second and
// bytes read per tile.
//
// Ends with one line per case: ratio <case> <ours_ms> <peer_ms> <ours/peer>.

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "qvb/base/dtstream/dtstream.h"
#include "qvb/base/qvbcrt.h"
#include "qvb/codecs/bmp/qvbbmp.h"
#include "qvf/base/qvberror.h"

namespace {

constexpr int kW = 6000, kH = 4000;

void put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = uint8_t(v >> (8 * i));
}

// A bottom-up 40-byte-header file of the picture: 24 bits, or 8 bits
// through a 3-3-2 palette.
std::vector<uint8_t> makeBmp(const std::vector<uint8_t>& rgb, int bpp) {
  const size_t row = ((size_t(kW) * bpp + 31) / 32) * 4;
  const size_t table = bpp == 8 ? 1024 : 0;
  std::vector<uint8_t> f(54 + table + row * kH, 0);
  f[0] = 'B', f[1] = 'M';
  put32(f, 2, uint32_t(f.size())), put32(f, 10, uint32_t(54 + table)), put32(f, 14, 40);
  put32(f, 18, kW), put32(f, 22, kH);
  f[26] = 1, f[28] = uint8_t(bpp);
  if (bpp == 8) {
    put32(f, 46, 256);
    for (int i = 0; i < 256; ++i) {
      f[54 + 4 * i] = uint8_t((i & 3) * 85);
      f[55 + 4 * i] = uint8_t(((i >> 2) & 7) * 255 / 7);
      f[56 + 4 * i] = uint8_t((i >> 5) * 255 / 7);
    }
  }
  for (int y = 0; y < kH; ++y) {
    uint8_t* dst = f.data() + 54 + table + size_t(kH - 1 - y) * row;
    const uint8_t* src = rgb.data() + size_t(y) * kW * 3;
    for (int x = 0; x < kW; ++x, src += 3) {
      if (bpp == 24) {
        dst[3 * x] = src[2], dst[3 * x + 1] = src[1], dst[3 * x + 2] = src[0];
      } else {
        dst[x] = uint8_t((src[0] & 0xE0) | ((src[1] >> 3) & 0x1C) | (src[2] >> 6));
      }
    }
  }
  return f;
}

struct Open {
  qvbcrt* crt = nullptr;
  QvbBmpDecoder* d = nullptr;
  DTStream* s = nullptr;
  DTBuffer buf{};
  explicit Open(const std::vector<uint8_t>& file) {
    buf = {uint32_t(file.size()), const_cast<uint8_t*>(file.data())};
    qvbcrt_create(&crt);
    dtstream_createBufferStream(&buf, buf.size, &s);
    if (qvbbmp_createDecoder(crt, s, &d) != QVB_OK) std::fprintf(stderr, "create failed\n");
  }
  ~Open() {
    qvbbmp_destroyDecoder(d);
    dtstream_destroy(s);
    qvbcrt_destroy(crt);
  }
};


struct Ratio {
  std::string name;
  double ours, peer;
};

}  // namespace

int main() {
  const std::vector<uint8_t> rgb = qvbench::photoRgb(kW, kH);
  const auto dir = std::filesystem::temp_directory_path();
  std::vector<Ratio> ratios;
  const bool haveMagick = qvbench::runQuiet({"convert", "-size", "1x1", "xc:black", "null:"});
  const double magickStart = haveMagick ? qvbench::bestOf([] { qvbench::runQuiet({"convert", "-size", "1x1", "xc:black", "null:"}); }, 3) : 0;
  if (haveMagick) std::printf("ImageMagick start-up %.1f ms\n", magickStart * 1e3);

  for (int bpp : {24, 8}) {
    const std::vector<uint8_t> file = makeBmp(rgb, bpp);
    const double ours = qvbench::bestOf([&] {
      Open o(file);
      if (qvbbmp_decodeImage(o.crt, o.d) != QVB_OK) std::fprintf(stderr, "decode failed\n");
    });
    const size_t outBytes = size_t(bpp == 24 ? (3 * kW + 3) & ~3 : kW) * kH;
    std::vector<uint8_t> a(outBytes, 1), b(outBytes);
    const double copy = qvbench::bestOf([&] { std::memcpy(b.data(), a.data(), outBytes); benchmark::DoNotOptimize(b.data()); });
    const std::string name = std::to_string(bpp) + "bit_6000x4000";
    std::printf("decode %s: %.1f ms, memcpy of the output %.1f ms\n", name.c_str(), ours * 1e3, copy * 1e3);
    // The decode writes a freshly allocated picture, whose first touch costs
    // page faults that a warm memcpy does not pay: both copies are shown.
    const double fresh = qvbench::bestOf([&] {
      std::vector<uint8_t> c(a.begin(), a.end());
      benchmark::DoNotOptimize(c.data());
    });
    std::printf("  memcpy into a fresh buffer %.1f ms\n", fresh * 1e3);
    ratios.push_back({"decode_" + name + "_vs_memcpy", ours, copy});
    ratios.push_back({"decode_" + name + "_vs_fresh_memcpy", ours, fresh});
    if (haveMagick) {
      const std::string path = (dir / ("qv_bench_bmp_" + std::to_string(bpp) + ".bmp")).string();
      FILE* fp = std::fopen(path.c_str(), "wb");
      std::fwrite(file.data(), 1, file.size(), fp);
      std::fclose(fp);
      const double magick = qvbench::bestOf([&] { qvbench::runQuiet({"convert", path, "-depth", "8", "rgb:/dev/null"}); }, 3);
      std::printf("ImageMagick decode %s: %.1f ms (start-up included)\n", name.c_str(), magick * 1e3);
      ratios.push_back({"decode_" + name + "_vs_imagemagick", ours, magick});
      std::filesystem::remove(path);
    }

    // The tile cut over the decoded picture.
    Open o(file);
    qvbbmp_decodeImage(o.crt, o.d);
    std::vector<uint8_t> tile(128 * 16 * 4);
    for (uint32_t f = 1; f <= 8; ++f) {
      const int tilesX = (kW / int(f)) / 128, tilesY = (kH / int(f)) / 16;
      const int n = 2000;
      const double t = qvbench::bestOf([&] {
        for (int i = 0; i < n; ++i) {
          const DTRect r = {(i % tilesX) * 128, ((i / tilesX) % tilesY) * 16, 128, 16};
          qvbbmp_getRegionScaled(o.d, &r, f, QVBBMP_OUT_ARGB8888, tile.data(), 128 * 4);
        }
        benchmark::DoNotOptimize(tile.data());
      }, 3);
      std::printf("tile cut %dbit factor %u: %.2f ns per pixel\n", bpp, f, t * 1e9 / (double(n) * 128 * 16));
    }
  }

  // On-demand tiles of the 24-bit file.
  const std::vector<uint8_t> file24 = makeBmp(rgb, 24);
  for (uint32_t f : {1u, 2u, 4u, 8u}) {
    Open o(file24);
    qvbbmp_setPrefetchFlag(o.d, 0);
    qvbbmp_decodeImage(o.crt, o.d);
    std::vector<uint8_t> tile(128 * 16 * 4);
    const int tilesX = (kW / int(f)) / 128, tilesY = (kH / int(f)) / 16;
    const int n = 500;
    const double t = qvbench::bestOf([&] {
      for (int i = 0; i < n; ++i) {
        const DTRect r = {(i % tilesX) * 128, ((i / tilesX) % tilesY) * 16, 128, 16};
        qvbbmp_decodeRegionScaledClipped(o.crt, o.d, &r, f, tile.data());
      }
    }, 3);
    const double bytes = 16.0 * ((128 - 1) * f + 1) * 3;
    std::printf("on-demand factor %u: %.0f tiles per second, %.0f bytes read per tile\n", f, n / t, bytes);
  }

  for (const Ratio& r : ratios)
    std::printf("ratio %s %.3f %.3f %.2f\n", r.name.c_str(), r.ours * 1e3, r.peer * 1e3, r.ours / r.peer);
  return 0;
}
