// Shared pieces of the BMP tests: a builder of BMP files with any header
// field (for crafted and hostile files), ImageMagick as fixture maker and
// oracle, and one driver that creates a decoder, decodes the picture and
// cuts it whole at factor 1 over a buffer stream, a chunk stream fed one
// byte at a time, or the seekable starving stream. Results are plain data,
// so runs over different streams compare with ==.
#ifndef QV_TESTS_BMP_TEST_UTIL_H
#define QV_TESTS_BMP_TEST_UTIL_H

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "qvb/base/dtstream/dtstream.h"
#include "qvb/base/qvbcrt.h"
#include "qvb/codecs/bmp/qvbbmp.h"
#include "qvf/base/qvberror.h"
#include "support/chunk_feed.h"
#include "support/paths.h"
#include "support/program_runner.h"
#include "support/starving_stream.h"

namespace bmpt {

using Bytes = std::vector<std::uint8_t>;

inline void put16(Bytes& b, std::size_t at, std::uint32_t v) {
  b[at] = std::uint8_t(v), b[at + 1] = std::uint8_t(v >> 8);
}
inline void put32(Bytes& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = std::uint8_t(v >> (8 * i));
}
inline std::uint32_t get32(const Bytes& b, std::size_t at) {
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (std::uint32_t(b[at + 3]) << 24);
}

// A BMP file with a 12-, 40- or 108-byte (or any other size of at least
// 40) info header; `table` and `masks` (40-byte headers with bit fields)
// follow the header, then `gap` zero bytes, then `pixels`.
struct BmpSpec {
  std::uint32_t headerSize = 40;
  std::int32_t width = 1;
  std::int32_t height = 1;
  std::uint32_t bpp = 24;
  std::uint32_t compression = 0;
  std::uint32_t colorsUsed = 0;
  Bytes table;
  std::vector<std::uint32_t> masks;  // after a 40-byte header, or in a 108-byte one
  std::uint32_t gap = 0;
  Bytes pixels;
  std::int64_t dataOffset = -1;  // >= 0: replaces the computed one
  std::int64_t fileSize = -1;
};

inline Bytes makeBmp(const BmpSpec& s) {
  const std::size_t hs = s.headerSize < 12 ? 12 : s.headerSize;
  Bytes b(14 + hs, 0);
  b[0] = 'B', b[1] = 'M';
  put32(b, 14, s.headerSize);
  if (s.headerSize == 12) {
    put16(b, 18, std::uint32_t(s.width)), put16(b, 20, std::uint32_t(s.height));
    put16(b, 22, 1), put16(b, 24, s.bpp);
  } else {
    put32(b, 18, std::uint32_t(s.width)), put32(b, 22, std::uint32_t(s.height));
    put16(b, 26, 1), put16(b, 28, s.bpp);
    put32(b, 30, s.compression), put32(b, 46, s.colorsUsed);
    if (s.headerSize >= 56)
      for (std::size_t i = 0; i < s.masks.size() && i < 4; ++i) put32(b, 54 + 4 * i, s.masks[i]);
  }
  b.insert(b.end(), s.table.begin(), s.table.end());
  if (s.headerSize == 40)
    for (std::uint32_t m : s.masks) {
      b.resize(b.size() + 4);
      put32(b, b.size() - 4, m);
    }
  b.resize(b.size() + s.gap, 0);
  put32(b, 10, s.dataOffset >= 0 ? std::uint32_t(s.dataOffset) : std::uint32_t(b.size()));
  b.insert(b.end(), s.pixels.begin(), s.pixels.end());
  put32(b, 2, s.fileSize >= 0 ? std::uint32_t(s.fileSize) : std::uint32_t(b.size()));
  return b;
}

// A grey ramp palette of n entries (B, G, R, 0).
inline Bytes rampTable(std::uint32_t n, std::uint32_t entry = 4) {
  Bytes t;
  for (std::uint32_t i = 0; i < n; ++i) {
    const std::uint8_t v = std::uint8_t(n > 1 ? i * 255 / (n - 1) : 0);
    t.push_back(std::uint8_t(v / 2)), t.push_back(v), t.push_back(std::uint8_t(255 - v));
    if (entry == 4) t.push_back(0);
  }
  return t;
}

// ---- the driver ----

enum class Feed { kBuffer, kChunk1, kStarve1 };

struct Decoded {
  DRESULT create = 0;
  DRESULT decode = 0;
  std::int32_t width = 0, height = 0, mode = 0;
  std::uint32_t bpp = 0, topDown = 0;
  std::uint32_t scanline = 0;
  Bytes image;  // the decoded picture as it lies in memory
  Bytes argb;   // the whole picture at factor 1 in mode 0x4
  bool stalled = false;
  bool operator==(const Decoded&) const = default;
};

inline Bytes cut(const QvbBmpDecoder* d, std::uint32_t factor, std::int32_t mode) {
  const std::int32_t w = (d->width + std::int32_t(factor) - 1) / std::int32_t(factor);
  const std::int32_t h = (d->height + std::int32_t(factor) - 1) / std::int32_t(factor);
  Bytes out(std::size_t(w) * h * 4, 0xEE);
  const DTRect r = {0, 0, w, h};
  EXPECT_EQ(qvbbmp_getRegionScaled(d, &r, factor, mode, out.data(), w * 4), QVB_OK);
  return out;
}

// Runs a step to its end over the chosen stream.
inline qvtest::FeedResult drive(const Bytes& file, Feed feed, const qvtest::StreamStep& step) {
  if (feed == Feed::kChunk1) return qvtest::feedChunks(file, {1}, step);
  if (feed == Feed::kStarve1) return qvtest::feedStarving(file, {}, step);
  qvtest::FeedResult out;
  DTBuffer buf = {std::uint32_t(file.size()), const_cast<std::uint8_t*>(file.data())};
  DTStream* s = nullptr;
  if (dtstream_createBufferStream(&buf, std::uint32_t(file.size()), &s) != QVB_OK) {
    out.result = QVB_E_NO_MEMORY;
    return out;
  }
  out.result = step(s);
  out.stalled = out.result == QVB_E_STREAM_MORE_DATA;
  dtstream_destroy(s);
  return out;
}

// A decoder created over a buffer stream of the file (and, with `decode`,
// its picture decoded), freed at the end of the scope.
struct Opened {
  qvbcrt* crt = nullptr;
  QvbBmpDecoder* d = nullptr;
  DRESULT result = 0;
  explicit Opened(const Bytes& file, bool decode = false) {
    if (qvbcrt_create(&crt) != QVB_OK) return;
    result = drive(file, Feed::kBuffer, [&](DTStream* s) {
                DRESULT r = qvbbmp_createDecoder(crt, s, &d);
                return r == QVB_OK && decode ? qvbbmp_decodeImage(crt, d) : r;
              }).result;
  }
  Opened() { qvbcrt_create(&crt); }
  ~Opened() {
    qvbbmp_destroyDecoder(d);
    qvbcrt_destroy(crt);
  }
  Opened(const Opened&) = delete;
  Opened& operator=(const Opened&) = delete;
};

inline Decoded decode(const Bytes& file, Feed feed = Feed::kBuffer) {
  Decoded out;
  qvbcrt* crt = nullptr;
  if (qvbcrt_create(&crt) != QVB_OK) return out;
  QvbBmpDecoder* d = nullptr;
  bool created = false;
  auto step = [&](DTStream* s) -> DRESULT {
    if (!created) {
      const DRESULT r = qvbbmp_createDecoder(crt, s, &d);
      if (r == QVB_E_STREAM_MORE_DATA) return r;
      out.create = r;
      created = true;
      if (r != QVB_OK) return r;
    }
    const DRESULT r = qvbbmp_decodeImage(crt, d);
    if (r != QVB_E_STREAM_MORE_DATA) out.decode = r;
    return r;
  };
  out.stalled = drive(file, feed, step).stalled;
  if (d) {
    out.width = d->width, out.height = d->height, out.mode = d->colorMode;
    out.bpp = d->bitDepth, out.topDown = d->topDown;
    if (d->image) {
      out.scanline = d->image->scanline;
      out.image.assign(d->image->buffer->data, d->image->buffer->data + std::size_t(out.scanline) * out.height);
      out.argb = cut(d, 1, QVBBMP_OUT_ARGB8888);
    }
  }
  qvbbmp_destroyDecoder(d);
  qvbcrt_destroy(crt);
  return out;
}

// ---- ImageMagick ----

// The picture as ImageMagick reads it, in our 0x4 layout (A, R, G, B) with
// A = 255; empty when convert fails.
inline Bytes oracleArgb(const std::string& path) {
  const auto r = qvtest::runProgram({"convert", path, "-depth", "8", "rgb:-"});
  if (r.exitCode != 0) return {};
  Bytes out;
  out.reserve(r.out.size() / 3 * 4);
  for (std::size_t i = 0; i + 2 < r.out.size(); i += 3) {
    out.push_back(255);
    out.insert(out.end(), r.out.begin() + std::ptrdiff_t(i), r.out.begin() + std::ptrdiff_t(i) + 3);
  }
  return out;
}

// A deterministic colourful picture of w x h in a PNG file.
inline std::string sourcePicture(std::int32_t w, std::int32_t h) {
  const std::string path = qvtest::scratchPath("bmp_src_" + std::to_string(w) + "x" + std::to_string(h) + ".png");
  const std::string size = std::to_string(w) + "x" + std::to_string(h);
  const auto r = qvtest::runProgram({"convert", "-size", size, "gradient:red-blue", "(", "-size", size,
                                     "gradient:yellow-black", "-rotate", "90", "-resize", size + "!", ")",
                                     "-compose", "difference", "-composite", "-swirl", "120", path});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  return path;
}

// ImageMagick's 124-byte header file turned into a 108-byte one (the last
// 16 header bytes dropped), or into a 40-byte one with the three masks
// after it.
inline Bytes shrinkV5(const Bytes& v5, std::uint32_t headerSize) {
  Bytes out(v5.begin(), v5.begin() + 14 + std::ptrdiff_t(headerSize));
  if (headerSize == 40) out.insert(out.end(), v5.begin() + 54, v5.begin() + 66);
  const std::uint32_t offset = get32(v5, 10);
  const std::uint32_t cutBytes = 124 + 14 - std::uint32_t(out.size());
  out.insert(out.end(), v5.begin() + 138, v5.end());
  put32(out, 14, headerSize);
  put32(out, 10, offset - cutBytes);
  put32(out, 2, std::uint32_t(out.size()));
  return out;
}

// An uncompressed file turned top-down: rows reversed, height negated.
inline Bytes makeTopDown(const Bytes& file) {
  const std::uint32_t hs = get32(file, 14);
  const std::int32_t w = hs == 12 ? std::int16_t(file[18] | (file[19] << 8)) : std::int32_t(get32(file, 18));
  const std::int32_t h = hs == 12 ? std::int16_t(file[20] | (file[21] << 8)) : std::int32_t(get32(file, 22));
  const std::uint32_t bpp = hs == 12 ? file[24] | (file[25] << 8) : file[28] | (file[29] << 8);
  const std::size_t row = ((std::size_t(w) * bpp + 31) / 32) * 4;
  const std::size_t off = get32(file, 10);
  Bytes out = file;
  for (std::int32_t y = 0; y < h; ++y)
    std::memcpy(out.data() + off + std::size_t(y) * row, file.data() + off + std::size_t(h - 1 - y) * row, row);
  if (hs == 12)
    put16(out, 20, std::uint32_t(-h));
  else
    put32(out, 22, std::uint32_t(-h));
  return out;
}

// The AYUV formulas of the codec applied to an ARGB cut.
inline Bytes toAyuv(const Bytes& argb) {
  Bytes out(argb.size());
  for (std::size_t i = 0; i + 3 < argb.size(); i += 4) {
    const int r = argb[i + 1], g = argb[i + 2], b = argb[i + 3];
    out[i] = argb[i];
    out[i + 1] = std::uint8_t((19595 * r + 38470 * g + 7471 * b + 32767) >> 16);
    out[i + 2] = std::uint8_t((32768 * b - 11056 * r - 21712 * g + 0x807FFF) >> 16);
    out[i + 3] = std::uint8_t((32768 * r - 27440 * g - 5328 * b + 0x807FFF) >> 16);
  }
  return out;
}

// The top-left sample of every factor x factor cell of a w x h ARGB cut.
inline Bytes sampleCells(const Bytes& argb, std::int32_t w, std::int32_t h, std::int32_t f) {
  Bytes out;
  for (std::int32_t y = 0; y < h; y += f)
    for (std::int32_t x = 0; x < w; x += f)
      out.insert(out.end(), argb.begin() + (std::ptrdiff_t(y) * w + x) * 4,
                 argb.begin() + (std::ptrdiff_t(y) * w + x) * 4 + 4);
  return out;
}

}  // namespace bmpt

#endif
