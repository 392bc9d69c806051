// The header record: its life, the derived facts (colour type, quality,
// stereo rectangles, property records) and the byte probes.
#include <gtest/gtest.h>

#include <cstring>

#include "support/alloc_sweep.h"
#include "hdr_test_util.h"
#include "support/paths.h"
#include "qvf/osil/oslmem.h"

using namespace hdrtest;

namespace {

// Owns one header for a test's scope. The constructor checks with EXPECT, since gtest's ASSERT
// macros return from the function and can't be used in a constructor, so a failed create leaves h
// null and the test body goes on.
struct HeaderPtr {
  qvbjpegHeader* h = nullptr;
  HeaderPtr() { EXPECT_EQ(qvbjpeg_createHeader(&h), QVB_OK); }
  ~HeaderPtr() { qvbjpeg_destroyHeader(h); }
  qvbjpegHeader* operator->() { return h; }
};

TEST(JpegHeaderRecord, FreshRecordAndLife) {
  qvtest::allocFailSweep([] {
    // A failure may come at the create or at either table call. The lambda destroys the header on
    // each path where it exists and hands back the last code.
    qvbjpegHeader* h = nullptr;
    DRESULT r = qvbjpeg_createHeader(&h);
    if (r != QVB_OK) {
      EXPECT_EQ(h, nullptr);
      return r;
    }
    EXPECT_EQ(qvbjpeg_getHeaderWidth(h), 0);
    EXPECT_EQ(qvbjpeg_getColorSpacing(h), 0u);
    EXPECT_EQ(qvbjpeg_getJPGColorType(h), uint32_t(QVBJPEG_COLOR_YCC));
    EXPECT_EQ(qvbjpeg_getDecoderQuality(h), 0u);  // no tables: no estimate
    EXPECT_EQ(getComponentIndex(h, 0), -1);
    uint8_t table[64];
    std::memset(table, 3, sizeof table);
    r = qvbjpeg_setQuantizationTable(h, table, 1);
    if (r == QVB_OK) {
      // Changing the caller's array between the two calls tells the copies apart: a header that
      // kept the pointer would show 9 in the failure branch too, where 3 is expected.
      table[0] = 9;
      r = qvbjpeg_setQuantizationTable(h, table, 1);  // replaces the first copy
      if (r == QVB_OK) EXPECT_EQ(qvbjpeg_getHeaderQuantizationTable(h, 1)[0], 9);
      else EXPECT_EQ(qvbjpeg_getHeaderQuantizationTable(h, 1)[0], 3);  // the old one stays
    }
    qvbjpeg_destroyHeader(h);
    return r;
  });
  qvbjpeg_destroyHeader(nullptr);
  EXPECT_EQ(qvbjpeg_getNumberOfComponents(0), 0u);
  // The count follows the bytes in use: 0x221111 holds 22, 11 and 11, so three components, and a
  // zero id has none.
  EXPECT_EQ(qvbjpeg_getNumberOfComponents(0x221111), 3u);
  EXPECT_EQ(qvbjpeg_getNumberOfComponents(0x11111111), 4u);
}

TEST(JpegHeaderRecord, ComponentIndex) {
  HeaderPtr h;
  h->componentCount = 3;
  // Id 2 stands twice and the lower index wins. Id 7 is stored at index 3, but with a count of 3
  // the search must stop at index 2.
  std::memcpy(h->componentIds, "\x01\x02\x02\x07", 4);
  EXPECT_EQ(getComponentIndex(h.h, 1), 0);
  EXPECT_EQ(getComponentIndex(h.h, 2), 1);
  EXPECT_EQ(getComponentIndex(h.h, 7), -1);  // beyond the frame's count
  EXPECT_EQ(getComponentIndex(h.h, 9), -1);
}

TEST(JpegHeaderRecord, ColorTypeAndStandardProperties) {
  // With three components app0 outranks adobe: the row with both flags and ids "rgb" is still type
  // 1. With adobe alone the transform decides, 0 giving type 2 and 1 giving type 1 even for "rgb".
  // With neither flag the ids decide, in either letter case, so "Rgb" is type 2 and "rgc" type 1.
  // With four components and adobe set, transform 0 gives 5, and both 2 and 7 give 4.
  struct Case {
    uint32_t count, app0, adobe;
    uint8_t transform;
    const char* ids;
    uint32_t type, mode, bpp;
  } cases[] = {
      {1, 0, 0, 0, "\x01", 1, 0x2001, 24},    {3, 1, 1, 0, "rgb", 1, 0x2001, 24},
      {3, 0, 1, 0, "\x01\x02\x03", 2, 0x8, 24}, {3, 0, 1, 1, "rgb", 1, 0x2001, 24},
      {3, 0, 0, 0, "rgb", 2, 0x8, 24},         {3, 0, 0, 0, "RGB", 2, 0x8, 24},
      {3, 0, 0, 0, "Rgb", 2, 0x8, 24},          {3, 0, 0, 0, "rgc", 1, 0x2001, 24},
      {4, 0, 0, 0, "1234", 3, 0, 32},          {4, 1, 1, 0, "1234", 5, 0, 32},
      {4, 0, 1, 2, "1234", 4, 0, 32},          {4, 0, 1, 7, "1234", 4, 0, 32},
  };
  for (const auto& c : cases) {
    HeaderPtr h;
    h->componentCount = c.count;
    h->app0Flag = c.app0;
    h->adobeFlag = c.adobe;
    h->adobeTransform = c.transform;
    // Copies the ids without the terminator, so the one-component row sets a single byte.
    std::memcpy(h->componentIds, c.ids, std::strlen(c.ids));
    EXPECT_EQ(qvbjpeg_getJPGColorType(h.h), c.type) << c.count << " " << c.ids;
    DTStandardProperties p{};
    ASSERT_EQ(qvbjpeg_getStandardProperties(h.h, &p), QVB_OK);
    EXPECT_EQ(p.format, 1u);
    EXPECT_EQ(p.colorMode, c.mode);
    EXPECT_EQ(p.bitsPerPixel, c.bpp);
    EXPECT_EQ(p.alpha + p.interlaced, 0u);
  }
}

TEST(JpegHeaderRecord, QualityEstimate) {
  // Alone, a last entry of 99 gives 51 and one of 1 gives 100. Together they give 75, as four
  // tables of 50 do, so the estimate combines the tables that are set and doesn't take just the
  // first or the coarsest.
  struct Case {
    std::vector<uint8_t> lastEntries;  // one per table
    uint32_t quality;
  } cases[] = {{{99}, 51}, {{1}, 100}, {{255}, 19}, {{99, 1}, 75}, {{50, 50, 50, 50}, 75}};
  for (const auto& c : cases) {
    HeaderPtr h;
    for (size_t i = 0; i < c.lastEntries.size(); ++i) {
      uint8_t t[64];
      std::memset(t, 1, sizeof t);
      // The other 63 entries stay 1 in each table, so the rows differ only in the last entry and
      // in how many slots are filled.
      t[63] = c.lastEntries[i];
      ASSERT_EQ(qvbjpeg_setQuantizationTable(h.h, t, uint32_t(i)), QVB_OK);
    }
    EXPECT_EQ(qvbjpeg_getDecoderQuality(h.h), c.quality) << int(c.lastEntries[0]);
  }
}

// Field order follows leftEye and rightEye, whose elements 0 to 3 are x, y, width and height. Four
// int32_t members leave no padding, which the memcmp checks below need.
struct Rect {
  int32_t x, y, w, h;
};
// Empty rectangles pass, even on the far edge, as with {0, 60, 100, 0} in a frame 60 high. The
// sums are made in 64 bits because x plus width could overflow int32_t before the comparison.
bool inside(const int32_t* r, int32_t W, int32_t H) {
  return r[0] >= 0 && r[1] >= 0 && r[2] >= 0 && r[3] >= 0 && int64_t(r[0]) + r[2] <= W && int64_t(r[1]) + r[3] <= H;
}

TEST(JpegHeaderRecord, StereoLayouts) {
  // In the stereo rows the descriptor's top byte is the gap between the views. 0x0A000201 in a
  // frame 100 wide leaves (100 - 10) / 2 = 45 for each view, the right one at 0 and the left one
  // at 100 - 45 = 55. An odd remainder widens the gap: 0x0B gives 44 and a start of 56. With 0x04
  // in the next byte the left view comes first, so 0x05040301 puts it at y 0 and the right one at
  // 60 - 27 = 33.
  struct Case {
    uint32_t jps, descriptor;
    DRESULT r;
    // A low byte of 0 gives stereo 0, and the next byte then picks the eyes that get the full
    // frame: 0 both, 1 left, 2 right, while 3 is refused. A gap of 59 in a height of 60 is still
    // accepted, with views of height (60 - 59) / 2 = 0, whereas 60 is refused.
    uint32_t stereo;
    Rect left, right;
    uint32_t interleaved, anaglyph, leftFirst, halfH, halfW;
  } cases[] = {
      // No JPS segment: side by side without separation.
      {0, 0, QVB_OK, 1, {50, 0, 50, 60}, {0, 0, 50, 60}, 0, 0, 0, 0, 0},
      {1, 0x00000201, QVB_OK, 1, {50, 0, 50, 60}, {0, 0, 50, 60}, 0, 0, 0, 0, 0},
      {1, 0x00040201, QVB_OK, 1, {0, 0, 50, 60}, {50, 0, 50, 60}, 0, 0, 0, 0, 0},
      {1, 0x0A000201, QVB_OK, 1, {55, 0, 45, 60}, {0, 0, 45, 60}, 0, 0, 0, 0, 0},
      {1, 0x0B030201, QVB_OK, 1, {56, 0, 44, 60}, {0, 0, 44, 60}, 0, 0, 0, 1, 1},
      {1, 0x00000301, QVB_OK, 1, {0, 30, 100, 30}, {0, 0, 100, 30}, 0, 0, 0, 0, 0},
      {1, 0x05040301, QVB_OK, 1, {0, 0, 100, 27}, {0, 33, 100, 27}, 0, 0, 0, 0, 0},
      {1, 0x00000101, QVB_OK, 1, {0, 1, 100, 59}, {0, 0, 100, 59}, 1, 0, 0, 0, 0},
      {1, 0x00040401, QVB_OK, 1, {0, 0, 100, 60}, {0, 0, 100, 60}, 0, 1, 1, 0, 0},
      {1, 0x00000000, QVB_OK, 0, {0, 0, 100, 60}, {0, 0, 100, 60}, 0, 0, 0, 0, 0},
      {1, 0x00000100, QVB_OK, 0, {0, 0, 100, 60}, {0, 0, 0, 0}, 0, 0, 0, 0, 0},
      {1, 0x00000200, QVB_OK, 0, {0, 0, 0, 0}, {0, 0, 100, 60}, 0, 0, 0, 0, 0},
      {1, 0x00000300, QVB_E_NOT_SUPPORTED, 0, {}, {}, 0, 0, 0, 0, 0},
      {1, 0x00000501, QVB_E_NOT_SUPPORTED, 0, {}, {}, 0, 0, 0, 0, 0},
      {1, 0x00000202, QVB_E_NOT_SUPPORTED, 0, {}, {}, 0, 0, 0, 0, 0},
      // A separation as wide (or high) as the frame leaves no views.
      {1, 0x64000201, QVB_E_NOT_SUPPORTED, 0, {}, {}, 0, 0, 0, 0, 0},
      {1, 0xFF000201, QVB_E_NOT_SUPPORTED, 0, {}, {}, 0, 0, 0, 0, 0},
      {1, 0x3C000301, QVB_E_NOT_SUPPORTED, 0, {}, {}, 0, 0, 0, 0, 0},
      {1, 0x3B000301, QVB_OK, 1, {0, 60, 100, 0}, {0, 0, 100, 0}, 0, 0, 0, 0, 0},
  };
  for (const auto& c : cases) {
    // Declared before the header so that it is destroyed after it, when the header's own memory
    // has been released.
    qvtest::LeakCheck leaks;
    HeaderPtr h;
    h->width = 100;
    h->height = 60;
    h->jpsFlag = c.jps;
    h->jpsDescriptor = c.descriptor;
    h->mpfFlag = 1;
    DTJpegImageProperties p{};
    ASSERT_EQ(qvbjpeg_getJpegProperties(h.h, &p), c.r) << std::hex << c.descriptor;
    // A refused layout hands over no buffers. Nothing is freed on this path, so whatever the call
    // allocated must already be gone.
    if (c.r != QVB_OK) continue;
    const Rect l{p.leftEye[0], p.leftEye[1], p.leftEye[2], p.leftEye[3]};
    const Rect r{p.rightEye[0], p.rightEye[1], p.rightEye[2], p.rightEye[3]};
    EXPECT_EQ(std::memcmp(&l, &c.left, sizeof l), 0) << std::hex << c.descriptor << std::dec << " left " << l.x
                                                     << "," << l.y << "," << l.w << "," << l.h;
    EXPECT_EQ(std::memcmp(&r, &c.right, sizeof r), 0) << std::hex << c.descriptor;
    EXPECT_TRUE(inside(p.leftEye, 100, 60) && inside(p.rightEye, 100, 60)) << std::hex << c.descriptor;
    EXPECT_EQ(p.jpsFlag, c.jps);
    EXPECT_EQ(p.stereo, c.stereo);
    EXPECT_EQ(p.interleaved, c.interleaved);
    EXPECT_EQ(p.anaglyph, c.anaglyph);
    EXPECT_EQ(p.anaglyphLeftFirst, c.leftFirst);
    EXPECT_EQ(p.halfHeight, c.halfH);
    EXPECT_EQ(p.halfWidth, c.halfW);
    EXPECT_EQ(p.mpf, 1u);
    // On success the caller owns the buffers and the two arrays that hold them. The arrays go
    // last, because the loops still read the pointers from them.
    for (uint32_t i = 0; i < p.huffmanBufferCount; ++i) util_destroyBuffer(p.huffmanBuffers[i]);
    for (uint32_t i = 0; i < p.quantBufferCount; ++i) util_destroyBuffer(p.quantBuffers[i]);
    oslmem_free(p.huffmanBuffers);
    oslmem_free(p.quantBuffers);
  }
}

TEST(JpegHeaderRecord, PropertiesCopyTheTables) {
  qvbjpegHeader* h = nullptr;
  ASSERT_EQ(parse(minimalGrey(), &h), QVB_OK);
  uint8_t q[64];
  std::memset(q, 5, sizeof q);
  ASSERT_EQ(qvbjpeg_setQuantizationTable(h, q, 3), QVB_OK);  // slot 3 is not exported
  h->jpsFlag = 1;
  h->jpsDescriptor = 0x99;  // unknown type: buffers are made, then dropped
  DTJpegImageProperties p{};
  {
    // The inner block ends the leak check right after the refused call, before the sweep starts
    // allocating. The header was made earlier and outlives it.
    qvtest::LeakCheck leaks;
    EXPECT_EQ(qvbjpeg_getJpegProperties(h, &p), QVB_E_NOT_SUPPORTED);
  }
  // With the flag clear the descriptor, still 0x99, must no longer count, which leaves allocation
  // as the reason for a failure in the sweep.
  h->jpsFlag = 0;
  qvtest::allocFailSweep([&] {
    DTJpegImageProperties pr{};
    const DRESULT r = qvbjpeg_getJpegProperties(h, &pr);
    // Nothing is released here, so a call that fails halfway has to free the buffers it had
    // already made.
    if (r != QVB_OK) return r;
    EXPECT_EQ(pr.samplingId, 0x110000u);
    // DC tables come first and AC tables start at index 3. Slots without a table still get a
    // buffer, of size 0, so the cleanup loops run over all six and all three entries.
    EXPECT_EQ(pr.huffmanBufferCount, 6u);
    EXPECT_EQ(pr.quantBufferCount, 3u);
    const Bytes dc = stdDcLuma(), ac = smallAc();
    EXPECT_EQ(pr.huffmanBuffers[0]->size, dc.size());
    EXPECT_EQ(std::memcmp(pr.huffmanBuffers[0]->data, dc.data(), dc.size()), 0);
    EXPECT_EQ(pr.huffmanBuffers[1]->size, 0u);
    EXPECT_EQ(pr.huffmanBuffers[3]->size, ac.size());
    EXPECT_EQ(std::memcmp(pr.huffmanBuffers[3]->data, ac.data(), ac.size()), 0);
    EXPECT_EQ(pr.quantBuffers[0]->size, 64u);
    EXPECT_EQ(pr.quantBuffers[2]->size, 0u);
    for (uint32_t i = 0; i < 6; ++i) util_destroyBuffer(pr.huffmanBuffers[i]);
    for (uint32_t i = 0; i < 3; ++i) util_destroyBuffer(pr.quantBuffers[i]);
    oslmem_free(pr.huffmanBuffers);
    oslmem_free(pr.quantBuffers);
    return r;
  });
  qvbjpeg_destroyHeader(h);
}

// --- Probes ------------------------------------------------------------------

TEST(JpegProbes, ImageDataOffset) {
  Jpeg j;
  // Fill bytes before a marker and a lone RST0, which has no length field, must both be stepped
  // over on the way to SOS.
  j.raw({0xFF, 0xFF}).seg(0xE0, str("JFXX", true)).raw({0xFF, 0xD0});
  Jpeg g = greyPrefix();
  // Starts at byte 2 to leave out the prefix's own SOI, since j already has one.
  j.raw(Bytes(g.bytes.begin() + 2, g.bytes.end()));
  const uint32_t sosAt = uint32_t(j.bytes.size());
  j.sos({{1, 0x00}});
  const uint32_t dataAt = uint32_t(j.bytes.size());
  j.entropyAndEoi();

  DTBuffer buf{uint32_t(j.bytes.size()), j.bytes.data()};
  uint32_t off = 0;
  ASSERT_EQ(qvbjpeg_getImageDataOffsetFromBuffer(&buf, &off), QVB_OK);
  EXPECT_EQ(off, sosAt + 2);  // the SOS length field

  const std::string path = qvtest::scratchPath("hdr_offset.jpg");
  qvtest::writeFile(path, j.bytes);
  off = 0;
  ASSERT_EQ(qvbjpeg_getImageDataOffset(path.c_str(), &off), QVB_OK);
  // The two probes answer differently for the same picture: the buffer one stops at the SOS length
  // field, the file one at the first byte of entropy data.
  EXPECT_EQ(off, dataAt);

  // Both probes agree on malformed bytes: no SOI, a non-FF byte where a marker should start, or a
  // segment length below 2. They differ where the input runs out, which the file probe reports as
  // a read error. A single FF is therefore "no SOI" in a buffer and a failed read in a file.
  struct Case {
    Bytes bytes;
    DRESULT buffer, file;
  } cases[] = {
      {{0x00, 0xD8, 0xFF, 0xDA, 0, 2}, QVB_E_JPEG_NO_SOI, QVB_E_JPEG_NO_SOI},
      {{0xFF, 0xD8, 0x12, 0xDA, 0, 2}, QVB_E_CORRUPT, QVB_E_CORRUPT},
      {{0xFF, 0xD8, 0xFF, 0xE0, 0, 1}, QVB_E_CORRUPT, QVB_E_CORRUPT},
      {{0xFF, 0xD8, 0xFF, 0xE0, 0, 4, 0}, QVB_E_JPEG_END_IN_MARKERS, QVB_E_FILE_READ},
      {{0xFF, 0xD8, 0xFF, 0xE0, 0}, QVB_E_JPEG_END_IN_MARKERS, QVB_E_FILE_READ},
      {{0xFF}, QVB_E_JPEG_NO_SOI, QVB_E_FILE_READ},
  };
  for (auto& c : cases) {
    DTBuffer b{uint32_t(c.bytes.size()), c.bytes.data()};
    // A nonzero start value shows that a failing call resets the offset to 0.
    off = 7;
    EXPECT_EQ(qvbjpeg_getImageDataOffsetFromBuffer(&b, &off), c.buffer);
    EXPECT_EQ(off, 0u);
    qvtest::writeFile(path, c.bytes);
    EXPECT_EQ(qvbjpeg_getImageDataOffset(path.c_str(), &off), c.file);
  }
  EXPECT_EQ(qvbjpeg_getImageDataOffset(qvtest::scratchPath("no_such_file.jpg").c_str(), &off), QVB_E_FILE_OPEN);
}

TEST(JpegProbes, FileSize) {
  const Bytes base = minimalGrey();
  auto withTail = [](Bytes b, const Bytes& tail) {
    b.insert(b.end(), tail.begin(), tail.end());
    return b;
  };
  // Entropy data with a fill run before EOI.
  Bytes fillEoi = minimalGrey();
  // Cuts off the two EOI bytes, then puts back EOI with two fill bytes ahead of it. The expected
  // size counts them, so it is two more than the plain picture's.
  fillEoi.resize(fillEoi.size() - 2);
  fillEoi.insert(fillEoi.end(), {0xFF, 0xFF, 0xFF, 0xD9});
  // An APP segment holding FF D9, and a DHT between scans holding FF D9.
  Jpeg app;
  app.seg(0xE5, {0xFF, 0xD9, 0xFF});
  app.raw(Bytes(base.begin() + 2, base.end()));
  Jpeg prog = greyPrefix();
  // The RST0 inside the first scan must not end it, and the FF D9 in the 0xFE segment must be
  // jumped over by its length. Only the last FF D9 ends the picture.
  prog.sos({{1, 0x00}}).raw({0x11, 0xFF, 0xD0, 0x22});
  prog.seg(0xFE, {0xFF, 0xD9}).sos({{1, 0x00}}).raw({0x33, 0xFF, 0xD9});

  struct Case {
    const char* name;
    Bytes bytes;
    DRESULT r;
    uint32_t size;
  } cases[] = {
      {"plain", base, QVB_OK, uint32_t(base.size())},
      {"with a trailer", withTail(base, {0xFF, 0xD8, 0xFF, 0xD9, 1, 2, 3}), QVB_OK, uint32_t(base.size())},
      {"fill before EOI", fillEoi, QVB_OK, uint32_t(fillEoi.size())},
      {"FF D9 inside APP", app.bytes, QVB_OK, uint32_t(app.bytes.size())},
      {"FF D9 inside a segment between scans", prog.bytes, QVB_OK, uint32_t(prog.bytes.size())},
      {"nine bytes", Bytes(base.begin(), base.begin() + 9), QVB_E_CORRUPT, 0},
      {"no SOI", withTail({0xFF, 0xD9}, Bytes(base.begin() + 2, base.end())), QVB_E_JPEG_NO_SOI, 0},
      {"ends in the markers", Bytes(base.begin(), base.begin() + 40), QVB_E_JPEG_END_IN_MARKERS, 0},
      {"ends in the entropy data", Bytes(base.begin(), base.end() - 2), QVB_E_JPEG_END_IN_ENTROPY, 0},
      {"ends in a segment between scans", Bytes(prog.bytes.begin(), prog.bytes.end() - 12), QVB_E_JPEG_END_IN_ENTROPY, 0},
  };
  for (auto& c : cases) {
    DTBuffer b{uint32_t(c.bytes.size()), c.bytes.data()};
    // Failures must overwrite the 77 with 0.
    uint32_t size = 77;
    EXPECT_EQ(qvbjpeg_getJpegFileSize(&b, &size), c.r) << c.name;
    EXPECT_EQ(size, c.size) << c.name;
  }
  // Every truncation of a real file gives a code, never a size past the cut.
  const Bytes real = qvtest::readFile(qvtest::fixturePath("restart.jpg"));
  ASSERT_FALSE(real.empty());
  // Starts at 10 because shorter input is refused for its length alone, as the nine-byte row
  // shows. Any error code will do here, since the cut may fall in the markers or in the entropy
  // data.
  for (size_t n = 10; n < real.size(); n += 7) {
    DTBuffer b{uint32_t(n), const_cast<uint8_t*>(real.data())};
    uint32_t size = 0;
    EXPECT_NE(qvbjpeg_getJpegFileSize(&b, &size), QVB_OK) << n;
  }
  // Two pictures back to back: the size must stop at the first EOI and not run on to the last. The
  // check below also needs a fixture without bytes after its EOI.
  Bytes two = withTail(real, real);
  DTBuffer b{uint32_t(two.size()), two.data()};
  uint32_t size = 0;
  ASSERT_EQ(qvbjpeg_getJpegFileSize(&b, &size), QVB_OK);
  EXPECT_EQ(size, real.size());
}

}  // namespace
