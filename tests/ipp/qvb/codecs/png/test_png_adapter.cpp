// The PNG adapter through the decoder objects: format 3 from the registry
// to dtregiondec_decodeRegion on pictures of the harness's writer (RGBA,
// palettes with tRNS, 2-, 4- and 16-bit grey, Adam7), against libpng at
// factor 1 (libpng's grey tables for 2- and 4-bit grey), top-left sampling
// at 2, 4 and 8, and the AYUV formulas; the standard properties and the
// palette; the states and codes around a failed header or decode; truncated
// files that stay usable; one byte at a time through a chunk stream; the
// allocation sweep over the whole road.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "png_harness.h"
#include "qvb/codecs/png/dtpng.h"
#include "support/alloc_sweep.h"
#include "support/argb_reference.h"
#include "support/chunk_feed.h"
#include "support/decoder_path.h"

namespace {

using pngtest::Bytes;
using pngtest::PngSpec;
using pngtest::specOf;
using qvtest::Cut;
using qvtest::DecoderPath;

constexpr int32_t kFormatPng = 3;

struct Case {
  const char* name;
  PngSpec spec;
  uint32_t mode, bpp;
  qvbbool alpha;
};

PngSpec withTrns(PngSpec s, uint32_t n) {
  s.trnsSet = true;
  for (uint32_t i = 0; i < n; ++i) s.trns.push_back(uint8_t(255 - i * 37));
  return s;
}

std::vector<Case> cases() {
  return {
      {"rgba8", specOf(6, 8, 37, 23), 0x1004, 32, 1},
      {"palette8_trns", withTrns(specOf(3, 8, 29, 17), 100), 0x1001, 8, 1},
      // Palette pictures of 2 and 4 bits: the pixel size of their colour
      // modes, whose indices are held one a byte.
      {"palette2_trns", withTrns(specOf(3, 2, 13, 9), 3), 0x4000, 8, 1},
      {"grey16", specOf(0, 16, 31, 19), 0x1003, 16, 0},
      {"grey2", specOf(0, 2, 21, 11), 0x400, 2, 0},
      {"grey4", specOf(0, 4, 19, 13), 0x800, 4, 0},
      {"rgb8_adam7", specOf(2, 8, 33, 21, 1), 0x8, 24, 0},
      {"palette4_trns_adam7", withTrns(specOf(3, 4, 23, 18, 1), 7), 0x8000, 8, 1},
  };
}

// The data of the file's first chunk of the type (empty when none).
Bytes chunkData(const Bytes& f, const char* type) {
  for (size_t at = 8; at + 12 <= f.size();) {
    const uint32_t len = (uint32_t(f[at]) << 24) | (uint32_t(f[at + 1]) << 16) | (uint32_t(f[at + 2]) << 8) | f[at + 3];
    if (std::memcmp(&f[at + 4], type, 4) == 0) return Bytes(f.begin() + long(at + 8), f.begin() + long(at + 8 + len));
    at += 12 + size_t(len);
  }
  return {};
}

// The whole road fed one byte at a time, the iterators stepped here.
void openFed(DecoderPath& path, const Bytes& file, uint32_t piece = 1) {
  qvtest::FeedOptions opt;
  opt.pieceSize = piece;
  const qvtest::FeedResult fed =
      qvtest::feedChunks(file, opt, [&](DTStream* s) { return path.advance(kFormatPng, s, true); });
  EXPECT_FALSE(fed.stalled);
}

TEST(PngAdapter, RegionsEqualLibpngAtEveryFactor) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    const Bytes file = pngtest::writePng(c.spec);
    uint32_t ow = 0, oh = 0;
    const Bytes oracle = pngtest::libpngArgb(file, &ow, &oh);
    ASSERT_FALSE(oracle.empty());
    const int32_t w = int32_t(ow), h = int32_t(oh);

    DecoderPath path;
    ASSERT_EQ(path.openWhole(kFormatPng, file), QVB_OK);
    EXPECT_EQ(path.flag, 1);
    EXPECT_EQ(path.decodeResult, QVB_OK);
    DTSize size{};
    ASSERT_EQ(dtdecoder_getImageSize(path.decoder, &size), QVB_OK);
    EXPECT_EQ(size.width, w);
    EXPECT_EQ(size.height, h);

    const Cut whole = path.cut(DTRect{0, 0, w, h}, 1, 0x4);
    ASSERT_EQ(whole.result, QVB_OK);
    EXPECT_EQ(whole.pixels, oracle);
    for (int32_t f : {1, 2, 4, 8}) {
      const DTRect all = qvtest::reducedPicture(w, h, f);
      const Cut argb = path.cut(all, f, 0x4);
      ASSERT_EQ(argb.result, QVB_OK) << f;
      EXPECT_EQ(argb.pixels, qvtest::sampleTopLeft(oracle, w, h, f)) << "factor " << f;
      const Cut ayuv = path.cut(all, f, 0x40);
      ASSERT_EQ(ayuv.result, QVB_OK) << f;
      EXPECT_EQ(ayuv.pixels, qvtest::argbToAyuv(argb.pixels)) << "factor " << f;
    }
    // An inner rectangle at factor 2 is the matching part of the whole one.
    const int32_t rw = (w + 1) / 2, rh = (h + 1) / 2;
    const DTRect inner{1, 1, std::min(5, rw - 1), std::min(4, rh - 1)};
    const Cut part = path.cut(inner, 2, 0x4);
    ASSERT_EQ(part.result, QVB_OK);
    const Bytes all2 = qvtest::sampleTopLeft(oracle, w, h, 2);
    for (int32_t y = 0; y < inner.height; ++y)
      EXPECT_EQ(0, std::memcmp(&part.pixels[size_t(y) * inner.width * 4],
                               &all2[(size_t(inner.y + y) * rw + inner.x) * 4], size_t(inner.width) * 4))
          << "row " << y;

    // The same road fed one byte at a time gives the same pixels.
    DecoderPath fed;
    openFed(fed, file);
    EXPECT_EQ(fed.prepare, QVB_OK);
    EXPECT_EQ(fed.cut(DTRect{0, 0, w, h}, 1, 0x4).pixels, oracle);
    EXPECT_EQ(fed.cut(qvtest::reducedPicture(w, h, 4), 4, 0x40).pixels, path.cut(qvtest::reducedPicture(w, h, 4), 4, 0x40).pixels);
  }
}

TEST(PngAdapter, StandardPropertiesAndPalette) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    const Bytes file = pngtest::writePng(c.spec);
    DecoderPath path;
    ASSERT_EQ(path.openWhole(kFormatPng, file), QVB_OK);
    DTStandardProperties sp{};
    ASSERT_EQ(path.standard(&sp), QVB_OK);
    EXPECT_EQ(sp.format, kFormatPng);
    EXPECT_EQ(uint32_t(sp.colorMode), c.mode);  // an interlaced file's own mode, not its 0x4 buffer
    EXPECT_EQ(uint32_t(sp.bitsPerPixel), c.bpp);
    EXPECT_EQ(sp.alpha, c.alpha);
    EXPECT_EQ(sp.interlaced, qvbbool(c.spec.interlace));

    void* p = nullptr;
    ASSERT_EQ(dtdecoder_interfaceContext(path.decoder, DTIMAGEPROPERTY_IID, &p), QVB_OK);
    auto* prop = static_cast<DTImageProperty*>(p);
    EXPECT_EQ(dtimageproperty_isAnimated(prop), 0);
    EXPECT_EQ(dtimageproperty_hasJpegProperties(prop), 0);
    const Bytes plte = chunkData(file, "PLTE");
    DTBuffer* buf = nullptr;
    const DRESULT r = dtimageproperty_getPalette(prop, &buf);
    if (plte.empty()) {
      EXPECT_EQ(dtimageproperty_hasPalette(prop), 0);
      EXPECT_EQ(r, QVB_E_NOT_FOUND);
      EXPECT_EQ(buf, nullptr);
    } else {
      EXPECT_EQ(dtimageproperty_hasPalette(prop), 1);
      ASSERT_EQ(r, QVB_OK);
      ASSERT_NE(buf, nullptr);
      EXPECT_EQ(Bytes(buf->data, buf->data + buf->size), plte);
    }
    util_destroyBuffer(buf);

    // The codec's own record, and identifiers that PNG does not answer.
    ASSERT_EQ(dtdecoder_interfaceContext(path.decoder, PNG_DECODER_IID, &p), QVB_OK);
    int32_t w = 0, h = 0;
    ASSERT_EQ(qvbpng_getImageDimension(static_cast<QvbPngDecoder*>(p), &w, &h), QVB_OK);
    EXPECT_EQ(w, int32_t(c.spec.width));
    EXPECT_EQ(dtdecoder_interfaceContext(path.decoder, DTDECODERSETTINGS_PREFETCH_IID, &p), QVB_E_BAD_ARG);
    EXPECT_EQ(dtdecoder_interfaceContext(path.decoder, TIFF_DECODER_IID, &p), QVB_E_BAD_ARG);
  }
}

TEST(PngAdapter, WhiteIsFullLumaNeutralChroma) {
  PngSpec s = specOf(2, 8, 11, 5);
  const Bytes file = pngtest::writePngFiltered(s, pngtest::filteredData(s, Bytes(size_t(11) * 5 * 3, 255)));
  DecoderPath path;
  ASSERT_EQ(path.openWhole(kFormatPng, file), QVB_OK);
  for (int32_t f : {1, 2, 8}) {
    const Cut c = path.cut(qvtest::reducedPicture(11, 5, f), f, 0x40);
    ASSERT_EQ(c.result, QVB_OK);
    for (size_t i = 0; i < c.pixels.size(); i += 4) {
      ASSERT_EQ(c.pixels[i], 255);
      ASSERT_EQ(c.pixels[i + 1], 255);
      ASSERT_EQ(c.pixels[i + 2], 128);
      ASSERT_EQ(c.pixels[i + 3], 128);
    }
  }
}

// Before the header, before the preparation, and the region bounds.
TEST(PngAdapter, StatesBeforeReady) {
  DecoderPath path;
  ASSERT_EQ(path.createOnly(kFormatPng, pngtest::writePng(specOf(6, 8, 10, 7))), QVB_OK);
  DTDecoder* dec = path.decoder;
  path.expectHeaderNotParsed();
  DTSize size{};
  DTRegionDecoder* rd = nullptr;
  // A header iterator that has been made but not stepped: still 514.
  DTIterator* it = nullptr;
  ASSERT_EQ(dtdecoder_parseHeader(dec, &it, nullptr), QVB_OK);
  EXPECT_EQ(dtdecoder_getImageSize(dec, &size), QVB_E_HEADER_NOT_PARSED);
  EXPECT_EQ(qvbiterator_iterate(it), QVB_DONE);
  EXPECT_EQ(qvbiterator_iterate(it), QVB_DONE);  // a finished header step stays finished
  qvbiterator_destroy(it);
  ASSERT_EQ(dtdecoder_getImageSize(dec, &size), QVB_OK);
  EXPECT_EQ(size.width, 10);
  ASSERT_EQ(dtdecoder_getRegionDec(dec, &rd), QVB_OK);
  DTSize rsize{};
  ASSERT_EQ(dtregiondec_getImageSize(rd, &rsize), QVB_OK);
  EXPECT_EQ(rsize.width, 10);
  EXPECT_EQ(rsize.height, 7);
  EXPECT_EQ(DecoderPath::cutWith(rd, DTRect{0, 0, 4, 4}, 1, 0x4, false).result, QVB_E_WRONG_STATE);
  EXPECT_EQ(dtregiondec_prepare(rd, nullptr), QVB_OK);
  EXPECT_EQ(DecoderPath::cutWith(rd, DTRect{0, 0, 4, 4}, 1, 0x4, false).result, QVB_OK);
  // The decode step once decoded: finished at once.
  ASSERT_EQ(dtregiondec_prepare(rd, &it), QVB_OK);
  EXPECT_EQ(qvbiterator_iterate(it), QVB_DONE);
  qvbiterator_destroy(it);
  // Rectangles past the reduced picture: the slot itself refuses them (the
  // codec's 3 is returned, not a success over an untouched bitmap).
  struct Bound {
    DTRect rect;
    int32_t factor;
    DRESULT want;
  } bounds[] = {
      {{0, 0, 10, 7}, 1, QVB_OK},  {{0, 0, 11, 7}, 1, QVB_E_BAD_ARG}, {{0, 0, 5, 4}, 2, QVB_OK},
      {{5, 0, 1, 1}, 2, QVB_E_BAD_ARG}, {{0, 3, 5, 2}, 2, QVB_E_BAD_ARG}, {{2, 0, 1, 1}, 8, QVB_E_BAD_ARG},
      {{9, 6, 2, 1}, 1, QVB_E_BAD_ARG},
  };
  for (const Bound& b : bounds) {
    const Cut c = DecoderPath::cutWith(rd, b.rect, b.factor, 0x4, true);
    EXPECT_EQ(c.result, b.want) << b.rect.x << "," << b.rect.y << " " << b.rect.width << "x" << b.rect.height << " /"
                                << b.factor;
    EXPECT_EQ(DecoderPath::cutWith(rd, b.rect, b.factor, 0x40, false).result, b.want);
  }
  DecoderPath::expectDirectModes(rd);
  dtregiondec_destroy(rd);
}

// A file that is not PNG is refused by canParse; failed headers and
// decodes leave every slot answering 5 or 8.
TEST(PngAdapter, FailuresLeaveTheDecoderFailed) {
  PngSpec base = specOf(2, 8, 5, 4);
  const Bytes good = pngtest::writePng(base);
  Bytes badSig = good;
  badSig[1] = 'Q';
  Bytes depth4 = good;
  depth4[24] = 4;  // RGB of 4 bits
  auto withChunks = [&](const Bytes& ihdr, const std::vector<std::pair<std::string, Bytes>>& chunks) {
    Bytes f = pngtest::kSignature;
    pngtest::putChunk(f, "IHDR", ihdr);
    for (const auto& [type, data] : chunks) pngtest::putChunk(f, type.c_str(), data);
    return f;
  };
  const Bytes noPlte = withChunks(pngtest::ihdrData(4, 4, 8, 3, 0, 0, 0),
                                  {{"IDAT", pngtest::zlibCompress(Bytes(5 * 4, 0), 6)}, {"IEND", {}}});
  const Bytes filter5 = withChunks(pngtest::ihdrData(5, 4, 8, 2, 0, 0, 0),
                                   {{"IDAT", pngtest::zlibCompress(Bytes(16 * 4, 5), 6)}, {"IEND", {}}});
  const Bytes huge = withChunks(pngtest::ihdrData(40000, 40000, 8, 6, 0, 0, 0), {{"IEND", {}}});
  const Bytes cutHeader(good.begin(), good.begin() + 20);
  struct Failure {
    const char* name;
    Bytes file;
    qvbbool flag;
    DRESULT header, prepare;  // prepare 0: not reached
  } failures[] = {
      {"bad signature", badSig, 0, QVB_E_CORRUPT, 0},
      {"RGB of 4 bits", depth4, 1, QVB_E_UNSUPPORTED_CODING, 0},
      {"over the buffer limit", huge, 1, QVB_E_NO_MEMORY, 0},
      {"cut inside IHDR", cutHeader, 1, QVB_E_UNEXPECTED_END, 0},
      {"palette without PLTE", noPlte, 1, QVB_OK, QVB_E_UNSUPPORTED_CODING},
      {"filter type 5", filter5, 1, QVB_OK, QVB_E_CORRUPT},
  };
  for (const Failure& f : failures) {
    SCOPED_TRACE(f.name);
    qvtest::LeakCheck leaks;
    DecoderPath path;
    const DRESULT end = path.openWhole(kFormatPng, f.file);
    EXPECT_EQ(path.flag, f.flag);
    EXPECT_EQ(path.header, f.header);
    EXPECT_EQ(end, f.prepare ? f.prepare : f.header);
    if (f.prepare) path.expectDecodeFailed();
    path.expectFailed();
  }
}

// A picture cut inside its data: the preparation succeeds, the decoders
// report 18 (a second one too), and the rows decoded so far are served.
TEST(PngAdapter, TruncatedPictureStaysUsable) {
  for (uint8_t interlace : {0, 1}) {
    SCOPED_TRACE(int(interlace));
    PngSpec s = specOf(2, 8, 24, 20, interlace);
    s.level = 0;  // stored blocks: the cut leaves whole rows
    const Bytes full = pngtest::writePng(s);
    const Bytes file(full.begin(), full.begin() + long(full.size() * 3 / 5));
    const pngtest::Decoded codec = pngtest::decodePng(file);
    ASSERT_EQ(codec.decode, QVB_E_UNEXPECTED_END);

    DecoderPath path;
    EXPECT_EQ(path.openWhole(kFormatPng, file), QVB_OK);
    EXPECT_EQ(path.decodeResult, QVB_E_UNEXPECTED_END);
    const Cut c = path.cut(DTRect{0, 0, 24, 20}, 1, 0x4);
    ASSERT_EQ(c.result, QVB_OK);
    EXPECT_EQ(c.pixels, codec.argb);
    // The first rows are the file's own pixels.
    if (!interlace) {
      const Bytes oracle = pngtest::libpngArgb(full);
      EXPECT_EQ(0, std::memcmp(c.pixels.data(), oracle.data(), 24 * 4 * 4));
    }

    DTRegionDecoder* second = nullptr;
    ASSERT_EQ(dtdecoder_getRegionDec(path.decoder, &second), QVB_OK);
    EXPECT_EQ(dtregiondec_prepare(second, nullptr), QVB_OK);
    DRESULT r = QVB_OK;
    EXPECT_EQ(dtregiondec_getDecodeResult(second, &r), QVB_OK);
    EXPECT_EQ(r, QVB_E_UNEXPECTED_END);
    EXPECT_EQ(DecoderPath::cutWith(second, DTRect{0, 0, 12, 10}, 2, 0x40, false).pixels,
              path.cut(DTRect{0, 0, 12, 10}, 2, 0x40).pixels);
    dtregiondec_destroy(second);
    EXPECT_EQ(dtregiondec_getDecodeResult(path.region, &r), QVB_OK);
    EXPECT_EQ(r, QVB_E_UNEXPECTED_END);

    DecoderPath fed;
    openFed(fed, file);
    EXPECT_EQ(fed.prepare, QVB_OK);
    EXPECT_EQ(fed.decodeResult, QVB_E_UNEXPECTED_END);
    EXPECT_EQ(fed.cut(DTRect{0, 0, 24, 20}, 1, 0x4).pixels, c.pixels);
  }
}

// Work left midway (the stream never gets the rest): destroying the
// objects frees what the suspended header parse or decode holds.
TEST(PngAdapter, AbandonedMidwayLeaksNothing) {
  PngSpec s = specOf(6, 8, 40, 30, 1);
  s.unknownChunks = true;
  const Bytes file = pngtest::writePng(s);
  for (size_t keep : {size_t(20), size_t(70), file.size() / 2, file.size() - 20}) {
    for (bool stepped : {false, true}) {
      SCOPED_TRACE(std::to_string(keep) + (stepped ? " stepped" : ""));
      qvtest::LeakCheck leaks;
      DecoderPath path;
      qvtest::FeedOptions opt;
      opt.pieceSize = 7;
      opt.endData = false;
      const qvtest::FeedResult fed = qvtest::feedChunks(Bytes(file.begin(), file.begin() + long(keep)), opt,
                                                        [&](DTStream* st) { return path.advance(kFormatPng, st, stepped); });
      EXPECT_EQ(fed.result, QVB_E_STREAM_MORE_DATA);
      EXPECT_EQ(keep < 100 ? path.header : path.prepare, QVB_E_STREAM_MORE_DATA);
    }
  }
}

TEST(PngAdapter, AllocationSweepOverTheWholeRoad) {
  for (const PngSpec& s : {specOf(3, 4, 9, 7), specOf(6, 8, 12, 9, 1)}) {
    PngSpec spec = withTrns(s, 2);
    if (spec.colorType != 3) spec.trnsSet = false;
    const Bytes file = pngtest::writePng(spec);
    qvtest::allocFailSweep([&] { return DecoderPath::wholeRoadResult(kFormatPng, file); });
  }
}

}  // namespace
