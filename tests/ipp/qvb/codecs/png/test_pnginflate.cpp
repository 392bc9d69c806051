// The PNG inflater against zlib and libdeflate (the streams they write, and
// zlib's own inflation of cut streams), fed whole and in pieces; the
// delivery contract; hand-built valid and corrupt blocks; allocation
// failures and abandoned work.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "inflate_harness.h"
#include "qvf/osil/oslmem.h"
#include "support/alloc_sweep.h"
#include "support/paths.h"
#include "support/program_runner.h"

using namespace pngtest;

// zlib and libdeflate are oracles on every target (the cross build links the
// target's own static builds); the fixture streams are checked as well.
#if defined(QV_HAVE_ZLIB)
#define PNG_ZLIB_TESTS 1
#endif

namespace {

[[maybe_unused]] const char* kindName(Kind k) { return k == Kind::kText ? "text" : k == Kind::kImage ? "image" : "random"; }

// A zlib stream of generated data.
struct ZlibCase {
  Kind kind;
  std::size_t size;
  int level, strategy;
};

struct Compressed {
  std::string name;
  Bytes z;
};

// Every compressor setting of the differential table for one input.
[[maybe_unused]] std::vector<Compressed> compressAll(const Bytes& data) {
  std::vector<Compressed> out;
#ifdef QV_HAVE_ZLIB
  for (int level = 0; level <= 9; ++level) out.push_back({"zlib-" + std::to_string(level), zlibCompress(data, level)});
  out.push_back({"zlib-filtered", zlibCompress(data, 6, Z_FILTERED)});
  out.push_back({"zlib-huffman", zlibCompress(data, 6, Z_HUFFMAN_ONLY)});
  out.push_back({"zlib-rle", zlibCompress(data, 6, Z_RLE)});
  out.push_back({"zlib-fixed", zlibCompress(data, 6, Z_FIXED)});
#endif
#ifdef QV_HAVE_LIBDEFLATE
  for (int level : {1, 6, 12}) out.push_back({"libdeflate-" + std::to_string(level), libdeflateCompress(data, level)});
#endif
  return out;
}

// Inflates a zlib stream wrapped in IDAT chunks and checks the delivered
// bytes against the original data.
void expectInflates(const Bytes& data, const Bytes& z, std::uint32_t chunk, bool emptyBetween,
                    std::uint32_t deliverySize, std::uint32_t pieceSize, const std::string& what) {
  std::uint32_t first = 0;
  const Bytes stream = wrapIdat(z, chunk, emptyBetween, &first);
  const auto req = wholePieces(data.size(), deliverySize);
  const Inflated r = inflateStream(stream, first, req, pieceSize, pieceSize > 1 ? 99 : 0);
  ASSERT_EQ(r.created, QVB_OK) << what;
  ASSERT_EQ(r.result, QVB_OK) << what;
  ASSERT_EQ(r.badPieces, 0u) << what;
  ASSERT_EQ(r.out.size(), req[0].wanted) << what;
  ASSERT_TRUE(std::equal(r.out.begin(), r.out.end(), data.begin())) << what;
}

}  // namespace

#ifdef PNG_ZLIB_TESTS
// Every compressor setting, every kind of data, 0 B to 1 MiB: identical
// bytes, fed whole.
TEST(PngInflateDifferential, CompressorsKindsAndSizes) {
#if !defined(QV_HAVE_ZLIB) && !defined(QV_HAVE_LIBDEFLATE)
  QV_MISSING_ORACLE("zlib and libdeflate not linked: differential cases skipped");
#endif
  for (Kind kind : {Kind::kText, Kind::kImage, Kind::kRandom})
    for (std::size_t size : {std::size_t(0), std::size_t(1), std::size_t(1000), std::size_t(100000), std::size_t(1) << 20}) {
      const Bytes data = makeData(kind, size);
      for (const auto& c : compressAll(data)) {
        const std::string what = std::string(kindName(kind)) + " " + std::to_string(size) + " " + c.name;
        expectInflates(data, c.z, 0, false, 5, qvtest::kWhole, what);
        if (::testing::Test::HasFatalFailure()) return;
      }
    }
}
#endif

// The streams Python's zlib wrote at test time (make_inflate_fixtures.py),
// checked on every target, armhf included: whole with several chunk and
// delivery sizes, and fed in pieces.
TEST(PngInflateDifferential, FixtureStreams) {
  const char* kinds[] = {"text", "rows", "noise"};
  const char* settings[] = {"level0", "level1", "level6", "level9", "filtered", "huffman", "rle", "fixed"};
  for (const char* kind : kinds) {
    const Bytes data = qvtest::readFile(qvtest::fixturePath(std::string("inflate_") + kind + ".raw"));
    if (data.empty()) QV_MISSING_ORACLE("fixture inflate_" << kind << ".raw missing (python3 with zlib)");
    for (const char* setting : settings) {
      const std::string name = std::string("inflate_") + kind + "_" + setting + ".z";
      const Bytes z = qvtest::readFile(qvtest::fixturePath(name));
      ASSERT_FALSE(z.empty()) << name;
      expectInflates(data, z, 8192, false, 3 * 211 + 1, qvtest::kWhole, name);
      expectInflates(data, z, 7, true, 32768, qvtest::kWhole, name + " chunks of 7");
      expectInflates(data, z, 65536, false, 40000, 997, name + " random pieces");
      if (::testing::Test::HasFatalFailure()) return;
    }
    // Byte by byte once per kind.
    const Bytes z = qvtest::readFile(qvtest::fixturePath(std::string("inflate_") + kind + "_level6.z"));
    expectInflates(data, z, 1000, true, 5, 1, std::string(kind) + " level6 byte by byte");
  }
}

#ifdef PNG_ZLIB_TESTS
// IDAT chunk sizes (with and without empty chunks between) against
// delivery sizes, on streams with stored, fixed and dynamic blocks.
TEST(PngInflateDifferential, ChunkSplitsAndDeliverySizes) {
#ifndef QV_HAVE_ZLIB
  QV_MISSING_ORACLE("zlib not linked: differential cases skipped");
#else
  const ZlibCase cases[] = {
      {Kind::kImage, 150000, 6, Z_DEFAULT_STRATEGY},
      {Kind::kText, 120000, 6, Z_FIXED},
      {Kind::kRandom, 70000, 0, Z_DEFAULT_STRATEGY},
  };
  for (const auto& c : cases) {
    const Bytes data = makeData(c.kind, c.size);
    const Bytes z = zlibCompress(data, c.level, c.strategy);
    for (std::uint32_t chunk : {0u, 1u, 7u, 8192u, 65536u})
      for (bool empty : {false, true})
        for (std::uint32_t d : {1u, 5u, 32767u, 32768u, 40000u}) {
          const std::string what = std::string(kindName(c.kind)) + " chunk " + std::to_string(chunk) +
                                   (empty ? " +empty" : "") + " delivery " + std::to_string(d);
          expectInflates(data, z, chunk, empty, d, qvtest::kWhole, what);
          if (::testing::Test::HasFatalFailure()) return;
        }
  }
#endif
}
#endif

#ifdef PNG_ZLIB_TESTS
// Fed one byte at a time and in random pieces, the results equal the whole
// run, with nothing left stalled.
TEST(PngInflateDifferential, PiecesEqualWhole) {
#ifndef QV_HAVE_ZLIB
  QV_MISSING_ORACLE("zlib not linked: differential cases skipped");
#else
  struct Case {
    ZlibCase stream;
    std::uint32_t chunk, delivery;
  };
  const Case cases[] = {
      {{Kind::kImage, 1u << 20, 6, Z_DEFAULT_STRATEGY}, 8192, 3 * 211 + 1},
      {{Kind::kText, 60000, 9, Z_DEFAULT_STRATEGY}, 7, 5},
      {{Kind::kText, 50000, 6, Z_FIXED}, 0, 1},
      {{Kind::kRandom, 40000, 0, Z_DEFAULT_STRATEGY}, 1000, 40000},
      {{Kind::kImage, 30000, 6, Z_HUFFMAN_ONLY}, 65536, 32768},
  };
  for (const auto& c : cases) {
    const Bytes data = makeData(c.stream.kind, c.stream.size);
    std::uint32_t first = 0;
    const Bytes stream = wrapIdat(zlibCompress(data, c.stream.level, c.stream.strategy), c.chunk, true, &first);
    const auto req = wholePieces(data.size(), c.delivery);
    const Inflated whole = inflateStream(stream, first, req);
    ASSERT_EQ(whole.result, QVB_OK);
    ASSERT_TRUE(std::equal(whole.out.begin(), whole.out.end(), data.begin()));
    for (std::uint32_t piece : {1u, 300u}) {
      const Inflated fed = inflateStream(stream, first, req, piece, piece > 1 ? 5 : 0);
      EXPECT_FALSE(fed.stalled) << kindName(c.stream.kind) << " piece " << piece;
      EXPECT_TRUE(fed == whole) << kindName(c.stream.kind) << " piece " << piece;
    }
  }
#endif
}
#endif

#ifdef PNG_ZLIB_TESTS
// A cut stream delivers every complete piece that zlib produces from the
// same bytes, then 18, fed whole and byte by byte.
TEST(PngInflateDifferential, CutStreamsDeliverWhatZlibProduces) {
#ifndef QV_HAVE_ZLIB
  QV_MISSING_ORACLE("zlib not linked: differential cases skipped");
#else
  const Bytes data = makeData(Kind::kImage, 20000);
  for (int strategy : {Z_DEFAULT_STRATEGY, Z_FIXED}) {
    const Bytes z = zlibCompress(data, 9, strategy);
    for (std::size_t cut : {std::size_t(1), std::size_t(2), std::size_t(3), std::size_t(40), z.size() / 2,
                            z.size() - 5, z.size() - 4}) {
      const ZlibResult ref = zlibInflateRaw(z.data() + 2, cut - std::min<std::size_t>(cut, 2), data.size());
      const Bytes part(z.begin(), z.begin() + long(cut));
      std::uint32_t first = 0;
      Bytes stream = wrapIdat(part, 0, false, &first);
      stream.resize(first);  // the file ends inside the IDAT data
      for (std::uint32_t d : {1u, 7u}) {
        const auto req = wholePieces(data.size(), d);
        for (std::uint32_t piece : {qvtest::kWhole, 1u}) {
          const Inflated r = inflateStream(stream, first, req, piece);
          const std::string what = "cut " + std::to_string(cut) + " delivery " + std::to_string(d);
          if (cut < 2) {
            EXPECT_EQ(r.created, QVB_E_UNEXPECTED_END) << what;
            continue;
          }
          const bool finishes = ref.out.size() >= req[0].wanted;
          EXPECT_EQ(r.result, finishes ? QVB_OK : QVB_E_UNEXPECTED_END) << what;
          EXPECT_EQ(r.out.size(), ref.out.size() / d * d) << what;
          EXPECT_TRUE(std::equal(r.out.begin(), r.out.end(), ref.out.begin())) << what;
        }
      }
    }
  }
#endif
}
#endif

#ifdef PNG_ZLIB_TESTS
// The delivery contract over several calls: bytes a back-reference left
// past one call's target come first in the next, pieces of a new size start
// where the last call stopped, a piece may wrap the window, the window
// grows for pieces that do not fit, and asking past the last block gives 18
// after every complete piece.
TEST(PngInflateDelivery, CallsPiecesAndTheEnd) {
#ifndef QV_HAVE_ZLIB
  QV_MISSING_ORACLE("zlib not linked: differential cases skipped");
#else
  // A run of 'a' (a literal, then matches of 258 that overshoot small
  // targets) and text.
  Bytes data(5000, 'a');
  const Bytes text = makeData(Kind::kText, 95000);
  data.insert(data.end(), text.begin(), text.end());
  const Bytes z = zlibCompress(data, 9);
  std::uint32_t first = 0;
  const Bytes stream = wrapIdat(z, 4096, false, &first);
  // Interlace-like passes: changing sizes, each a multiple of its piece.
  const std::vector<Request> calls = {{5, 5}, {10, 1}, {300, 100}, {3 * 5000, 5000}, {2 * 40000, 40000},
                                      {0, 7}, {4685, 937}};
  std::uint64_t total = 0;
  for (const auto& c : calls) total += c.wanted;
  ASSERT_EQ(total, data.size());
  for (std::uint32_t piece : {qvtest::kWhole, 1u}) {
    const Inflated r = inflateStream(stream, first, calls, piece);
    EXPECT_EQ(r.result, QVB_OK);
    EXPECT_EQ(r.out, data);
    EXPECT_TRUE(r.sawWrap);
    EXPECT_EQ(r.windowSize, 65536u);  // 40,000 + 258 does not fit 32,768
  }
  // Pieces that fit keep the 32,768 window; past the last block: 18 after
  // every complete piece.
  const Inflated beyond = inflateStream(stream, first, {Request{100000 / 700 * 700, 700}, Request{700, 700}});
  EXPECT_EQ(beyond.windowSize, 32768u);
  EXPECT_EQ(beyond.result, QVB_E_UNEXPECTED_END);
  EXPECT_EQ(beyond.out.size(), 100000u / 700 * 700);
  EXPECT_TRUE(std::equal(beyond.out.begin(), beyond.out.end(), data.begin()));
#endif
}
#endif

// The zlib header is not looked at; the Adler-32 trailer is never read; a
// chunk of another type ends the compressed data.
TEST(PngInflateDelivery, HeaderTrailerAndOtherChunks) {
  BitWriter w;  // one fixed block: "PNG!" then end
  blockStart(w, true, 1);
  for (char c : std::string("PNG!")) fixedSymbol(w, std::uint8_t(c));
  fixedSymbol(w, 256);
  const Bytes z = withZlibHeader(w.bytes(), 0xFF, 0xFF);  // neither method 8 nor a valid check: ignored
  std::uint32_t first = 0;
  const Bytes whole = wrapIdat(z, 0, false, &first);
  Inflated r = inflateStream(whole, first, {Request{4, 4}});
  EXPECT_EQ(r.result, QVB_OK);
  EXPECT_EQ(r.out, Bytes({'P', 'N', 'G', '!'}));

  // Decoding stops at exactly the bytes asked for: a forbidden symbol right
  // after them is never decoded (short and long blocks: careful and fast
  // paths); one byte more meets it.
  for (std::size_t n : {std::size_t(4), std::size_t(3000), std::size_t(3001)}) {
    const Bytes text = makeData(Kind::kText, n);
    BitWriter b;
    blockStart(b, true, 1);
    for (auto c : text) fixedSymbol(b, c);
    fixedSymbol(b, 286);
    for (int i = 0; i < 8; ++i) b.put(0, 32);  // the fast path's look-ahead reaches the symbol
    std::uint32_t len = 0;
    const Bytes s = wrapIdat(withZlibHeader(b.bytes()), 0, false, &len);
    const Inflated exact = inflateStream(s, len, {Request{n, std::uint32_t(n)}});
    EXPECT_EQ(exact.result, QVB_OK) << n;
    EXPECT_EQ(exact.out, text) << n;
    EXPECT_EQ(inflateStream(s, len, {Request{n, std::uint32_t(n)}, Request{1, 1}}).result, QVB_E_CORRUPT) << n;
  }

  // The first chunk ends inside the block; the rest sits in a tEXt chunk:
  // the bytes before the cut come out, then 18.
  Bytes s(z.begin(), z.begin() + 3);
  const std::uint32_t firstLen = 3;
  for (int i = 0; i < 4; ++i) s.push_back(0);
  putBE32(s, std::uint32_t(z.size() - 3));
  s.insert(s.end(), {'t', 'E', 'X', 't'});
  s.insert(s.end(), z.begin() + 3, z.end());
  r = inflateStream(s, firstLen, {Request{4, 1}});
  EXPECT_EQ(r.result, QVB_E_UNEXPECTED_END);
  EXPECT_LT(r.out.size(), 4u);
}

// Hand-built blocks that must decode (and that zlib accepts alike).
TEST(PngInflateBlocks, ValidHandBuilt) {
  struct Case {
    const char* name;
    Bytes raw;  // raw Deflate data
    Bytes expected;
  };
  std::vector<Case> cases;
  {  // A stored block of length 0, then a stored "hi" as the final block.
    BitWriter w;
    blockStart(w, false, 0);
    w.byte(0x00), w.byte(0x00), w.byte(0xFF), w.byte(0xFF);
    blockStart(w, true, 0);
    w.byte(0x02), w.byte(0x00), w.byte(0xFD), w.byte(0xFF), w.byte('h'), w.byte('i');
    cases.push_back({"empty stored block", w.bytes(), {'h', 'i'}});
  }
  {  // Dynamic: 'A', 256 and 257 of 1, 2, 2 bits; one distance code of 1 bit.
    BitWriter w;
    const TinyCode c = tinyDynamicBlock(w, 'A', {1});
    w.code(c.literal, 1);
    w.code(c.length3, 2);
    w.code(0, 1);  // distance code 0: 1
    w.code(c.end, 2);
    cases.push_back({"single distance code of length 1", w.bytes(), {'A', 'A', 'A', 'A'}});
  }
  {  // Dynamic with every distance length 0: an all-literal block.
    std::vector<std::uint8_t> lit(257, 0);
    lit['x'] = 1, lit[256] = 1;
    BitWriter w;
    blockStart(w, true, 2);
    dynamicHeader(w, lit, {0});
    const auto lc = canonicalCodes(lit);
    for (int i = 0; i < 3; ++i) w.code(lc['x'], 1);
    w.code(lc[256], 1);
    cases.push_back({"all-literal block", w.bytes(), {'x', 'x', 'x'}});
  }
  for (const auto& c : cases) {
#ifdef QV_HAVE_ZLIB
    const ZlibResult ref = zlibInflateRaw(c.raw.data(), c.raw.size(), 100);
    EXPECT_TRUE(ref.complete) << c.name;
    EXPECT_EQ(ref.out, c.expected) << c.name;
#endif
    std::uint32_t first = 0;
    const Bytes stream = wrapIdat(withZlibHeader(c.raw), 0, false, &first);
    for (std::uint32_t piece : {qvtest::kWhole, 1u}) {
      const Inflated r = inflateStream(stream, first, {Request{c.expected.size(), 1}}, piece);
      EXPECT_EQ(r.result, QVB_OK) << c.name;
      EXPECT_EQ(r.out, c.expected) << c.name;
    }
  }
}

// Corrupt blocks give 16 (zlib refuses them too); what came before the
// damage is delivered.
TEST(PngInflateBlocks, CorruptHandBuilt) {
  struct Case {
    const char* name;
    Bytes raw;
    std::size_t before;  // bytes produced before the damage
  };
  std::vector<Case> cases;
  {
    BitWriter w;
    blockStart(w, true, 3);
    w.put(0, 8);
    cases.push_back({"block type 3", w.bytes(), 0});
  }
  {
    BitWriter w;
    blockStart(w, true, 0);
    w.byte(0x02), w.byte(0x00), w.byte(0xFC), w.byte(0xFF), w.byte('h'), w.byte('i');
    cases.push_back({"LEN/NLEN mismatch", w.bytes(), 0});
  }
  {  // Three literal/length codes of 1 bit.
    std::vector<std::uint8_t> lit(257, 0);
    lit['a'] = 1, lit['b'] = 1, lit[256] = 1;
    BitWriter w;
    blockStart(w, true, 2);
    dynamicHeader(w, lit, {1});
    cases.push_back({"over-subscribed code", w.bytes(), 0});
  }
  for (int field : {30, 31}) {  // HLIT 287, 288
    std::vector<std::uint8_t> lit(257 + field, 0);
    lit[256] = 1, lit['a'] = 1;
    BitWriter w;
    blockStart(w, true, 2);
    dynamicHeader(w, lit, {1}, field);
    cases.push_back({field == 30 ? "HLIT 287" : "HLIT 288", w.bytes(), 0});
  }
  for (int field : {30, 31}) {  // HDIST 31, 32
    std::vector<std::uint8_t> lit(257, 0);
    lit[256] = 1, lit['a'] = 1;
    BitWriter w;
    blockStart(w, true, 2);
    dynamicHeader(w, lit, std::vector<std::uint8_t>(1 + field, 1), -1, field);
    cases.push_back({field == 30 ? "HDIST 31" : "HDIST 32", w.bytes(), 0});
  }
  {  // The first code length is a repeat.
    BitWriter w;
    blockStart(w, true, 2);
    countsAndCodeLenCode(w, 0, 0);
    codeLenSymbol(w, 16);
    w.put(0, 2);
    cases.push_back({"first repeat 16", w.bytes(), 0});
  }
  {  // 258 lengths declared, a run of 138 zeros twice: past the count.
    BitWriter w;
    blockStart(w, true, 2);
    countsAndCodeLenCode(w, 0, 0);
    codeLenSymbol(w, 18);
    w.put(127, 7);
    codeLenSymbol(w, 18);
    w.put(127, 7);
    cases.push_back({"repeat past the count", w.bytes(), 0});
  }
  {  // No code for the end of the block.
    std::vector<std::uint8_t> lit(257, 0);
    lit['a'] = 1, lit['b'] = 1;
    BitWriter w;
    blockStart(w, true, 2);
    dynamicHeader(w, lit, {1});
    cases.push_back({"no end-of-block code", w.bytes(), 0});
  }
  for (std::uint32_t sym : {286u, 287u}) {
    BitWriter w;
    blockStart(w, true, 1);
    fixedSymbol(w, 'q');
    fixedSymbol(w, sym);
    w.put(0, 16);
    cases.push_back({sym == 286 ? "symbol 286" : "symbol 287", w.bytes(), 1});
  }
  for (std::uint32_t code : {30u, 31u}) {
    BitWriter w;
    blockStart(w, true, 1);
    fixedSymbol(w, 'q');
    fixedSymbol(w, 257);
    w.code(code, 5);
    w.put(0, 16);
    cases.push_back({code == 30 ? "distance code 30" : "distance code 31", w.bytes(), 1});
  }
  {
    BitWriter w;
    blockStart(w, true, 1);
    fixedSymbol(w, 'q');
    fixedSymbol(w, 257);
    w.code(1, 5);  // distance 2, one byte produced
    w.put(0, 16);
    cases.push_back({"distance too far", w.bytes(), 1});
  }
  {  // All distance lengths 0 and then a match.
    BitWriter w;
    const TinyCode c = tinyDynamicBlock(w, 'x', {0});
    w.code(c.literal, 1);
    w.code(c.length3, 2);
    w.put(0, 16);
    cases.push_back({"distance in an all-literal block", w.bytes(), 1});
  }
  for (const auto& c : cases) {
#ifdef QV_HAVE_ZLIB
    const ZlibResult ref = zlibInflateRaw(c.raw.data(), c.raw.size(), 100);
    EXPECT_TRUE(ref.failed) << c.name << ": zlib accepts it";
#endif
    std::uint32_t first = 0;
    const Bytes stream = wrapIdat(withZlibHeader(c.raw), 0, false, &first);
    for (std::uint32_t piece : {qvtest::kWhole, 1u}) {
      const Inflated r = inflateStream(stream, first, {{10, 1}, {1, 1}}, piece);
      EXPECT_EQ(r.result, QVB_E_CORRUPT) << c.name;
      EXPECT_EQ(r.out.size(), c.before) << c.name;
    }
  }
}

// Arguments: null registry, stream, function, out-parameter; delivery size
// 0 or not dividing the amount.
TEST(PngInflateApi, BadArguments) {
  Bytes raw = {0x78, 0x9C, 0x03, 0x00};  // an empty final fixed block
  DTBuffer buf{std::uint32_t(raw.size()), raw.data()};
  DTStream* s = nullptr;
  ASSERT_EQ(dtstream_createBufferStream(&buf, buf.size, &s), QVB_OK);
  qvbcrt* crt = nullptr;
  ASSERT_EQ(qvbcrt_create(&crt), QVB_OK);
  auto deliver = [](void*, const std::uint8_t*, std::uint32_t, std::uint32_t, void*) -> DRESULT { return QVB_OK; };
  PngInflater* z = reinterpret_cast<PngInflater*>(&raw);
  EXPECT_EQ(pngCreateInflater(nullptr, s, 4, deliver, nullptr, &z), QVB_E_BAD_ARG);
  EXPECT_EQ(z, nullptr);
  EXPECT_EQ(pngCreateInflater(crt, nullptr, 4, deliver, nullptr, &z), QVB_E_BAD_ARG);
  EXPECT_EQ(pngCreateInflater(crt, s, 4, nullptr, nullptr, &z), QVB_E_BAD_ARG);
  EXPECT_EQ(pngCreateInflater(crt, s, 4, deliver, nullptr, nullptr), QVB_E_BAD_ARG);
  ASSERT_EQ(pngCreateInflater(crt, s, 4, deliver, nullptr, &z), QVB_OK);
  EXPECT_EQ(pngInflate(crt, 4, 0, nullptr, z), QVB_E_BAD_ARG);
  EXPECT_EQ(pngInflate(crt, 10, 4, nullptr, z), QVB_E_BAD_ARG);
  EXPECT_EQ(pngInflate(crt, 0, 4, nullptr, z), QVB_OK);
  EXPECT_EQ(pngInflate(crt, 4, 4, nullptr, z), QVB_E_UNEXPECTED_END);
  EXPECT_EQ(pngInflate(crt, 4, 4, nullptr, z), QVB_E_UNEXPECTED_END);  // it stays
  EXPECT_EQ(pngInflate(crt, 4, 4, nullptr, nullptr), QVB_E_BAD_ARG);
  EXPECT_EQ(crt->level, -1);
  pngDestroyInflater(z);
  pngDestroyInflater(nullptr);
  qvbcrt_destroy(crt);
  dtstream_destroy(s);
}

// A delivery result other than -255 stops the inflater and comes back.
TEST(PngInflateApi, DeliveryFailureIsReturned) {
  const Bytes data = makeData(Kind::kText, 3000);
  BitWriter w;
  blockStart(w, true, 1);
  for (auto b : data) fixedSymbol(w, b);
  fixedSymbol(w, 256);
  Bytes z = withZlibHeader(w.bytes());
  DTBuffer buf{std::uint32_t(z.size()), z.data()};
  DTStream* s = nullptr;
  ASSERT_EQ(dtstream_createBufferStream(&buf, buf.size, &s), QVB_OK);
  qvbcrt* crt = nullptr;
  ASSERT_EQ(qvbcrt_create(&crt), QVB_OK);
  int calls = 0;
  auto deliver = [](void* c, const std::uint8_t*, std::uint32_t, std::uint32_t, void*) -> DRESULT {
    return ++*static_cast<int*>(c) == 3 ? QVB_E_NOT_READY : QVB_OK;
  };
  PngInflater* inf = nullptr;
  ASSERT_EQ(pngCreateInflater(crt, s, std::uint32_t(z.size()), deliver, &calls, &inf), QVB_OK);
  EXPECT_EQ(pngInflate(crt, 3000, 100, nullptr, inf), QVB_E_NOT_READY);
  EXPECT_EQ(calls, 3);
  pngDestroyInflater(inf);
  qvbcrt_destroy(crt);
  dtstream_destroy(s);
}

// Every allocation of creation and of a run over dynamic blocks (with the
// window grown for long pieces) fails cleanly and leaks nothing.
TEST(PngInflateMemory, AllocationSweep) {
  BitWriter w;
  const TinyCode c = tinyDynamicBlock(w, 'A', {1});
  w.code(c.literal, 1);
  for (int i = 0; i < 14000; ++i) {
    w.code(c.length3, 2);
    w.code(0, 1);
  }
  w.code(c.end, 2);
  const Bytes z = withZlibHeader(w.bytes());
  const auto count = qvtest::allocFailSweep([&]() -> DRESULT {
    Bytes copy = z;
    DTBuffer buf{std::uint32_t(copy.size()), copy.data()};
    DTStream* s = nullptr;
    DRESULT r = dtstream_createBufferStream(&buf, buf.size, &s);
    if (r != QVB_OK) return r;
    qvbcrt* crt = nullptr;
    r = qvbcrt_create(&crt);
    PngInflater* inf = nullptr;
    auto deliver = [](void*, const std::uint8_t*, std::uint32_t, std::uint32_t, void*) -> DRESULT { return QVB_OK; };
    if (r == QVB_OK) r = pngCreateInflater(crt, s, std::uint32_t(copy.size()), deliver, nullptr, &inf);
    if (r == QVB_OK) r = pngInflate(crt, 40000, 40000, nullptr, inf);
    if (r == QVB_OK) r = pngInflate(crt, 1, 1, nullptr, inf);
    pngDestroyInflater(inf);
    qvbcrt_destroy(crt);
    dtstream_destroy(s);
    return r;
  });
  EXPECT_GE(count, 4u);
}

// Destroying the registry and the inflater after any number of fed bytes,
// in creation or in inflation, frees everything.
TEST(PngInflateMemory, AbandonedAfterAnyFedBytes) {
  std::vector<std::uint8_t> lit(258, 0);
  BitWriter w;  // a dynamic block over a few literals, so the tables exist midway
  lit['e'] = 2, lit['t'] = 2, lit['a'] = 3, lit[256] = 3, lit[257] = 2;
  blockStart(w, true, 2);
  dynamicHeader(w, lit, {1});
  const auto lc = canonicalCodes(lit);
  for (int i = 0; i < 400; ++i) w.code(lc[i % 3 == 0 ? 'e' : i % 3 == 1 ? 't' : 'a'], lit[i % 3 == 0 ? 'e' : i % 3 == 1 ? 't' : 'a']);
  w.code(lc[256], 3);
  std::uint32_t first = 0;
  const Bytes stream = wrapIdat(withZlibHeader(w.bytes()), 9, true, &first);
  for (std::size_t stopAfter = 0; stopAfter <= stream.size(); stopAfter += 3) {
    qvtest::LeakCheck leaks;
    DTStream* s = nullptr;
    ASSERT_EQ(dtstream_createChunkStream(&s), QVB_OK);
    qvbcrt* crt = nullptr;
    ASSERT_EQ(qvbcrt_create(&crt), QVB_OK);
    PngInflater* inf = nullptr;
    auto deliver = [](void*, const std::uint8_t*, std::uint32_t, std::uint32_t, void*) -> DRESULT { return QVB_OK; };
    DRESULT r = QVB_E_STREAM_MORE_DATA;
    for (std::size_t fed = 0; fed < stopAfter && r == QVB_E_STREAM_MORE_DATA; ++fed) {
      DTBuffer piece{1, const_cast<std::uint8_t*>(&stream[fed])};
      ASSERT_EQ(dtstream_addChunk(s, &piece), QVB_OK);
      r = QVB_OK;
      if (!inf) r = pngCreateInflater(crt, s, first, deliver, nullptr, &inf);
      if (inf && r == QVB_OK) r = pngInflate(crt, 400, 1, nullptr, inf);
      ASSERT_TRUE(r == QVB_E_STREAM_MORE_DATA || r == QVB_OK) << r;
    }
    pngDestroyInflater(inf);
    qvbcrt_destroy(crt);
    dtstream_destroy(s);
  }
}
