// The region-decoder source: over a region decoder (the framework's
// operation table) serving a PNG that ImageMagick made and libpng decoded,
// every tile is that decoder's own answer for its rectangle at d = 1 to 8;
// over the JPEG region decoder, the same pixels as the lojpeg source's;
// the blend over the background; preparation, decode results and errors
// through the scripted region decoder; parameter refusals; the catalogue
// row and the allocation sweep.
#include <gtest/gtest.h>

#include <png.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "ipp/qvb/codecs/jpeg/randomaccess/lojpeg_test_support.h"
#include "ipp/qvb/ipl/sources/source_render.h"
#include "qvb/codecs/decoder/dtdecoder.h"
#include "qvb/codecs/decoder/dtdecoder_registry.h"
#include "qvb/ipl/sources/iplsrc.h"
#include "support/alloc_sweep.h"
#include "support/ipl_catalogue.h"
#include "support/program_runner.h"
#include "support/test_region_decoder.h"

namespace {

using qvtest::SourceRender;

// ---- A region decoder over an RGBA picture ---------------------------------------------

struct RgbaPicture {
  // Both sizes stay 0 when decoding fails, so a test must check them before it reads pixels.
  int width = 0, height = 0;
  std::vector<uint8_t> rgba;  // R G B A, rows back to back
};

// The PNG decoded by libpng to 8-bit RGBA.
RgbaPicture decodePng(const std::vector<uint8_t>& png) {
  png_image img{};
  // libpng's simplified reader refuses an image whose version field is not set, so this comes
  // before the begin call.
  img.version = PNG_IMAGE_VERSION;
  RgbaPicture out;
  if (!png_image_begin_read_from_memory(&img, png.data(), png.size())) return out;
  // The output format is chosen between begin and finish, because PNG_IMAGE_SIZE on the next line
  // computes the buffer from it: four bytes a pixel for RGBA.
  img.format = PNG_FORMAT_RGBA;
  out.rgba.resize(PNG_IMAGE_SIZE(img));
  // A row stride of 0 asks libpng for rows without padding, which is the layout pixelWord indexes.
  // A failure here returns an empty picture rather than half-filled pixels.
  if (!png_image_finish_read(&img, nullptr, out.rgba.data(), 0, nullptr)) return {};
  out.width = int(img.width);
  out.height = int(img.height);
  return out;
}

// The decoder's answer: pixel (x, y) at factor f is the picture's pixel
// (x f, y f), as A R G B, or as A Y U V by the library's weights.
struct PictureDecoderState {
  // Borrowed: the picture has to outlive the decoder that reads it.
  const RgbaPicture* picture;
  std::vector<DTRect> rects;  // every decodeRegion call
  // Grows in step with rects, so factors[k] belongs to rects[k].
  std::vector<int32_t> factors;
};

// Packs one pixel with alpha in the lowest byte; mode 4 gives A R G B and any other mode takes the
// A Y U V path.
uint32_t pixelWord(const RgbaPicture& p, int x, int y, int32_t mode) {
  const uint8_t* q = &p.rgba[(size_t(y) * p.width + x) * 4];
  const int R = q[0], G = q[1], B = q[2];
  if (mode == 4) return uint32_t(q[3]) | uint32_t(R) << 8 | uint32_t(G) << 16 | uint32_t(B) << 24;
  // The three weights add up to 65536, so white gives (65536 * 255 + 32767) >> 16 = 255 and luma
  // cannot overflow its byte.
  const uint32_t Y = uint32_t(19595 * R + 38470 * G + 7471 * B + 32767) >> 16;
  // The chroma weights add up to 0, so every grey lands on 128, the high part of 0x807FFF. The sum
  // runs from 65535 (yellow, result 0) to 16777215 (pure blue, result 255), so it is never
  // negative when it is cast and shifted.
  const uint32_t U = uint32_t(-11056 * R - 21712 * G + 32768 * B + 0x807FFF) >> 16;
  const uint32_t V = uint32_t(32768 * R - 27440 * G - 5328 * B + 0x807FFF) >> 16;
  return uint32_t(q[3]) | (Y & 255) << 8 | (U & 255) << 16 | (V & 255) << 24;
}

// The context block holds only a pointer to the test's state, hence the double indirection;
// pictureDecoder stores it there.
PictureDecoderState* pictureOf(DTRegionDecoder* d) {
  return *static_cast<PictureDecoderState**>(dtregiondec_context(d));
}

// Logs the request before answering it, so the tests can later replay exactly the rectangles that
// a source asked for. Direct calls from a test are logged as well.
DRESULT decodePicture(DTRegionDecoder* d, const DTRect* rect, int32_t f, DTBitmap* b) {
  PictureDecoderState* s = pictureOf(d);
  s->rects.push_back(*rect);
  s->factors.push_back(f);
  for (int y = 0; y < rect->height; ++y)
    for (int x = 0; x < rect->width; ++x) {
      // The clamp repeats the last column for a rectangle that reaches past the picture. With
      // width 97 and f = 8, column 12 reads x = 96 and column 13 would read 104, so it gets 96
      // too.
      const int sx = std::min((rect->x + x) * f, s->picture->width - 1);
      const int sy = std::min((rect->y + y) * f, s->picture->height - 1);
      const uint32_t w = pixelWord(*s->picture, sx, sy, b->mode);
      // The plane is addressed in bytes with its own stride, so the word is copied rather than
      // stored through a uint32_t pointer that might be misaligned.
      std::memcpy(b->plane[0].data + size_t(y) * b->plane[0].stride + size_t(x) * 4, &w, 4);
    }
  return QVB_OK;
}

// Builds a decoder over the caller's state, which must outlive it; the caller destroys the
// decoder.
DTRegionDecoder* pictureDecoder(PictureDecoderState* s) {
  // The entries are positional. The last one accepts modes 4 and 64, the two layouts that the
  // tests expect pixelWord to produce.
  const DTRegionDecoderOps ops = {
      [](DTRegionDecoder*) {},
      [](DTRegionDecoder*, DTIterator** it) {
        // With no iterator to hand out, the caller's pointer is cleared so that it never holds a
        // stale value.
        if (it) *it = nullptr;
        return QVB_DONE;  // nothing to prepare
      },
      decodePicture,
      nullptr,
      [](DTRegionDecoder*, int32_t mode) { return int32_t(mode == 4 || mode == 64); },
  };
  DTRegionDecoder* d = nullptr;
  EXPECT_EQ(dtregiondec_create(&ops, s->picture->width, s->picture->height,
                               sizeof(PictureDecoderState*), &d),
            QVB_OK);
  // The pointer goes in after creation, and decodePicture depends on it, so no region may be
  // decoded before this line.
  if (d) *static_cast<PictureDecoderState**>(dtregiondec_context(d)) = s;
  return d;
}

// Returns a configured filter that the caller must Destruct. The tests do so before they destroy
// the decoder it was given.
IPLFilter* regionSource(DTRegionDecoder* d, uint32_t blend = 0) {
  IPLFilter* f = IPLSrcDTRegionDec_Construct();
  EXPECT_NE(f, nullptr);
  const IPLSrcDTRegionDecParams p{d, blend};
  EXPECT_EQ(f->SetParams(f, &p), QVB_OK);
  return f;
}

// A PNG with alpha made by ImageMagick: colours and noise, alpha from fully
// transparent to opaque across; 97 x 61 so that the reduced edges are odd.
RgbaPicture magickPicture() {
  // The gradient is made 61 x 97 and turned by 90 degrees, which gives 97 x 61 with the ramp
  // running along x. CopyOpacity then takes its brightness as the alpha of the plasma, and png:-
  // sends the result to stdout.
  const auto png = qvtest::runProgram({"convert", "-size", "97x61", "plasma:fractal", "-seed", "3",
                                       "(", "-size", "61x97", "gradient:", "-rotate", "90", ")",
                                       "-alpha", "off", "-compose", "CopyOpacity", "-composite",
                                       "png:-"});
  EXPECT_EQ(png.exitCode, 0) << png.err;
  return decodePng(png.out);
}

TEST(IplSrcRegionDec, CatalogueRow) {
  using qvtest::slotBit;
  const qvtest::IplKindRow row{"region decoder", IPLSrcDTRegionDec_Construct, 0x1A291F21u,
                               "Source DTRegionDec", IPL_KIND_SOURCE, 64, 0, 0, 0, 1,
                               IPL_ENGINE_POW2_DOWNSCALE, 255,
                               slotBit(qvtest::kSlotDestruct) | slotBit(qvtest::kSlotSetParams) |
                                   slotBit(qvtest::kSlotOnPreRender) |
                                   slotBit(qvtest::kSlotOnRenderResponse)};
  qvtest::expectKindRow(row);
}

TEST(IplSrcRegionDec, EveryTileIsTheDecodersAnswerForItsRectangle) {
  QV_REQUIRE_PROGRAM("convert");
  const RgbaPicture pic = magickPicture();
  // A failed conversion or decode gives 0 x 0; stopping here keeps pixelWord from indexing an
  // empty vector.
  ASSERT_EQ(pic.width, 97);
  ASSERT_EQ(pic.height, 61);
  PictureDecoderState state{&pic, {}, {}};
  DTRegionDecoder* dec = pictureDecoder(&state);
  IPLFilter* src = regionSource(dec);
  EXPECT_EQ(src->viewport.width, 97);
  for (int d : {1, 2, 4, 8}) {
    for (uint32_t tile : {4u, 5u}) {
      SCOPED_TRACE(testing::Message() << "d " << d << " tiles 2^" << tile);
      // One state serves all eight runs, so the log must start empty for each; otherwise
      // rectangles of an earlier factor would be compared with this screen.
      state.rects.clear();
      state.factors.clear();
      SourceRender r(src, d, 64);
      ASSERT_EQ(r.run(tile, 3), QVB_OK);
      ASSERT_EQ(r.downscale(), uint32_t(d));
      EXPECT_EQ(src->GetSourceRenderResult(src), QVB_OK);
      ASSERT_FALSE(state.rects.empty());
      const std::vector<DTRect> asked = state.rects;  // the checks below call the decoder too
      const std::vector<int32_t> factors = state.factors;
      int64_t area = 0;
      // Looping over state.rects itself would not end, since each direct decode in the body
      // appends one more rectangle.
      for (size_t k = 0; k < asked.size(); ++k) {
        const DTRect q = asked[k];
        // The reduction has to be left to the decoder: the source passes on d itself instead of
        // asking for full size and shrinking the result.
        ASSERT_EQ(factors[k], d);
        area += int64_t(q.width) * q.height;
        std::vector<uint32_t> answer(size_t(q.width) * q.height);
        DTBitmap b{};
        b.mode = 64;
        b.width = q.width;
        b.height = q.height;
        // The plane slot takes the stride first, then the data. Rows are packed at four bytes a
        // pixel, which matches the index used in the comparison.
        b.plane[0] = DTBitmapPlaneSlot{uint32_t(q.width) * 4, reinterpret_cast<uint8_t*>(answer.data())};
        ASSERT_EQ(dtregiondec_decodeRegion(dec, &q, d, &b), QVB_OK);
        for (int y = 0; y < q.height; ++y)
          for (int x = 0; x < q.width; ++x)
            ASSERT_EQ(r.at(q.x + x, q.y + y), answer[size_t(y) * q.width + x])
                << "tile " << k << " at " << q.x + x << "," << q.y + y;
      }
      // The tiles cover the source's scaled picture once.
      EXPECT_EQ(area, int64_t(src->scaledViewport.width) * src->scaledViewport.height);
    }
  }
  src->Destruct(src);
  dtregiondec_destroy(dec);
}

TEST(IplSrcRegionDec, BlendOverTheBackground) {
  QV_REQUIRE_PROGRAM("convert");
  const RgbaPicture pic = magickPicture();
  ASSERT_GT(pic.width, 0);
  PictureDecoderState state{&pic, {}, {}};
  DTRegionDecoder* dec = pictureDecoder(&state);
  // Both filters read the same decoder and differ only in the blend flag, so the plain render
  // supplies the unblended colour and alpha from which the expected blend is computed.
  IPLFilter* plain = regionSource(dec, 0);
  IPLFilter* blended = regionSource(dec, 1);
  struct Case {
    uint8_t r, g, b;
  };
  // White has neutral chroma and becomes Y 255, U 128, V 128. The second colour becomes Y 127, U
  // 90, V 44, so a mix-up between the three channels shows.
  for (const Case& bg : {Case{255, 255, 255}, Case{10, 200, 60}}) {
    SCOPED_TRACE(testing::Message() << int(bg.r) << "," << int(bg.g) << "," << int(bg.b));
    SourceRender a(plain, 1, 64);
    SourceRender b(blended, 1, 64);
    b.background(255, bg.r, bg.g, bg.b);
    ASSERT_EQ(a.run(), QVB_OK);
    ASSERT_EQ(b.run(), QVB_OK);
    // The background in Y, U, V.
    const RgbaPicture one{1, 1, {bg.r, bg.g, bg.b, 255}};
    // The background goes through the same conversion as the picture, since the blend is checked
    // on Y U V bytes and not on RGB.
    const uint32_t bgWord = pixelWord(one, 0, 0, 64);
    int transparent = 0, opaque = 0;
    for (int y = 0; y < a.height; ++y)
      for (int x = 0; x < a.width; ++x) {
        const int A = a.byte(x, y, 0);
        ASSERT_EQ(b.byte(x, y, 0), A) << "alpha stays";
        for (int k = 1; k <= 3; ++k) {
          const int c = a.byte(x, y, k), bk = int((bgWord >> (8 * k)) & 255);
          // floor rounds towards minus infinity, where integer division would round towards zero.
          // With A = 128, c = 100 and bk = 255 the term is -77.5, so the result is 255 - 78 = 177;
          // truncation would give 178.
          const int want = bk + int(std::floor(A * (c - bk) / 256.0));
          ASSERT_EQ(b.byte(x, y, k), want & 255) << x << "," << y << " byte " << k;
          if (A == 0) ASSERT_EQ(b.byte(x, y, k), bk) << "the background exactly";
          // The divisor is 256 and not 255, so full alpha does not quite reach the colour: c = 200
          // over bk = 100 gives 100 + floor(99.6) = 199.
          if (A == 255) ASSERT_LE(std::abs(b.byte(x, y, k) - c), 1) << "within one step";
        }
        transparent += A == 0;
        opaque += A == 255;
      }
    // Without pixels at both ends of the alpha range, the two conditional checks above would pass
    // without having tested anything.
    EXPECT_GT(transparent, 0);
    EXPECT_GT(opaque, 0);
  }
  plain->Destruct(plain);
  blended->Destruct(blended);
  dtregiondec_destroy(dec);
}

// ---- Over the JPEG region decoder -------------------------------------------------------

// The JPEG adapter's region decoder over a fixture's bytes.
struct JpegRegion {
  // Declared before the stream that is built over it, so it is initialised first and destroyed
  // last.
  std::vector<uint8_t> bytes;
  std::unique_ptr<qvtest::ByteStream> stream;
  DTDecoder* decoder = nullptr;
  DTRegionDecoder* region = nullptr;
  explicit JpegRegion(const std::string& name) : bytes(qvtest::fixture(name)) {
    stream = std::make_unique<qvtest::ByteStream>(bytes);
    DTDecoderFactory* f = nullptr;
    EXPECT_EQ(dtlojpeg_createDecoderFactory(&f), QVB_OK);
    EXPECT_EQ(dtdecoderfactory_createDecoder(f, stream->get(), &decoder), QVB_OK);
    // The factory is needed only until the decoder exists. The header is parsed next, before the
    // region decoder is requested.
    dtdecoderfactory_destroy(f);
    EXPECT_EQ(dtdecoder_parseHeader(decoder, nullptr, nullptr), QVB_OK);
    EXPECT_EQ(dtdecoder_getRegionDec(decoder, &region), QVB_OK);
  }
  ~JpegRegion() {
    dtregiondec_destroy(region);  // before its decoder
    dtdecoder_destroy(decoder);
  }
};

TEST(IplSrcRegionDec, OverTheJpegRegionDecoderTheLojpegSourcesPixels) {
  const char* names[] = {"lsrc_420_1001.jpg", "idx_q95_422_r0_1023.jpg", "lsrc_444r_1001.jpg",
                         "idx_q95_grey_r0_1023.jpg", "prog420.jpg"};
  for (const char* name : names) {
    SCOPED_TRACE(name);
    QV_REQUIRE_FIXTURES(name);
    JpegRegion jr(name);
    ASSERT_NE(jr.region, nullptr);
    IPLFilter* viaRegion = regionSource(jr.region);
    // The lojpeg source gets a decoder of its own over the same fixture, so neither render can
    // disturb the decoding state of the other.
    qvtest::FixtureDecoder fx(name);
    ASSERT_EQ(fx.result, QVB_OK);
    IPLFilter* viaLojpeg = IPLSrcLojpegDec_Construct();
    const IPLSrcLojpegDecParams lp{fx.decoder, nullptr, nullptr, 2000, 0, 0, nullptr};
    ASSERT_EQ(viaLojpeg->SetParams(viaLojpeg, &lp), QVB_OK);
    EXPECT_EQ(viaRegion->viewport.width, viaLojpeg->viewport.width);
    for (int d : {1, 2, 4, 8}) {
      SCOPED_TRACE(testing::Message() << "d " << d);
      SourceRender a(viaRegion, d, 64);
      SourceRender b(viaLojpeg, d, 64);  // an AYUV target makes the working mode AYUV
      ASSERT_EQ(a.run(), QVB_OK);
      ASSERT_EQ(b.run(6, 5), QVB_OK);
      // Both sources must really have reduced by d; equal screens at some other common factor
      // would otherwise pass.
      ASSERT_EQ(a.downscale(), uint32_t(d));
      ASSERT_EQ(b.downscale(), uint32_t(d));
      EXPECT_TRUE(a.screen == b.screen);
      EXPECT_EQ(viaRegion->GetSourceRenderResult(viaRegion), QVB_OK);
    }
    viaRegion->Destruct(viaRegion);
    viaLojpeg->Destruct(viaLojpeg);
  }
}

// ---- Preparation, results, errors -----------------------------------------------------

TEST(IplSrcRegionDec, PreparesAtEveryRenderAndReportsTheDecodeResult) {
  struct Case {
    const char* label;
    // The first three results are scripted into the decoder; the two below are what the render
    // call and GetSourceRenderResult must then return.
    DRESULT prepareLast, stored, decodeAnswer;
    DRESULT render, renderResult;
  };
  // A stored error leaves the render successful and appears only in the render result. A failing
  // preparation or decode does the reverse: the render returns the error and the render result
  // stays QVB_OK.
  const Case cases[] = {
      {"clean", QVB_DONE, QVB_OK, QVB_OK, QVB_OK, QVB_OK},
      {"truncated but usable", QVB_DONE, QVB_E_UNEXPECTED_END, QVB_OK, QVB_OK, QVB_E_UNEXPECTED_END},
      {"preparation fails", QVB_E_CORRUPT, QVB_OK, QVB_OK, QVB_E_CORRUPT, QVB_OK},
      {"decoding fails", QVB_DONE, QVB_OK, QVB_E_CORRUPT, QVB_E_CORRUPT, QVB_OK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Fresh for each case, so prepareCalls can be compared directly with the round number.
    qvtest::TestRegionState state;
    state.script.prepareLast = c.prepareLast;
    state.script.storedResult = c.stored;
    state.script.decodeAnswer = c.decodeAnswer;
    DTRegionDecoder* dec = nullptr;
    ASSERT_EQ(qvtest::createTestRegionDecoder(state, 40, 30, &dec), QVB_OK);
    IPLFilter* src = regionSource(dec);
    // The second round reuses the same filter, which shows that neither a finished nor a failed
    // render makes it skip preparation.
    for (int round = 1; round <= 2; ++round) {
      SourceRender r(src, 2, 64);
      EXPECT_EQ(r.run(), c.render);
      EXPECT_EQ(state.prepareCalls, uint32_t(round)) << "prepared at every render";
      EXPECT_EQ(src->GetSourceRenderResult(src), c.renderResult);
      if (c.render == QVB_OK) {
        // The 40 x 30 picture at factor 2 is 20 x 15, here requested as one rectangle, so the
        // expected bytes do not depend on how the source split its tiles.
        const auto want = qvtest::testRegionExpected(DTRect{0, 0, 20, 15}, 2);
        ASSERT_EQ(r.screen.size() * 4, want.size());
        EXPECT_EQ(std::memcmp(r.screen.data(), want.data(), want.size()), 0);
        for (int32_t m : state.modesDecoded) EXPECT_EQ(m, 64);
      }
    }
    src->Destruct(src);
    dtregiondec_destroy(dec);
  }
}

TEST(IplSrcRegionDec, ParameterRefusals) {
  qvtest::TestRegionState state;
  struct Case {
    int32_t w, h;
    DRESULT r;
  };
  // 32767 is the longest side accepted and 32768 is already refused. An oversized side is reported
  // as not supported, an empty one as a bad argument.
  const Case cases[] = {{32768, 4, QVB_E_NOT_SUPPORTED}, {4, 40000, QVB_E_NOT_SUPPORTED},
                        {0, 4, QVB_E_BAD_ARG}, {32767, 1, QVB_OK}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h);
    DTRegionDecoder* dec = nullptr;
    // The decoder itself accepts each of these sizes, so a refusal comes from the source's
    // SetParams.
    ASSERT_EQ(qvtest::createTestRegionDecoder(state, c.w, c.h, &dec), QVB_OK);
    IPLFilter* f = IPLSrcDTRegionDec_Construct();
    const IPLSrcDTRegionDecParams p{dec, 0};
    EXPECT_EQ(f->SetParams(f, &p), c.r);
    // A refused block must leave the filter without a picture, not with the rejected size.
    EXPECT_EQ(f->viewport.width, c.r == QVB_OK ? c.w : 0);
    f->Destruct(f);
    dtregiondec_destroy(dec);
  }
  IPLFilter* f = IPLSrcDTRegionDec_Construct();
  const IPLSrcDTRegionDecParams none{nullptr, 1};
  EXPECT_EQ(f->SetParams(f, &none), QVB_E_BAD_ARG) << "a block without a decoder";
  EXPECT_EQ(f->SetParams(f, nullptr), QVB_OK) << "no block: no picture";
  EXPECT_EQ(f->viewport.width, 0);
  // With no decoder set, pre-render still succeeds; only the request for pixels below is turned
  // down.
  EXPECT_EQ(f->OnPreRender(f, nullptr, nullptr), QVB_OK);
  uint32_t px[1];
  // No render has run on this filter, so the request and the working mode are filled in by hand
  // and the slot is called directly.
  IplPinRequest out{};
  out.rect = DTRect{0, 0, 1, 1};
  out.data = reinterpret_cast<uint8_t*>(px);
  f->colourMode = 64;
  EXPECT_EQ(f->OnRenderResponse(f, &out, nullptr), QVB_E_NOT_READY);
  f->Destruct(f);
}

TEST(IplSrcRegionDec, ConstructAndSetParamsUnderAllocationFailures) {
  qvtest::TestRegionState state;
  DTRegionDecoder* dec = nullptr;
  ASSERT_EQ(qvtest::createTestRegionDecoder(state, 40, 30, &dec), QVB_OK);
  // The decoder is created outside the sweep, so the failures fall on the source's own
  // construction and parameter handling.
  qvtest::allocFailSweep([&] {
    IPLFilter* f = IPLSrcDTRegionDec_Construct();
    if (!f) return QVB_E_NO_MEMORY;
    const IPLSrcDTRegionDecParams p{dec, 1};
    DRESULT r = f->SetParams(f, &p);
    // Success with the wrong width is turned into an error, so a lost allocation cannot hide
    // behind QVB_OK.
    if (r == QVB_OK && f->viewport.width != 40) r = QVB_E_CORRUPT;
    // Also reached after a failed SetParams, so Destruct has to cope with a filter that was only
    // partly set up.
    f->Destruct(f);
    return r;
  });
  dtregiondec_destroy(dec);
}

}  // namespace
