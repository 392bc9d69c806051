// Harness of the PNG codec tests: a small PNG writer (every colour type and
// depth, Adam7, forced or mixed filters, tRNS, unknown chunks, IDAT split
// sizes, zlib levels; real CRCs so libpng accepts the files), libpng as the
// decoding oracle (RGBA8 through expand, strip to 8 bits, tRNS to alpha,
// grey to RGB), and one driver that runs header parse, decode and a region
// copy over a chunk stream fed whole or in pieces.
#ifndef QV_TESTS_PNG_HARNESS_H
#define QV_TESTS_PNG_HARNESS_H

#include <gtest/gtest.h>
#ifdef QV_HAVE_ZLIB
#include <zlib.h>
#endif
#ifdef QV_HAVE_LIBPNG
#include <png.h>
#endif

#include <cstdint>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "qvb/base/qvbcrt.h"
#include "qvb/codecs/png/qvbpng.h"
#include "qvb/ipl/pixconv/canvas/canvas.h"
#include "qvf/base/qvberror.h"
#include "support/argb_reference.h"
#include "support/chunk_feed.h"

namespace pngtest {

using Bytes = std::vector<std::uint8_t>;

// Pushes the most significant byte first: the shifts run 24, 16, 8, 0, so 0x01020304 is appended
// as 01 02 03 04. Chunk lengths, CRCs, the IHDR sizes and the Adler sum rely on this order.
inline void putBE32(Bytes& b, std::uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) b.push_back(std::uint8_t(v >> s));
}

// Samples per pixel, not bytes. Palette pictures fall into the default because their one sample is
// an index, and so does any type without a case.
inline int channelsOf(int colorType) {
  switch (colorType) {
    case 2: return 3;
    case 4: return 2;
    case 6: return 4;
    default: return 1;
  }
}

// What the writer makes.
struct PngSpec {
  std::uint32_t width = 8, height = 8;
  std::uint8_t colorType = 2, depth = 8, interlace = 0;
  // With -1 the count starts again at 0 in each Adam7 pass, since filteredData numbers the rows
  // pass by pass.
  int filter = -1;          // 0..4 forced on every row; -1 mixed (row number mod 5)
  int level = 6;            // zlib level
  // Also bounds the indices makePixels draws, so no pixel points past the palette. Keep it at or
  // below 2^depth: setBits does not mask values below 8 bits, and a larger index would spill into
  // its neighbours.
  std::uint32_t paletteEntries = 0;  // palette pictures: 0 = 2^depth
  Bytes trns;               // written when trnsSet
  bool trnsSet = false;
  bool unknownChunks = false;       // ancillary and private chunks before IDAT
  std::uint32_t idatChunk = 0;      // split size of the IDAT data (0: one chunk)
  bool emptyIdats = false;          // an empty IDAT after each
  std::uint32_t seed = 1;
  // Has no effect on palette pictures, whose indices makePixels draws at random before it looks at
  // this field.
  int smooth = 0;           // 1: slowly varying samples (compressible, photo-like)
};

// A spec of the given colour type, depth, size and interlace method.
inline PngSpec specOf(std::uint8_t colorType, std::uint8_t depth, std::uint32_t width, std::uint32_t height,
                      std::uint8_t interlace = 0) {
  PngSpec s;
  s.colorType = colorType;
  s.depth = depth;
  s.width = width;
  s.height = height;
  s.interlace = interlace;
  return s;
}

// CRC-32 of PNG chunks (the codec never checks them; libpng does).
inline std::uint32_t crcOf(const std::uint8_t* p, std::size_t n) {
  std::uint32_t c = 0xFFFFFFFFu;
  for (std::size_t i = 0; i < n; ++i) {
    c ^= p[i];
    // The subtraction gives a mask of all ones when the low bit is set and zero otherwise, so the
    // polynomial is applied without a branch.
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1)));
  }
  return ~c;
}

inline void putChunk(Bytes& out, const char* type, const Bytes& data) {
  putBE32(out, std::uint32_t(data.size()));
  // Taken after the length is written, so the CRC covers the type and the data but not the length,
  // as PNG requires. An empty chunk still gets a CRC, over its four type bytes.
  const std::size_t at = out.size();
  out.insert(out.end(), type, type + 4);
  out.insert(out.end(), data.begin(), data.end());
  putBE32(out, crcOf(out.data() + at, out.size() - at));
}

// Packed sample access (most significant bits first).
inline std::uint32_t getBits(const std::uint8_t* row, std::uint64_t index, int bits) {
  if (bits >= 8) {
    const int n = bits / 8;
    std::uint32_t v = 0;
    for (int i = 0; i < n; ++i) v = (v << 8) | row[index * n + i];
    return v;
  }
  // Samples of 1, 2 or 4 bits never straddle a byte, so one byte is enough. Sample 2 at 2 bits
  // starts at bit 4, and the shift 8 - 2 - 4 = 2 brings bits 3 and 2 of the byte down.
  const std::uint64_t bit = index * bits;
  return (row[bit >> 3] >> (8 - bits - (bit & 7))) & ((1u << bits) - 1);
}
// From 8 bits up, the bytes are filled from the last to the first and excess high bits of v are
// dropped. Below 8 bits v must already fit, as only the old sample is masked out and v is ORed in
// as it is.
inline void setBits(std::uint8_t* row, std::uint64_t index, int bits, std::uint32_t v) {
  if (bits >= 8) {
    const int n = bits / 8;
    for (int i = n - 1; i >= 0; --i, v >>= 8) row[index * n + i] = std::uint8_t(v);
    return;
  }
  const std::uint64_t bit = index * bits;
  const int shift = 8 - bits - int(bit & 7);
  row[bit >> 3] = std::uint8_t((row[bit >> 3] & ~(((1u << bits) - 1) << shift)) | (v << shift));
}

// Rounds up to whole bytes, since each PNG row starts on a byte boundary: 13 pixels of 2 bits are
// 26 bits, and (26 + 7) / 8 gives 4 bytes.
inline std::uint64_t packedRowBytes(std::uint64_t w, const PngSpec& s) {
  return (w * channelsOf(s.colorType) * s.depth + 7) / 8;
}

// The raw picture: packed rows, no filter bytes.
inline Bytes makePixels(const PngSpec& s) {
  const std::uint64_t rowBytes = packedRowBytes(s.width, s);
  Bytes px(rowBytes * s.height, 0);
  // The generator depends on the seed alone, so equal specs give equal pictures and a test can
  // rebuild the pixels it wrote.
  std::mt19937 rng(s.seed);
  const int bpp = channelsOf(s.colorType) * s.depth;
  const std::uint32_t entries = s.paletteEntries ? s.paletteEntries : (1u << s.depth);
  for (std::uint32_t y = 0; y < s.height; ++y) {
    std::uint8_t* row = px.data() + y * rowBytes;
    if (s.colorType == 3) {
      for (std::uint32_t x = 0; x < s.width; ++x) setBits(row, x, s.depth, rng() % entries);
    } else if (s.smooth) {
      const int samples = channelsOf(s.colorType);
      for (std::uint32_t x = 0; x < s.width; ++x)
        for (int c = 0; c < samples; ++c) {
          const std::uint32_t v = (x * (c + 1) + y * 3 + (rng() & 7)) & ((s.depth == 16 ? 0xFFFFu : 0xFFu));
          // Multiplying by 257 repeats a byte in both halves of a 16-bit sample: 0x12 becomes
          // 0x1212. Larger products are cut to 16 bits by setBits.
          setBits(row, std::uint64_t(x) * samples + c, s.depth, s.depth == 16 ? v * 257 : v);
        }
    } else {
      // Fills whole bytes, so the unused bits at the end of a narrow row are random too. They
      // reach the file only without interlacing; Adam7 rows are rebuilt sample by sample over
      // zeros.
      for (std::uint64_t i = 0; i < rowBytes; ++i) row[i] = std::uint8_t(rng());
      (void)bpp;
    }
  }
  return px;
}

// Forward filter of one row into out (type byte first).
inline void filterRow(int type, const std::uint8_t* row, const std::uint8_t* prev, std::size_t n, int bpp,
                      Bytes& out) {
  // Both row and prev must be unfiltered bytes, because the predictors are defined on the decoded
  // picture. A null prev and the positions left of the first pixel count as zero; bpp is in bytes.
  out.push_back(std::uint8_t(type));
  for (std::size_t i = 0; i < n; ++i) {
    const int a = i >= std::size_t(bpp) ? row[i - bpp] : 0;
    const int b = prev ? prev[i] : 0;
    const int c = (prev && i >= std::size_t(bpp)) ? prev[i - bpp] : 0;
    int p = 0;
    switch (type) {
      case 1: p = a; break;
      case 2: p = b; break;
      // The sum is formed in int, so it does not wrap at 256: 200 and 100 predict 150.
      case 3: p = (a + b) / 2; break;
      case 4: {
        // Paeth distances from a + b - c to each neighbour, simplified. With a = 10, b = 20, c =
        // 12 they are 8, 2 and 6, so b is chosen. Ties must go to a, then b, then c, or a decoder
        // would rebuild other bytes.
        const int pa = std::abs(b - c), pb = std::abs(a - c), pc = std::abs(a + b - 2 * c);
        p = (pa <= pb && pa <= pc) ? a : (pb <= pc ? b : c);
        break;
      }
      default: break;
    }
    // The difference wraps modulo 256, which the decoder's addition undoes: 5 - 10 is stored as
    // 251.
    out.push_back(std::uint8_t(row[i] - p));
  }
}

// First column and row, then the steps, of the seven Adam7 passes, indexed by pass number from 0.
// All four tables must stay in step.
constexpr std::uint8_t kCol0[7] = {0, 4, 0, 2, 0, 1, 0}, kRow0[7] = {0, 0, 4, 0, 2, 0, 1};
constexpr std::uint8_t kColStep[7] = {8, 8, 4, 4, 2, 2, 1}, kRowStep[7] = {8, 8, 8, 4, 4, 2, 2};

// The filtered data of the picture (all passes for Adam7).
inline Bytes filteredData(const PngSpec& s, const Bytes& px) {
  Bytes out;
  const int samples = channelsOf(s.colorType);
  // Filters look back by whole bytes and at least one: 2-bit grey gives 2 / 8 = 0, raised to 1,
  // while 16-bit RGBA gives 8.
  const int bpp = std::max(1, samples * s.depth / 8);
  const std::uint64_t rowBytes = packedRowBytes(s.width, s);
  auto emit = [&](const std::vector<Bytes>& rows) {
    for (std::size_t r = 0; r < rows.size(); ++r) {
      const int type = s.filter >= 0 ? s.filter : int(r % 5);
      // The first row of each emit call has no row above, so every Adam7 pass is filtered as a
      // picture of its own.
      filterRow(type, rows[r].data(), r ? rows[r - 1].data() : nullptr, rows[r].size(), bpp, out);
    }
  };
  if (!s.interlace) {
    std::vector<Bytes> rows;
    for (std::uint32_t y = 0; y < s.height; ++y)
      rows.emplace_back(px.begin() + long(y * rowBytes), px.begin() + long((y + 1) * rowBytes));
    emit(rows);
    return out;
  }
  for (int p = 0; p < 7; ++p) {
    // A pass without pixels contributes nothing, not even filter bytes. A picture 4 wide has no
    // column for pass 1, which starts at column 4.
    if (kCol0[p] >= s.width || kRow0[p] >= s.height) continue;
    // Rounds up the number of columns the pass hits: for width 33 in pass 0, (32 + 8 - 0) / 8 = 5,
    // namely columns 0, 8, 16, 24 and 32. The height works the same way.
    const std::uint32_t pw = (s.width - 1 + kColStep[p] - kCol0[p]) / kColStep[p];
    const std::uint32_t ph = (s.height - 1 + kRowStep[p] - kRow0[p]) / kRowStep[p];
    std::vector<Bytes> rows;
    for (std::uint32_t r = 0; r < ph; ++r) {
      Bytes row(packedRowBytes(pw, s), 0);
      const std::uint8_t* src = px.data() + (kRow0[p] + r * kRowStep[p]) * rowBytes;
      for (std::uint32_t c = 0; c < pw; ++c)
        for (int k = 0; k < samples; ++k)
          setBits(row.data(), std::uint64_t(c) * samples + k, s.depth,
                  getBits(src, std::uint64_t(kCol0[p] + c * kColStep[p]) * samples + k, s.depth));
      rows.push_back(std::move(row));
    }
    emit(rows);
  }
  return out;
}

// A zlib stream of the data: zlib at the level where it is at hand, else
// stored blocks (targets without zlib).
inline Bytes zlibCompress(const Bytes& data, int level) {
#ifdef QV_HAVE_ZLIB
  // compressBound gives the worst case for the buffer; compress2 then sets n to the real length,
  // to which the buffer is trimmed.
  uLongf n = compressBound(uLong(data.size()));
  Bytes out(n);
  EXPECT_EQ(compress2(out.data(), &n, data.data(), uLong(data.size()), level), Z_OK);
  out.resize(n);
  return out;
#else
  (void)level;
  Bytes out = {0x78, 0x01};
  std::size_t at = 0;
  // A stored block holds at most 65535 bytes, its length being 16 bits followed by the complement.
  // 70000 bytes become a block of 65535 and a final one of 4465, flagged 1. The test at the end
  // lets empty data still get its final block.
  do {
    const std::size_t n = std::min<std::size_t>(65535, data.size() - at);
    out.push_back(at + n == data.size() ? 1 : 0);
    out.push_back(std::uint8_t(n));
    out.push_back(std::uint8_t(n >> 8));
    out.push_back(std::uint8_t(~n));
    out.push_back(std::uint8_t(~n >> 8));
    out.insert(out.end(), data.begin() + long(at), data.begin() + long(at + n));
    at += n;
  } while (at < data.size());
  // Adler-32 of the uncompressed data, which closes a zlib stream, high byte first.
  std::uint32_t a = 1, b = 0;
  for (std::uint8_t v : data) {
    a = (a + v) % 65521;
    b = (b + a) % 65521;
  }
  putBE32(out, (b << 16) | a);
  return out;
#endif
}

// Checks nothing, so tests can build headers with combinations PNG forbids.
inline Bytes ihdrData(std::uint32_t w, std::uint32_t h, std::uint8_t depth, std::uint8_t type, std::uint8_t comp,
                      std::uint8_t filt, std::uint8_t inter) {
  Bytes d;
  putBE32(d, w);
  putBE32(d, h);
  d.push_back(depth);
  d.push_back(type);
  d.push_back(comp);
  d.push_back(filt);
  d.push_back(inter);
  return d;
}

inline const Bytes kSignature = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

// The whole file of a spec over given filtered data.
inline Bytes writePngFiltered(const PngSpec& s, const Bytes& filtered) {
  Bytes f = kSignature;
  putChunk(f, "IHDR", ihdrData(s.width, s.height, s.depth, s.colorType, 0, 0, s.interlace));
  if (s.unknownChunks) {
    putChunk(f, "gAMA", Bytes{0, 0, 0xB1, 0x8F});
    putChunk(f, "prVt", Bytes(37, 0x5A));
    putChunk(f, "zEro", Bytes{});
  }
  // PLTE must come before tRNS, and both before the first IDAT, so the order of these steps
  // matters.
  if (s.colorType == 3) {
    const std::uint32_t entries = s.paletteEntries ? s.paletteEntries : (1u << s.depth);
    Bytes pal;
    std::mt19937 rng(s.seed * 7 + 3);
    for (std::uint32_t i = 0; i < entries * 3; ++i) pal.push_back(std::uint8_t(rng()));
    putChunk(f, "PLTE", pal);
  }
  if (s.trnsSet) putChunk(f, "tRNS", s.trns);
  const Bytes z = zlibCompress(filtered, s.level);
  // The compressed stream is never empty, as it has at least its header and checksum, so the step
  // is not zero and the loop advances. Cuts fall at any byte, even inside a deflate block.
  const std::size_t step = s.idatChunk ? s.idatChunk : z.size();
  for (std::size_t at = 0; at < z.size(); at += step) {
    putChunk(f, "IDAT", Bytes(z.begin() + long(at), z.begin() + long(std::min(z.size(), at + step))));
    if (s.emptyIdats) putChunk(f, "IDAT", Bytes{});
  }
  putChunk(f, "IEND", Bytes{});
  return f;
}

inline Bytes writePng(const PngSpec& s) { return writePngFiltered(s, filteredData(s, makePixels(s))); }

#ifdef QV_HAVE_LIBPNG
// libpng's decode as ARGB bytes (A, R, G, B), 2- and 4-bit grey mapped
// through the library's grey tables. Empty on a libpng error.
struct MemReader {
  // Borrowed: the file bytes must outlive the read.
  const Bytes* data;
  std::size_t at;
};
inline Bytes libpngArgb(const Bytes& file, std::uint32_t* w = nullptr, std::uint32_t* h = nullptr) {
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  Bytes rgba;
  MemReader rd{&file, 0};
  // Every png_error below jumps back here, including the reader's own at the end of the data. A
  // truncated file therefore gives an empty result, with w and h left untouched.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, nullptr);
    return {};
  }
  // Chunks with a wrong CRC are used without a warning, so a file whose bytes were altered can
  // still be decoded.
  png_set_crc_action(png, PNG_CRC_QUIET_USE, PNG_CRC_QUIET_USE);
  png_set_read_fn(png, &rd, [](png_structp p, png_bytep out, png_size_t n) {
    auto* r = static_cast<MemReader*>(png_get_io_ptr(p));
    if (r->at + n > r->data->size()) png_error(p, "eof");
    std::memcpy(out, r->data->data() + r->at, n);
    r->at += n;
  });
  png_read_info(png, info);
  const std::uint32_t width = png_get_image_width(png, info), height = png_get_image_height(png, info);
  // Read before png_read_update_info, which would report the expanded type and depth; the grey
  // mapping below needs the file's own.
  const int type = png_get_color_type(png, info), depth = png_get_bit_depth(png, info);
  png_set_expand(png);
  png_set_strip_16(png);
  png_set_tRNS_to_alpha(png);
  png_set_gray_to_rgb(png);
  // Adds opaque alpha only where the picture has none by now, so every row is 4 bytes per pixel,
  // as the buffer below assumes.
  png_set_add_alpha(png, 0xFF, PNG_FILLER_AFTER);
  png_set_interlace_handling(png);
  png_read_update_info(png, info);
  rgba.assign(std::size_t(width) * height * 4, 0);
  std::vector<png_bytep> rows(height);
  for (std::uint32_t y = 0; y < height; ++y) rows[y] = rgba.data() + std::size_t(y) * width * 4;
  png_read_image(png, rows.data());
  png_destroy_read_struct(&png, &info, nullptr);
  Bytes argb(rgba.size());
  for (std::size_t i = 0; i < rgba.size(); i += 4) {
    std::uint8_t r = rgba[i], g = rgba[i + 1], b = rgba[i + 2];
    if (type == 0 && (depth == 2 || depth == 4)) {
      // libpng expands a 2-bit sample by 85 and a 4-bit one by 17; dividing restores the sample as
      // table index, so 170 / 85 = 2. Alpha is kept from libpng.
      const int unit = depth == 2 ? 85 : 17;
      const std::uint8_t* table = depth == 2 ? gray2bpp : gray4bpp;
      r = g = b = table[r / unit];
    }
    argb[i] = rgba[i + 3];
    argb[i + 1] = r;
    argb[i + 2] = g;
    argb[i + 3] = b;
  }
  if (w) *w = width;
  if (h) *h = height;
  return argb;
}
#endif

// The AYUV conversion of ARGB bytes by the library's formula.
using qvtest::argbToAyuv;

// One run of the codec: header parse, decode, and the whole picture cut at
// factor 1 in ARGB (and AYUV).
struct Decoded {
  // Each result stays QVB_OK when its stage is not reached, so after a failed create the decode
  // and region values say nothing.
  DRESULT create = QVB_OK;
  DRESULT decode = QVB_OK;
  DRESULT region = QVB_OK;
  std::int32_t width = 0, height = 0;
  std::uint32_t colorMode = 0;
  qvbbool alpha = 0, interlaced = 0;
  Bytes image;  // the image buffer
  Bytes argb, ayuv;
  bool stalled = false;
  // Leaves out alpha, interlaced and stalled; a test that depends on them must check them
  // separately.
  bool operator==(const Decoded& o) const {
    return create == o.create && decode == o.decode && region == o.region && width == o.width &&
           height == o.height && colorMode == o.colorMode && image == o.image && argb == o.argb && ayuv == o.ayuv;
  }
};

struct CrtDeleter {
  void operator()(qvbcrt* c) const { qvbcrt_destroy(c); }
};
struct DecoderDeleter {
  void operator()(QvbPngDecoder* d) const { qvbpng_destroyDecoder(d); }
};
using DecoderPtr = std::unique_ptr<QvbPngDecoder, DecoderDeleter>;

inline Bytes cutRegion(const QvbPngDecoder* d, DTRect rc, std::int32_t factor, std::uint32_t mode, DRESULT* r) {
  // The fill of 0xEE makes pixels the codec did not write stand out. Negative sizes are clamped to
  // 0, so they cannot turn into a huge allocation.
  Bytes out(std::size_t(std::max(rc.width, 0)) * std::max(rc.height, 0) * 4, 0xEE);
  *r = qvbpng_getRegionScaled(d, out.data(), rc.width * 4, &rc, factor, mode);
  return out;
}

inline Decoded decodePng(const Bytes& file, std::uint32_t pieceSize = qvtest::kWhole, std::uint32_t seed = 0,
                         bool withAyuv = true) {
  Decoded out;
  qvbcrt* raw = nullptr;
  if (const DRESULT r = qvbcrt_create(&raw); r != QVB_OK) {  // an allocation sweep's failure
    out.create = r;
    return out;
  }
  std::unique_ptr<qvbcrt, CrtDeleter> crt(raw);
  QvbPngDecoder* dec = nullptr;
  // These outlive the calls of the lambda, which runs again as data arrives: created stops a
  // second create, and decodeDone tells a finished decode from one still waiting.
  bool created = false, decodeDone = false;
  qvtest::FeedOptions opt;
  opt.pieceSize = pieceSize;
  opt.randomSeed = seed;
  const qvtest::FeedResult fed = qvtest::feedChunks(file, opt, [&](DTStream* s) -> DRESULT {
    if (!created) {
      const DRESULT r = qvbpng_createDecoder(crt.get(), s, &dec);
      // Nothing is recorded while the header is incomplete, and the next call tries the create
      // again with the same dec. Once it succeeds, the same call goes on to the decode.
      if (r == QVB_E_STREAM_MORE_DATA) return r;
      out.create = r;
      created = true;
      if (r != QVB_OK) return r;
    }
    const DRESULT r = qvbpng_decodeImage(crt.get(), dec);
    if (r != QVB_E_STREAM_MORE_DATA) {
      out.decode = r;
      decodeDone = true;
    }
    return r;
  });
  out.stalled = fed.stalled;
  // The chunk stream's own allocations failing (allocation sweeps): a stream
  // not made, or a piece refused, while the codec waits for data.
  const DRESULT feedFailure = fed.result == QVB_E_STREAM_MORE_DATA ? QVB_E_NO_MEMORY : fed.result;
  // The feed's failure is charged to the first stage that had not finished; a stage that ended
  // keeps its own result.
  if (!created) out.create = feedFailure;
  else if (!decodeDone) out.decode = feedFailure;
  // Declared after crt, so the decoder is destroyed first, while its runtime still exists.
  DecoderPtr hold(dec);
  if (!dec) return out;
  qvbpng_getImageDimension(dec, &out.width, &out.height);
  out.colorMode = qvbpng_getColorMode(dec);
  out.alpha = qvbpng_hasAlpha(dec);
  out.interlaced = qvbpng_isInterlaced(dec);
  if (const std::uint8_t* img = qvbpng_getImage(dec)) {
    // Interlaced pictures are held at 4 bytes per pixel whatever their colour mode. Others are
    // packed by the mode's bits and rounded up: width 21 in mode 0x400 is 42 bits, so 6 bytes.
    // This must match the codec's layout, or the copy below reads the wrong length.
    const std::size_t rowBytes = out.interlaced ? std::size_t(out.width) * 4
                                                : (std::size_t(out.width) * [&] {
                                                    switch (out.colorMode) {
                                                      case 0x200: case 0x2000: return 1;
                                                      case 0x400: case 0x4000: return 2;
                                                      case 0x800: case 0x8000: return 4;
                                                      case 0x1000: case 0x1001: return 8;
                                                      case 0x1003: case 0x1002: return 16;
                                                      case 0x8: return 24;
                                                      case 0x1005: case 0x1004: return 32;
                                                      case 0x9: return 48;
                                                      default: return 64;
                                                    }
                                                  }() + 7) / 8;
    out.image.assign(img, img + rowBytes * out.height);
  }
  const DTRect all{0, 0, out.width, out.height};
  out.argb = cutRegion(dec, all, 1, 0x4, &out.region);
  if (withAyuv) {
    // Kept apart so that out.region reports the ARGB cut alone.
    DRESULT r2 = QVB_OK;
    out.ayuv = cutRegion(dec, all, 1, 0x40, &r2);
  }
  return out;
}

}  // namespace pngtest

#endif
