// The random-access decoder object: creation over pictures of every
// sampling (geometry checked against an independent marker walk), the
// defaults, header ownership (adopted, re-read, borrowed from another
// decoder), refusals, the settings and accessors, and allocation failures.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "lojpeg_test_support.h"
#include "support/alloc_sweep.h"
#include "support/jpeg_scan.h"
#include "qvb/codecs/jpeg/randomaccess/lojpeg_convert.h"
#include "qvb/codecs/jpeg/randomaccess/lojpeg_decoder.h"
#include "qvf/base/qvberror.h"

namespace {

using qvtest::ByteStream;
using qvtest::FixtureDecoder;

TEST(LojpegDecoder, CreationOverEverySampling) {
  QV_REQUIRE_FIXTURES("base444.jpg", "base422.jpg", "base420.jpg", "hdr_s12.jpg", "hdr_s41.jpg", "grey.jpg", "hdr_rgb.jpg", "prog420.jpg", "hdr_cmyk.jpg");
  struct Case {
    const char* file;
    DRESULT result;
    bool progressive;
  } cases[] = {
      {"base444.jpg", QVB_OK, false},  {"base422.jpg", QVB_OK, false}, {"base420.jpg", QVB_OK, false},
      {"hdr_s12.jpg", QVB_OK, false},  {"hdr_s41.jpg", QVB_OK, false}, {"grey.jpg", QVB_OK, false},
      {"hdr_rgb.jpg", QVB_OK, false},  {"prog420.jpg", QVB_OK, true},  {"hdr_cmyk.jpg", QVB_E_NOT_SUPPORTED, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    qvtest::LeakCheck leaks;
    FixtureDecoder f(c.file);
    ASSERT_EQ(f.result, c.result);
    if (c.result != QVB_OK) {
      EXPECT_EQ(f.decoder, nullptr);
      continue;
    }
    LojpegDecoder* d = f.decoder;
    EXPECT_EQ(d->state, LOJPEG_STATE_HEADER);
    uint32_t mode = 0;
    EXPECT_EQ(lojpeg_getDecoderColormode(&mode, d), QVB_OK);
    EXPECT_EQ(mode, 64u);
    EXPECT_EQ(d->subsamplingMode, 1u);
    EXPECT_EQ(d->decodeMode, 0u);
    EXPECT_EQ(d->stream, f.stream->get());
    EXPECT_EQ(d->imageDataPosition, 0u);
    EXPECT_EQ(d->ownsHeader, 1u);
    EXPECT_EQ(d->base.header->mark, LOJPEG_OWN_HEADER_MARK);
    if (c.progressive) {
      EXPECT_EQ(d->transcodePending, 1u);
      EXPECT_EQ(d->transcodeStream, f.stream->get());
      EXPECT_EQ(d->cache, nullptr);
      EXPECT_EQ(lojpeg_getDecoderMcuSize(d), 0u);  // until the transcode
      EXPECT_EQ(lojpeg_getDecoderMcuWidth(d), 0u);
      EXPECT_EQ(lojpeg_setCacheSize(d, 4, 1), QVB_E_NOT_READY);
      EXPECT_EQ(lojpeg_setCacheSizeInPixels(d, 4096, 1), QVB_E_NOT_READY);
      continue;
    }
    // The oracle: sampling factors from an independent marker walk.
    const qvtest::BaselineScan scan = qvtest::parseBaseline(f.bytes);
    ASSERT_TRUE(scan.ok);
    int hmax = 1, vmax = 1, units = 0;
    for (const auto& comp : scan.comps) {
      const int h = scan.comps.size() == 1 ? 1 : comp.h, v = scan.comps.size() == 1 ? 1 : comp.v;
      hmax = std::max(hmax, h);
      vmax = std::max(vmax, v);
      units += h * v;
    }
    EXPECT_EQ(lojpeg_getDecoderMcuWidth(d), 8 * hmax);
    EXPECT_EQ(lojpeg_getDecoderMcuHeight(d), 8 * vmax);
    EXPECT_EQ(lojpeg_getDecoderMcuSize(d), 64 * units);
    EXPECT_EQ(d->base.blocksPerMcu, uint32_t(units));
    EXPECT_EQ(d->transcodePending, 0u);
    ASSERT_NE(d->cache, nullptr);
    EXPECT_EQ(lojpeg_getCacheSize(d->cache), 1u);
    EXPECT_EQ(lojpeg_getCacheScale(d->cache), 1u);
    EXPECT_EQ(lojpeg_getCacheMcuSize(d->cache), 64 * units);
    EXPECT_NE(d->mcuConverter, nullptr);
    uint32_t data = 0;
    EXPECT_EQ(lojpeg_getImageDataPosition(d, &data), QVB_OK);
    EXPECT_EQ(data, scan.dataStart);
    EXPECT_FALSE(lojpeg_isDecoderPrepared(d));
  }
}

// A fixture with the sampling byte of frame component 0 replaced.
std::vector<uint8_t> withFactors(const char* file, uint8_t factors, uint8_t expectOld) {
  std::vector<uint8_t> bytes = qvtest::fixture(file);
  size_t sof = 2;
  while (sof + 4 < bytes.size() && !(bytes[sof] == 0xFF && bytes[sof + 1] == 0xC0))
    sof += 2 + (size_t(bytes[sof + 2]) << 8 | bytes[sof + 3]);
  EXPECT_LT(sof + 12, bytes.size());
  if (sof + 12 >= bytes.size()) return {};
  EXPECT_EQ(bytes[sof + 11], expectOld);
  bytes[sof + 11] = factors;
  return bytes;
}

// A header the codec refuses to build an MCU for (Y 4x4 plus two chroma
// units: 18 data units) ends creation with the codec's code.
TEST(LojpegDecoder, RefusedGeometryEndsCreation) {
  QV_REQUIRE_FIXTURES("base420.jpg");
  const std::vector<uint8_t> bytes = withFactors("base420.jpg", 0x44, 0x22);
  ASSERT_FALSE(bytes.empty());
  qvtest::LeakCheck leaks;
  ByteStream s(bytes);
  LojpegDecoder* d = reinterpret_cast<LojpegDecoder*>(1);
  EXPECT_EQ(lojpeg_createDecoder(s.get(), nullptr, 0, &d), QVB_E_NOT_SUPPORTED);
  EXPECT_EQ(d, nullptr);
}

// A one-component frame is coded one 8x8 unit per MCU whatever factors it
// declares: geometry, layout and converter follow that, and the generic
// AYUV4444 converter reads the one plane only.
TEST(LojpegDecoder, OneComponentWithOtherFactors) {
  QV_REQUIRE_FIXTURES("grey.jpg");
  for (uint8_t factors : {0x12, 0x41, 0x22}) {
    SCOPED_TRACE(int(factors));
    const std::vector<uint8_t> bytes = withFactors("grey.jpg", factors, 0x11);
    ASSERT_FALSE(bytes.empty());
    ByteStream s(bytes);
    LojpegDecoder* d = nullptr;
    ASSERT_EQ(lojpeg_createDecoder(s.get(), nullptr, 0, &d), QVB_OK);
    EXPECT_EQ(lojpeg_getDecoderMcuWidth(d), 8u);
    EXPECT_EQ(lojpeg_getDecoderMcuHeight(d), 8u);
    EXPECT_EQ(lojpeg_getDecoderMcuSize(d), 64u);
    EXPECT_EQ(d->layoutComponents, 1u);
    EXPECT_EQ(d->mcuConverter, pixconv_MCU_YUV400ToAYUV4444);
    std::vector<uint8_t> block(64);
    for (int i = 0; i < 64; ++i) block[i] = uint8_t(3 * i);
    uint32_t px[64];
    lojpeg_mcuToAYUV4444Generic(block.data(), px, 32, d);
    for (int i = 0; i < 64; ++i) ASSERT_EQ(px[i], 0x808000FFu | uint32_t(3 * i) << 8) << i;
    lojpeg_destroyDecoder(d);
  }
}

TEST(LojpegDecoder, HeaderOwnership) {
  QV_REQUIRE_FIXTURES("base420.jpg", "prog420.jpg", "base444.jpg");
  qvtest::LeakCheck leaks;
  // A caller's baseline header is adopted and survives the decoder.
  {
    const std::vector<uint8_t> bytes = qvtest::fixture("base420.jpg");
    ByteStream s(bytes);
    qvbjpegHeader* h = nullptr;
    ASSERT_EQ(qvbjpeg_createHeader(&h), QVB_OK);
    ASSERT_EQ(qvbjpeg_parseHeader(s.get(), h, 0), QVB_OK);
    LojpegDecoder* d = nullptr;
    ASSERT_EQ(lojpeg_createDecoder(s.get(), h, 0, &d), QVB_OK);
    qvbjpegHeader* got = nullptr;
    EXPECT_EQ(lojpeg_getDecoderHeader(d, &got), QVB_OK);
    EXPECT_EQ(got, h);
    EXPECT_EQ(d->ownsHeader, 0u);
    EXPECT_EQ(h->mark, 0u);  // the caller's word is left alone
    lojpeg_destroyDecoder(d);
    EXPECT_EQ(h->width, 227);
    qvbjpeg_destroyHeader(h);
  }
  // A caller's progressive header is read again from where its parse began;
  // the decoder's own copy goes with the decoder, the caller's stays.
  {
    const std::vector<uint8_t> bytes = qvtest::fixture("prog420.jpg");
    ByteStream s(bytes);
    qvbjpegHeader* h = nullptr;
    ASSERT_EQ(qvbjpeg_createHeader(&h), QVB_OK);
    ASSERT_EQ(qvbjpeg_parseHeader(s.get(), h, 0), QVB_OK);
    ASSERT_TRUE(qvbjpeg_isProgressive(h));
    LojpegDecoder* d = nullptr;
    ASSERT_EQ(lojpeg_createDecoder(s.get(), h, 0, &d), QVB_OK);
    EXPECT_NE(d->base.header, h);
    EXPECT_EQ(d->ownsHeader, 1u);
    EXPECT_EQ(d->base.header->width, h->width);
    EXPECT_EQ(d->base.header->firstMcuPos, h->firstMcuPos);
    EXPECT_EQ(d->transcodePending, 1u);
    lojpeg_destroyDecoder(d);
    EXPECT_EQ(h->width, 227);
    qvbjpeg_destroyHeader(h);
  }
  // A header taken from another decoder carries the own-header mark; the
  // borrower never frees it.
  {
    FixtureDecoder a("base444.jpg");
    ASSERT_EQ(a.result, QVB_OK);
    qvbjpegHeader* h = nullptr;
    ASSERT_EQ(lojpeg_getDecoderHeader(a.decoder, &h), QVB_OK);
    ASSERT_EQ(h->mark, LOJPEG_OWN_HEADER_MARK);
    ByteStream s(a.bytes);
    LojpegDecoder* b = nullptr;
    ASSERT_EQ(lojpeg_createDecoder(s.get(), h, 0, &b), QVB_OK);
    lojpeg_destroyDecoder(b);
    EXPECT_EQ(h->width, 227);  // still alive: AddressSanitizer would report a use after free
  }
  lojpeg_destroyDecoder(nullptr);
}

// An owner may free the stream first: destroying the decoder afterwards,
// even in the middle of a preparation, must not touch it.
TEST(LojpegDecoder, DestroyNeverTouchesTheStream) {
  QV_REQUIRE_FIXTURES("base420.jpg");
  qvtest::LeakCheck leaks;
  const std::vector<uint8_t> bytes = qvtest::fixture("base420.jpg");
  auto* s = new ByteStream(bytes);
  LojpegDecoder* d = nullptr;
  ASSERT_EQ(lojpeg_createDecoder(s->get(), nullptr, 1, &d), QVB_OK);
  d->state = LOJPEG_STATE_PREPARING;
  delete s;
  lojpeg_destroyDecoder(d);  // AddressSanitizer reports any touch of the freed stream
}

TEST(LojpegDecoder, AllocationFailuresLeakNothing) {
  QV_REQUIRE_FIXTURES("base420.jpg", "prog420.jpg", "hdr_cmyk.jpg");
  for (const char* file : {"base420.jpg", "prog420.jpg", "hdr_cmyk.jpg"}) {
    SCOPED_TRACE(file);
    const std::vector<uint8_t> bytes = qvtest::fixture(file);
    ASSERT_FALSE(bytes.empty());
    const DRESULT final = std::string(file) == "hdr_cmyk.jpg" ? QVB_E_NOT_SUPPORTED : QVB_OK;
    qvtest::allocFailSweep([&]() -> DRESULT {
      ByteStream s(bytes);
      if (s.result() != QVB_OK) return s.result();
      LojpegDecoder* d = nullptr;
      DRESULT r = lojpeg_createDecoder(s.get(), nullptr, 0, &d);
      if (r == QVB_OK && !d->transcodePending) r = lojpeg_setCacheSize(d, 40, 2);
      lojpeg_destroyDecoder(d);
      return r == final ? QVB_OK : r;
    });
  }
}

TEST(LojpegDecoder, SettingsAndAccessors) {
  QV_REQUIRE_FIXTURES("base420.jpg");
  FixtureDecoder f("base420.jpg");
  ASSERT_EQ(f.result, QVB_OK);
  LojpegDecoder* d = f.decoder;

  // Prefetch changes only up to the allocated state.
  lojpeg_setPrefetchFlag(d, 1);
  EXPECT_EQ(d->prefetch, 1u);
  d->state = LOJPEG_STATE_PREPARING;  // as a started preparation leaves it
  lojpeg_setPrefetchFlag(d, 0);
  EXPECT_EQ(d->prefetch, 1u);
  d->state = LOJPEG_STATE_HEADER;

  // The compressed index is taken only with both a size and data.
  uint8_t index[4] = {1, 2, 3, 4};
  const DTBuffer empty{0, index}, none{4, nullptr}, good{4, index};
  lojpeg_setCompressedIndex(d, &empty, 7);
  lojpeg_setCompressedIndex(d, &none, 7);
  EXPECT_EQ(d->compressedIndexPresent, 0u);
  lojpeg_setCompressedIndex(d, &good, 0x00120034u);
  EXPECT_EQ(d->compressedIndexPresent, 1u);
  EXPECT_EQ(d->compressedIndex, index);
  EXPECT_EQ(d->compressedIndexSize, 4u);
  EXPECT_EQ(d->compressedIndexCheck, 0x00120034u);

  // Cache sizing in pixels saturates at 65,535 entries (MCU area 256).
  struct Sizing {
    uint32_t pixels;
    uint16_t entries;
  } sizes[] = {{0, 1}, {256 * 5 + 255, 5}, {256u * 65535u, 65535}, {256u * 65536u, 65535}, {256u * 70000u, 65535}};
  for (const Sizing& s : sizes) {
    EXPECT_EQ(lojpeg_setCacheSizeInPixels(d, s.pixels, 2), QVB_OK);
    EXPECT_EQ(lojpeg_getCacheSize(d->cache), s.entries) << s.pixels;
  }

  // Subsampling mode: 3 above 1; changes re-size the cache's blocks.
  EXPECT_EQ(lojpeg_setSubsamplingMode(d, 2), QVB_E_BAD_ARG);
  EXPECT_EQ(lojpeg_setCacheSize(d, 3, 2), QVB_OK);
  LojpegCache* same = d->cache;
  EXPECT_EQ(lojpeg_setSubsamplingMode(d, 1), QVB_OK);  // unchanged
  EXPECT_EQ(d->cache, same);
  EXPECT_EQ(lojpeg_setSubsamplingMode(d, 0), QVB_OK);
  EXPECT_EQ(lojpeg_getCacheMcuSize(d->cache), 768u);
  EXPECT_EQ(lojpeg_getCacheSize(d->cache), 3u);
  EXPECT_EQ(lojpeg_getCacheScale(d->cache), 2u);
  EXPECT_EQ(lojpeg_setSubsamplingMode(d, 1), QVB_OK);
  EXPECT_EQ(lojpeg_getCacheMcuSize(d->cache), 384u);

  // Decode modes above 2 decode as 2.
  lojpeg_setDecodeMode(d, 9);
  EXPECT_EQ(d->decodeMode, 2u);
}

TEST(LojpegDecoder, Comments) {
  QV_REQUIRE_FIXTURES("hdr_com.jpg");
  FixtureDecoder f("hdr_com.jpg");
  ASSERT_EQ(f.result, QVB_OK);
  LojpegDecoder* d = f.decoder;
  ASSERT_EQ(lojpeg_getNumberOfComments(d), 2u);
  const std::string second = "second, longer comment";
  ASSERT_EQ(lojpeg_getCommentLength(d, 1), second.size());
  EXPECT_EQ(std::memcmp(lojpeg_getComment(d, 1), second.data(), second.size()), 0);
  EXPECT_EQ(lojpeg_getComment(d, 2), nullptr);
  EXPECT_EQ(lojpeg_getCommentLength(d, 2), 0u);
  EXPECT_EQ(lojpeg_getComment(d, 0xFFFFFFFFu), nullptr);
}

}  // namespace
