// TIFF codec costs against libtiff, in the same run, on a 6000 x 4000 RGB
// photograph-like picture written by libtiff (strips of its default size),
// uncompressed and byte-run compressed:
//  - whole decode (create + every strip into one buffer) from memory, against
//    a TIFFReadEncodedStrip loop over the same bytes (libtiff reading from
//    memory through its client procedures); goal at most 1.0x;
//  - the same against one memcpy of the decoded size (the floor);
//  - peak memory of our decode (oslmem's peak) and what libtiff holds;
//  - the 128 x 16 tile cut into ARGB at factors 1, 2, 4 and 8 over the whole
//    reduced picture, in ns per output pixel, against a memcpy of the tile.
// Ends with one line per case: ratio <case> <ours_ms> <peer_ms> <ours/peer>.
#include <malloc.h>
#include <tiffio.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "bench/bench_tiff_memory.h"
#include "qvb/base/dtstream/dtstream.h"
#include "qvb/base/qvbcrt.h"
#include "qvb/codecs/tiff/qvbtiff.h"
#include "qvf/base/qvberror.h"
#include "qvf/osil/oslmem_testhook.h"

namespace {

using qvbench::bestOf;

struct Ratio {
  std::string name;
  double ours, peer;
};

size_t libtiffHeld = 0;

// A decode as a decoder makes it: its own output buffer (not cleared).
void libtiffDecode(const std::vector<uint8_t>& file, std::vector<uint8_t>* keep) {
  qvbench::TiffMemory m{&file, 0};
  const size_t before = mallinfo2().uordblks + mallinfo2().hblkhd;
  TIFF* t = m.open();
  if (!t) std::exit(4);
  const tmsize_t size = tmsize_t(TIFFStripSize(t)) * TIFFNumberOfStrips(t);
  uint8_t* out = static_cast<uint8_t*>(std::malloc(size_t(size)));
  if (!out) std::exit(4);
  tmsize_t at = 0;
  const tstrip_t n = TIFFNumberOfStrips(t);
  for (tstrip_t s = 0; s < n; ++s) {
    const tmsize_t got = TIFFReadEncodedStrip(t, s, out + at, size - at);
    if (got < 0) std::exit(5);
    at += got;
  }
  const size_t during = mallinfo2().uordblks + mallinfo2().hblkhd;
  if (during > before && during - before > libtiffHeld) libtiffHeld = during - before;
  TIFFClose(t);
  if (keep) keep->assign(out, out + at);
  std::free(out);
}

// Our whole decode; the decoder is handed back for the cuts.
QvbTiffDecoder* oursDecode(const std::vector<uint8_t>& file, qvbcrt** crtOut) {
  DTBuffer buf{uint32_t(file.size()), const_cast<uint8_t*>(file.data())};
  DTStream* s = nullptr;
  qvbcrt* crt = nullptr;
  QvbTiffDecoder* dec = nullptr;
  if (dtstream_createBufferStream(&buf, buf.size, &s) != QVB_OK || qvbcrt_create(&crt) != QVB_OK) std::exit(6);
  if (qvbtiff_createDecoder(crt, s, &dec) != QVB_OK || qvbtiff_decodeImage(crt, dec) != QVB_OK) std::exit(7);
  dec->stream = nullptr;
  dtstream_destroy(s);
  *crtOut = crt;
  return dec;
}

}  // namespace

int main() {
  const int w = 6000, h = 4000;
  const std::vector<uint8_t> rgb = qvbench::photoRgb(w, h);
  std::vector<Ratio> ratios;
  std::vector<uint8_t> out, copy(size_t(w) * h * 3);
  for (uint16_t comp : {uint16_t(COMPRESSION_NONE), uint16_t(COMPRESSION_PACKBITS)}) {
    const std::string name = comp == COMPRESSION_NONE ? "none" : "packbits";
    const std::vector<uint8_t> file = qvbench::libtiffWriteRgb(rgb, w, h, comp);
    qv::testhook::resetPeakBytes();
    const size_t liveBefore = qv::testhook::liveBytes();
    const double ours = bestOf([&] {
      qvbcrt* crt = nullptr;
      QvbTiffDecoder* dec = oursDecode(file, &crt);
      qvbtiff_destroyDecoder(dec);
      qvbcrt_destroy(crt);
    });
    const size_t oursPeak = qv::testhook::peakBytes() - liveBefore;
    libtiffHeld = 0;
    const double peer = bestOf([&] { libtiffDecode(file, nullptr); });
    libtiffDecode(file, &out);
    // The two decodes agree.
    {
      qvbcrt* crt = nullptr;
      QvbTiffDecoder* dec = oursDecode(file, &crt);
      if (out.size() != copy.size() || std::memcmp(dec->pixels, out.data(), out.size()) != 0) std::exit(8);
      qvbtiff_destroyDecoder(dec);
      qvbcrt_destroy(crt);
    }
    const double floor = bestOf([&] { std::memcpy(copy.data(), out.data(), out.size()); });
    std::printf("%s: file %zu bytes, ours %.2f ms, libtiff %.2f ms, memcpy %.2f ms\n", name.c_str(), file.size(),
                ours * 1e3, peer * 1e3, floor * 1e3);
    std::printf("peak %s ours_bytes %zu libtiff_held_bytes %zu (its output buffer of %zu bytes included)\n", name.c_str(),
                oursPeak, libtiffHeld, out.size());
    ratios.push_back({"decode_" + name + "_vs_libtiff", ours, peer});
    ratios.push_back({"decode_" + name + "_vs_memcpy", ours, floor});

    if (comp == COMPRESSION_NONE) {
      qvbcrt* crt = nullptr;
      QvbTiffDecoder* dec = oursDecode(file, &crt);
      std::vector<uint8_t> tile(128 * 16 * 4), src(128 * 16 * 4, 1);
      for (uint32_t f : {1u, 2u, 4u, 8u}) {
        const int32_t rw = int32_t((w + f - 1) / f), rh = int32_t((h + f - 1) / f);
        uint64_t pixels = 0;
        const double t = bestOf([&] {
          pixels = 0;
          for (int32_t y = 0; y < rh; y += 16)
            for (int32_t x = 0; x < rw; x += 128) {
              const DTRect r = {x, y, rw - x < 128 ? rw - x : 128, rh - y < 16 ? rh - y : 16};
              if (qvbtiff_getRegionScaled(dec, tile.data(), 512, &r, f, 0x4) != QVB_OK) std::exit(9);
              pixels += uint64_t(r.width) * r.height;
            }
        }, 3);
        const uint64_t tiles = (uint64_t(rw) + 127) / 128 * ((uint64_t(rh) + 15) / 16);
        const double m = bestOf([&] {
          for (uint64_t i = 0; i < tiles; ++i) {
            std::memcpy(tile.data(), src.data(), tile.size());
            benchmark::DoNotOptimize(tile.data());
          }
        }, 3);
        std::printf("tile cut factor %u: %.2f ns per pixel (memcpy of the tiles %.2f ns)\n", f, t * 1e9 / double(pixels),
                    m * 1e9 / double(pixels));
        ratios.push_back({"tile128x16_f" + std::to_string(f) + "_vs_memcpy", t, m});
      }
      qvbtiff_destroyDecoder(dec);
      qvbcrt_destroy(crt);
    }
  }
  for (const Ratio& r : ratios)
    std::printf("ratio %s %.3f %.3f %.3f\n", r.name.c_str(), r.ours * 1e3, r.peer * 1e3, r.ours / r.peer);
  return 0;
}
