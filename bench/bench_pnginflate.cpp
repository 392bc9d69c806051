// PNG inflater against zlib's inflate and libdeflate, on the IDAT data of
// the benchmark PNGs: the fixed-seed 24 MP picture as RGB and a 6 MP RGBA
// picture from it, written by libpng at its defaults, plus the same
// filtered rows recompressed at level 1, level 9 and with fixed codes.
//
// What is measured: our inflater reads the PNG stream from the first IDAT
// data (walking the chunks itself) and hands over one filtered row at a
// time, as the PNG codec uses it; the delivery does nothing, since the
// codec unfilters straight out of the window. zlib inflates the joined IDAT
// data in one call into a buffer of the whole image, libdeflate likewise
// (its whole-buffer decoder): both do no more work than ours, and neither
// walks chunks. Prints MB/s of decompressed data and, per case,
// `ratio <case> <ours_ms> <peer_ms> <ours/peer>` (below 1: ours is faster).
#include <png.h>
#include <zlib.h>
#ifdef QV_HAVE_LIBDEFLATE
#include <libdeflate.h>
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
#include "qvb/codecs/png/pnginflate.h"
#include "qvf/base/qvberror.h"

namespace {

using Bytes = std::vector<uint8_t>;

struct Idat {
  size_t firstData = 0;     // file offset of the first IDAT chunk's data
  uint32_t firstLength = 0;
  Bytes joined;             // the zlib stream
};
uint32_t be32(const uint8_t* p) { return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3]; }
Idat findIdat(const Bytes& f) {
  Idat r;
  for (size_t at = 8; at + 12 <= f.size();) {
    const uint32_t len = be32(&f[at]);
    if (std::memcmp(&f[at + 4], "IDAT", 4) == 0) {
      if (r.joined.empty()) {
        r.firstData = at + 8;
        r.firstLength = len;
      }
      r.joined.insert(r.joined.end(), f.begin() + long(at + 8), f.begin() + long(at + 8 + len));
    }
    at += 12 + size_t(len);
  }
  return r;
}

// A PNG-like stream (from the first IDAT data on) of a zlib stream cut into
// IDAT chunks of 8,192 bytes, as libpng writes them.
Bytes asIdatChunks(const Bytes& z, uint32_t* firstLength) {
  Bytes s;
  const size_t step = 8192;
  for (size_t at = 0; at < z.size(); at += step) {
    const size_t len = std::min(step, z.size() - at);
    if (at == 0) {
      *firstLength = uint32_t(len);
    } else {
      for (int i = 0; i < 4; ++i) s.push_back(0);
      for (int k = 24; k >= 0; k -= 8) s.push_back(uint8_t(len >> k));
      s.insert(s.end(), {'I', 'D', 'A', 'T'});
    }
    s.insert(s.end(), z.begin() + long(at), z.begin() + long(at + len));
  }
  const uint8_t iend[16] = {0, 0, 0, 0, 0, 0, 0, 0, 'I', 'E', 'N', 'D', 0xAE, 0x42, 0x60, 0x82};
  s.insert(s.end(), iend, iend + 16);
  return s;
}

Bytes zlibCompress(const Bytes& data, int level, int strategy) {
  z_stream z{};
  deflateInit2(&z, level, Z_DEFLATED, 15, 8, strategy);
  Bytes out(deflateBound(&z, uLong(data.size())));
  z.next_in = const_cast<Bytef*>(data.data());
  z.avail_in = uInt(data.size());
  z.next_out = out.data();
  z.avail_out = uInt(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

bool zlibInflate(const Bytes& z, Bytes& out) {
  z_stream s{};
  inflateInit(&s);
  s.next_in = const_cast<Bytef*>(z.data());
  s.avail_in = uInt(z.size());
  s.next_out = out.data();
  s.avail_out = uInt(out.size());
  const int r = inflate(&s, Z_FINISH);
  inflateEnd(&s);
  return r == Z_STREAM_END;
}

// Ours over a buffer stream of the PNG-like bytes; rows of rowBytes + 1.
bool oursInflate(const Bytes& stream, uint32_t firstLength, uint32_t rowBytes, uint32_t rows, uint64_t* check) {
  DTBuffer buf{uint32_t(stream.size()), const_cast<uint8_t*>(stream.data())};
  DTStream* s = nullptr;
  qvbcrt* crt = nullptr;
  PngInflater* z = nullptr;
  bool ok = dtstream_createBufferStream(&buf, buf.size, &s) == QVB_OK && qvbcrt_create(&crt) == QVB_OK;
  auto deliver = [](void* c, const uint8_t* window, uint32_t start, uint32_t, void*) -> DRESULT {
    *static_cast<uint64_t*>(c) += window[start];  // touch the row: the filter byte
    return QVB_OK;
  };
  ok = ok && pngCreateInflater(crt, s, firstLength, deliver, check, &z) == QVB_OK;
  ok = ok && pngInflate(crt, uint64_t(rows) * (rowBytes + 1), rowBytes + 1, nullptr, z) == QVB_OK;
  pngDestroyInflater(z);
  qvbcrt_destroy(crt);
  dtstream_destroy(s);
  return ok;
}

const char* gOnly = nullptr;  // argv[1]: run only the cases whose name holds it

void runCase(const std::string& name, const Bytes& stream, uint32_t firstLength, const Bytes& zlibData,
             uint32_t rowBytes, uint32_t rows) {
  if (gOnly && name.find(gOnly) == std::string::npos) return;
  const size_t rawSize = size_t(rows) * (rowBytes + 1);
  Bytes out(rawSize);
  uint64_t check = 0;
  if (!oursInflate(stream, firstLength, rowBytes, rows, &check) || !zlibInflate(zlibData, out)) {
    std::printf("%s: inflation failed\n", name.c_str());
    return;
  }
  // Alternated runs, the best of each: a shared machine's load falls on both.
  double ours = 1e30, peer = 1e30;
  for (int rep = 0; rep < 5; ++rep) {
    ours = std::min(ours, qvbench::bestOf([&] { oursInflate(stream, firstLength, rowBytes, rows, &check); }, 1));
    peer = std::min(peer, qvbench::bestOf([&] { zlibInflate(zlibData, out); }, 1));
  }
  const double mb = double(rawSize) / 1e6;
  std::printf("%-28s %6.1f MB in, %6.1f MB out: ours %7.1f MB/s  zlib %7.1f MB/s", name.c_str(),
              double(zlibData.size()) / 1e6, mb, mb / ours, mb / peer);
#ifdef QV_HAVE_LIBDEFLATE
  libdeflate_decompressor* d = libdeflate_alloc_decompressor();
  const double ld = qvbench::bestOf([&] {
    size_t n = 0;
    libdeflate_zlib_decompress(d, zlibData.data(), zlibData.size(), out.data(), out.size(), &n);
  });
  libdeflate_free_decompressor(d);
  std::printf("  libdeflate %7.1f MB/s\n", mb / ld);
#else
  const double ld = 0;
  std::printf("\n");
#endif
  std::printf("ratio %s_vs_zlib %.2f %.2f %.3f\n", name.c_str(), ours * 1e3, peer * 1e3, ours / peer);
  if (ld > 0) std::printf("ratio %s_vs_libdeflate %.2f %.2f %.3f\n", name.c_str(), ours * 1e3, ld * 1e3, ours / ld);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) gOnly = argv[1];
  for (const auto& pic : qvbench::kPngPictures) {
    const Bytes pixels = qvbench::pngPicturePixels(pic);
    const Bytes file = qvbench::libpngEncode(pixels, pic.w, pic.h, pic.channels);
    const Idat idat = findIdat(file);
    const uint32_t rowBytes = uint32_t(pic.w * pic.channels);
    const Bytes fromIdat(file.begin() + long(idat.firstData), file.end());
    runCase(std::string(pic.name) + "_libpng", fromIdat, idat.firstLength, idat.joined, rowBytes, uint32_t(pic.h));

    // The same filtered rows at other settings.
    Bytes filtered(size_t(pic.h) * (rowBytes + 1));
    if (!zlibInflate(idat.joined, filtered)) return 1;
    struct Setting {
      const char* name;
      int level, strategy;
    };
    for (const Setting& s : {Setting{"level1", 1, Z_DEFAULT_STRATEGY}, Setting{"level9", 9, Z_DEFAULT_STRATEGY},
                             Setting{"fixed", 6, Z_FIXED}}) {
      const Bytes z = zlibCompress(filtered, s.level, s.strategy);
      uint32_t first = 0;
      const Bytes stream = asIdatChunks(z, &first);
      runCase(std::string(pic.name) + "_" + s.name, stream, first, z, rowBytes, uint32_t(pic.h));
    }
  }
  return 0;
}
