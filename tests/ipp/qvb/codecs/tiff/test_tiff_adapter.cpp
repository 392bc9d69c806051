// The TIFF adapter through the decoder objects: format 7 from the registry
// to dtregiondec_decodeRegion. On the host, RGB, grey and palette strips
// written by libtiff against libtiff's RGBA reader at factor 1, top-left
// sampling at 2, 4 and 8, and the AYUV formulas. Everywhere: files of the
// test's own writer for the decode-step table (-255 then -254; a cut file's
// 18 returned while the region decoder is ready, and kept by a second
// one), the states and codes of failed headers and decodes, the standard
// properties and the colour map, the seekable starving stream against a
// whole run, and the allocation sweep over the whole road.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "qvb/codecs/tiff/dttiff.h"
#include "support/alloc_sweep.h"
#include "support/argb_reference.h"
#include "support/decoder_path.h"
#include "support/paths.h"
#include "support/program_runner.h"
#include "support/starving_stream.h"
#include "tiff_test_util.h"

#ifdef QV_HAVE_LIBTIFF
#include <tiffio.h>
#endif

namespace {

using qvtest::Cut;
using qvtest::DecoderPath;
using tifftest::kLong;
using tifftest::kShort;
using tifftest::TiffBuilder;
using Bytes = std::vector<uint8_t>;

constexpr int32_t kFormatTiff = 7;

enum class Pixels { kRgb, kPalette, kRgba };

// A picture of w x h in strips of rps rows, data after the directory (so
// that a cut file keeps its directory): RGB, 8-bit palette with a colour
// map, or RGBA with unassociated alpha.
TiffBuilder picture(uint32_t w, uint32_t h, uint32_t rps, Pixels kind = Pixels::kRgb) {
  TiffBuilder b;
  b.dataAfter = true;
  const uint32_t spp = kind == Pixels::kPalette ? 1 : kind == Pixels::kRgb ? 3 : 4;
  for (uint32_t i = 0; i < w * h * spp; ++i) b.data.push_back(uint8_t(i * 13 + (i / 7) * 5 + 3));
  std::vector<uint32_t> counts;
  for (uint32_t y = 0; y < h; y += rps) counts.push_back((h - y < rps ? h - y : rps) * w * spp);
  b.entries = {{256, kShort, {w}},
               {257, kShort, {h}},
               {258, kShort, std::vector<uint32_t>(spp, 8)},
               {262, kShort, {kind == Pixels::kPalette ? 3u : 2u}},
               {273, kLong, std::vector<uint32_t>(counts.size(), 0)},
               {277, kShort, {spp}},
               {278, kShort, {rps}},
               {279, kLong, counts}};
  if (kind == Pixels::kPalette) {
    std::vector<uint32_t> map;
    for (uint32_t i = 0; i < 768; ++i) map.push_back(((i * 97 + 31) & 255) * 257);
    b.entries.push_back({320, kShort, map});
  }
  if (kind == Pixels::kRgba) b.entries.push_back({338, kShort, {2}});
  // Strip offsets now that the directory's size is known.
  uint32_t off = b.dataOffset();
  for (size_t k = 0; k < counts.size(); ++k) {
    b.entries[4].values[k] = off;
    off += counts[k];
  }
  return b;
}

// The whole road over the seekable starving stream, iterators stepped here.
void openStarving(DecoderPath& path, qvtest::StarvingStream& fed) {
  const qvtest::FeedResult r = fed.drive([&](DTStream* s) { return path.advance(kFormatTiff, s, true); });
  EXPECT_FALSE(r.stalled);
}

#ifdef QV_HAVE_LIBTIFF
struct Kind {
  const char* name;
  uint32_t spp, bps, photometric;
  bool palette;
  uint32_t mode, bpp;
};
constexpr Kind kKinds[] = {
    {"rgb", 3, 8, PHOTOMETRIC_RGB, false, 0x8, 24},
    {"grey8", 1, 8, PHOTOMETRIC_MINISBLACK, false, 0x1000, 8},
    {"palette8", 1, 8, PHOTOMETRIC_PALETTE, true, 0x1001, 8},
};
constexpr uint32_t kW = 29, kH = 21;

Bytes writeWithLibtiff(const Kind& k, const std::string& path) {
  TIFF* t = TIFFOpen(path.c_str(), "w");
  if (!t) return {};
  TIFFSetField(t, TIFFTAG_IMAGEWIDTH, kW);
  TIFFSetField(t, TIFFTAG_IMAGELENGTH, kH);
  TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, k.spp);
  TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, k.bps);
  TIFFSetField(t, TIFFTAG_PHOTOMETRIC, k.photometric);
  TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_PACKBITS);
  TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, 4);
  std::vector<uint16_t> r, g, b;
  if (k.palette) {
    for (uint32_t i = 0; i < 256; ++i) {
      r.push_back(uint16_t(((i * 37 + 11) & 255) * 257));
      g.push_back(uint16_t(((i * 91 + 3) & 255) * 257));
      b.push_back(uint16_t((255 - (i * 13 & 255)) * 257));
    }
    TIFFSetField(t, TIFFTAG_COLORMAP, r.data(), g.data(), b.data());
  }
  std::vector<uint8_t> row(size_t(kW) * k.spp);
  for (uint32_t y = 0; y < kH; ++y) {
    for (size_t i = 0; i < row.size(); ++i) row[i] = uint8_t(y * 29 + i * 53 + (i * i) % 7 + (i % 5 == 0 ? 0 : y));
    if (TIFFWriteScanline(t, row.data(), y, 0) < 0) {
      TIFFClose(t);
      return {};
    }
  }
  TIFFClose(t);
  return qvtest::readFile(path);
}

// libtiff's RGBA reader, top-left, as A, R, G, B bytes.
Bytes libtiffArgb(const std::string& path) {
  TIFF* t = TIFFOpen(path.c_str(), "r");
  if (!t) return {};
  std::vector<uint32_t> raster(size_t(kW) * kH);
  Bytes out;
  if (TIFFReadRGBAImageOriented(t, kW, kH, raster.data(), ORIENTATION_TOPLEFT, 0)) {
    for (uint32_t px : raster) {
      out.push_back(uint8_t(TIFFGetA(px)));
      out.push_back(uint8_t(TIFFGetR(px)));
      out.push_back(uint8_t(TIFFGetG(px)));
      out.push_back(uint8_t(TIFFGetB(px)));
    }
  }
  TIFFClose(t);
  return out;
}

TEST(TiffAdapter, RegionsEqualLibtiffAtEveryFactor) {
  for (const Kind& k : kKinds) {
    SCOPED_TRACE(k.name);
    const std::string path = qvtest::scratchPath(std::string("tiff_adapter_") + k.name + ".tif");
    const Bytes file = writeWithLibtiff(k, path);
    ASSERT_FALSE(file.empty());
    const Bytes oracle = libtiffArgb(path);
    std::remove(path.c_str());
    ASSERT_EQ(oracle.size(), size_t(kW) * kH * 4);
    const int32_t w = int32_t(kW), h = int32_t(kH);

    DecoderPath p;
    ASSERT_EQ(p.openWhole(kFormatTiff, file), QVB_OK);
    EXPECT_EQ(p.flag, 1);
    EXPECT_EQ(p.decodeResult, QVB_OK);
    for (int32_t f : {1, 2, 4, 8}) {
      const Cut argb = p.cut(qvtest::reducedPicture(w, h, f), f, 0x4);
      ASSERT_EQ(argb.result, QVB_OK);
      EXPECT_EQ(argb.pixels, qvtest::sampleTopLeft(oracle, w, h, f)) << "factor " << f;
      const Cut ayuv = p.cut(qvtest::reducedPicture(w, h, f), f, 0x40);
      ASSERT_EQ(ayuv.result, QVB_OK);
      EXPECT_EQ(ayuv.pixels, qvtest::argbToAyuv(argb.pixels)) << "factor " << f;
    }
    DTStandardProperties sp{};
    ASSERT_EQ(p.standard(&sp), QVB_OK);
    EXPECT_EQ(sp.format, kFormatTiff);
    EXPECT_EQ(uint32_t(sp.colorMode), k.mode);
    EXPECT_EQ(uint32_t(sp.bitsPerPixel), k.bpp);
    EXPECT_EQ(sp.alpha, 0);
    EXPECT_EQ(sp.interlaced, 0);

    qvtest::StarvingStream fed(file);
    DecoderPath starved;
    openStarving(starved, fed);
    EXPECT_EQ(starved.prepare, QVB_OK);
    EXPECT_EQ(starved.cut(DTRect{0, 0, w, h}, 1, 0x4).pixels, oracle);
  }
}
#endif

// The decode step's own answers: -255 once decoded, then -254; a cut file's
// 18 comes out of the step while the region decoder is ready.
TEST(TiffAdapter, DecodeStepAnswers) {
  const Bytes file = picture(9, 7, 2).build();
  DecoderPath p;
  ASSERT_EQ(p.openWhole(kFormatTiff, file), QVB_OK);
  DTRegionDecoder* rd = nullptr;
  ASSERT_EQ(dtdecoder_getRegionDec(p.decoder, &rd), QVB_OK);
  DTIterator* it = nullptr;
  ASSERT_EQ(dtregiondec_prepare(rd, &it), QVB_OK);
  EXPECT_EQ(qvbiterator_iterate(it), QVB_DONE);  // already decoded by the first region decoder
  qvbiterator_destroy(it);
  dtregiondec_destroy(rd);

  // A fresh decoder, stepped by hand.
  DecoderPath fresh;
  ASSERT_EQ(fresh.createOnly(kFormatTiff, file), QVB_OK);
  DTDecoder* dec = fresh.decoder;
  ASSERT_EQ(dtdecoder_parseHeader(dec, nullptr, nullptr), QVB_OK);
  ASSERT_EQ(dtdecoder_getRegionDec(dec, &rd), QVB_OK);
  ASSERT_EQ(dtregiondec_prepare(rd, &it), QVB_OK);
  EXPECT_EQ(DecoderPath::cutWith(rd, DTRect{0, 0, 1, 1}, 1, 0x4, false).result, QVB_E_WRONG_STATE);
  EXPECT_EQ(qvbiterator_iterate(it), QVB_OK);
  EXPECT_EQ(DecoderPath::cutWith(rd, DTRect{0, 0, 1, 1}, 1, 0x4, false).result, QVB_OK);
  EXPECT_EQ(qvbiterator_iterate(it), QVB_DONE);
  qvbiterator_destroy(it);
  dtregiondec_destroy(rd);
}

TEST(TiffAdapter, CutFileReports18AndStaysUsable) {
  TiffBuilder b = picture(10, 8, 3);
  const Bytes whole = b.build();
  const uint32_t at = b.dataOffset();
  const Bytes file(whole.begin(), whole.begin() + at + 10 * 3 * 4 + 7);  // 4 rows and a bit

  DecoderPath full;
  ASSERT_EQ(full.openWhole(kFormatTiff, whole), QVB_OK);
  const Cut ref = full.cut(DTRect{0, 0, 10, 8}, 1, 0x4);

  DecoderPath p;
  EXPECT_EQ(p.openWhole(kFormatTiff, file), QVB_E_UNEXPECTED_END);  // prepare without an iterator: 18
  EXPECT_EQ(p.decodeResult, QVB_E_UNEXPECTED_END);
  const Cut c = p.cut(DTRect{0, 0, 10, 8}, 1, 0x4);
  ASSERT_EQ(c.result, QVB_OK);
  EXPECT_EQ(0, std::memcmp(c.pixels.data(), ref.pixels.data(), 10 * 4 * 4));
  for (size_t i = 10 * 5 * 4; i < c.pixels.size(); i += 4) ASSERT_EQ(c.pixels[i + 1], 0) << i / 4;

  // A second region decoder: its preparation finds the picture decoded and
  // it keeps reporting 18.
  DTRegionDecoder* second = nullptr;
  ASSERT_EQ(dtdecoder_getRegionDec(p.decoder, &second), QVB_OK);
  EXPECT_EQ(dtregiondec_prepare(second, nullptr), QVB_OK);
  DRESULT r = QVB_OK;
  dtregiondec_getDecodeResult(second, &r);
  EXPECT_EQ(r, QVB_E_UNEXPECTED_END);
  EXPECT_EQ(DecoderPath::cutWith(second, DTRect{0, 0, 5, 4}, 2, 0x40, false).pixels,
            p.cut(DTRect{0, 0, 5, 4}, 2, 0x40).pixels);
  dtregiondec_destroy(second);

  // Stepped by hand: the step itself answers 18.
  qvtest::StarvingStream fed(file, {3, 11, 0});
  DecoderPath starved;
  openStarving(starved, fed);
  EXPECT_EQ(starved.prepare, QVB_E_UNEXPECTED_END);
  EXPECT_EQ(starved.decodeResult, QVB_E_UNEXPECTED_END);
  EXPECT_EQ(starved.cut(DTRect{0, 0, 10, 8}, 1, 0x4).pixels, c.pixels);
}

TEST(TiffAdapter, OwnFilesFedAndWholeAgree) {
  struct Own {
    const char* name;
    TiffBuilder b;
  } owns[] = {{"rgb", picture(13, 11, 3)}, {"palette", picture(7, 9, 4, Pixels::kPalette)}, {"one strip", picture(6, 5, 5)}};
  for (Own& o : owns) {
    SCOPED_TRACE(o.name);
    const Bytes file = o.b.build();
    DecoderPath whole;
    ASSERT_EQ(whole.openWhole(kFormatTiff, file), QVB_OK);
    DTSize size{};
    ASSERT_EQ(dtdecoder_getImageSize(whole.decoder, &size), QVB_OK);
    // Reduced regions sample the full one; AYUV is the formulas' image of ARGB.
    const Cut full = whole.cut(qvtest::reducedPicture(size.width, size.height, 1), 1, 0x4);
    ASSERT_EQ(full.result, QVB_OK);
    for (int32_t f : {1, 2, 4, 8}) {
      const Cut argb = whole.cut(qvtest::reducedPicture(size.width, size.height, f), f, 0x4);
      EXPECT_EQ(argb.pixels, qvtest::sampleTopLeft(full.pixels, size.width, size.height, f)) << f;
      EXPECT_EQ(whole.cut(qvtest::reducedPicture(size.width, size.height, f), f, 0x40).pixels, qvtest::argbToAyuv(argb.pixels)) << f;
    }
    for (uint32_t seed : {0u, 9u}) {
      qvtest::StarvingStream fed(file, {seed ? 6u : 1u, seed, 0});
      DecoderPath starved;
      openStarving(starved, fed);
      EXPECT_EQ(starved.prepare, QVB_OK);
      for (int32_t f : {1, 2, 4})
        for (int32_t mode : {0x4, 0x40})
          EXPECT_EQ(starved.cut(qvtest::reducedPicture(size.width, size.height, f), f, mode).pixels,
                    whole.cut(qvtest::reducedPicture(size.width, size.height, f), f, mode).pixels);
    }
  }
}

TEST(TiffAdapter, PropertiesAndColourMap) {
  TiffBuilder pal = picture(7, 9, 4, Pixels::kPalette);
  const Bytes file = pal.build();
  DecoderPath p;
  ASSERT_EQ(p.openWhole(kFormatTiff, file), QVB_OK);
  DTStandardProperties sp{};
  ASSERT_EQ(p.standard(&sp), QVB_OK);
  EXPECT_EQ(sp.format, kFormatTiff);
  EXPECT_EQ(uint32_t(sp.colorMode), 0x1001u);
  EXPECT_EQ(sp.bitsPerPixel, 8);
  void* v = nullptr;
  ASSERT_EQ(dtdecoder_interfaceContext(p.decoder, DTIMAGEPROPERTY_IID, &v), QVB_OK);
  auto* prop = static_cast<DTImageProperty*>(v);
  EXPECT_EQ(dtimageproperty_hasPalette(prop), 1);
  DTBuffer* map = nullptr;
  ASSERT_EQ(dtimageproperty_getPalette(prop, &map), QVB_OK);
  ASSERT_NE(map, nullptr);
  // R, G, B triples of the map's high bytes.
  ASSERT_EQ(map->size, 768u);
  for (uint32_t i = 0; i < 256; ++i)
    for (uint32_t c = 0; c < 3; ++c)
      ASSERT_EQ(map->data[i * 3 + c], uint8_t(((c * 256 + i) * 97 + 31) & 255)) << i << "," << c;
  util_destroyBuffer(map);

  ASSERT_EQ(dtdecoder_interfaceContext(p.decoder, TIFF_DECODER_IID, &v), QVB_OK);
  EXPECT_EQ(qvbtiff_getImageWidth(static_cast<QvbTiffDecoder*>(v)), 7u);
  EXPECT_EQ(dtdecoder_interfaceContext(p.decoder, PNG_DECODER_IID, &v), QVB_E_BAD_ARG);
  EXPECT_EQ(dtdecoder_interfaceContext(p.decoder, DTDECODERSETTINGS_PREFETCH_IID, &v), QVB_E_BAD_ARG);

  DecoderPath rgb;
  ASSERT_EQ(rgb.openWhole(kFormatTiff, picture(4, 4, 4).build()), QVB_OK);
  ASSERT_EQ(dtdecoder_interfaceContext(rgb.decoder, DTIMAGEPROPERTY_IID, &v), QVB_OK);
  prop = static_cast<DTImageProperty*>(v);
  EXPECT_EQ(dtimageproperty_hasPalette(prop), 0);
  EXPECT_EQ(dtimageproperty_getPalette(prop, &map), QVB_E_NOT_FOUND);
  EXPECT_EQ(map, nullptr);
  // RGBA: the alpha flag.
  DecoderPath a;
  ASSERT_EQ(a.openWhole(kFormatTiff, picture(4, 4, 4, Pixels::kRgba).build()), QVB_OK);
  ASSERT_EQ(a.standard(&sp), QVB_OK);
  EXPECT_EQ(uint32_t(sp.colorMode), 0x1004u);
  EXPECT_EQ(sp.alpha, 1);
}

// Failed headers and decodes: every slot then answers 5 or 8; and the
// states before the header and before the preparation.
TEST(TiffAdapter, FailuresAndStates) {
  auto edited = [](void (*edit)(TiffBuilder&)) {
    TiffBuilder b = picture(6, 4, 2);
    edit(b);
    return b.build();
  };
  struct Failure {
    const char* name;
    Bytes file;
    qvbbool flag;
    DRESULT header, prepare;
  } failures[] = {
      {"BigTIFF", Bytes{'I', 'I', 43, 0, 8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 0, QVB_E_NOT_SUPPORTED, 0},
      {"width 0", edited([](TiffBuilder& b) { b.entries[0].values = {0}; }), 1, QVB_E_CORRUPT, 0},
      {"LZW", edited([](TiffBuilder& b) { b.entries.push_back({259, kShort, {5}}); }), 1, QVB_E_NOT_SUPPORTED, 0},
      {"IFD past the end", edited([](TiffBuilder& b) { b.ifdOverride = 100000; }), 1, QVB_E_CORRUPT, 0},
      {"huge picture", edited([](TiffBuilder& b) { b.entries[0] = {256, kLong, {0x7FFFFFFFu}}; }), 1, QVB_OK,
       QVB_E_NO_MEMORY},
  };
  for (const Failure& f : failures) {
    SCOPED_TRACE(f.name);
    qvtest::LeakCheck leaks;
    DecoderPath p;
    const DRESULT end = p.openWhole(kFormatTiff, f.file);
    EXPECT_EQ(p.flag, f.flag);
    EXPECT_EQ(p.header, f.header);
    EXPECT_EQ(end, f.prepare ? f.prepare : f.header);
    if (f.prepare) p.expectDecodeFailed();
    p.expectFailed();
  }

  // Before the header.
  DecoderPath path;
  ASSERT_EQ(path.createOnly(kFormatTiff, picture(6, 4, 2).build()), QVB_OK);
  DTDecoder* dec = path.decoder;
  path.expectHeaderNotParsed();
  DTSize size{};
  DTRegionDecoder* rd = nullptr;
  ASSERT_EQ(dtdecoder_parseHeader(dec, nullptr, nullptr), QVB_OK);
  ASSERT_EQ(dtdecoder_getImageSize(dec, &size), QVB_OK);
  EXPECT_EQ(size.width, 6);
  EXPECT_EQ(size.height, 4);
  ASSERT_EQ(dtdecoder_getRegionDec(dec, &rd), QVB_OK);
  DecoderPath::expectDirectModes(rd);
  ASSERT_EQ(dtregiondec_prepare(rd, nullptr), QVB_OK);
  // Rectangles past the reduced picture: the slot itself refuses them.
  for (const DTRect& r : {DTRect{0, 0, 7, 4}, DTRect{3, 0, 1, 1}, DTRect{0, 2, 3, 1}})
    EXPECT_EQ(DecoderPath::cutWith(rd, r, 2, 0x4, true).result, QVB_E_BAD_ARG);
  EXPECT_EQ(DecoderPath::cutWith(rd, DTRect{0, 0, 3, 2}, 2, 0x4, true).result, QVB_OK);
  dtregiondec_destroy(rd);
}

// Work left midway: destroying the objects frees what the suspended
// directory walk or strip decode holds.
TEST(TiffAdapter, AbandonedMidwayLeaksNothing) {
  const Bytes file = picture(20, 16, 3).build();
  for (uint32_t calls : {5u, 60u, 400u, 900u}) {
    SCOPED_TRACE(calls);
    qvtest::LeakCheck leaks;
    qvtest::StarvingStream fed(file, {1, 0, calls});
    DecoderPath path;
    const qvtest::FeedResult r = fed.drive([&](DTStream* s) { return path.advance(kFormatTiff, s, true); });
    EXPECT_EQ(r.result, QVB_E_STREAM_MORE_DATA);
    EXPECT_EQ(calls < 100 ? path.header : path.prepare, QVB_E_STREAM_MORE_DATA);
  }
}

TEST(TiffAdapter, AllocationSweepOverTheWholeRoad) {
  for (const Bytes& file : {picture(9, 6, 2, Pixels::kPalette).build(), picture(5, 7, 3).build()}) {
    qvtest::allocFailSweep([&] { return DecoderPath::wholeRoadResult(kFormatTiff, file); });
  }
}

}  // namespace
