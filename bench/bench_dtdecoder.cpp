// What the decoder object layer costs over the random-access decoder: the
// 24-megapixel 4:2:0 photograph (bench_support.h) opened through the format
// registry, its region decoder prepared, then the whole picture and a grid
// of 128 x 16 tiles decoded through dtregiondec_decodeRegion into RGBA8888
// at 1, 1/2, 1/4 and 1/8, against the direct lojpeg_getRegionScaledClipped
// call on a decoder prepared the same way (goal: at most 2 % more) and
// against libjpeg-turbo's decode of the whole picture at that scale
// (tjDecompress2). Tiles cover a 1,536 x 1,536 window of the full-size
// picture, so every factor decodes the same part of it.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "qvb/codecs/decoder/dtlojpeg.h"
#include "qvb/codecs/jpeg/randomaccess/lojpeg_index.h"
#include "qvb/codecs/jpeg/randomaccess/lojpeg_region.h"
#include "qvf/base/qvberror.h"

#ifdef QV_HAVE_TURBOJPEG
#include <turbojpeg.h>
#endif

namespace {

constexpr int kW = qvbench::kPhotoWidth, kH = qvbench::kPhotoHeight;
constexpr int kTileW = 128, kTileH = 16, kWindow = 1536;

struct Stream {
  DTBuffer buffer{};
  DTStream* stream = nullptr;
  explicit Stream(const std::vector<uint8_t>& j) : buffer{uint32_t(j.size()), const_cast<uint8_t*>(j.data())} {
    dtstream_createBufferStream(&buffer, buffer.size, &stream);
  }
  ~Stream() { dtstream_destroy(stream); }
};

int ceilDiv(int n, int f) { return (n + f - 1) / f; }

DTBitmap over(std::vector<uint8_t>& px, int w, int h) {
  DTBitmap b{};
  b.mode = rgba8888;
  b.width = w;
  b.height = h;
  b.plane[0] = {uint32_t(w) * 4, px.data()};
  return b;
}

// Decodes the tiles of the window at factor f through `decode`.
template <class Decode>
void tiles(int f, std::vector<uint8_t>& px, Decode&& decode) {
  const int side = kWindow / f, x0 = (kW / f - side) / 2, y0 = (kH / f - side) / 2;
  DTBitmap b = over(px, kTileW, kTileH);
  for (int y = 0; y < side; y += kTileH)
    for (int x = 0; x < side; x += kTileW) {
      const DTRect rc = {x0 + x, y0 + y, std::min(kTileW, side - x), std::min(kTileH, side - y)};
      decode(&rc, &b);
    }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  const std::vector<uint8_t>& jpeg = qvbench::photo24();
  std::printf("picture: %dx%d 4:2:0, %zu bytes\n", kW, kH, jpeg.size());

  Stream adapterStream(jpeg), directStream(jpeg);
  DTDecoderFactory* factory = nullptr;
  DTDecoder* decoder = nullptr;
  DTRegionDecoder* region = nullptr;
  LojpegDecoder* direct = nullptr;
  if (formatToDecoder[0].createFactory(&factory) != QVB_OK ||
      dtdecoderfactory_createDecoder(factory, adapterStream.stream, &decoder) != QVB_OK ||
      dtdecoder_parseHeader(decoder, nullptr, nullptr) != QVB_OK || dtdecoder_getRegionDec(decoder, &region) != QVB_OK ||
      dtregiondec_prepare(region, nullptr) != QVB_OK ||
      lojpeg_createDecoder(directStream.stream, nullptr, 0, &direct) != QVB_OK ||
      lojpeg_prepareDecoder(direct, nullptr) != QVB_OK) {
    std::fprintf(stderr, "could not open the picture\n");
    return 1;
  }
  dtdecoderfactory_destroy(factory);

  std::vector<uint8_t> whole(size_t(kW) * kH * 4), tile(size_t(kTileW) * kTileH * 4);
#ifdef QV_HAVE_TURBOJPEG
  tjhandle turbo = tjInitDecompress();
#endif
  for (int f : {1, 2, 4, 8}) {
    const int w = ceilDiv(kW, f), h = ceilDiv(kH, f);
    const DTRect all = {0, 0, w, h};
    DTBitmap b = over(whole, w, h);
    const int reps = f == 1 ? 3 : 5;
    const double ours = qvbench::bestOf([&] { dtregiondec_decodeRegion(region, &all, f, &b); }, reps);
    const double lo = qvbench::bestOf([&] { lojpeg_getRegionScaledClipped(direct, &all, uint32_t(f), &b); }, reps);
    qvbench::printRatio("whole_1_" + std::to_string(f) + "_vs_lojpeg", ours, lo);
#ifdef QV_HAVE_TURBOJPEG
    const double tj = qvbench::bestOf(
        [&] { tjDecompress2(turbo, jpeg.data(), jpeg.size(), whole.data(), w, w * 4, h, TJPF_RGBA, 0); }, reps);
    qvbench::printRatio("whole_1_" + std::to_string(f) + "_vs_turbo", ours, tj);
#endif
    const double oursTiles = qvbench::bestOf(
        [&] { tiles(f, tile, [&](const DTRect* rc, DTBitmap* t) { dtregiondec_decodeRegion(region, rc, f, t); }); },
        reps);
    const double loTiles = qvbench::bestOf(
        [&] {
          tiles(f, tile, [&](const DTRect* rc, DTBitmap* t) { lojpeg_getRegionScaledClipped(direct, rc, uint32_t(f), t); });
        },
        reps);
    qvbench::printRatio("tiles128x16_1_" + std::to_string(f) + "_vs_lojpeg", oursTiles, loTiles);
  }
#ifdef QV_HAVE_TURBOJPEG
  tjDestroy(turbo);
#endif
  dtregiondec_destroy(region);
  dtdecoder_destroy(decoder);
  lojpeg_destroyDecoder(direct);
  benchmark::Shutdown();
  return 0;
}
