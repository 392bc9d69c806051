// The BMP adapter through the registry (format 5), as a session opens it:
// ImageMagick's files (24-bit bottom-up and top-down, 8-bit, 1-bit, RLE8)
// whole at factor 1 equal ImageMagick's reading, AYUV equals the library's
// formulas on that, factors 2, 4, 8 take the top-left pixel of each cell;
// regions read from the stream (prefetch off) equal the decoded picture's in
// both modes and at any scanline length; the results a truncated or corrupt
// picture keeps; the state codes; the properties; and an allocation sweep
// over the whole path.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bmp_test_util.h"
#include "qvb/codecs/bmp/dtbmp.h"
#include "qvf/osil/oslmem.h"
#include "support/alloc_sweep.h"
#include "support/whole_adapter_kit.h"

namespace {

using bmpt::Bytes;
using qvtest::AdapterFeed;
using qvtest::AdapterRun;
using qvtest::regionOf;
using qvtest::TargetBitmap;

constexpr std::uint32_t kBmp = DTIMAGEFORMAT_BMP;

std::int32_t reduced(std::int32_t size, std::int32_t f) { return (size + f - 1) / f; }

void disablePrefetch(DTDecoder* d) {
  void* p = nullptr;
  ASSERT_EQ(dtdecoder_interfaceContext(d, DTDECODERSETTINGS_PREFETCH_IID, &p), QVB_OK);
  EXPECT_EQ(dtdecodersettingsprefetch_enable(static_cast<DTDecoderSettingsPrefetch*>(p), 0), QVB_OK);
}

// Every region the oracle test looks at, in one list, so that two runs
// compare with ==.
struct Regions {
  std::vector<Bytes> cuts;
  bool operator==(const Regions&) const = default;
};

Regions wholeRegions(DTRegionDecoder* r, std::int32_t w, std::int32_t h) {
  Regions out;
  for (std::int32_t mode : {0x4, 0x40})
    for (std::int32_t f : {1, 2, 4, 8})
      out.cuts.push_back(regionOf(r, {0, 0, reduced(w, f), reduced(h, f)}, std::uint32_t(f), mode));
  return out;
}

struct OracleCase {
  const char* name;
  std::vector<std::string> args;
  bool topDown;
};

// Height 17: (17 - 1) is a multiple of every factor up to 8, so the stored
// and the display order sample the same rows (see the prefetch-off test).
constexpr std::int32_t kHeight = 17;

TEST(DtBmp, ImageMagickFilesThroughTheRegistryWholeAndByteByByte) {
  QV_REQUIRE_PROGRAM("convert");
  const std::vector<OracleCase> cases = {
      {"24_bottom_up", {}, false},
      {"24_top_down", {}, true},
      {"8", {"-type", "palette", "-compress", "None"}, false},
      {"1", {"-type", "bilevel"}, false},
      {"rle8", {"-type", "palette", "-compress", "RLE"}, false},
  };
  for (std::int32_t w : {13, 64}) {
    const std::string src = bmpt::sourcePicture(w, kHeight);
    for (const OracleCase& c : cases) {
      SCOPED_TRACE(std::string(c.name) + " width " + std::to_string(w));
      const std::string path = qvtest::scratchPath(std::string("dtbmp_") + c.name + ".bmp");
      std::vector<std::string> argv = {"convert", src};
      argv.insert(argv.end(), c.args.begin(), c.args.end());
      argv.push_back("BMP3:" + path);
      ASSERT_EQ(qvtest::runProgram(argv).exitCode, 0);
      Bytes file = qvtest::readFile(path);
      if (c.topDown) {
        file = bmpt::makeTopDown(file);
        qvtest::writeFile(path, file);
      }
      const Bytes oracle = bmpt::oracleArgb(path);
      ASSERT_EQ(oracle.size(), std::size_t(w) * kHeight * 4);

      Regions whole, fed;
      const AdapterRun run = qvtest::runAdapter(kBmp, file, AdapterFeed::kBuffer, nullptr,
                                                [&](DTDecoder*, DTRegionDecoder* r) { whole = wholeRegions(r, w, kHeight); });
      EXPECT_EQ(run.canParse, QVB_OK);
      EXPECT_EQ(run.flag, 1u);
      EXPECT_EQ(run.header, QVB_DONE);
      EXPECT_EQ(run.prepare, QVB_DONE);
      EXPECT_EQ(run.decodeResult, QVB_OK);
      ASSERT_EQ(whole.cuts.size(), 8u);
      EXPECT_EQ(whole.cuts[0], oracle);
      EXPECT_EQ(whole.cuts[4], bmpt::toAyuv(oracle));
      for (std::size_t i = 1; i < 4; ++i) {
        const std::int32_t f = 1 << i;
        EXPECT_EQ(whole.cuts[i], bmpt::sampleCells(oracle, w, kHeight, f)) << "factor " << f;
        EXPECT_EQ(whole.cuts[4 + i], bmpt::toAyuv(bmpt::sampleCells(oracle, w, kHeight, f))) << "factor " << f;
      }
      const AdapterRun fedRun = qvtest::runAdapter(kBmp, file, AdapterFeed::kChunk1, nullptr,
                                                   [&](DTDecoder*, DTRegionDecoder* r) { fed = wholeRegions(r, w, kHeight); });
      EXPECT_FALSE(fedRun.stalled);
      EXPECT_EQ(fedRun, run);
      EXPECT_EQ(fed, whole);
    }
  }
}

// A 24-bit picture written by the test: rows of pseudo-random pixels.
Bytes picture24(std::int32_t w, std::int32_t h, bool topDown, std::uint32_t seed = 7) {
  bmpt::BmpSpec s;
  s.width = w, s.height = topDown ? -h : h;
  const std::size_t row = (std::size_t(w) * 3 + 3) & ~std::size_t(3);
  s.pixels.resize(row * std::size_t(h));
  for (auto& b : s.pixels) b = std::uint8_t((seed = seed * 1103515245u + 12345u) >> 23);
  return bmpt::makeBmp(s);
}

// The picture as ARGB, straight from its stored rows (display order).
Bytes expected24(const Bytes& file, std::int32_t w, std::int32_t h, bool topDown) {
  const std::size_t row = (std::size_t(w) * 3 + 3) & ~std::size_t(3);
  const std::size_t off = bmpt::get32(file, 10);
  Bytes out;
  for (std::int32_t y = 0; y < h; ++y) {
    const std::size_t stored = std::size_t(topDown ? y : h - 1 - y);
    for (std::int32_t x = 0; x < w; ++x) {
      const std::size_t at = off + stored * row + std::size_t(x) * 3;
      const bool there = at + 2 < file.size();
      out.push_back(255);
      out.push_back(there ? file[at + 2] : 0);
      out.push_back(there ? file[at + 1] : 0);
      out.push_back(there ? file[at] : 0);
    }
  }
  return out;
}

// Regions with prefetch on and off over the same file: rectangles inside,
// along every edge and past the right and bottom edges, in both modes, into
// bitmaps of 4 x width bytes a row and longer.
TEST(DtBmp, PrefetchOffRegionsEqualPrefetchOnOnes) {
  for (bool topDown : {false, true}) {
    for (std::int32_t w : {1, 13, 66}) {
      const Bytes file = picture24(w, kHeight, topDown);
      auto collect = [&](bool off) {
        std::vector<Bytes> out;
        qvtest::runAdapter(kBmp, file, AdapterFeed::kBuffer, off ? disablePrefetch : qvtest::AfterHeader{},
                           [&](DTDecoder*, DTRegionDecoder* r) {
                             for (std::int32_t f = 1; f <= 8; f *= 2) {
                               const std::int32_t W = reduced(w, f), H = reduced(kHeight, f);
                               const std::vector<DTRect> rects = {
                                   {0, 0, W, H}, {W / 2, H / 3, (W + 1) / 2, 2}, {0, H - 1, W, 1}, {W - 1, 0, 1, H}};
                               for (const DTRect& rc : rects)
                                 for (std::int32_t mode : {0x4, 0x40})
                                   for (std::uint32_t pad : {0u, 12u}) {
                                     TargetBitmap t(rc.width, rc.height, mode, std::uint32_t(rc.width) * 4 + pad);
                                     EXPECT_EQ(dtregiondec_decodeRegion(r, &rc, std::uint32_t(f), &t.bitmap), QVB_OK);
                                     out.push_back(t.pixels);
                                   }
                               // Past the right and bottom edges, given to the slot itself.
                               const DTRect past = {W - 1, H - 1, 3, 2};
                               TargetBitmap t(3, 2, 0x4);
                               EXPECT_EQ(dtbmp_decodeRegion(r, &past, std::uint32_t(f), &t.bitmap), QVB_OK);
                               out.push_back(t.pixels);
                             }
                           });
        return out;
      };
      SCOPED_TRACE((topDown ? "top-down width " : "bottom-up width ") + std::to_string(w));
      const std::vector<Bytes> on = collect(false);
      ASSERT_FALSE(on.empty());
      EXPECT_EQ(collect(true), on);
      // And both equal the stored pixels at factor 1.
      EXPECT_EQ(on[0], expected24(file, w, kHeight, topDown));
    }
  }
}

TEST(DtBmp, WhiteIsFullLumaAndNeutralChroma) {
  bmpt::BmpSpec s;
  s.width = 5, s.height = 3;
  s.pixels.assign(16 * 3, 255);
  const Bytes file = bmpt::makeBmp(s);
  for (bool off : {false, true}) {
    qvtest::runAdapter(kBmp, file, AdapterFeed::kBuffer, off ? disablePrefetch : qvtest::AfterHeader{},
                       [&](DTDecoder*, DTRegionDecoder* r) {
                         const Bytes yuv = regionOf(r, {0, 0, 5, 3}, 1, 0x40);
                         for (std::size_t i = 0; i < yuv.size(); i += 4)
                           ASSERT_EQ(Bytes(yuv.begin() + std::ptrdiff_t(i), yuv.begin() + std::ptrdiff_t(i) + 4),
                                     (Bytes{255, 255, 128, 128}))
                               << "pixel " << i / 4 << (off ? " prefetch off" : " prefetch on");
                       });
  }
}

// An open decoder over a buffer stream, taken step by step by the tests.
struct Open : qvtest::OpenDecoder {
  explicit Open(Bytes file) : OpenDecoder(dtbmp_createDecoderFactory, std::move(file)) { EXPECT_EQ(made, QVB_OK); }
};
using Region = qvtest::OpenRegion;

Bytes picture8(std::int32_t w, std::int32_t h) {
  bmpt::BmpSpec s;
  s.width = w, s.height = h, s.bpp = 8;
  s.table = bmpt::rampTable(256);
  const std::size_t row = (std::size_t(w) + 3) & ~std::size_t(3);
  s.pixels.resize(row * std::size_t(h));
  for (std::size_t i = 0; i < s.pixels.size(); ++i) s.pixels[i] = std::uint8_t(i * 37);
  return bmpt::makeBmp(s);
}

TEST(DtBmp, StatesPropertiesAndPrefetchSwitch) {
  Open o(picture8(6, 4));
  DTImageProperty* prop = qvtest::expectHeaderAndProperties(o, {6, 4}, {kBmp, 0x1001, 8, 0, 0});
  ASSERT_NE(prop, nullptr);
  void* p = nullptr;
  EXPECT_EQ(dtimageproperty_hasPalette(prop), 1);
  DTBuffer* palette = nullptr;
  ASSERT_EQ(dtimageproperty_getPalette(prop, &palette), QVB_OK);
  EXPECT_EQ(Bytes(palette->data, palette->data + palette->size), bmpt::rampTable(256));
  util_destroyBuffer(palette);

  ASSERT_EQ(dtdecoder_interfaceContext(o.decoder, BMP_DECODER_IID, &p), QVB_OK);
  EXPECT_EQ(static_cast<QvbBmpDecoder*>(p)->width, 6);
  EXPECT_EQ(dtdecoder_interfaceContext(o.decoder, LOJPEG_HEADER_IID, &p), QVB_E_BAD_ARG);

  // 8 bits: the switch refuses and the picture stays prefetched.
  ASSERT_EQ(dtdecoder_interfaceContext(o.decoder, DTDECODERSETTINGS_PREFETCH_IID, &p), QVB_OK);
  EXPECT_EQ(dtdecodersettingsprefetch_enable(static_cast<DTDecoderSettingsPrefetch*>(p), 0), QVB_E_WRONG_STATE);
  ASSERT_EQ(dtdecoder_interfaceContext(o.decoder, BMP_DECODER_IID, &p), QVB_OK);
  EXPECT_EQ(static_cast<QvbBmpDecoder*>(p)->prefetch, 1u);

  Region reg(o.decoder);
  ASSERT_EQ(reg.made, QVB_OK);
  const DTRect rc = {0, 0, 6, 4};
  TargetBitmap t(6, 4, 0x4);
  EXPECT_EQ(dtregiondec_decodeRegion(reg.r, &rc, 1, &t.bitmap), QVB_E_WRONG_STATE);  // not prepared
  EXPECT_EQ(reg.prepare(), QVB_OK);
  EXPECT_EQ(dtregiondec_decodeRegion(reg.r, &rc, 1, &t.bitmap), QVB_OK);
}

TEST(DtBmp, TwentyFourBitsHaveNoPaletteAndSwitchOnlyBeforePreparation) {
  Open o(picture24(5, 3, false));
  DTImageProperty* prop = qvtest::expectHeaderAndProperties(o, {5, 3}, {kBmp, 0x80, 24, 0, 0});
  ASSERT_NE(prop, nullptr);
  void* p = nullptr;
  EXPECT_EQ(dtimageproperty_hasPalette(prop), 0);
  DTBuffer* palette = nullptr;
  EXPECT_EQ(dtimageproperty_getPalette(prop, &palette), QVB_E_NOT_FOUND);
  EXPECT_EQ(palette, nullptr);

  ASSERT_EQ(dtdecoder_interfaceContext(o.decoder, DTDECODERSETTINGS_PREFETCH_IID, &p), QVB_OK);
  auto* prefetch = static_cast<DTDecoderSettingsPrefetch*>(p);
  Region reg(o.decoder);
  ASSERT_EQ(reg.prepare(), QVB_OK);
  // The picture is decoded: switching now would leave regions without pixels.
  EXPECT_EQ(dtdecodersettingsprefetch_enable(prefetch, 0), QVB_E_WRONG_STATE);
  EXPECT_EQ(regionOf(reg.r, {0, 0, 5, 3}, 1, 0x4), expected24(o.bytes, 5, 3, false));
}

// A picture cut inside its pixel data keeps 18 for every region decoder and
// shows what was read, with both prefetch settings.
TEST(DtBmp, TruncatedPictureKeepsEndOfDataAndStillDecodes) {
  const std::int32_t w = 7, h = 9;
  const Bytes whole = picture24(w, h, false);
  Bytes cut = whole;
  cut.resize(cut.size() - 24 * 3 - 5);  // the top three display rows and a part of the fourth are gone
  const Bytes expected = expected24(cut, w, h, false);
  for (bool off : {false, true}) {
    SCOPED_TRACE(off ? "prefetch off" : "prefetch on");
    Open o(cut);
    ASSERT_EQ(o.header(), QVB_OK);
    if (off) disablePrefetch(o.decoder);
    Region first(o.decoder);
    ASSERT_EQ(first.prepare(), QVB_OK);
    if (!off) EXPECT_EQ(first.result(), QVB_E_UNEXPECTED_END);
    Bytes got = regionOf(first.r, {0, 0, w, h}, 1, 0x4);
    // Rows that were read equal the file; rows that were not are empty.
    const std::size_t rowBytes = std::size_t(w) * 4;
    EXPECT_EQ(Bytes(got.begin() + 4 * rowBytes, got.end()), Bytes(expected.begin() + 4 * rowBytes, expected.end()));
    if (!off) EXPECT_EQ(Bytes(got.begin(), got.begin() + 3 * rowBytes), Bytes(expected.begin(), expected.begin() + 3 * rowBytes));
    EXPECT_EQ(first.result(), QVB_E_UNEXPECTED_END);
    // A region of rows that are all there still decodes after the cut.
    EXPECT_EQ(regionOf(first.r, {0, 5, w, 4}, 1, 0x4), Bytes(expected.begin() + 5 * rowBytes, expected.end()));
    Region second(o.decoder);
    ASSERT_EQ(second.made, QVB_OK);
    EXPECT_EQ(second.prepare(), QVB_OK);
    EXPECT_EQ(second.result(), QVB_E_UNEXPECTED_END);
  }
}

// With prefetch off the end of the file met by a region makes the registry
// anew; when that fails the decoder is failed, not left without one.
TEST(DtBmp, FailedRegistryAfterACutRegionFailsTheDecoder) {
  Bytes cut = picture24(7, 9, false);
  cut.resize(cut.size() - 30);
  Open o(cut);
  ASSERT_EQ(o.header(), QVB_OK);
  disablePrefetch(o.decoder);
  Region reg(o.decoder);
  ASSERT_EQ(reg.prepare(), QVB_OK);
  const DTRect rc = {0, 0, 7, 9};
  TargetBitmap t(7, 9, 0x4);
  {
    qvtest::AllocHookGuard guard;
    qv::testhook::failAllocation(1);  // the registry is the region's only allocation
    EXPECT_EQ(dtregiondec_decodeRegion(reg.r, &rc, 1, &t.bitmap), QVB_E_NO_MEMORY);
  }
  EXPECT_EQ(dtregiondec_decodeRegion(reg.r, &rc, 1, &t.bitmap), QVB_E_WRONG_STATE);
  DTSize size{};
  EXPECT_EQ(dtdecoder_getImageSize(o.decoder, &size), QVB_E_NOT_READY);
}

TEST(DtBmp, CorruptRlePictureIsShownAsFarAsDecoded) {
  bmpt::BmpSpec s;
  s.width = 4, s.height = 2, s.bpp = 8, s.compression = 1;
  s.table = bmpt::rampTable(256);
  s.pixels = {4, 9, 0, 0, 4, 3, 0, 0, 200, 1};  // two rows, then a run past the picture
  Open o(bmpt::makeBmp(s));
  ASSERT_EQ(o.header(), QVB_OK);
  Region reg(o.decoder);
  EXPECT_EQ(reg.prepare(), QVB_OK);
  EXPECT_EQ(reg.result(), QVB_E_CORRUPT);
  const Bytes got = regionOf(reg.r, {0, 0, 4, 2}, 1, 0x4);
  const Bytes t = bmpt::rampTable(256);
  // Bottom-up: the first coded row is the last display row.
  EXPECT_EQ(Bytes(got.begin() + 16, got.begin() + 20), (Bytes{255, t[9 * 4 + 2], t[9 * 4 + 1], t[9 * 4]}));
  EXPECT_EQ(Bytes(got.begin(), got.begin() + 4), (Bytes{255, t[3 * 4 + 2], t[3 * 4 + 1], t[3 * 4]}));
}

// A header the codec refuses fails the decoder for good.
TEST(DtBmp, RefusedHeaderLeavesEverySlotAnsweringNotReadyOrWrongState) {
  bmpt::BmpSpec bad56;
  bad56.headerSize = 56;
  bmpt::BmpSpec zeroHeight;
  zeroHeight.height = 0;
  bmpt::BmpSpec depth7;
  depth7.bpp = 7;
  Bytes hugeHeader = bmpt::makeBmp({});
  bmpt::put32(hugeHeader, 14, 0xFFFFFFF0u);
  bmpt::BmpSpec heightMin;
  heightMin.height = INT32_MIN;
  bmpt::BmpSpec widthMax;
  widthMax.width = INT32_MAX;
  bmpt::BmpSpec oddMasks;
  oddMasks.bpp = 32, oddMasks.compression = 3, oddMasks.masks = {0xFF000000u, 0xFF0000u, 0xFF00u};
  const struct {
    const char* name;
    Bytes file;
    DRESULT code;
  } cases[] = {
      {"56-byte header", bmpt::makeBmp(bad56), QVB_E_NOT_SUPPORTED},
      {"zero height", bmpt::makeBmp(zeroHeight), QVB_E_CORRUPT},
      {"depth 7", bmpt::makeBmp(depth7), QVB_E_NOT_SUPPORTED},
      {"header size 0xFFFFFFF0", hugeHeader, QVB_E_NOT_SUPPORTED},
      {"height INT_MIN", bmpt::makeBmp(heightMin), QVB_E_CORRUPT},
      {"width 2^31 - 1", bmpt::makeBmp(widthMax), QVB_E_CORRUPT},
      {"shifted bit-field masks", bmpt::makeBmp(oddMasks), QVB_E_NOT_SUPPORTED},
      {"cut header", Bytes{'B', 'M', 100, 0, 0, 0, 0, 0, 0, 0, 54, 0, 0, 0, 40, 0, 0, 0, 1, 0}, QVB_E_UNEXPECTED_END},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Open o(c.file);
    qvtest::expectFailedForGood(o, c.code);
  }
}

TEST(DtBmp, CanParseLooksAtTheMagicOnly) {
  DTDecoderFactory* f = nullptr;
  ASSERT_EQ(dtbmp_createDecoderFactory(&f), QVB_OK);
  for (const auto& [bytes, flag] : {std::pair{Bytes{'B', 'M', 1}, 1u}, std::pair{Bytes{'B', 'A', 1}, 0u}}) {
    Bytes b = bytes;
    DTBuffer buf = {std::uint32_t(b.size()), b.data()};
    DTStream* s = nullptr;
    ASSERT_EQ(dtstream_createBufferStream(&buf, buf.size, &s), QVB_OK);
    std::uint32_t got = 7;
    EXPECT_EQ(dtdecoderfactory_canParse(f, s, &got), QVB_OK);
    EXPECT_EQ(got, flag);
    std::uint32_t pos = 1;
    EXPECT_EQ(dtstream_tell(s, &pos), QVB_OK);
    EXPECT_EQ(pos, 0u);  // peeked, not consumed
    dtstream_destroy(s);
  }
  dtdecoderfactory_destroy(f);
}

// Every allocation of factory, decoder, header, region decoder, preparation
// and regions (both prefetch settings, both modes) fails once in turn.
TEST(DtBmp, AllocationSweepLeaksNothing) {
  for (const Bytes& file : {picture8(9, 5), picture24(9, 5, false)}) {
    for (bool off : {false, true}) {
      if (off && file[28] != 24) continue;
      int failedDecodes = 0;
      // The decode itself failing leaves the decoder failed for good.
      const qvtest::FailHook failed = [&](DTDecoder* d, DTRegionDecoder* r) {
        DTSize size{};
        if (dtdecoder_getImageSize(d, &size) != QVB_E_NOT_READY) return;  // the iterator, not the decode
        ++failedDecodes;
        TargetBitmap t(9, 5, 0x4);
        const DTRect rc = {0, 0, 9, 5};
        DTRegionDecoder* again = nullptr;
        EXPECT_EQ(dtregiondec_decodeRegion(r, &rc, 1, &t.bitmap), QVB_E_WRONG_STATE);
        EXPECT_EQ(dtregiondec_prepare(r, nullptr), QVB_E_NOT_READY);
        EXPECT_EQ(dtdecoder_getRegionDec(d, &again), QVB_E_WRONG_STATE);
        EXPECT_EQ(dtdecoder_parseHeader(d, nullptr, nullptr), QVB_E_NOT_READY);
      };
      const qvtest::PathHook switchOff = [&](DTDecoder* d) -> DRESULT {
        if (!off) return QVB_OK;
        void* p = nullptr;
        const DRESULT r = dtdecoder_interfaceContext(d, DTDECODERSETTINGS_PREFETCH_IID, &p);
        return r == QVB_OK ? dtdecodersettingsprefetch_enable(static_cast<DTDecoderSettingsPrefetch*>(p), 0) : r;
      };
      qvtest::allocFailSweep(
          [&] { return qvtest::wholePath(dtbmp_createDecoderFactory, file, 9, 5, 1, switchOff, failed); });
      // With prefetch on the decode allocates the picture, whose failure fails the decoder.
      if (!off) EXPECT_GT(failedDecodes, 0);
    }
  }
}

}  // namespace
