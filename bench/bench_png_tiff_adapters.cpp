// The PNG and TIFF adapters through the decoder objects, on the fixed-seed
// 6000 x 4000 photograph-like picture (libpng's PNG at its defaults, and an
// uncompressed strip TIFF written by libtiff), against the peers in the same
// run:
//  - time to the first 128 x 16 tile (factory, decoder, header iterator,
//    region decoder, preparation, one dtregiondec_decodeRegion) and our peak
//    memory, next to the peer's whole decode (libpng's simplified reader,
//    libtiff's strip reads);
//  - dtregiondec_decodeRegion per 128 x 16 tile in ARGB8888 at factors 1, 2,
//    4 and 8 over the whole reduced picture, against a memcpy of the tile.
// Ends with one line per case: ratio <case> <ours_ms> <peer_ms> <ours/peer>.
#include <png.h>
#include <tiffio.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_png_pictures.h"
#include "bench/bench_support.h"
#include "bench/bench_tiff_memory.h"
#include "qvb/base/dtbitmap/dtbitmap.h"
#include "qvb/base/dtstream/dtstream.h"
#include "qvb/codecs/decoder/dtdecoder.h"
#include "qvb/codecs/png/dtpng.h"
#include "qvb/codecs/tiff/dttiff.h"
#include "qvf/base/qvberror.h"
#include "qvf/osil/oslmem_testhook.h"

namespace {

using Bytes = std::vector<uint8_t>;
using qvbench::bestOf;

struct Ratio {
  std::string name;
  double ours, peer;
};
std::vector<Ratio> gRatios;  // printed at the end

constexpr int kW = 6000, kH = 4000;
constexpr int kTileW = 128, kTileH = 16;

// Our objects over a buffer stream of the file, ready for regions.
struct Opened {
  DTStream* stream = nullptr;
  DTDecoderFactory* factory = nullptr;
  DTDecoder* decoder = nullptr;
  DTRegionDecoder* region = nullptr;
  DTBuffer buffer{};
  ~Opened() {
    dtregiondec_destroy(region);
    dtdecoder_destroy(decoder);
    dtdecoderfactory_destroy(factory);
    dtstream_destroy(stream);
  }
};

using CreateFactory = DRESULT (*)(DTDecoderFactory**);

void open(const Bytes& file, CreateFactory createFactory, Opened& o) {
  o.buffer = DTBuffer{uint32_t(file.size()), const_cast<uint8_t*>(file.data())};
  if (dtstream_createBufferStream(&o.buffer, o.buffer.size, &o.stream) != QVB_OK ||
      createFactory(&o.factory) != QVB_OK ||
      dtdecoderfactory_createDecoder(o.factory, o.stream, &o.decoder) != QVB_OK ||
      dtdecoder_parseHeader(o.decoder, nullptr, nullptr) != QVB_OK ||
      dtdecoder_getRegionDec(o.decoder, &o.region) != QVB_OK || dtregiondec_prepare(o.region, nullptr) != QVB_OK) {
    std::printf("open failed\n");
    std::exit(2);
  }
}

void libtiffDecode(const Bytes& file, uint8_t* out, size_t size) {
  qvbench::TiffMemory m{&file, 0};
  TIFF* t = m.open();
  if (!t) std::exit(4);
  tmsize_t at = 0;
  for (tstrip_t s = 0; s < TIFFNumberOfStrips(t); ++s) {
    const tmsize_t got = TIFFReadEncodedStrip(t, s, out + at, tmsize_t(size) - at);
    if (got < 0) std::exit(4);
    at += got;
  }
  TIFFClose(t);
}

void libpngDecode(const Bytes& file, uint8_t* out, size_t) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, file.data(), file.size())) std::exit(5);
  image.format = PNG_FORMAT_RGB;
  if (!png_image_finish_read(&image, nullptr, out, 0, nullptr)) std::exit(5);
  png_image_free(&image);
}

void runFormat(const std::string& name, const Bytes& file, CreateFactory createFactory,
               void (*peer)(const Bytes&, uint8_t*, size_t)) {
  DTBitmap* tile = nullptr;
  if (dtbitmap_create(kTileW, kTileH, 0x4, &tile) != QVB_OK) std::exit(6);
  const DTRect first{0, 0, kTileW, kTileH};

  // Time to the first tile, and the memory it holds at its peak.
  const double tFirst = bestOf([&] {
    Opened o;
    open(file, createFactory, o);
    if (dtregiondec_decodeRegion(o.region, &first, 1, tile) != QVB_OK) std::exit(7);
  }, 3);
  qv::testhook::resetPeakBytes();
  const size_t before = qv::testhook::liveBytes();
  {
    Opened o;
    open(file, createFactory, o);
    if (dtregiondec_decodeRegion(o.region, &first, 1, tile) != QVB_OK) std::exit(7);
  }
  const double peakMb = double(qv::testhook::peakBytes() - before) / 1e6;
  // The peer decodes into a fresh buffer of its own, as our decode does.
  const size_t outBytes = size_t(kW) * kH * 3;
  const double tPeer = bestOf([&] {
    std::unique_ptr<uint8_t[]> out(new uint8_t[outBytes]);
    peer(file, out.get(), outBytes);
    benchmark::DoNotOptimize(out.get());
  }, 3);
  std::printf("%s: %.1f MB file: first 128x16 tile %.1f ms (peak %.1f MB), peer whole decode %.1f ms\n",
              name.c_str(), double(file.size()) / 1e6, tFirst * 1e3, peakMb, tPeer * 1e3);
  gRatios.push_back({name + "_first_tile_vs_peer_whole", tFirst, tPeer});

  // Tiles at each factor over the whole reduced picture.
  Opened o;
  open(file, createFactory, o);
  Bytes src(size_t(kTileW) * kTileH * 4, 1);
  for (int f : {1, 2, 4, 8}) {
    const int rw = (kW + f - 1) / f, rh = (kH + f - 1) / f;
    uint64_t tiles = 0;
    const double t = bestOf([&] {
      tiles = 0;
      for (int y = 0; y < rh; y += kTileH)
        for (int x = 0; x < rw; x += kTileW) {
          const DTRect r{x, y, rw - x < kTileW ? rw - x : kTileW, rh - y < kTileH ? rh - y : kTileH};
          if (dtregiondec_decodeRegion(o.region, &r, f, tile) != QVB_OK) std::exit(8);
          ++tiles;
        }
    }, 3);
    const double m = bestOf([&] {
      for (uint64_t i = 0; i < tiles; ++i) {
        benchmark::DoNotOptimize(src.data());
        std::memcpy(tile->plane[0].data, src.data(), src.size());
        benchmark::ClobberMemory();
      }
    }, 3);
    std::printf("%s factor %d: %.2f us per tile (memcpy of a tile %.2f us)\n", name.c_str(), f,
                t * 1e6 / double(tiles), m * 1e6 / double(tiles));
    gRatios.push_back({name + "_tile128x16_f" + std::to_string(f) + "_vs_memcpy", t, m});
  }
  dtbitmap_destroy(tile);
}

}  // namespace

int main() {
  const Bytes rgb = qvbench::photoRgb(kW, kH);
  const Bytes png = qvbench::libpngEncode(rgb, kW, kH, 3);
  runFormat("png", png, dtpng_createDecoderFactory, libpngDecode);
  const Bytes tiff = qvbench::libtiffWriteRgb(rgb, kW, kH, COMPRESSION_NONE);
  runFormat("tiff", tiff, dttiff_createDecoderFactory, libtiffDecode);
  for (const Ratio& r : gRatios) qvbench::printRatio(r.name, r.ours, r.peer);
  return 0;
}
