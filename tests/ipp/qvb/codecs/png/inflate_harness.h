// Test harness of the PNG inflater: picture-like, text and random data,
// zlib and libdeflate compression (host), IDAT wrapping at a chosen chunk
// size, a bit writer for hand-built Deflate blocks, and one driver that
// runs creation and inflation over a buffer stream or a chunk stream fed in
// pieces, collecting every delivered piece.
#ifndef QV_TESTS_PNG_INFLATE_HARNESS_H
#define QV_TESTS_PNG_INFLATE_HARNESS_H

#include <gtest/gtest.h>
#ifdef QV_HAVE_ZLIB
#include <zlib.h>
#endif
#ifdef QV_HAVE_LIBDEFLATE
#include <libdeflate.h>
#endif

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "qvb/base/qvbcrt.h"
#include "qvb/codecs/png/pnginflate.h"
#include "qvb/codecs/png/pnginflate_internal.h"
#include "qvf/base/qvberror.h"
#include "support/chunk_feed.h"

namespace pngtest {

using Bytes = std::vector<std::uint8_t>;

enum class Kind { kText, kImage, kRandom };

// Text: words from a small vocabulary (long matches, short literals).
// Image: rows of a smooth RGB picture with noise, each led by a PNG filter
// byte (what IDAT data holds). Random: incompressible (stored blocks).
inline Bytes makeData(Kind kind, std::size_t n, std::uint32_t seed = 7) {
  Bytes out;
  out.reserve(n);
  std::mt19937 rng(seed);
  if (kind == Kind::kText) {
    static const char* const words[] = {"the ", "picture ", "gallery ", "of ", "a ", "row ", "filtered ",
                                        "window ", "deflate ", "quorvex ", "inflater ", "\n"};
    while (out.size() < n) {
      const char* w = words[rng() % 12];
      for (; *w && out.size() < n; ++w) out.push_back(std::uint8_t(*w));
    }
  } else if (kind == Kind::kImage) {
    const std::size_t rowBytes = 1 + 3 * 211;
    for (std::size_t i = 0; out.size() < n; ++i) {
      const std::size_t y = i / rowBytes, x = i % rowBytes;
      if (x == 0) {
        out.push_back(std::uint8_t(y % 5));
        continue;
      }
      const int c = int((x - 1) % 3), px = int((x - 1) / 3);
      const int v = 100 + int(60 * ((px * (c + 1) + int(y) * 2) % 97) / 97) + int(rng() % 5);
      out.push_back(std::uint8_t(v));
    }
  } else {
    while (out.size() < n) out.push_back(std::uint8_t(rng()));
  }
  return out;
}

#ifdef QV_HAVE_ZLIB
// A zlib stream of data at the given level and strategy.
inline Bytes zlibCompress(const Bytes& data, int level, int strategy = Z_DEFAULT_STRATEGY) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, level, Z_DEFLATED, 15, 8, strategy), Z_OK);
  Bytes out(deflateBound(&z, uLong(data.size())) + 16);
  z.next_in = const_cast<Bytef*>(data.data());
  z.avail_in = uInt(data.size());
  z.next_out = out.data();
  z.avail_out = uInt(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// zlib's own inflation of (possibly cut or damaged) raw Deflate data: the
// bytes it produces and whether it reached the end of the stream.
struct ZlibResult {
  Bytes out;
  bool complete = false;
  bool failed = false;
};
inline ZlibResult zlibInflateRaw(const std::uint8_t* p, std::size_t n, std::size_t maxOut) {
  ZlibResult r;
  z_stream z{};
  if (inflateInit2(&z, -15) != Z_OK) {
    r.failed = true;
    return r;
  }
  r.out.resize(maxOut + 1);
  z.next_in = const_cast<Bytef*>(p);
  z.avail_in = uInt(n);
  z.next_out = r.out.data();
  z.avail_out = uInt(r.out.size());
  const int st = inflate(&z, Z_SYNC_FLUSH);
  r.complete = st == Z_STREAM_END;
  r.failed = st != Z_STREAM_END && st != Z_OK && st != Z_BUF_ERROR;
  r.out.resize(z.total_out);
  inflateEnd(&z);
  return r;
}
#endif

#ifdef QV_HAVE_LIBDEFLATE
inline Bytes libdeflateCompress(const Bytes& data, int level) {
  libdeflate_compressor* c = libdeflate_alloc_compressor(level);
  Bytes out(libdeflate_zlib_compress_bound(c, data.size()));
  out.resize(libdeflate_zlib_compress(c, data.data(), data.size(), out.data(), out.size()));
  libdeflate_free_compressor(c);
  return out;
}
#endif

inline void putBE32(Bytes& b, std::uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) b.push_back(std::uint8_t(v >> s));
}

// The bytes from the first IDAT chunk's data on: the zlib stream cut into
// IDAT chunks of `chunk` bytes (0: one chunk), optionally with an empty IDAT
// chunk after each, then IEND. CRCs are filled with a pattern (never
// checked). *firstLength: the first chunk's length.
inline Bytes wrapIdat(const Bytes& z, std::uint32_t chunk, bool emptyBetween, std::uint32_t* firstLength) {
  Bytes s;
  const std::size_t step = chunk ? chunk : (z.empty() ? 1 : z.size());
  bool first = true;
  auto header = [&](std::uint32_t len, const char* type) {
    for (int i = 0; i < 4; ++i) s.push_back(0xC3);  // CRC of the chunk before
    putBE32(s, len);
    s.insert(s.end(), type, type + 4);
  };
  for (std::size_t at = 0; at < z.size() || first; at += step) {
    const std::uint32_t len = std::uint32_t(std::min(step, z.size() - at));
    if (first) *firstLength = len;
    else header(len, "IDAT");
    first = false;
    s.insert(s.end(), z.begin() + long(at), z.begin() + long(at + len));
    if (emptyBetween) header(0, "IDAT");
    if (len == 0) break;
  }
  header(0, "IEND");
  for (int i = 0; i < 4; ++i) s.push_back(0xC3);
  return s;
}

// LSB-first bit writer for hand-built Deflate blocks.
class BitWriter {
 public:
  void put(std::uint32_t value, std::uint32_t n) {
    for (std::uint32_t i = 0; i < n; ++i) {
      if (bits_ % 8 == 0) bytes_.push_back(0);
      if ((value >> i) & 1) bytes_.back() |= std::uint8_t(1u << (bits_ % 8));
      ++bits_;
    }
  }
  // A Huffman code: its first bit is the code's most significant.
  void code(std::uint32_t code, std::uint32_t len) {
    for (std::uint32_t i = len; i-- > 0;) put((code >> i) & 1, 1);
  }
  void alignByte() { bits_ = (bits_ + 7) / 8 * 8; }
  void byte(std::uint8_t b) {
    alignByte();
    put(b, 8);
  }
  Bytes bytes() const { return bytes_; }

 private:
  Bytes bytes_;
  std::uint32_t bits_ = 0;
};

// Canonical codes of RFC 1951 for the given lengths (the test's own copy).
inline std::vector<std::uint32_t> canonicalCodes(const std::vector<std::uint8_t>& lens) {
  std::uint32_t count[16] = {}, next[16] = {};
  for (auto l : lens) ++count[l];
  count[0] = 0;
  for (std::uint32_t b = 1, c = 0; b < 16; ++b) next[b] = c = (c + count[b - 1]) << 1;
  std::vector<std::uint32_t> codes(lens.size());
  for (std::size_t s = 0; s < lens.size(); ++s)
    if (lens[s]) codes[s] = next[lens[s]]++;
  return codes;
}

// Fixed-code literal/length symbol.
inline void fixedSymbol(BitWriter& w, std::uint32_t s) {
  if (s < 144) w.code(0x30 + s, 8);
  else if (s < 256) w.code(0x190 + s - 144, 9);
  else if (s < 280) w.code(s - 256, 7);
  else w.code(0xC0 + s - 280, 8);
}

// The code-length code every hand-built dynamic header uses: 13 symbols of
// 4 bits and 6 of 5 bits, a complete code.
inline std::vector<std::uint8_t> codeLenLengths() {
  static const std::uint8_t order[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
  std::vector<std::uint8_t> clen(19, 4);
  for (int i = 0; i < 6; ++i) clen[order[i]] = 5;
  return clen;
}

// The counts of a dynamic header (HLIT and HDIST as their 5-bit fields)
// and the code-length code's lengths, all 19 of them.
inline void countsAndCodeLenCode(BitWriter& w, std::uint32_t hlitField, std::uint32_t hdistField) {
  static const std::uint8_t order[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
  const auto clen = codeLenLengths();
  w.put(hlitField, 5);
  w.put(hdistField, 5);
  w.put(19 - 4, 4);
  for (int i = 0; i < 19; ++i) w.put(clen[order[i]], 3);
}

// One code-length symbol of that code.
inline void codeLenSymbol(BitWriter& w, std::uint32_t s) {
  const auto clen = codeLenLengths();
  w.code(canonicalCodes(clen)[s], clen[s]);
}

// A dynamic block header for the given literal/length and distance
// lengths, each length sent as its own symbol (no repeats).
// hlitField/hdistField override the count fields when not negative.
inline void dynamicHeader(BitWriter& w, const std::vector<std::uint8_t>& lit, const std::vector<std::uint8_t>& dist,
                          int hlitField = -1, int hdistField = -1) {
  countsAndCodeLenCode(w, hlitField >= 0 ? std::uint32_t(hlitField) : std::uint32_t(lit.size() - 257),
                       hdistField >= 0 ? std::uint32_t(hdistField) : std::uint32_t(dist.size() - 1));
  for (auto l : lit) codeLenSymbol(w, l);
  for (auto l : dist) codeLenSymbol(w, l);
}

// BFINAL and BTYPE of a block.
inline void blockStart(BitWriter& w, bool final, std::uint32_t type) {
  w.put(final ? 1 : 0, 1);
  w.put(type, 2);
}

// The start of a final dynamic block whose literal/length code has the one
// literal (1 bit), the end of block and length 3 (2 bits each), over the
// given distance lengths; the codes of those three symbols come back.
struct TinyCode {
  std::uint32_t literal, end, length3;
};
inline TinyCode tinyDynamicBlock(BitWriter& w, std::uint8_t literal, const std::vector<std::uint8_t>& dist) {
  std::vector<std::uint8_t> lit(258, 0);
  lit[literal] = 1, lit[256] = 2, lit[257] = 2;
  blockStart(w, true, 2);
  dynamicHeader(w, lit, dist);
  const auto codes = canonicalCodes(lit);
  return {codes[literal], codes[256], codes[257]};
}

// zlib header bytes (never checked by the inflater) before raw Deflate data.
inline Bytes withZlibHeader(const Bytes& raw, std::uint8_t cmf = 0x78, std::uint8_t flg = 0x9C) {
  Bytes z(raw.size() + 2);
  z[0] = cmf;
  z[1] = flg;
  std::copy(raw.begin(), raw.end(), z.begin() + 2);
  return z;
}

struct Inflated {
  DRESULT created = QVB_OK;  // the creation's result
  DRESULT result = QVB_OK;   // the last call's result
  Bytes out;                 // every delivered byte, in order
  std::uint32_t badPieces = 0;
  bool sawWrap = false;
  std::uint32_t windowSize = 0;
  bool stalled = false;
  bool operator==(const Inflated& o) const {
    return created == o.created && result == o.result && out == o.out && badPieces == o.badPieces;
  }
};

struct Request {
  std::uint64_t wanted;
  std::uint32_t deliverySize;
};

// Creates an inflater over the stream bytes and runs the requests in turn
// (each until it answers anything but 1537). pieceSize: kWhole for a buffer
// stream, else a chunk stream fed that many bytes at a time (random sizes
// up to it with a seed).
inline Inflated inflateStream(const Bytes& stream, std::uint32_t firstLength, const std::vector<Request>& requests,
                              std::uint32_t pieceSize = qvtest::kWhole, std::uint32_t seed = 0) {
  struct Ctx {
    Inflated* result;
    PngInflater* z;
    std::uint32_t expect;
  };
  Inflated res;
  Ctx ctx{&res, nullptr, 0};
  auto deliver = [](void* c, const std::uint8_t* window, std::uint32_t start, std::uint32_t length,
                    void*) -> DRESULT {
    auto* x = static_cast<Ctx*>(c);
    const std::uint32_t size = qvpng::pngInflaterWindowSize(x->z);
    if (length != x->expect || start >= size) ++x->result->badPieces;
    if (start + std::uint64_t(length) > size) x->result->sawWrap = true;
    for (std::uint32_t i = 0; i < length; ++i) x->result->out.push_back(window[(start + i) & (size - 1)]);
    return QVB_OK;
  };
  qvbcrt* crt = nullptr;
  EXPECT_EQ(qvbcrt_create(&crt), QVB_OK);
  std::size_t next = 0;
  bool created = false;
  auto step = [&](DTStream* s) -> DRESULT {
    if (!created) {
      const DRESULT r = pngCreateInflater(crt, s, firstLength, deliver, &ctx, &ctx.z);
      if (r != QVB_OK) {
        if (r != QVB_E_STREAM_MORE_DATA) res.created = res.result = r;
        return r;
      }
      created = true;
    }
    while (next < requests.size()) {
      ctx.expect = requests[next].deliverySize;
      const DRESULT r = pngInflate(crt, requests[next].wanted, requests[next].deliverySize, nullptr, ctx.z);
      if (r == QVB_E_STREAM_MORE_DATA) return r;
      res.result = r;
      ++next;
      if (r != QVB_OK) break;
    }
    return QVB_OK;
  };
  qvtest::FeedResult fed;
  if (pieceSize == qvtest::kWhole) {
    fed = qvtest::feedBuffer(stream, step);
  } else {
    qvtest::FeedOptions opt;
    opt.pieceSize = pieceSize;
    opt.randomSeed = seed;
    fed = qvtest::feedChunks(stream, opt, step);
  }
  res.stalled = fed.stalled;
  if (fed.result != QVB_OK && res.created == QVB_OK && !created) res.created = fed.result;
  res.windowSize = qvpng::pngInflaterWindowSize(ctx.z);
  pngDestroyInflater(ctx.z);
  qvbcrt_destroy(crt);
  return res;
}

// One request for everything that fills whole pieces.
inline std::vector<Request> wholePieces(std::size_t size, std::uint32_t deliverySize) {
  return {{size / deliverySize * deliverySize, deliverySize}};
}

}  // namespace pngtest

#endif
