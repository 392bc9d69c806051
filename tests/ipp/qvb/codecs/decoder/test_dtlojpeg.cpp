// The JPEG adapters from the format registry to the pixels: formats 1 and 2
// opened through formatToDecoder, region decoders whose output at every
// factor and layout equals the direct random-access decode in result and
// bytes and, up to 1/8, libjpeg-turbo's decode at the same scale; truncated
// pictures (18, rows above the cut as libjpeg-turbo gives them); the JPS
// mark; the state codes; prefetch; two region decoders interleaving their
// preparations on one stream; the sequential decoder against the codec's
// own sequential decoders, whole and fed one byte at a time; hostile files
// and allocation-failure sweeps over every creation, preparation and decode.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "qvb/base/qvbiterator.h"
#include "qvb/codecs/decoder/dtlojpeg.h"
#include "qvb/codecs/jpeg/qvbjpeg/progressive/jprog.h"
#include "qvb/codecs/jpeg/qvbjpeg/seqdec/seqdec_jpeg_baseline.h"
#include "qvb/codecs/jpeg/randomaccess/lojpeg_index.h"
#include "qvb/codecs/jpeg/randomaccess/lojpeg_region.h"
#include "qvf/osil/oslmem_testhook.h"
#include "support/alloc_sweep.h"
#include "support/decoder_path.h"
#include "support/jpeg_oracle.h"
#include "tests/ipp/qvb/codecs/jpeg/randomaccess/lojpeg_test_support.h"

namespace {

using qvtest::ByteStream;

// ---------------------------------------------------------------------------
// Opening through the registry.


// A decoder of a format over bytes that it keeps, its header parsed.
struct Opened {
  // Members are destroyed in reverse order after the destructor body has run, so the decoder goes
  // first, then the stream it reads from, then these bytes. Keep this order when adding members.
  std::vector<uint8_t> bytes;
  std::unique_ptr<ByteStream> stream;
  DTDecoder* decoder = nullptr;
  // Both start as an error, so a step that was never reached cannot read as success. parsed keeps
  // this value when creation failed or when the caller asked for no parse.
  DRESULT created = QVB_E_BAD_ARG, parsed = QVB_E_BAD_ARG;

  // Runs stream, factory lookup, decoder creation and parse in turn, each only if the one before
  // gave QVB_OK. created therefore holds the first failure of the first three steps, and parsed
  // only speaks about the header.
  Opened(std::vector<uint8_t> b, int32_t format = DTIMAGEFORMAT_JPEG, bool parse = true) : bytes(std::move(b)) {
    stream = std::make_unique<ByteStream>(bytes);
    DTDecoderFactory* f = nullptr;
    created = stream->result();
    if (created == QVB_OK) created = qvtest::factoryOfFormat(format, &f);
    if (created == QVB_OK) created = dtdecoderfactory_createDecoder(f, stream->get(), &decoder);
    // The factory goes before the decoder is first used, so tests built on Opened also rely on a
    // decoder outliving its factory. f is still null here when the stream failed.
    dtdecoderfactory_destroy(f);
    if (created == QVB_OK && parse) parsed = dtdecoder_parseHeader(decoder, nullptr, nullptr);
  }
  ~Opened() { dtdecoder_destroy(decoder); }
  // A copy would hold the same raw decoder pointer and destroy it a second time.
  Opened(const Opened&) = delete;
  Opened& operator=(const Opened&) = delete;
};

// Owns a region decoder of a DTDecoder that it does not own. The tests declare it after its Opened
// or in an inner scope, so it is destroyed before the decoder that made it.
struct Region {
  DTRegionDecoder* r = nullptr;
  DRESULT made = QVB_E_BAD_ARG, prepared = QVB_E_BAD_ARG;
  explicit Region(DTDecoder* d, bool prepare = true) {
    made = dtdecoder_getRegionDec(d, &r);
    // A null iterator makes the call run the whole preparation itself. With prepare false,
    // prepared stays QVB_E_BAD_ARG and the test obtains and steps the iterator on its own.
    if (made == QVB_OK && prepare) prepared = dtregiondec_prepare(r, nullptr);
  }
  ~Region() { dtregiondec_destroy(r); }
  Region(const Region&) = delete;
  Region& operator=(const Region&) = delete;
};

// Preparation and decode result are two separate answers: a truncated picture prepares with QVB_OK
// and reports its early end only here.
DRESULT decodeResultOf(DTRegionDecoder* r) {
  DRESULT result = 0;
  EXPECT_EQ(dtregiondec_getDecodeResult(r, &result), QVB_OK);
  return result;
}

// A tightly packed output picture: rows follow each other with no padding, so px holds w * h * bpp
// bytes and two images of equal size can be compared as plain vectors.
struct Image {
  int w = 0, h = 0, bpp = 4;
  std::vector<uint8_t> px;
};

int bytesPerPixel(int32_t mode) { return mode == rgb565 ? 2 : 4; }

// The bitmap borrows im.px, so the image must stay alive and must not be resized while the bitmap
// is in use. The first plane field is the row stride in bytes: 10 pixels of rgb565 give 20, of
// argb8888 give 40.
DTBitmap bitmapOver(Image& im, int32_t mode) {
  DTBitmap b{};
  b.mode = mode;
  b.width = im.w;
  b.height = im.h;
  b.plane[0] = {uint32_t(im.w * im.bpp), im.px.data()};
  return b;
}

// Refills every byte with 0xA5, even when the image is reused, so nothing of an earlier decode
// survives. Two outputs start equal, and a pixel that just one decoder writes shows up as a
// difference unless it happens to be 0xA5 itself.
void sizeImage(Image* im, const DTRect& rc, int32_t mode) {
  im->w = rc.width;
  im->h = rc.height;
  im->bpp = bytesPerPixel(mode);
  im->px.assign(size_t(im->w) * im->h * im->bpp, 0xA5);
}

// rc is in pixels of the reduced picture, not of the full one: at factor 4 a picture 100 wide has
// x from 0 to 24. im is sized to exactly this rectangle before the decode.
DRESULT adapterRegion(DTRegionDecoder* r, DTRect rc, int32_t f, int32_t mode, Image* im) {
  sizeImage(im, rc, mode);
  DTBitmap b = bitmapOver(*im, mode);
  return dtregiondec_decodeRegion(r, &rc, f, &b);
}

// The counterpart of adapterRegion on the random-access decoder itself, with the same rectangle,
// fill pattern and bitmap, so that any difference in bytes comes from the decode.
DRESULT directRegion(LojpegDecoder* d, DTRect rc, int32_t f, int32_t mode, Image* im) {
  sizeImage(im, rc, mode);
  DTBitmap b = bitmapOver(*im, mode);
  return lojpeg_getRegionScaledClipped(d, &rc, uint32_t(f), &b);
}

// Size of a picture reduced by f, rounded up so that a partial last block still yields a pixel: 33
// at 8 gives 40 / 8 = 5, 32 gives 39 / 8 = 4, and 200 at 128 gives 2. A positive size never
// becomes 0.
int ceilDiv(int n, int f) { return (n + f - 1) / f; }

// Takes four bytes per pixel for granted, so im must not be rgb565. c is the byte offset in the
// pixel; in ayuv4444 offset 1 is Y.
std::vector<uint8_t> channel(const Image& im, int c) { return qvtest::channelOf(im.px.data(), size_t(im.w) * im.h, 4, c); }
std::vector<uint8_t> channel(const qvtest::OracleImage& o, int c) { return qvtest::channelOf(o, c); }

// A JPS segment (side by side, stereo) put behind SOI.
std::vector<uint8_t> withJpsSegment(const std::vector<uint8_t>& jpeg) {
  // The segment length 0x0010 counts itself but not the marker: 2 length bytes, 8 of identifier, 2
  // of inner length and the 4 bytes that inner length announces make 16. Change the payload and
  // both lengths must follow.
  const uint8_t seg[] = {0xFF, 0xE3, 0x00, 0x10, '_', 'J', 'P', 'S', 'J', 'P',
                         'S',  '_',  0x00, 0x04, 0x00, 0x00, 0x02, 0x01};
  std::vector<uint8_t> out = jpeg;
  // Offset 2 is just behind the two SOI bytes, which have to stay first. Input shorter than that
  // has no such place and is returned unchanged.
  if (out.size() >= 2) out.insert(out.begin() + 2, std::begin(seg), std::end(seg));
  return out;
}

const char* const kPictures[] = {"base420.jpg", "base422.jpg", "base444.jpg", "grey.jpg",
                                 "restart1.jpg", "prog420.jpg", "prog_cjpeg.jpg"};
constexpr int32_t kModes[] = {argb8888, ayuv4444, bgra8888, rgba8888, rgb565};
// 16 and 128 go beyond 1/8, where the comparison with libjpeg-turbo stops; for those two factors
// the direct decode is the reference. They also shrink pictures to a few pixels, which exercises
// the smallest rectangles.
constexpr int32_t kFactors[] = {1, 2, 4, 8, 16, 128};

// ---------------------------------------------------------------------------

// A picture of the identity test: a fixture, or one cut or given a JPS
// segment here.
struct Picture {
  std::string name;
  std::vector<uint8_t> bytes;
  DRESULT prepared;  // what the random-access decoder's preparation gives
};

std::vector<Picture> identityPictures() {
  std::vector<Picture> out;
  for (const char* name : kPictures) out.push_back({name, qvtest::fixture(name), QVB_OK});
  auto cut = qvtest::fixture("base420.jpg");
  // Keeps the first 60 %, so 1000 bytes become 600. The header has to fit in that part, because
  // the test demands a clean parse of this picture too.
  cut.resize(cut.size() * 6 / 10);
  out.push_back({"base420.jpg cut at 60 %", cut, QVB_E_UNEXPECTED_END});
  out.push_back({"base422.jpg with a JPS segment", withJpsSegment(qvtest::fixture("base422.jpg")), QVB_OK});
  return out;
}

TEST(DtLojpeg, RegionsEqualTheDirectDecodeAtEveryFactorAndLayout) {
  for (const char* name : kPictures) QV_REQUIRE_FIXTURES(name);
  for (const Picture& pic : identityPictures()) {
    SCOPED_TRACE(pic.name);
    // Declared before every owner in this scope, so its destructor runs after theirs, when
    // decoders and streams have been given back.
    qvtest::LeakCheck leaks;
    for (int32_t format : {DTIMAGEFORMAT_JPEG, DTIMAGEFORMAT_JPS}) {
      Opened o(pic.bytes, format);
      ASSERT_EQ(o.created, QVB_OK);
      ASSERT_EQ(o.parsed, QVB_OK);
      Region region(o.decoder);
      // QVB_OK is expected for the cut picture as well; the early end is checked through the
      // decode result on the next line.
      ASSERT_EQ(region.prepared, QVB_OK);
      EXPECT_EQ(decodeResultOf(region.r), pic.prepared);
      ByteStream directStream(pic.bytes);
      LojpegDecoder* direct = nullptr;
      ASSERT_EQ(lojpeg_createDecoder(directStream.get(), nullptr, 0, &direct), QVB_OK);
      // Takes ownership at once, because a failing ASSERT below returns from the test and would
      // otherwise leave the decoder behind.
      std::unique_ptr<LojpegDecoder, void (*)(LojpegDecoder*)> directOwner(direct, lojpeg_destroyDecoder);
      const DRESULT prepared = lojpeg_prepareDecoder(direct, nullptr);
      // The random-access decoder returns the early end from the preparation itself, where the
      // adapter above answered QVB_OK and kept the code aside. Both still have to decode every
      // rectangle afterwards.
      ASSERT_EQ(prepared, pic.prepared == QVB_OK ? QVB_OK : pic.prepared);
      DTSize size{};
      ASSERT_EQ(dtdecoder_getImageSize(o.decoder, &size), QVB_OK);
      for (int32_t f : kFactors) {
        const int rw = ceilDiv(size.width, f), rh = ceilDiv(size.height, f);
        // The whole picture, an inner part and the last pixel. For 10 by 8 the inner one is {3, 2,
        // 5, 2}, columns 3 to 7 and rows 2 to 3. When rw is 1 the division gives 0 and max lifts
        // the width to 1, which still fits because x is then 0.
        const DTRect rects[] = {{0, 0, rw, rh}, {rw / 3, rh / 4, std::max(1, rw / 2), std::max(1, rh / 3)},
                                {rw - 1, rh - 1, 1, 1}};
        for (const DTRect& rc : rects)
          for (int32_t mode : kModes) {
            SCOPED_TRACE(::testing::Message() << "format " << format << " factor " << f << " mode " << mode
                                              << " rect " << rc.x << "," << rc.y << " " << rc.width << "x"
                                              << rc.height);
            Image ours, theirs;
            const DRESULT a = adapterRegion(region.r, rc, f, mode, &ours);
            const DRESULT b = directRegion(direct, rc, f, mode, &theirs);
            EXPECT_EQ(a, b);
            // Equality alone would also hold if both decoders failed in the same way, so success
            // is demanded separately.
            EXPECT_EQ(a, QVB_OK);
            EXPECT_TRUE(ours.px == theirs.px);
          }
      }
    }
  }
}

// R, G, B of a pixel of an output layout.
void rgbOf(const uint8_t* p, int32_t mode, uint8_t out[3]) {
  // Any mode not named falls into the rgb565 branch, which reads two bytes; ayuv4444 must
  // therefore not be passed here.
  switch (mode) {
    case argb8888: out[0] = p[1], out[1] = p[2], out[2] = p[3]; break;
    case bgra8888: out[0] = p[2], out[1] = p[1], out[2] = p[0]; break;
    case rgba8888: out[0] = p[0], out[1] = p[1], out[2] = p[2]; break;
    default: {  // rgb565, little-endian words
      // The top bits of each field are repeated in the low bits, so that full scale maps to 255
      // and not 248. Bytes 0x10, 0x84 give v = 0x8410: red 16 becomes 128 | 4 = 132, green 32
      // becomes 128 | 2 = 130 and blue 16 becomes 132.
      const unsigned v = unsigned(p[0]) | unsigned(p[1]) << 8;
      out[0] = uint8_t((v >> 11) << 3 | (v >> 13));
      out[1] = uint8_t(((v >> 5) & 63) << 2 | ((v >> 9) & 3));
      out[2] = uint8_t((v & 31) << 3 | ((v >> 2) & 7));
    }
  }
}

// The whole picture against libjpeg-turbo at the same scale. Y of AYUV4444:
// within 1 at 1/8, within 2 at 1/1, above floors at 1/2 and 1/4, where the
// decoder drops coefficients. The RGB layouts: close at 1/1 (the dithered
// RGB565 above 30 dB); at reduced scales only for 4:4:4, since the peer
// upsamples subsampled chroma from a finer scale than the random-access
// decoder, which keeps each block's own.
TEST(DtLojpeg, WholePictureMatchesTheOracleUpToOneEighth) {
  for (const char* name : kPictures) {
    QV_REQUIRE_FIXTURES(name);
    SCOPED_TRACE(name);
    Opened o(qvtest::fixture(name));
    ASSERT_EQ(o.parsed, QVB_OK);
    Region region(o.decoder);
    ASSERT_EQ(region.prepared, QVB_OK);
    DTSize size{};
    ASSERT_EQ(dtdecoder_getImageSize(o.decoder, &size), QVB_OK);
    const std::string n = name;
    // subsampled is also true for the grey picture, but it is consulted only behind rgbLayouts,
    // which leaves grey out.
    const bool grey = n == "grey.jpg", subsampled = n != "base444.jpg";
    const bool rgbLayouts = n == "base420.jpg" || n == "base444.jpg" || n == "prog420.jpg";
    for (int f : {1, 2, 4, 8}) {
      SCOPED_TRACE(f);
      const DTRect whole = {0, 0, ceilDiv(size.width, f), ceilDiv(size.height, f)};
      Image im;
      ASSERT_EQ(adapterRegion(region.r, whole, f, ayuv4444, &im), QVB_OK);
      const auto peer = qvtest::oracleDecode(o.bytes, grey ? qvtest::OracleSpace::kGrey : qvtest::OracleSpace::kYcc, f);
      ASSERT_TRUE(peer.error.empty()) << peer.error;
      // The size checks have to be fatal: the comparisons below read y.size() bytes from both
      // buffers, so a smaller peer picture would be read past its end.
      ASSERT_EQ(peer.width, im.w);
      ASSERT_EQ(peer.height, im.h);
      // Y sits in byte 1 of an AYUV4444 pixel but is component 0 of the peer, both in its YCC
      // output and in its grey one.
      const auto y = channel(im, 1), py = channel(peer, 0);
      const int diff = qvtest::maxAbsDiff(y.data(), py.data(), y.size());
      const double db = qvtest::psnr(y.data(), py.data(), y.size());
      if (f == 8) EXPECT_LE(diff, 1);
      if (f == 1) {
        EXPECT_LE(diff, 2);
        // Stricter than the limit of 2 above: an error of 2 on every pixel is a mean square of 4,
        // about 42 dB, and would fail. 50 dB allows a mean square error of about 0.65.
        EXPECT_GE(db, 50.0);
      }
      if (f == 2) EXPECT_GE(db, 30.0);
      if (f == 4) EXPECT_GE(db, 25.0);
      if (!rgbLayouts) continue;
      const auto peerRgb = qvtest::oracleDecode(o.bytes, qvtest::OracleSpace::kRgb, f);
      ASSERT_TRUE(peerRgb.error.empty()) << peerRgb.error;
      for (int32_t mode : {argb8888, bgra8888, rgba8888, rgb565}) {
        SCOPED_TRACE(mode);
        ASSERT_EQ(adapterRegion(region.r, whole, f, mode, &im), QVB_OK);
        std::vector<uint8_t> rgb(size_t(im.w) * im.h * 3);
        // The source step follows the layout, 2 bytes for rgb565 and 4 for the others, while the
        // target always has 3 bytes per pixel in R, G, B order like the peer. adapterRegion has
        // set im.bpp anew for this mode.
        for (size_t i = 0; i < size_t(im.w) * im.h; ++i) rgbOf(&im.px[i * im.bpp], mode, &rgb[i * 3]);
        const double rgbDb = qvtest::psnr(rgb.data(), peerRgb.pixels.data(), rgb.size());
        if (f == 1) EXPECT_GE(rgbDb, mode == rgb565 ? 30.0 : 50.0);
        // For subsampled pictures at reduced scale nothing is compared here; only the QVB_OK of
        // the decode is checked, for the reason given above the test.
        if (f > 1 && !subsampled) EXPECT_GE(rgbDb, 30.0);
      }
    }
  }
}

TEST(DtLojpeg, TruncatedPicturePreparesWith18AndKeepsTheRowsAboveTheCut) {
  QV_REQUIRE_FIXTURES("base444.jpg");
  for (const char* name : {"base444.jpg"}) {
    SCOPED_TRACE(name);
    auto bytes = qvtest::fixture(name);
    bytes.resize(bytes.size() * 6 / 10);
    Opened o(bytes);
    ASSERT_EQ(o.parsed, QVB_OK);
    Region region(o.decoder);
    EXPECT_EQ(region.prepared, QVB_OK);
    EXPECT_EQ(decodeResultOf(region.r), QVB_E_UNEXPECTED_END);
    DTSize size{};
    ASSERT_EQ(dtdecoder_getImageSize(o.decoder, &size), QVB_OK);
    Image im;
    // A decode over the missing rows still answers QVB_OK, so a caller learns of the loss only
    // from the decode result.
    ASSERT_EQ(adapterRegion(region.r, {0, 0, size.width, size.height}, 1, ayuv4444, &im), QVB_OK);
    const auto peer = qvtest::oracleDecode(bytes, qvtest::OracleSpace::kYcc, 1);
    ASSERT_TRUE(peer.error.empty()) << peer.error;
    // The top third lies well above the cut of a 4:4:4 picture cut at 60 %.
    const size_t n = size_t(im.w) * (im.h / 3);
    const auto y = channel(im, 1), py = channel(peer, 0);
    // y has one byte per pixel, so n covers rows 0 to h / 3 - 1: a picture of 64 by 48 compares 64
    // * 16 = 1024 bytes.
    EXPECT_LE(qvtest::maxAbsDiff(y.data(), py.data(), n), 2);
    // The last row is past the cut: grey.
    EXPECT_EQ(im.px[im.px.size() - 3], 127);
  }
}

TEST(DtLojpeg, JpsFactoryReportsJpegFormatAndStereo) {
  QV_REQUIRE_FIXTURES("base420.jpg");
  const auto plain = qvtest::fixture("base420.jpg");
  // Stereo is expected from either source on its own: the JPS factory without a segment in the
  // file, or the segment read through the plain JPEG factory.
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    int32_t format;
    uint32_t stereo;
  } cases[] = {
      {"JPEG without JPS segment", plain, DTIMAGEFORMAT_JPEG, 0},
      {"JPS factory without JPS segment", plain, DTIMAGEFORMAT_JPS, 1},
      {"JPEG with a JPS segment", withJpsSegment(plain), DTIMAGEFORMAT_JPEG, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    qvtest::LeakCheck leaks;
    Opened o(c.bytes, c.format);
    ASSERT_EQ(o.parsed, QVB_OK);
    void* iface = nullptr;
    ASSERT_EQ(dtdecoder_interfaceContext(o.decoder, DTIMAGEPROPERTY_IID, &iface), QVB_OK);
    const auto* property = static_cast<const DTImageProperty*>(iface);
    DTStandardProperties sp{};
    EXPECT_EQ(dtimageproperty_getStandardProperties(property, &sp), QVB_OK);
    // The same value is expected in all three cases, so the format does not tell JPS from JPEG;
    // jpsFlag below does.
    EXPECT_EQ(sp.format, 1u);
    EXPECT_EQ(sp.colorMode, 0x2001u);
    EXPECT_EQ(dtimageproperty_hasPalette(property), 0);
    EXPECT_EQ(dtimageproperty_isAnimated(property), 0);
    ASSERT_EQ(dtimageproperty_hasJpegProperties(property), 1);
    DTJpegImageProperties jp{};
    ASSERT_EQ(dtimageproperty_getJpegProperties(property, &jp), QVB_OK);
    EXPECT_EQ(jp.jpsFlag, c.stereo);
    EXPECT_EQ(jp.samplingId, 0x221111u);
    EXPECT_EQ(jp.huffmanBufferCount, 6u);
    dtjpegimageproperties_deinit(&jp);
  }
}

TEST(DtLojpeg, StateCodesBeforeAndAfterTheHeader) {
  QV_REQUIRE_FIXTURES("base420.jpg");
  qvtest::LeakCheck leaks;
  {
    // Created but not parsed, so that the answers before the header can be asked for.
    Opened o(qvtest::fixture("base420.jpg"), DTIMAGEFORMAT_JPEG, false);
    ASSERT_EQ(o.created, QVB_OK);
    DTSize size{};
    DTRegionDecoder* r = nullptr;
    void* iface = nullptr;
    EXPECT_EQ(dtdecoder_getImageSize(o.decoder, &size), QVB_E_HEADER_NOT_PARSED);
    EXPECT_EQ(dtdecoder_getRegionDec(o.decoder, &r), QVB_E_HEADER_NOT_PARSED);
    // The code depends on the call, not just on the state: size and region decoder answer
    // QVB_E_HEADER_NOT_PARSED here, the interface query QVB_E_WRONG_STATE. A caller cannot test
    // for a single code.
    EXPECT_EQ(dtdecoder_interfaceContext(o.decoder, LOJPEG_HEADER_IID, &iface), QVB_E_WRONG_STATE);
    DTIterator* it = nullptr;
    // With an iterator requested the call only sets the parse up; the work is done by the steps,
    // as the size query on the next line shows.
    ASSERT_EQ(dtdecoder_parseHeader(o.decoder, &it, nullptr), QVB_OK);
    EXPECT_EQ(dtdecoder_getImageSize(o.decoder, &size), QVB_E_HEADER_NOT_PARSED);  // iterator not stepped
    EXPECT_EQ(qvbiterator_iterate(it), QVB_DONE);
    // The header takes one step, and stepping a finished iterator repeats QVB_DONE without undoing
    // anything.
    EXPECT_EQ(qvbiterator_iterate(it), QVB_DONE);
    qvbiterator_destroy(it);
    EXPECT_EQ(dtdecoder_getImageSize(o.decoder, &size), QVB_OK);
    // The header is parsed by now, so this refusal is about the identifier and not about the
    // state.
    EXPECT_EQ(dtdecoder_interfaceContext(o.decoder, LOJPEG_DECODER_IID, &iface), QVB_E_BAD_ARG);
    ASSERT_EQ(dtdecoder_interfaceContext(o.decoder, LOJPEG_HEADER_IID, &iface), QVB_OK);
    EXPECT_EQ(qvbjpeg_getHeaderWidth(static_cast<qvbjpegHeader*>(iface)), size.width);
    // A region decoder answers 8 until its preparation finished.
    Region region(o.decoder, false);
    ASSERT_EQ(region.made, QVB_OK);
    Image im;
    EXPECT_EQ(adapterRegion(region.r, {0, 0, 8, 8}, 1, argb8888, &im), QVB_E_WRONG_STATE);
    ASSERT_EQ(dtregiondec_prepare(region.r, &it), QVB_OK);
    // Obtaining the iterator is not preparing: the region decoder keeps refusing until the steps
    // below have reached the end.
    EXPECT_EQ(adapterRegion(region.r, {0, 0, 8, 8}, 1, argb8888, &im), QVB_E_WRONG_STATE);
    DRESULT s;
    // QVB_OK from a step means there is more to do, so the loop leaves on the first other code,
    // and only QVB_DONE counts as finished.
    do s = qvbiterator_iterate(it);
    while (s == QVB_OK);
    EXPECT_EQ(s, QVB_DONE);
    qvbiterator_destroy(it);
    EXPECT_EQ(adapterRegion(region.r, {0, 0, 8, 8}, 1, argb8888, &im), QVB_OK);
  }
  // The header is read in one call: a stream that has only part of it
  // answers 1537, and the decoder is failed (not retried).
  {
    const auto bytes = qvtest::fixture("base420.jpg");
    DTStream* chunks = nullptr;
    ASSERT_EQ(dtstream_createChunkStream(&chunks), QVB_OK);
    DTBuffer part{100, const_cast<uint8_t*>(bytes.data())};
    // The data is not declared ended, so the stream can still grow, and the parse reports that it
    // wants more instead of a broken file.
    ASSERT_EQ(dtstream_addChunk(chunks, &part), QVB_OK);
    DTDecoderFactory* f = nullptr;
    DTDecoder* d = nullptr;
    ASSERT_EQ(dtlojpeg_createDecoderFactory(&f), QVB_OK);
    ASSERT_EQ(dtdecoderfactory_createDecoder(f, chunks, &d), QVB_OK);
    EXPECT_EQ(dtdecoder_parseHeader(d, nullptr, nullptr), QVB_E_STREAM_MORE_DATA);
    DTSize size{};
    // A failed decoder answers QVB_E_NOT_READY here, unlike one that was never parsed, which
    // answers QVB_E_HEADER_NOT_PARSED.
    EXPECT_EQ(dtdecoder_getImageSize(d, &size), QVB_E_NOT_READY);
    dtdecoder_destroy(d);
    dtdecoderfactory_destroy(f);
    dtstream_destroy(chunks);
  }
  // A header that does not parse leaves the decoder failed.
  for (size_t cut : {size_t{0}, size_t{3}, size_t{100}}) {
    SCOPED_TRACE(cut);
    auto bytes = qvtest::fixture("base420.jpg");
    // The cut of 0 stands for a single byte that is no JPEG start, set on the next line. The other
    // two keep the real first 3 and 100 bytes, a file that ends inside its header.
    bytes.resize(cut ? cut : 1);
    if (!cut) bytes[0] = 0x42;
    Opened o(bytes);
    ASSERT_EQ(o.created, QVB_OK);
    EXPECT_GE(o.parsed, 0);
    EXPECT_NE(o.parsed, QVB_OK);
    DTSize size{};
    DTRegionDecoder* r = nullptr;
    DTSeqDecoder* s = nullptr;
    void* iface = nullptr;
    DTImage* image = nullptr;
    // A valid image is needed so that the refusal of getSeqDec below comes from the state of the
    // decoder and not from a bad argument.
    ASSERT_EQ(util_createImage(nullptr, 8, 8, 0, argb8888, &image), QVB_OK);
    EXPECT_EQ(dtdecoder_getImageSize(o.decoder, &size), QVB_E_NOT_READY);
    EXPECT_EQ(dtdecoder_getRegionDec(o.decoder, &r), QVB_E_WRONG_STATE);
    EXPECT_EQ(dtdecoder_getSeqDec(o.decoder, image, &s), QVB_E_WRONG_STATE);
    EXPECT_EQ(dtdecoder_interfaceContext(o.decoder, DTIMAGEPROPERTY_IID, &iface), QVB_E_WRONG_STATE);
    // Parsing again does not start over: a failed decoder stays failed, and a new one has to be
    // created to retry.
    EXPECT_EQ(dtdecoder_parseHeader(o.decoder, nullptr, nullptr), QVB_E_NOT_READY);
    util_destroyImage(image);
  }
}

TEST(DtLojpeg, FactoryRecognisesJpegBytesOnly) {
  QV_REQUIRE_FIXTURES("base420.jpg");
  const std::vector<uint8_t> png = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  for (int32_t format : {DTIMAGEFORMAT_JPEG, DTIMAGEFORMAT_JPS}) {
    DTDecoderFactory* f = nullptr;
    ASSERT_EQ(qvtest::factoryOfFormat(format, &f), QVB_OK);
    for (const auto& bytes : {qvtest::fixture("base420.jpg"), png}) {
      ByteStream s(bytes);
      // Neither 0 nor 1, so a canParse that leaves the flag unwritten fails the check; pos below
      // starts at 1 for the same reason.
      uint32_t flag = 7;
      EXPECT_EQ(dtdecoderfactory_canParse(f, s.get(), &flag), QVB_OK);
      // Bytes that are not JPEG are an answer, not an error: the call gives QVB_OK both times and
      // only the flag differs. The fixture starts with 0xFF, the PNG signature with 0x89.
      EXPECT_EQ(flag, bytes[0] == 0xFF ? 1u : 0u);
      uint32_t pos = 1;
      EXPECT_EQ(dtstream_tell(s.get(), &pos), QVB_OK);
      EXPECT_EQ(pos, 0u) << "canParse consumed bytes";
    }
    dtdecoderfactory_destroy(f);
  }
}

TEST(DtLojpeg, PrefetchTakesEffectForRegionDecodersMadeAfterwards) {
  QV_REQUIRE_FIXTURES("base420.jpg");
  qvtest::LeakCheck leaks;
  Opened o(qvtest::fixture("base420.jpg"));
  ASSERT_EQ(o.parsed, QVB_OK);
  Region before(o.decoder);
  ASSERT_EQ(before.prepared, QVB_OK);
  DTSize size{};
  ASSERT_EQ(dtdecoder_getImageSize(o.decoder, &size), QVB_OK);
  const DTRect whole = {0, 0, size.width, size.height};
  Image reference;
  ASSERT_EQ(adapterRegion(before.r, whole, 1, bgra8888, &reference), QVB_OK);

  void* iface = nullptr;
  ASSERT_EQ(dtdecoder_interfaceContext(o.decoder, DTDECODERSETTINGS_PREFETCH_IID, &iface), QVB_OK);
  EXPECT_EQ(dtdecodersettingsprefetch_enable(static_cast<DTDecoderSettingsPrefetch*>(iface), 1), QVB_OK);
  // The setting is taken over when a region decoder is made. This one existed before the switch
  // and keeps 0, which is read from its record since the pixels would not reveal it.
  EXPECT_EQ(static_cast<DTLojpegRegionRecord*>(dtregiondec_context(before.r))->lojpeg->prefetch, 0u);
  Image again;
  ASSERT_EQ(adapterRegion(before.r, whole, 1, bgra8888, &again), QVB_OK);
  EXPECT_TRUE(again.px == reference.px);

  Region after(o.decoder);
  ASSERT_EQ(after.prepared, QVB_OK);
  EXPECT_EQ(static_cast<DTLojpegRegionRecord*>(dtregiondec_context(after.r))->lojpeg->prefetch, 1u);
  Image prefetched;
  ASSERT_EQ(adapterRegion(after.r, whole, 1, bgra8888, &prefetched), QVB_OK);
  // Prefetch may change how the data is read but not the result, so the bytes have to equal those
  // decoded without it.
  EXPECT_TRUE(prefetched.px == reference.px);
  // Preparing a prepared region decoder again finds it ready at once.
  EXPECT_EQ(dtregiondec_prepare(after.r, nullptr), QVB_OK);
}

TEST(DtLojpeg, TwoRegionDecodersInterleavingTheirPreparationsDecodeIdentically) {
  for (const char* name : {"bits_big.jpg", "prog420.jpg", "restart1.jpg"}) {
    QV_REQUIRE_FIXTURES(name);
    SCOPED_TRACE(name);
    qvtest::LeakCheck leaks;
    Opened o(qvtest::fixture(name));
    ASSERT_EQ(o.parsed, QVB_OK);
    // Both come from one decoder and so share its stream; each must find its own place again after
    // the other has read.
    Region a(o.decoder, false), b(o.decoder, false);
    DTIterator* ia = nullptr;
    DTIterator* ib = nullptr;
    ASSERT_EQ(dtregiondec_prepare(a.r, &ia), QVB_OK);
    ASSERT_EQ(dtregiondec_prepare(b.r, &ib), QVB_OK);
    DRESULT sa = QVB_OK, sb = QVB_OK;
    uint32_t steps = 0;
    // The bound turns a preparation that never ends into a failure: after 100000 rounds a result
    // still at QVB_OK fails the QVB_DONE checks below.
    while ((sa == QVB_OK || sb == QVB_OK) && steps < 100000) {
      // The steps alternate, b first, so as long as both are running each step follows one of the
      // other decoder. When one has finished, the other goes on alone.
      if (sb == QVB_OK) sb = qvbiterator_iterate(ib);
      if (sa == QVB_OK) sa = qvbiterator_iterate(ia);
      ++steps;
    }
    EXPECT_EQ(sa, QVB_DONE);
    EXPECT_EQ(sb, QVB_DONE);
    qvbiterator_destroy(ia);
    qvbiterator_destroy(ib);
    qvtest::FixtureDecoder direct(name);
    ASSERT_EQ(lojpeg_prepareDecoder(direct.decoder, nullptr), QVB_OK);
    DTSize size{};
    ASSERT_EQ(dtdecoder_getImageSize(o.decoder, &size), QVB_OK);
    for (int f : {1, 4}) {
      const DTRect whole = {0, 0, ceilDiv(size.width, f), ceilDiv(size.height, f)};
      Image ia_, ib_, id_;
      EXPECT_EQ(adapterRegion(a.r, whole, f, argb8888, &ia_), QVB_OK);
      EXPECT_EQ(adapterRegion(b.r, whole, f, argb8888, &ib_), QVB_OK);
      EXPECT_EQ(directRegion(direct.decoder, whole, f, argb8888, &id_), QVB_OK);
      EXPECT_TRUE(ia_.px == id_.px) << f;
      EXPECT_TRUE(ib_.px == id_.px) << f;
    }
  }
  // One region decoder destroyed in the middle of its preparation gives the
  // stream back: the other still prepares completely.
  for (const char* name : {"bits_big.jpg", "prog420.jpg"}) {
    SCOPED_TRACE(name);
    Opened o(qvtest::fixture(name));
    ASSERT_EQ(o.parsed, QVB_OK);
    // Held by pointer so that it can be destroyed in the middle of the test, before b prepares.
    auto a = std::make_unique<Region>(o.decoder, false);
    Region b(o.decoder, false);
    DTIterator* ia = nullptr;
    ASSERT_EQ(dtregiondec_prepare(a->r, &ia), QVB_OK);
    EXPECT_EQ(qvbiterator_iterate(ia), QVB_OK);
    // Two steps that both answer QVB_OK prove that the preparation has begun and is not complete.
    // The pictures used here must be large enough to need more than two.
    EXPECT_EQ(qvbiterator_iterate(ia), QVB_OK);
    qvbiterator_destroy(ia);
    a.reset();
    EXPECT_EQ(dtregiondec_prepare(b.r, nullptr), QVB_OK);
    EXPECT_EQ(decodeResultOf(b.r), QVB_OK);
    Image im;
    EXPECT_EQ(adapterRegion(b.r, {0, 0, 16, 16}, 1, argb8888, &im), QVB_OK);
  }
}

// A preparation that meets the end of what a growing stream holds answers
// the stream's 1537 and goes on when called again after the stream was fed.
TEST(DtLojpeg, RegionPreparationWaitsForAGrowingStream) {
  QV_REQUIRE_FIXTURES("bits_big.jpg");
  qvtest::LeakCheck leaks;
  const auto bytes = qvtest::fixture("bits_big.jpg");
  qvbjpegHeader* probe = nullptr;
  {
    ByteStream s(bytes);
    ASSERT_EQ(qvbjpeg_createHeader(&probe), QVB_OK);
    ASSERT_EQ(qvbjpeg_parseHeader(s.get(), probe, 0), QVB_OK);
  }
  // The position of the first entropy-coded byte, which is also the length of the header. A
  // separate parse finds it, so the chunk stream stays untouched.
  const size_t headerBytes = qvbjpeg_getFirstMCUPos(probe);
  qvbjpeg_destroyHeader(probe);
  // The whole header plus half of what follows it: with a header of 600 bytes in a file of 10600
  // this is 600 + 5000 = 5600. The parse succeeds, and the preparation runs dry on the way.
  const size_t half = headerBytes + (bytes.size() - headerBytes) / 2;
  DTStream* chunks = nullptr;
  ASSERT_EQ(dtstream_createChunkStream(&chunks), QVB_OK);
  DTBuffer first{uint32_t(half), const_cast<uint8_t*>(bytes.data())};
  ASSERT_EQ(dtstream_addChunk(chunks, &first), QVB_OK);
  DTDecoderFactory* f = nullptr;
  DTDecoder* d = nullptr;
  ASSERT_EQ(dtlojpeg_createDecoderFactory(&f), QVB_OK);
  ASSERT_EQ(dtdecoderfactory_createDecoder(f, chunks, &d), QVB_OK);
  dtdecoderfactory_destroy(f);
  ASSERT_EQ(dtdecoder_parseHeader(d, nullptr, nullptr), QVB_OK);
  {
    // The inner scope destroys the region decoder before its decoder and the stream are destroyed
    // at the end of the test.
    Region region(d, false);
    DTIterator* it = nullptr;
    ASSERT_EQ(dtregiondec_prepare(region.r, &it), QVB_OK);
    DRESULT s;
    do s = qvbiterator_iterate(it);
    while (s == QVB_OK);
    EXPECT_EQ(s, QVB_E_STREAM_MORE_DATA);
    DTBuffer rest{uint32_t(bytes.size() - half), const_cast<uint8_t*>(bytes.data() + half)};
    ASSERT_EQ(dtstream_addChunk(chunks, &rest), QVB_OK);
    ASSERT_EQ(dtstream_endData(chunks), QVB_OK);
    // The same iterator goes on after the feed. A preparation can be resumed after
    // QVB_E_STREAM_MORE_DATA, whereas a header parse that met it leaves its decoder failed.
    do s = qvbiterator_iterate(it);
    while (s == QVB_OK);
    EXPECT_EQ(s, QVB_DONE);
    qvbiterator_destroy(it);
    EXPECT_EQ(decodeResultOf(region.r), QVB_OK);
    // With the whole index built, a region at 1/8 reads no entropy data.
    qvtest::FixtureDecoder direct("bits_big.jpg");
    ASSERT_EQ(lojpeg_prepareDecoder(direct.decoder, nullptr), QVB_OK);
    DTSize size{};
    ASSERT_EQ(dtdecoder_getImageSize(d, &size), QVB_OK);
    const DTRect whole = {0, 0, ceilDiv(size.width, 8), ceilDiv(size.height, 8)};
    Image ours, theirs;
    EXPECT_EQ(adapterRegion(region.r, whole, 8, argb8888, &ours), QVB_OK);
    EXPECT_EQ(directRegion(direct.decoder, whole, 8, argb8888, &theirs), QVB_OK);
    EXPECT_TRUE(ours.px == theirs.px);
  }
  dtdecoder_destroy(d);
  dtstream_destroy(chunks);
}

// ---------------------------------------------------------------------------
// The sequential decoder.

// The rows of the codec's own sequential decoder into an ARGB8888 image.
std::vector<uint8_t> codecRows(const std::vector<uint8_t>& bytes, int w, int h) {
  ByteStream s(bytes);
  DTImage* image = nullptr;
  EXPECT_EQ(util_createImage(nullptr, w, h, 0, argb8888, &image), QVB_OK);
  QvbScanProc* p = nullptr;
  EXPECT_EQ(qvbimagescanproc_create(image, &p), QVB_OK);
  SeqdecJpegContext* c = nullptr;
  SeqdecJpegProgressiveContext* pc = nullptr;
  DRESULT r = seqdec_jpeg_baseline_create(s.get(), nullptr, &c);
  if (r == QVB_E_UNSUPPORTED_CODING) {
    // The baseline attempt has already read from the stream, so it has to go back to the start
    // before the progressive decoder reads the header.
    EXPECT_EQ(dtstream_seek(s.get(), 0), QVB_OK);
    r = seqdec_jpeg_progressive_create(s.get(), nullptr, &pc);
  }
  EXPECT_EQ(r, QVB_OK);
  QvbSeqDecoder* d = nullptr;
  // Exactly the context that was created is passed on, with its own header. The cast to void
  // pointer gives both arms of the conditional a common type.
  EXPECT_EQ(qvbseqdec_jpegCreate(p, pc ? static_cast<void*>(pc) : c, pc ? pc->header : c->header, 1, 0, &d), QVB_OK);
  uint32_t status = QVBSEQDEC_STATUS_AGAIN;
  // status starts at AGAIN to enter the loop. If d was not created, or a step fails before the
  // end, status does not become DONE and the check after the loop reports it.
  while (d && status == QVBSEQDEC_STATUS_AGAIN) {
    if (d->preStep) d->preStep(d);
    r = d->decode(d, &status);
    if (r != QVB_OK) break;
  }
  EXPECT_EQ(status, QVBSEQDEC_STATUS_DONE);
  // Copied before the image is destroyed, by its row stride, so any padding at the end of a row
  // would be included.
  std::vector<uint8_t> out(image->buffer->data, image->buffer->data + size_t(image->scanline) * h);
  qvbseqdec_destroy(d);
  seqdec_jpeg_baseline_destroy(c);
  seqdec_jpeg_progressive_destroy(pc);
  qvbscanproc_destroy(p);
  util_destroyImage(image);
  return out;
}

// The rows of the adapter's sequential decoder. pieceSize 0: a buffer
// stream; else a chunk stream given the header whole, then pieceSize bytes
// each time a step asks for more.
struct SeqRun {
  DRESULT result = QVB_E_BAD_ARG;
  std::vector<uint8_t> rows;
};

SeqRun adapterRows(const std::vector<uint8_t>& bytes, int w, int h, uint32_t pieceSize) {
  SeqRun run;
  DTStream* stream = nullptr;
  DTBuffer whole{uint32_t(bytes.size()), const_cast<uint8_t*>(bytes.data())};
  // Holds the bytes of every chunk handed to the stream until the function returns, after the
  // stream has been destroyed. Each piece has its own allocation, so adding another does not move
  // earlier ones.
  std::vector<std::unique_ptr<std::vector<uint8_t>>> pieces;
  size_t offset = 0;
  if (!pieceSize) {
    EXPECT_EQ(dtstream_createBufferStream(&whole, whole.size, &stream), QVB_OK);
    // Marks everything as handed over, so feed never adds a chunk to a buffer stream.
    offset = bytes.size();
  } else {
    EXPECT_EQ(dtstream_createChunkStream(&stream), QVB_OK);
    // The header: up to the first entropy-coded byte, found by a parse.
    qvbjpegHeader* probe = nullptr;
    ByteStream s(bytes);
    EXPECT_EQ(qvbjpeg_createHeader(&probe), QVB_OK);
    EXPECT_EQ(qvbjpeg_parseHeader(s.get(), probe, 0), QVB_OK);
    offset = qvbjpeg_getFirstMCUPos(probe);
    qvbjpeg_destroyHeader(probe);
    pieces.push_back(std::make_unique<std::vector<uint8_t>>(bytes.begin(), bytes.begin() + offset));
    DTBuffer b{uint32_t(offset), pieces.back()->data()};
    EXPECT_EQ(dtstream_addChunk(stream, &b), QVB_OK);
  }
  // Adds the next piece, or declares the end when none is left. With 1000 bytes, a header of 600
  // and pieces of 1, the first 400 calls add a byte each and the next one ends the data.
  auto feed = [&]() {
    if (offset >= bytes.size()) return dtstream_endData(stream) == QVB_OK;
    // The last piece may be shorter: with 10 bytes left and a pieceSize of 16 it is 10.
    const size_t n = std::min<size_t>(pieceSize, bytes.size() - offset);
    pieces.push_back(std::make_unique<std::vector<uint8_t>>(bytes.begin() + offset, bytes.begin() + offset + n));
    DTBuffer b{uint32_t(n), pieces.back()->data()};
    offset += n;
    return dtstream_addChunk(stream, &b) == QVB_OK;
  };
  DTDecoderFactory* f = nullptr;
  DTDecoder* d = nullptr;
  DTImage* image = nullptr;
  DTSeqDecoder* seq = nullptr;
  DTIterator* it = nullptr;
  DRESULT r = dtlojpeg_createDecoderFactory(&f);
  if (r == QVB_OK) r = dtdecoderfactory_createDecoder(f, stream, &d);
  if (r == QVB_OK) r = dtdecoder_parseHeader(d, nullptr, nullptr);
  if (r == QVB_OK) r = util_createImage(nullptr, w, h, 0, argb8888, &image);
  if (r == QVB_OK) r = dtdecoder_getSeqDec(d, image, &seq);
  if (r == QVB_OK) {
    // Preparing the sequential decoder may be repeated after QVB_E_STREAM_MORE_DATA. The header
    // parse above may not, which is why a chunk stream starts with the complete header.
    do r = dtseqdec_prepare(seq);
    while (r == QVB_E_STREAM_MORE_DATA && feed());
  }
  if (r == QVB_OK) r = dtseqdec_decode(seq, &it);
  uint32_t guard = 0;
  while (r == QVB_OK && ++guard < 50000000) {
    r = qvbiterator_iterate(it);
    // A successful feed turns the request for data back into QVB_OK, so the loop steps the
    // iterator again. If feeding fails, the code stays and becomes the result.
    if (r == QVB_E_STREAM_MORE_DATA && feed()) r = QVB_OK;
  }
  run.result = r == QVB_DONE ? QVB_OK : r;
  // Taken on failure too, as long as the image was created; without one, rows stays empty.
  if (image) run.rows.assign(image->buffer->data, image->buffer->data + size_t(image->scanline) * h);
  // Torn down from the iterator back to the stream, users before what they use. Stages that were
  // not reached are still null here.
  qvbiterator_destroy(it);
  dtseqdec_destroy(seq);
  util_destroyImage(image);
  dtdecoder_destroy(d);
  dtdecoderfactory_destroy(f);
  dtstream_destroy(stream);
  return run;
}

TEST(DtLojpeg, SequentialRowsEqualTheCodecsDecodersWholeAndFedByteByByte) {
  for (const char* name : {"base420.jpg", "restart1.jpg", "grey.jpg", "prog420.jpg", "prog_cjpeg.jpg"}) {
    QV_REQUIRE_FIXTURES(name);
    SCOPED_TRACE(name);
    qvtest::LeakCheck leaks;
    const auto bytes = qvtest::fixture(name);
    const auto peer = qvtest::oracleDecode(bytes, qvtest::OracleSpace::kRgb, 1);
    ASSERT_TRUE(peer.error.empty());
    const std::vector<uint8_t> reference = codecRows(bytes, peer.width, peer.height);
    const SeqRun whole = adapterRows(bytes, peer.width, peer.height, 0);
    EXPECT_EQ(whole.result, QVB_OK);
    EXPECT_TRUE(whole.rows == reference);
    // A progressive context reads the header again from its start, which a
    // chunk stream cannot give back: those pictures are fed whole.
    if (std::string(name).rfind("prog", 0) != 0) {
      // Pieces of one byte make the decoder run out of data at every possible position, inside
      // codes and markers included, and the rows must still be the same.
      const SeqRun fed = adapterRows(bytes, peer.width, peer.height, 1);
      EXPECT_EQ(fed.result, QVB_OK);
      EXPECT_TRUE(fed.rows == reference);
    }
    // Against the oracle's RGB (ARGB bytes, alpha skipped), grey as RGB.
    std::vector<uint8_t> rgb, peerRgb;
    for (size_t i = 0; i < size_t(peer.width) * peer.height; ++i) {
      for (int c = 0; c < 3; ++c) {
        // Byte 0 of an ARGB pixel is alpha, so R, G and B are at 1, 2 and 3. The index takes rows
        // of exactly 4 * width bytes.
        rgb.push_back(whole.rows[i * 4 + 1 + c]);
        // A one-component peer pixel is repeated for R, G and B, matching what the decoder writes
        // for grey.
        peerRgb.push_back(peer.pixels[i * peer.components + (peer.components == 1 ? 0 : c)]);
      }
    }
    EXPECT_GE(qvtest::psnr(rgb.data(), peerRgb.data(), rgb.size()), 40.0);
  }
}

TEST(DtLojpeg, SequentialDecoderStates) {
  QV_REQUIRE_FIXTURES("base420.jpg");
  qvtest::LeakCheck leaks;
  Opened o(qvtest::fixture("base420.jpg"));
  ASSERT_EQ(o.parsed, QVB_OK);
  DTImage* image = nullptr;
  ASSERT_EQ(util_createImage(nullptr, 32, 32, 0, argb8888, &image), QVB_OK);
  DTSeqDecoder* seq = nullptr;
  ASSERT_EQ(dtdecoder_getSeqDec(o.decoder, image, &seq), QVB_OK);
  DTIterator* it = nullptr;
  EXPECT_EQ(dtseqdec_decode(seq, &it), QVB_E_WRONG_STATE);  // not prepared
  // A refused decode must leave the iterator pointer alone, so that a caller can destroy it
  // without checking the result.
  EXPECT_EQ(it, nullptr);
  EXPECT_EQ(dtseqdec_prepare(seq), QVB_OK);
  // Prepare and decode each succeed once and in this order; a repeated call is refused and does
  // not start again. A second pass needs a new sequential decoder.
  EXPECT_EQ(dtseqdec_prepare(seq), QVB_E_WRONG_STATE);
  EXPECT_EQ(dtseqdec_decode(seq, nullptr), QVB_OK);  // stepped to the end by the wrapper
  EXPECT_EQ(dtseqdec_decode(seq, nullptr), QVB_E_WRONG_STATE);
  dtseqdec_destroy(seq);
  DTSeqDecoder* bad = nullptr;
  EXPECT_EQ(dtlojpegseqdec_create(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), QVB_E_BAD_ARG);
  EXPECT_EQ(dtlojpegseqdec_create(&bad, nullptr, o.stream->get(), nullptr, nullptr, nullptr), QVB_E_BAD_ARG);
  // The refused creation must not leave a pointer behind that a caller might destroy.
  EXPECT_EQ(bad, nullptr);
  util_destroyImage(image);
}

// ---------------------------------------------------------------------------
// Hostile input and allocation failures.

// Open, parse, prepare and decode the whole picture in two layouts, and run
// the sequential decoder: the first error, or -255.
DRESULT wholePath(const std::vector<uint8_t>& bytes, int32_t format = DTIMAGEFORMAT_JPEG) {
  // Opened and Region release what they own on every early return below, which the allocation
  // sweep depends on.
  Opened o(bytes, format);
  if (o.created != QVB_OK) return o.created;
  if (o.parsed != QVB_OK) return o.parsed;
  DTSize size{};
  DRESULT r = dtdecoder_getImageSize(o.decoder, &size);
  if (r != QVB_OK) return r;
  void* iface = nullptr;
  r = dtdecoder_interfaceContext(o.decoder, DTIMAGEPROPERTY_IID, &iface);
  if (r != QVB_OK) return r;
  DTJpegImageProperties jp{};
  r = dtimageproperty_getJpegProperties(static_cast<DTImageProperty*>(iface), &jp);
  // Comes before the result is checked, because a call that failed halfway may already have filled
  // part of jp. The zeroed start makes this work even if nothing was filled.
  dtjpegimageproperties_deinit(&jp);
  if (r != QVB_OK) return r;
  {
    // The block ends the region decoder before the sequential decoder is created, so the two never
    // read the shared stream in turns here.
    Region region(o.decoder);
    if (region.made != QVB_OK) return region.made;
    if (region.prepared != QVB_OK) return region.prepared;
    for (int32_t mode : {bgra8888, rgb565}) {
      Image im;
      r = adapterRegion(region.r, {0, 0, ceilDiv(size.width, 2), ceilDiv(size.height, 2)}, 2, mode, &im);
      if (r != QVB_OK) return r;
    }
  }
  DTImage* image = nullptr;
  // At most 64 by 64: a picture of 500 by 40 gets an image of 64 by 40, so the sequential decoder
  // also runs into an image smaller than its picture.
  r = util_createImage(nullptr, std::min(size.width, 64), std::min(size.height, 64), 0, argb8888, &image);
  if (r != QVB_OK) return r;
  DTSeqDecoder* seq = nullptr;
  r = dtdecoder_getSeqDec(o.decoder, image, &seq);
  // From here on failures fall through instead of returning, because seq and image are raw
  // pointers that have to reach the two destroy calls below.
  if (r == QVB_OK) r = dtseqdec_prepare(seq);
  if (r == QVB_OK) r = dtseqdec_decode(seq, nullptr);
  dtseqdec_destroy(seq);
  util_destroyImage(image);
  return r;
}

TEST(DtLojpeg, HostileAndTruncatedFilesGiveClearCodes) {
  QV_REQUIRE_FIXTURES("base420.jpg", "prog420.jpg", "restart1.jpg");
  for (const char* name : {"base420.jpg", "prog420.jpg", "restart1.jpg"}) {
    SCOPED_TRACE(name);
    qvtest::LeakCheck leaks;
    const auto bytes = qvtest::fixture(name);
    // A fixed seed gives every run the same damage, so a trial number in a failure message can be
    // reproduced. It starts anew for each picture.
    std::mt19937 rng(7);
    // From little more than the start marker, through cuts near the front and a third of the file,
    // to a file lacking just its last two bytes, where a JPEG normally has its end marker.
    for (size_t cut : {size_t{2}, size_t{20}, size_t{300}, bytes.size() / 3, bytes.size() - 2}) {
      auto b = bytes;
      b.resize(cut);
      const DRESULT r = wholePath(b);
      EXPECT_TRUE(r == QVB_OK || r > 0) << cut << " gave " << r;
      // These bytes are all there will ever be, so a code that tells the caller to feed more and
      // try again would leave it waiting.
      EXPECT_NE(r, QVB_E_STREAM_MORE_DATA) << cut;
    }
    for (int trial = 0; trial < 40; ++trial) {
      auto b = bytes;
      // The first 20 trials damage bytes anywhere behind the start marker, headers and tables
      // included; the other 20 touch only the second half. For 1000 bytes those indices run from
      // 500 to 999.
      const size_t from = trial < 20 ? 2 : bytes.size() / 2;
      for (int k = 0; k < 6; ++k) b[from + rng() % (b.size() - from)] = uint8_t(rng());
      const DRESULT r = wholePath(b);
      EXPECT_TRUE(r == QVB_OK || r > 0) << trial << " gave " << r;
    }
  }
}

TEST(DtLojpeg, AllocationFailuresLeakNothing) {
  for (const char* name : {"base420.jpg", "prog420.jpg"}) {
    QV_REQUIRE_FIXTURES(name);
    SCOPED_TRACE(name);
    // Read outside the lambda, so loading the fixture takes no part in the sweep and each run gets
    // the same bytes.
    const auto bytes = qvtest::fixture(name);
    qvtest::allocFailSweep([&] { return wholePath(bytes); });
    qvtest::allocFailSweep([&] { return wholePath(bytes, DTIMAGEFORMAT_JPS); });
  }
}

}  // namespace
