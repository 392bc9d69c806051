// Tests of the encoder object, its input stage and its resumable header
// output: configuration and refusals, the exact header bytes, colour and
// mirroring details, whole pictures checked against libjpeg-turbo, and
// byte-identical output through a stream that keeps asking to be called
// again.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "support/alloc_sweep.h"
#include "encoder_harness.h"
#include "support/paths.h"
#include "qvb/codecs/jpeg/qvbjpeg/encoder/lojpeg_encoder.h"
#include "qvb/ipl/pixconv/pixconv_mcu.h"
#include "qvf/base/qvberror.h"
#include "qvf/osil/oslmem.h"

#include <csetjmp>

#include <jpeglib.h>

#include "support/jpeg_oracle.h"
#include "support/program_runner.h"

using enc2::Bytes;
using enc2::Input;

// The plain ARGB MCU conversion the vector code must equal (library internal).
void lojpegConvertArgbMcuReference(std::uint32_t samplingId, const std::uint8_t* px, std::uint32_t pitch,
                                   std::uint8_t* out);

namespace {

// The vector conversion, single-MCU and reference picture tests loop over these. A sampling left
// out here is missing from all of them.
constexpr std::uint32_t kSamplings[] = {LOJPEG_SAMPLING_420, LOJPEG_SAMPLING_422, LOJPEG_SAMPLING_444,
                                        LOJPEG_SAMPLING_GREY};

// Holds one encoder with the stream it writes to and the frame record its resumable calls run in.
// The constructor uses EXPECT, since the ASSERT macros return from the function and cannot stand
// in a constructor.
struct Fixture {
  enc2::ThrottledOut out;
  qvbcrt* crt = nullptr;
  LojpegEncoder* e = nullptr;
  Fixture() {
    EXPECT_EQ(qvbcrt_create(&crt), QVB_OK);
    EXPECT_EQ(lojpeg_createSwEncoder(out.stream, &e), QVB_OK);
  }
  // The encoder goes before the record, and the stream, being a member, is destroyed after this
  // body and so outlives both.
  ~Fixture() {
    lojpeg_destroyEncoder(e);
    qvbcrt_destroy(crt);
  }
  // Makes one call without repeating it, so a test sees the raw result, a refusal included.
  DRESULT begin() { return lojpeg_beginEncoding(crt, e); }
};

// JPEG stores its lengths high byte first: bytes 0x01, 0xA2 give 418. There is no bounds check, so
// at + 1 must lie inside b.
std::uint32_t be16(const Bytes& b, std::size_t at) { return (std::uint32_t(b[at]) << 8) | b[at + 1]; }

// ---- object and configuration ------------------------------------------------

TEST(JpegEncoderObject, ColorSpacingSetsComponentCount) {
  Fixture f;
  // Each id carries one byte of sampling factors per component from bit 23 down, the same bytes
  // that appear in SOF0: 0x221111 means 0x22, 0x11, 0x11. A zero last byte leaves one component,
  // even in 0x221100 where the middle byte is set.
  const struct {
    std::uint32_t id, components;
  } cases[] = {{0x110000, 1}, {0x221111, 3}, {0x211111, 3}, {0x111111, 3}, {0x221100, 1}};
  // One encoder runs through all cases, so the count must also fall back from 3 to 1 at the last
  // id. The getter must return the id exactly as it was set.
  for (const auto& c : cases) {
    EXPECT_EQ(lojpeg_setEncoderColorSpacing(f.e, c.id), QVB_OK);
    EXPECT_EQ(f.e->header.componentCount, c.components) << std::hex << c.id;
    EXPECT_EQ(lojpeg_getEncoderColorSpacing(f.e), c.id);
  }
}

TEST(JpegEncoderObject, DefaultConfigResetsInputModeAndHeaderIsTheEncoder) {
  Fixture f;
  // Sets another mode first, as otherwise the reset to AYUV by the default configuration could not
  // be seen.
  lojpeg_setEncoderInputColorMode(f.e, LOJPEG_INPUT_ARGB8888);
  ASSERT_EQ(lojpeg_setEncoderDefaultConfig(f.e, 40, 16, 90, LOJPEG_SAMPLING_420), QVB_OK);
  EXPECT_EQ(f.e->inputColorMode, LOJPEG_INPUT_AYUV4444);
  qvbjpegHeader* h = nullptr;
  lojpeg_getEncoderHeader(f.e, &h);
  // The header must stay the first member of the encoder, because equal addresses are expected
  // here.
  EXPECT_EQ(static_cast<void*>(h), static_cast<void*>(f.e));
  EXPECT_EQ(h->width, 40);
  EXPECT_EQ(h->height, 16);
  EXPECT_NE(h->quantTables[0], nullptr);
  EXPECT_NE(h->huffmanTables[QVBJPEG_AC_TABLE_BASE + 1], nullptr);
}

TEST(JpegEncoderObject, CommentsKeepOrderAndRefuseOverlongText) {
  Fixture f;
  ASSERT_EQ(lojpeg_addComment(f.e, reinterpret_cast<const std::uint8_t*>("first"), 5), QVB_OK);
  ASSERT_EQ(lojpeg_addComment(f.e, reinterpret_cast<const std::uint8_t*>("second!"), 7), QVB_OK);
  // A segment length is 16 bits and counts its own two bytes, so the longest text is 65535 - 2 =
  // 65533. The buffer is one byte longer to test both sides of the limit.
  Bytes big(65534, 'x');
  EXPECT_EQ(lojpeg_addComment(f.e, big.data(), 65534), QVB_E_BAD_ARG);
  EXPECT_EQ(lojpeg_addComment(f.e, big.data(), 65533), QVB_OK);
  // Three and not four: the refused comment must not take up a slot.
  ASSERT_EQ(f.e->header.commentCount, 3);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(f.e->header.comments[0].text), 5), "first");
  EXPECT_EQ(std::string(reinterpret_cast<char*>(f.e->header.comments[1].text), 7), "second!");
}

TEST(JpegEncoderObject, NullsAndFailedCreation) {
  lojpeg_destroyEncoder(nullptr);
  lojpeg_destroyMcuEncoder(nullptr);
  LojpegMcuEncoder* m = nullptr;
  ASSERT_EQ(lojpeg_createSwMcuEncoder(&m), QVB_OK);
  LojpegEncoder* e = nullptr;
  // A refused creation must leave the output pointer null, so the caller has nothing to destroy.
  EXPECT_EQ(lojpeg_createEncoder(nullptr, nullptr, &e), QVB_E_BAD_ARG);
  EXPECT_EQ(e, nullptr);
  lojpeg_destroyMcuEncoder(m);  // still the caller's
}

TEST(JpegEncoderObject, AllocationFailuresLeaveNothingBehind) {
  const std::vector<std::uint8_t> text = {'h', 'i'};
  enc2::ThrottledOut out;  // the stream is the caller's, made once
  qvtest::allocFailSweep([&]() -> DRESULT {
    // The stream is shared by all runs of the lambda, so bytes from an earlier run are dropped
    // first.
    out.data.clear();
    qvbcrt* crt = nullptr;
    DRESULT r = qvbcrt_create(&crt);
    // Nothing else exists yet at this point, so returning at once leaks nothing. Every later
    // failure has to go through the two destroy calls below.
    if (r != QVB_OK) return r;
    LojpegEncoder* e = nullptr;
    r = lojpeg_createSwEncoder(out.stream, &e);
    // Each step runs only if the one before succeeded, so r keeps the first failure and the sweep
    // gets to see it.
    if (r == QVB_OK) r = lojpeg_setEncoderDefaultConfig(e, 17, 17, 90, LOJPEG_SAMPLING_420);
    if (r == QVB_OK) r = lojpeg_addComment(e, text.data(), 2);
    if (r == QVB_OK) r = lojpeg_beginEncoding(crt, e);
    lojpeg_destroyEncoder(e);  // in whatever state creation reached
    qvbcrt_destroy(crt);
    return r;
  });
}

// ---- refusals before any output -------------------------------------------------

TEST(JpegEncoderBegin, RefusesWhatCannotBeCoded) {
  const Bytes shortExif = {'E', 'x'};
  const Bytes badSegment = {0xFF, 0xE1, 0x00, 0x09, 1, 2, 3};  // length says 9, block holds 7
  // With the two length bytes, 65534 bytes of payload make 65536, one more than the 16-bit length
  // field can state. The block starts with Exif so that its size is the only thing wrong with it.
  const Bytes hugeExif = [] {
    Bytes b(65534, 0);
    std::memcpy(b.data(), "Exif", 4);
    return b;
  }();
  const Bytes hugeXmp(65534, 'x');
  // This segment and the SOI one below are complete, with a length of 2 and no payload, so only
  // the marker can cause the refusal.
  const Bytes auxSof = {0xFF, 0xC0, 0x00, 0x02};
  const Bytes auxSoi = {0xFF, 0xD8, 0x00, 0x02};
  // The length says 16 bytes after the marker, but only 4 are there.
  const Bytes auxCut = {0xFF, 0xE5, 0x00, 0x10, 1, 2};
  const Bytes auxJunk = {0x12, 0x34, 0x00, 0x02};
  // A null block pointer means the block is not set. The refusal codes differ by block: an
  // overlong Exif gives QVB_E_EMBEDDED_DATA, an overlong XMP gives QVB_E_BAD_ARG. The width 65536
  // + 16 would look like a valid 16 if it were cut to 16 bits before the check.
  const struct Case {
    const char* name;
    std::uint32_t w, h, sampling, mode;
    const Bytes* exif;
    const Bytes* xmp;
    const Bytes* aux;
    DRESULT expect;
  } cases[] = {
      {"zero width", 0, 8, 0x221111, 0x40, nullptr, nullptr, nullptr, QVB_E_BAD_ARG},
      {"zero height", 8, 0, 0x221111, 0x40, nullptr, nullptr, nullptr, QVB_E_BAD_ARG},
      {"width above 16 bits", 65536 + 16, 8, 0x221111, 0x40, nullptr, nullptr, nullptr, QVB_E_BAD_ARG},
      {"factor 4", 64, 64, 0x441111, 0x40, nullptr, nullptr, nullptr, QVB_E_BAD_ARG},
      {"factor 3", 64, 64, 0x311111, 0x40, nullptr, nullptr, nullptr, QVB_E_BAD_ARG},
      {"unknown input mode", 16, 16, 0x221111, 0x20, nullptr, nullptr, nullptr, QVB_E_BAD_ARG},
      {"planar 4:2:0 with 4:2:2", 16, 16, 0x211111, 0x111f, nullptr, nullptr, nullptr, QVB_E_BAD_ARG},
      {"planar 4:2:2 with 4:4:4", 16, 16, 0x111111, 0x1118, nullptr, nullptr, nullptr, QVB_E_BAD_ARG},
      {"Exif shorter than 4", 16, 16, 0x221111, 0x40, &shortExif, nullptr, nullptr, QVB_E_EMBEDDED_DATA},
      {"segment length mismatch", 16, 16, 0x221111, 0x40, &badSegment, nullptr, nullptr, QVB_E_EMBEDDED_DATA},
      {"Exif too long", 16, 16, 0x221111, 0x40, &hugeExif, nullptr, nullptr, QVB_E_EMBEDDED_DATA},
      {"XMP too long", 16, 16, 0x221111, 0x40, nullptr, &hugeXmp, nullptr, QVB_E_BAD_ARG},
      {"aux holds SOF", 16, 16, 0x221111, 0x40, nullptr, nullptr, &auxSof, QVB_E_EMBEDDED_DATA},
      {"aux holds SOI", 16, 16, 0x221111, 0x40, nullptr, nullptr, &auxSoi, QVB_E_EMBEDDED_DATA},
      {"aux cut short", 16, 16, 0x221111, 0x40, nullptr, nullptr, &auxCut, QVB_E_EMBEDDED_DATA},
      {"aux not a segment", 16, 16, 0x221111, 0x40, nullptr, nullptr, &auxJunk, QVB_E_EMBEDDED_DATA},
  };
  for (const Case& c : cases) {
    // A new encoder for each case, so that nothing a refused case leaves behind can influence the
    // next.
    Fixture f;
    // The configuration must accept even a zero size or a factor of 4; checking is left to the
    // begin call, and callers cannot rely on this result to tell whether the picture can be coded.
    ASSERT_EQ(lojpeg_setEncoderDefaultConfig(f.e, c.w, c.h, 90, c.sampling), QVB_OK) << c.name;
    lojpeg_setEncoderInputColorMode(f.e, c.mode);
    if (c.exif) lojpeg_setExifDataBlock(f.e, c.exif->data(), std::uint32_t(c.exif->size()));
    if (c.xmp) lojpeg_setXmpDataBlock(f.e, c.xmp->data(), std::uint32_t(c.xmp->size()));
    if (c.aux) lojpeg_setAuxDataBlock(f.e, c.aux->data(), std::uint32_t(c.aux->size()));
    EXPECT_EQ(f.begin(), c.expect) << c.name;
    EXPECT_TRUE(f.out.data.empty()) << c.name << ": nothing may be written";
    // Level -1 is the empty frame record. A refusal must pop what it pushed, or the record could
    // not be used for the next operation.
    EXPECT_EQ(f.crt->level, -1) << c.name;
    // The tile is all zero, yet the expected code concerns the state: after a refused begin the
    // encoder does not count as begun.
    LojpegEncoderTile t{};
    EXPECT_EQ(lojpeg_addIPLFilterBlock(f.crt, f.e, &t, c.w), QVB_E_WRONG_STATE) << c.name;
  }
}

TEST(JpegEncoderBegin, RefusesAFullFrameRecord) {
  Fixture f;
  ASSERT_EQ(lojpeg_setEncoderDefaultConfig(f.e, 16, 16, 90, LOJPEG_SAMPLING_420), QVB_OK);
  // Puts the record at its last level by hand, so there is no room for another frame. The refusal
  // must leave the level as it found it.
  f.crt->level = QVBCRT_LEVELS - 1;
  EXPECT_EQ(f.begin(), QVB_E_WRONG_STATE);
  EXPECT_EQ(f.crt->level, QVBCRT_LEVELS - 1);
  EXPECT_TRUE(f.out.data.empty());
  // No real frames lie under the level set above, so it goes back to empty before the fixture
  // destroys the record.
  f.crt->level = -1;
}

// ---- header bytes ---------------------------------------------------------------

// Header bytes up to and including SOS of a begun encoder.
Bytes headerOf(std::uint32_t sampling, const enc2::Extras* x = nullptr) {
  // The encoder lives only inside this function; the bytes are copied out on return, before the
  // fixture is torn down. EXPECT is used because ASSERT needs a function that returns void.
  Fixture f;
  EXPECT_EQ(lojpeg_setEncoderDefaultConfig(f.e, 40, 16, 90, sampling), QVB_OK);
  if (x) {
    // Empty blocks are not set at all, so a test fills in only the ones it is about.
    if (!x->exif.empty()) lojpeg_setExifDataBlock(f.e, x->exif.data(), std::uint32_t(x->exif.size()));
    if (!x->xmp.empty()) lojpeg_setXmpDataBlock(f.e, x->xmp.data(), std::uint32_t(x->xmp.size()));
    if (!x->aux.empty()) lojpeg_setAuxDataBlock(f.e, x->aux.data(), std::uint32_t(x->aux.size()));
    for (const auto& c : x->comments)
      EXPECT_EQ(lojpeg_addComment(f.e, reinterpret_cast<const std::uint8_t*>(c.data()), std::uint32_t(c.size())),
                QVB_OK);
  }
  EXPECT_EQ(f.begin(), QVB_OK);
  return f.out.data;  // the bit writer's window is not yet released
}

TEST(JpegEncoderHeader, DefaultHeaderIs607BytesOfTheTemplate) {
  const Bytes h = headerOf(LOJPEG_SAMPLING_420);
  // The sum is SOI 2, APP0 18, DQT 134, SOF0 19, DHT 420 and SOS 14 bytes. The offsets 20, 154 and
  // 173 used below follow from the same sizes.
  ASSERT_EQ(h.size(), 607u);
  const Bytes jfif = {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10, 0x4A, 0x46, 0x49, 0x46,
                      0x00, 0x01, 0x01, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00};
  EXPECT_TRUE(std::equal(jfif.begin(), jfif.end(), h.begin()));
  // DQT: 132 bytes, tables 0 and 1.
  EXPECT_EQ(h[20], 0xFF);
  EXPECT_EQ(h[21], 0xDB);
  EXPECT_EQ(be16(h, 22), 132u);
  // Each table is one id byte and 64 values, so the second id lies 65 bytes after the first, and
  // the length is 2 + 2 * 65 = 132.
  EXPECT_EQ(h[24], 0);
  EXPECT_EQ(h[24 + 65], 1);
  // SOF0 at 154: length 17, precision 8, height 16, width 40, three components.
  const Bytes sof = {0xFF, 0xC0, 0x00, 0x11, 0x08, 0x00, 0x10, 0x00, 0x28, 0x03,
                     0x01, 0x22, 0x00, 0x02, 0x11, 0x01, 0x03, 0x11, 0x01};
  EXPECT_TRUE(std::equal(sof.begin(), sof.end(), h.begin() + 154));
  EXPECT_EQ(h[173], 0xFF);
  EXPECT_EQ(h[174], 0xC4);
  // Four tables in one segment: each has an id byte and 16 counts, with 12 symbols for a DC table
  // and 162 for an AC table, so 2 + 2 * (17 + 12) + 2 * (17 + 162) = 418.
  EXPECT_EQ(be16(h, 175), 418u);
  const Bytes sos = {0xFF, 0xDA, 0x00, 0x0C, 0x03, 0x01, 0x00, 0x02, 0x11, 0x03, 0x11, 0x00, 0x3F, 0x00};
  // Comparing from the end also shows that no coded data follows SOS yet.
  EXPECT_TRUE(std::equal(sos.begin(), sos.end(), h.end() - 14));
}

TEST(JpegEncoderHeader, GreyHeader) {
  // With one component SOF0 shrinks to length 8 + 3 = 11 and SOS to 6 + 2 = 8. The frame header
  // still begins at 154, so the segments before it keep their size for grey.
  const Bytes h = headerOf(LOJPEG_SAMPLING_GREY);
  const Bytes sof = {0xFF, 0xC0, 0x00, 0x0B, 0x08, 0x00, 0x10, 0x00, 0x28, 0x01, 0x01, 0x11, 0x00};
  EXPECT_TRUE(std::equal(sof.begin(), sof.end(), h.begin() + 154));
  const Bytes sos = {0xFF, 0xDA, 0x00, 0x08, 0x01, 0x01, 0x00, 0x00, 0x3F, 0x00};
  EXPECT_TRUE(std::equal(sos.begin(), sos.end(), h.end() - 10));
}

TEST(JpegEncoderHeader, ApplicationBlocksAndCommentsInOrder) {
  enc2::Extras x;
  x.exif = {'E', 'x', 'i', 'f', 0, 0, 'M', 'M', 0, 42, 0, 0, 0, 8, 0, 0};
  x.xmp = {'h', 't', 't', 'p', ':', '/', '/', 'n', 's', 0, '<', 'x', '/', '>'};
  // Two complete segments, the second without payload. The block carries its own markers and
  // lengths, so it has to appear in the output as it stands.
  x.aux = {0xFF, 0xE5, 0x00, 0x04, 0xAB, 0xCD, 0xFF, 0xEB, 0x00, 0x02};
  x.comments = {"hello", "", "world!"};
  const Bytes h = headerOf(LOJPEG_SAMPLING_420, &x);
  // APP1 follows SOI directly, with no JFIF segment between them. The length is 16 bytes of Exif
  // plus 2, which is 0x12; the XMP length below is 14 + 2 = 0x10.
  Bytes expect = {0xFF, 0xD8, 0xFF, 0xE1, 0x00, 0x12};
  expect.insert(expect.end(), x.exif.begin(), x.exif.end());
  expect.insert(expect.end(), {0xFF, 0xE1, 0x00, 0x10});
  expect.insert(expect.end(), x.xmp.begin(), x.xmp.end());
  expect.insert(expect.end(), x.aux.begin(), x.aux.end());
  expect.insert(expect.end(), {0xFF, 0xFE, 0x00, 0x07, 'h', 'e', 'l', 'l', 'o'});
  // An empty comment still gets a segment, whose length of 2 covers just the length field.
  expect.insert(expect.end(), {0xFF, 0xFE, 0x00, 0x02});
  expect.insert(expect.end(), {0xFF, 0xFE, 0x00, 0x08, 'w', 'o', 'r', 'l', 'd', '!'});
  expect.insert(expect.end(), {0xFF, 0xDB});
  ASSERT_GE(h.size(), expect.size());
  EXPECT_TRUE(std::equal(expect.begin(), expect.end(), h.begin()));
  // The last two expected bytes are the DQT marker and belong to the remainder, hence the - 2. The
  // remainder is 607 less the 20 bytes of SOI and JFIF, which gives 587.
  EXPECT_EQ(h.size(), expect.size() - 2 + 587u);  // then DQT to SOS as in the default header
}

TEST(JpegEncoderHeader, WholeSegmentExifIsCopiedUnchanged) {
  enc2::Extras x;
  // This block already starts with the APP1 marker, and its length of 8 matches its 10 bytes less
  // the marker. It must not be wrapped in a second marker and length.
  x.exif = {0xFF, 0xE1, 0x00, 0x08, 'E', 'x', 'i', 'f', 0, 0};
  const Bytes h = headerOf(LOJPEG_SAMPLING_444, &x);
  Bytes expect = {0xFF, 0xD8};
  expect.insert(expect.end(), x.exif.begin(), x.exif.end());
  expect.insert(expect.end(), {0xFF, 0xDB});
  EXPECT_TRUE(std::equal(expect.begin(), expect.end(), h.begin()));
}

// ---- colour and mirroring ----------------------------------------------------------

TEST(JpegEncoderInput, ColourConstantsAndBoxFilter) {
  // No stream and no creation call: the conversion gets a zeroed encoder with just the sampling
  // set.
  LojpegEncoder e{};
  lojpeg_setEncoderColorSpacing(&e, LOJPEG_SAMPLING_444);
  // Red checks rounding and clamping: Y is 0.299 * 255 = 76.2, so 76; Cb is 128 - 43.03, so 85; Cr
  // is 128 + 127.5 and is held at 255.
  const struct {
    std::uint8_t r, g, b, y, cb, cr;
  } cases[] = {{255, 255, 255, 255, 128, 128}, {0, 0, 0, 0, 128, 128}, {255, 0, 0, 76, 85, 255}};
  for (const auto& c : cases) {
    std::uint8_t px[8 * 8 * 4], mcu[192];
    // The bytes of a pixel are A, R, G, B in memory. All 64 pixels are alike, so the first sample
    // of each 64-byte plane is enough to check.
    for (int i = 0; i < 64; ++i) px[4 * i] = 0, px[4 * i + 1] = c.r, px[4 * i + 2] = c.g, px[4 * i + 3] = c.b;
    lojpegConvertArgbMcu(&e, px, 32, mcu);
    EXPECT_EQ(mcu[0], c.y);
    EXPECT_EQ(mcu[64], c.cb);
    EXPECT_EQ(mcu[128], c.cr);
  }
  // 4:2:0: Cb of one 2 x 2 square from Cb values 1, 2, 2, 2 is 7 >> 2 = 1.
  // Blue levels b give Cb = 128 + b/2 (rounded) for grey-free pixels with
  // r = g = 0: pick b with Cb - 128 of 1, 2, 2, 2.
  lojpeg_setEncoderColorSpacing(&e, LOJPEG_SAMPLING_420);
  std::uint8_t px[16 * 16 * 4] = {}, mcu[384];
  const std::uint8_t blues[4] = {2, 4, 4, 4};  // Cb 129, 130, 130, 130
  // The offsets are 3, 7, 67 and 71: the blue bytes of the top left 2 x 2 square at a pitch of 64.
  // All other pixels stay black.
  for (int i = 0; i < 4; ++i) px[(i / 2) * 64 + (i % 2) * 4 + 3] = blues[i];
  lojpegConvertArgbMcu(&e, px, 64, mcu);
  // Cb starts after four luma blocks, at 256. The sum is 519, and 519 >> 2 is 129 where rounding
  // would give 130, so this pins down that the box filter truncates.
  EXPECT_EQ(mcu[256], (129 + 130 + 130 + 130) >> 2);
}

TEST(JpegEncoderInput, VectorConversionEqualsThePlainOne) {
  // A fixed seed makes a failing round repeatable.
  std::mt19937 rng(7);
  for (std::uint32_t sampling : kSamplings) {
    LojpegEncoder e{};
    lojpeg_setEncoderColorSpacing(&e, sampling);
    e.mcuWidth = e.mcuHeight = 8;
    for (int round = 0; round < 200; ++round) {
      // The pitch runs from 64 to 92 in steps of 4, so rows are often longer than 16 pixels and
      // code that assumes tightly packed rows fails.
      const std::uint32_t pitch = 64 + 4 * (rng() % 8);
      Bytes px(16 * pitch);
      for (auto& v : px) v = std::uint8_t(rng());
      if (round < 8)  // extremes: all channels 0 or 255 in every mix
        for (std::size_t i = 0; i < px.size(); ++i) px[i] = (rng() & 1) ? 255 : 0;
      // Both buffers have the size of the largest MCU and start at zero. The whole of them is
      // compared, so a stray write after a smaller MCU, say past byte 64 for grey, also shows up.
      std::uint8_t got[384] = {}, want[384] = {};
      lojpegConvertArgbMcu(&e, px.data(), pitch, got);
      lojpegConvertArgbMcuReference(sampling, px.data(), pitch, want);
      ASSERT_EQ(0, std::memcmp(got, want, sizeof got)) << std::hex << sampling << " round " << std::dec << round;
    }
  }
}

// The encoder's own AYUV MCU converters must give what the pixel
// converters give (same copy of Y, same rounded pair averages of chroma).
TEST(JpegEncoderInput, AyuvConvertersEqualThePixelConverters) {
  using Mine = void (*)(LojpegEncoder*, const std::uint8_t*, std::uint32_t, std::uint8_t*);
  using Theirs = void (*)(const std::uint8_t*, std::uint8_t*, std::uint32_t);
  // The two families take their arguments in a different order: pitch before output in the
  // encoder's, output before pitch in the pixel converters. The byte counts are 6, 4, 3 and 1
  // blocks of 64.
  const struct {
    Mine mine;
    Theirs theirs;
    std::uint32_t bytes;
  } cases[] = {{lojpegConvertAyuvMcu420, pixconv_MCU_AYUV4444ToYUV420, 384},
               {lojpegConvertAyuvMcu422, pixconv_MCU_AYUV4444ToYUV422, 256},
               {lojpegConvertAyuvMcu444, pixconv_MCU_AYUV4444ToYUV444, 192},
               {lojpegConvertAyuvMcu400, pixconv_MCU_AYUV4444ToYUV400, 64}};
  std::mt19937 rng(11);
  for (const auto& c : cases) {
    for (int round = 0; round < 300; ++round) {
      const std::uint32_t pitch = 64 + 4 * (rng() % 8);
      Bytes px(16 * pitch);
      for (auto& v : px) v = std::uint8_t(rng());
      if (round < 20)  // odd sums at every rounding step: values 0, 1, 254, 255
        for (auto& v : px) v = std::uint8_t((rng() & 1) ? 255 - (rng() & 1) : (rng() & 1));
      std::uint8_t got[384] = {}, want[384] = {};
      // The encoder argument is null, so these converters must not start to read from it.
      c.mine(nullptr, px.data(), pitch, got);
      c.theirs(px.data(), want, pitch);
      ASSERT_EQ(0, std::memcmp(got, want, c.bytes)) << c.bytes << " round " << round;
    }
  }
}

// The vector conversion splits each weight into 8-bit halves to stay in
// 16-bit lanes: it must equal the 32-bit formulas for every one of the
// 2^24 colours (4:4:4 MCUs of 64 colours, Y, Cb and Cr compared).
TEST(JpegEncoderInput, VectorConversionIsExactForEveryColour) {
  LojpegEncoder e{};
  lojpeg_setEncoderColorSpacing(&e, LOJPEG_SAMPLING_444);
  e.mcuWidth = e.mcuHeight = 8;
  std::uint8_t px[64 * 4];
  std::uint8_t got[192], want[192];
  std::uint32_t mismatches = 0;
  // Makes 2^24 / 64 = 262144 MCUs; base + i ends at 2^24 - 1, so each colour is met exactly once.
  for (std::uint32_t base = 0; base < (1u << 24); base += 64) {
    for (std::uint32_t i = 0; i < 64; ++i) {
      const std::uint32_t c = base + i;
      px[4 * i] = std::uint8_t(c * 7);  // alpha is ignored
      // The counter is the colour itself: 0x123456 gives R 0x12, G 0x34, B 0x56.
      px[4 * i + 1] = std::uint8_t(c >> 16), px[4 * i + 2] = std::uint8_t(c >> 8), px[4 * i + 3] = std::uint8_t(c);
    }
    lojpegConvertArgbMcu(&e, px, 32, got);
    lojpegConvertArgbMcuReference(LOJPEG_SAMPLING_444, px, 32, want);
    // The increment runs only on a mismatch, so the count is of differing MCUs, not colours. Just
    // the first three are reported, to keep a broken conversion from flooding the log.
    if (std::memcmp(got, want, sizeof got) != 0 && ++mismatches < 4) ADD_FAILURE() << "colours from " << base;
  }
  EXPECT_EQ(mismatches, 0u);
}

TEST(JpegEncoderInput, PlanarEdgeMirroring) {
  // 3 real columns and 5 real rows of a 16 x 16 MCU.
  Bytes y(3 * 5), u(2 * 3), v(2 * 3);
  // Each value tells its position: luma is 10 * row + column, so row 4, column 2 holds 42, and
  // chroma adds 100 to the same scheme. Chroma sizes round up, 3 x 5 luma having 2 x 3 chroma.
  for (std::size_t i = 0; i < y.size(); ++i) y[i] = std::uint8_t(10 * (i / 3) + i % 3);
  for (std::size_t i = 0; i < u.size(); ++i) u[i] = std::uint8_t(100 + 10 * (i / 2) + i % 2), v[i] = u[i];
  LojpegEncoderTile t{LOJPEG_INPUT_YUV420P, 3, 5, {{3, y.data()}, {2, u.data()}, {2, v.data()}}};
  std::uint8_t ya[256], ua[64], va[64];
  lojpegExtractYuv420PlanarMcu(&t, 0, 16, 16, ya, ua, va);
  // The mirror repeats the edge sample, so the pattern has a period of twice the real size. With 3
  // columns that is 6: column 13 acts as 13 - 12 = 1. With 5 rows it is 10: row 12 acts as 2.
  const int cols[16] = {0, 1, 2, 2, 1, 0, 0, 1, 2, 2, 1, 0, 0, 1, 2, 2};
  const int rows[16] = {0, 1, 2, 3, 4, 4, 3, 2, 1, 0, 0, 1, 2, 3, 4, 4};
  for (int r = 0; r < 16; ++r)
    for (int c = 0; c < 16; ++c) ASSERT_EQ(ya[r * 16 + c], 10 * rows[r] + cols[c]) << r << "," << c;
  // Chroma: 2 real columns, 3 real rows; every sample comes from a real one.
  const int chromaRows[8] = {0, 1, 2, 2, 1, 0, 0, 1};
  for (int r = 0; r < 8; ++r) {
    EXPECT_EQ(ua[r * 8], 100 + 10 * chromaRows[r]);
    EXPECT_EQ(ua[r * 8 + 1], 101 + 10 * chromaRows[r]);
    // For padded columns this loop accepts either real sample of the right row. Column 2 is then
    // fixed below: it covers luma columns 4 and 5, which mirror to luma 1 and 0, and both of those
    // belong to chroma column 0.
    for (int c = 2; c < 8; ++c) {
      const int s = ua[r * 8 + c] - 100 - 10 * chromaRows[r];
      EXPECT_TRUE(s == 0 || s == 1) << r << "," << c;
    }
  }
  // Odd luma width: the first padded chroma column repeats column 0, not
  // the last real one.
  EXPECT_EQ(ua[2], 100);
}

// ---- whole pictures --------------------------------------------------------------------

TEST(JpegEncoderResume, ThrottledOutputIsByteIdentical) {
  enc2::Extras x;
  x.exif = {'E', 'x', 'i', 'f', 0, 0, 'I', 'I', 42, 0, 8, 0, 0, 0};
  x.xmp = {'x', 'm', 'p', 0, '<', '/', '>'};
  x.comments = {"one", "two"};
  // Most sizes are not a multiple of the MCU, so resuming is also tried where edges are padded; 17
  // x 17 leaves a single real column in the last MCU of a row.
  const struct {
    int w, h;
    Input in;
    std::uint32_t sampling;
  } cases[] = {{40, 16, Input::kPlanar, LOJPEG_SAMPLING_420},
               {17, 17, Input::kArgb, LOJPEG_SAMPLING_422},
               {300, 200, Input::kAyuv, LOJPEG_SAMPLING_444},
               {1023, 769, Input::kPlanar, LOJPEG_SAMPLING_420},
               {333, 97, Input::kPlanar, LOJPEG_SAMPLING_422},
               {64, 40, Input::kArgb, LOJPEG_SAMPLING_GREY}};
  for (const auto& c : cases) {
    const enc2::Prepared p = enc2::prepare(enc2::source(c.w, c.h), c.in, c.sampling);
    // A throttle of 0 means none: this is the output of a run that was never interrupted, and the
    // runs below are held to it.
    const enc2::EncodeResult whole = enc2::encode(p, c.sampling, 90, 0, &x);
    ASSERT_EQ(whole.result, QVB_OK);
    ASSERT_GT(whole.jpeg.size(), 607u);
    for (std::uint32_t k = 1; k <= 5; ++k) {
      const enc2::EncodeResult throttled = enc2::encode(p, c.sampling, 90, k, &x);
      ASSERT_EQ(throttled.result, QVB_OK) << c.w << "x" << c.h << " k=" << k;
      // Without this the test would also pass if the throttle never took effect.
      EXPECT_GT(throttled.retries, 0u);
      // Every resumed call must go on exactly where it stopped; a byte written twice or left out
      // shows here.
      EXPECT_EQ(throttled.jpeg, whole.jpeg) << c.w << "x" << c.h << " k=" << k;
    }
  }
}

// Single MCUs in raster order give the same file as tiles of the same
// pixels, also through a throttled stream; the ARGB single-MCU operation
// converts whatever the input colour mode.
TEST(JpegEncoderInput, SingleMcusEqualTiles) {
  for (std::uint32_t sampling : kSamplings) {
    for (const bool argb : {false, true}) {
      // 48 x 32 is a multiple of 16 both ways, so every MCU is complete for each sampling and no
      // edge padding is needed.
      const enc2::Prepared p = enc2::prepare(enc2::source(48, 32), argb ? Input::kArgb : Input::kAyuv, sampling);
      const enc2::EncodeResult tiles = enc2::encode(p, sampling, 85);
      ASSERT_EQ(tiles.result, QVB_OK);
      for (std::uint32_t k : {0u, 2u}) {
        enc2::ThrottledOut out(k);
        qvbcrt* crt = nullptr;
        ASSERT_EQ(qvbcrt_create(&crt), QVB_OK);
        LojpegEncoder* e = nullptr;
        ASSERT_EQ(lojpeg_createSwEncoder(out.stream, &e), QVB_OK);
        ASSERT_EQ(lojpeg_setEncoderDefaultConfig(e, 48, 32, 85, sampling), QVB_OK);  // input mode AYUV
        std::uint32_t retries = 0;
        // Repeats the same call with the same arguments while the stream asks for more, and counts
        // the repeats.
        ASSERT_EQ(enc2::serve([&] { return lojpeg_beginEncoding(crt, e); }, &retries), QVB_OK);
        const std::uint32_t mw = lojpeg_getEncoderMcuWidth(e), mh = lojpeg_getEncoderMcuHeight(e);
        // The MCUs must come row by row from the top left. With 16 x 16 MCUs there are 6 of them,
        // with 8 x 8 there are 24.
        for (std::uint32_t y = 0; y < 32; y += mh)
          for (std::uint32_t x = 0; x < 48; x += mw) {
            // The offset is in bytes, four to a pixel: x = 32, y = 16 gives (16 * 48 + 32) * 4 =
            // 3200.
            const std::uint8_t* px = &p.px[(std::size_t(y) * 48 + x) * 4];
            const DRESULT r = enc2::serve(
                [&] { return argb ? lojpeg_addMcuBlockArgb(crt, e, px, 48 * 4) : lojpeg_addMcuBlock(crt, e, px, 48 * 4); },
                &retries);
            ASSERT_EQ(r, QVB_OK);
          }
        EXPECT_EQ(lojpeg_addMcuBlock(crt, e, p.px.data(), 48 * 4), QVB_E_WRONG_STATE);  // one MCU too many
        ASSERT_EQ(enc2::serve([&] { return lojpeg_endEncoding(crt, e); }, &retries), QVB_OK);
        EXPECT_EQ(crt->level, -1);
        // Holds in both directions: an open stream must never ask for a repeat, a throttled one
        // must do so at least once.
        EXPECT_EQ(k != 0, retries > 0);
        lojpeg_destroyEncoder(e);
        qvbcrt_destroy(crt);
        EXPECT_EQ(out.data, tiles.jpeg) << std::hex << sampling << (argb ? " argb" : " ayuv") << " k=" << k;
      }
    }
  }
}

TEST(JpegEncoderInput, TilesBeyondThePictureAreRefused) {
  const enc2::Prepared p = enc2::prepare(enc2::source(16, 16), Input::kAyuv, LOJPEG_SAMPLING_420);
  Fixture f;
  ASSERT_EQ(lojpeg_setEncoderDefaultConfig(f.e, 16, 16, 90, LOJPEG_SAMPLING_420), QVB_OK);
  ASSERT_EQ(f.begin(), QVB_OK);
  LojpegEncoderTile t{LOJPEG_INPUT_AYUV4444, 16, 16, {{64, p.px.data()}, {}, {}}};
  // The tile's mode has to match the encoder's, which is still AYUV from the default
  // configuration.
  LojpegEncoderTile wrongMode = t;
  wrongMode.colorMode = LOJPEG_INPUT_ARGB8888;
  EXPECT_EQ(lojpeg_addIPLFilterBlock(f.crt, f.e, &wrongMode, 16), QVB_E_BAD_COLOR_MODE);
  LojpegEncoderTile tall = t;
  // One row more than the picture has. This and the wrong mode are refused without using up any of
  // the picture, so the correct tile after them is still accepted.
  tall.height = 17;
  EXPECT_EQ(lojpeg_addIPLFilterBlock(f.crt, f.e, &tall, 16), QVB_E_BAD_ARG);
  EXPECT_EQ(lojpeg_addIPLFilterBlock(f.crt, f.e, &t, 16), QVB_OK);
  // The same tile again: now all MCUs are in, so the refusal is about the state and no longer
  // about an argument.
  EXPECT_EQ(lojpeg_addIPLFilterBlock(f.crt, f.e, &t, 16), QVB_E_WRONG_STATE);
  EXPECT_EQ(lojpeg_endEncoding(f.crt, f.e), QVB_OK);
  EXPECT_EQ(f.crt->level, -1);
  EXPECT_EQ(f.begin(), QVB_E_WRONG_STATE);  // a second header would corrupt the file
}

// Destroying is allowed in every state, also with a suspended operation in
// the frame record (LeakSanitizer checks the sanitizer build).
TEST(JpegEncoderObject, DestroyInEveryState) {
  const enc2::Prepared p = enc2::prepare(enc2::source(64, 32), Input::kPlanar, LOJPEG_SAMPLING_420);
  // The stops are: 0 configured only, 1 begun, 2 begun with the upper 16 of 32 rows added, 3
  // suspended in the middle of begin. None of them reaches the end call.
  for (int stop = 0; stop < 4; ++stop) {
    // Only stop 3 throttles the stream, since the other stops need their calls to complete.
    enc2::ThrottledOut out(stop == 3 ? 1 : 0);
    qvbcrt* crt = nullptr;
    ASSERT_EQ(qvbcrt_create(&crt), QVB_OK);
    LojpegEncoder* e = nullptr;
    ASSERT_EQ(lojpeg_createSwEncoder(out.stream, &e), QVB_OK);
    ASSERT_EQ(lojpeg_setEncoderDefaultConfig(e, 64, 32, 90, LOJPEG_SAMPLING_420), QVB_OK);
    lojpeg_setEncoderInputColorMode(e, LOJPEG_INPUT_YUV420P);
    ASSERT_EQ(lojpeg_addComment(e, reinterpret_cast<const std::uint8_t*>("c"), 1), QVB_OK);
    if (stop == 3) {
      // Suspended at its first lock: abandoned there.
      EXPECT_EQ(lojpeg_beginEncoding(crt, e), QVB_E_STREAM_MORE_DATA);
      // The level reads empty again although the operation has not finished, so it cannot be used
      // to tell a suspended operation from a finished one.
      EXPECT_EQ(crt->level, -1);
    } else if (stop >= 1) {
      std::uint32_t retries = 0;
      ASSERT_EQ(enc2::serve([&] { return lojpeg_beginEncoding(crt, e); }, &retries), QVB_OK);
    }
    if (stop == 2) {
      LojpegEncoderTile t{LOJPEG_INPUT_YUV420P, 64, 16, {{64, p.y.data()}, {32, p.u.data()}, {32, p.v.data()}}};
      EXPECT_EQ(lojpeg_addIPLFilterBlock(crt, e, &t, 64), QVB_OK);
    }
    lojpeg_destroyEncoder(e);
    qvbcrt_destroy(crt);
  }
}


// An empty error means the decode ran to its end. After an error the picture may be missing or
// only partly filled.
struct StrictDecode {
  enc2::Rgb pic;
  int warnings = 0;
  std::string error;
};

// pub must stay the first member: libjpeg keeps a pointer to it, and the error handler casts that
// pointer back to reach jump and message.
struct StrictErr {
  jpeg_error_mgr pub;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

// Decodes with libjpeg-turbo counting every warning (corrupt data,
// premature end, extraneous bytes ...). Output YCbCr or grey as coded.
StrictDecode decodeStrict(const Bytes& jpeg, bool rgb) {
  StrictDecode out;
  jpeg_decompress_struct cinfo;
  StrictErr err;
  cinfo.err = jpeg_std_error(&err.pub);
  // libjpeg requires that error_exit does not return, so the handler stores the text and jumps
  // back to the setjmp below.
  err.pub.error_exit = [](j_common_ptr c) {
    auto* e = reinterpret_cast<StrictErr*>(c->err);
    (*c->err->format_message)(c, e->message);
    std::longjmp(e->jump, 1);
  };
  // Negative levels are warnings; trace messages are dropped and nothing is printed. The default
  // handler would write to stderr.
  err.pub.emit_message = [](j_common_ptr c, int level) {
    if (level < 0) ++c->err->num_warnings;
  };
  // Stands before the first libjpeg call that can fail, as the handler may only jump to a point
  // already set. The result object is declared earlier, so the jump skips no destructor.
  if (setjmp(err.jump)) {
    out.error = err.message;
    jpeg_destroy_decompress(&cinfo);
    return out;
  }
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, jpeg.data(), static_cast<unsigned long>(jpeg.size()));
  jpeg_read_header(&cinfo, TRUE);
  // These settings must come between reading the header, which fills in defaults, and the start of
  // decompression. A one-component file keeps its grey output.
  if (cinfo.num_components == 3) cinfo.out_color_space = rgb ? JCS_RGB : JCS_YCbCr;
  cinfo.dct_method = JDCT_ISLOW;
  // Plain upsampling and the accurate integer transform apply to our file and the reference alike,
  // so a difference in PSNR comes from the encoders.
  cinfo.do_fancy_upsampling = FALSE;
  jpeg_start_decompress(&cinfo);
  out.pic.width = int(cinfo.output_width);
  out.pic.height = int(cinfo.output_height);
  const std::size_t stride = std::size_t(out.pic.width) * cinfo.output_components;
  out.pic.pixels.resize(stride * out.pic.height);
  // Reading a scanline advances output_scanline, which both ends the loop and selects the next row
  // of the buffer.
  while (cinfo.output_scanline < cinfo.output_height) {
    JSAMPROW row = out.pic.pixels.data() + stride * cinfo.output_scanline;
    jpeg_read_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_decompress(&cinfo);
  // Read after finishing, because libjpeg may still warn while it looks for the end of the image.
  out.warnings = int(err.pub.num_warnings);
  jpeg_destroy_decompress(&cinfo);
  return out;
}

// Takes bytes 0, 3, 6 and so on, so the input must be interleaved with luma first.
Bytes lumaOf(const Bytes& threeChannel) {
  Bytes out(threeChannel.size() / 3);
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = threeChannel[3 * i];
  return out;
}

// PSNR of a decoded picture against the source: RGB for ARGB input, the
// YCbCr planes for YCbCr input, luma for grey.
double psnrAgainst(const enc2::Rgb& src, const Bytes& jpeg, bool rgbInput, bool grey, int* warnings) {
  const StrictDecode d = decodeStrict(jpeg, rgbInput);
  EXPECT_EQ(d.error, "");
  *warnings = d.warnings;
  // The PSNR call reads as many bytes from the decoded picture as from the source, so the sizes
  // must agree first. The 0 returned makes the caller's quality checks fail.
  if (!d.error.empty() || d.pic.width != src.width || d.pic.height != src.height) return 0;
  const Bytes ycc = enc2::yccOf(src);
  if (grey) {
    const Bytes ref = lumaOf(ycc);
    return qvtest::psnr(ref.data(), d.pic.pixels.data(), ref.size());
  }
  const Bytes& ref = rgbInput ? src.pixels : ycc;
  return qvtest::psnr(ref.data(), d.pic.pixels.data(), ref.size());
}

TEST(JpegEncoderOracle, PicturesMatchTheReferenceEncoder) {
  const int sizes[][2] = {{1, 1}, {17, 17}, {40, 16}, {1023, 769}};
  const int qualities[] = {50, 90, 100};
  const Input inputs[] = {Input::kArgb, Input::kAyuv, Input::kPlanar};
  // Starts far above any real margin, so the first one measured replaces it.
  double worst = 1e9, floorWorst = 1e9;
  for (const auto& s : sizes) {
    const enc2::Rgb src = enc2::source(s[0], s[1]);
    for (std::uint32_t sampling : kSamplings) {
      const bool grey = sampling == LOJPEG_SAMPLING_GREY;
      // The condition groups as (4:4:4 or grey) ? 1 : 2. So 4:2:0 gives 2 x 2, 4:2:2 gives 2 x 1,
      // and the other two 1 x 1.
      const int hs = sampling == LOJPEG_SAMPLING_444 || grey ? 1 : 2;
      const int vs = sampling == LOJPEG_SAMPLING_420 ? 2 : 1;
      for (int q : qualities) {
        // Reference: libjpeg-turbo, baseline, same quality and sampling.
        Bytes refJpeg;
        if (grey) {
          refJpeg = qvtest::oracleEncode(lumaOf(enc2::yccOf(src)), s[0], s[1], 1, q, 1, 1);
        } else {
          refJpeg = qvtest::oracleEncode(src.pixels, s[0], s[1], 3, q, hs, vs);
        }
        for (Input in : inputs) {
          const bool planar = in == Input::kPlanar;
          // There is no planar input for these two samplings in this test; the begin tests expect
          // planar 4:2:2 with 4:4:4 to be refused.
          if (planar && (sampling == LOJPEG_SAMPLING_444 || grey)) continue;
          const bool rgbIn = in == Input::kArgb;
          const enc2::Prepared p = enc2::prepare(src, in, sampling);
          const enc2::EncodeResult ours = enc2::encode(p, sampling, q);
          ASSERT_EQ(ours.result, QVB_OK);
          int warnings = 0, refWarnings = 0;
          const double mine = psnrAgainst(src, ours.jpeg, rgbIn, grey, &warnings);
          // The reference file is decoded again for each input, since the comparison is in RGB for
          // ARGB input and in YCbCr otherwise.
          const double ref = psnrAgainst(src, refJpeg, rgbIn, grey, &refWarnings);
          EXPECT_EQ(warnings, 0);
          const double margin = mine - ref;
          if (std::getenv("QV_ENC_PSNR_TABLE")) std::printf("%5dx%-4d %06x q%-3d in%d ours %.2f ref %.2f  %+.2f\n", s[0], s[1], sampling, q, int(in), mine, ref, margin);
          const std::string what = std::to_string(s[0]) + "x" + std::to_string(s[1]) + " sampling " +
                                   std::to_string(sampling) + " q" + std::to_string(q) + " input " +
                                   std::to_string(int(in));
          // Every quality must match within 0.5 dB (quality 100 through the
          // exact transform the fine quantisers get). A single pixel is luck;
          // near 60 dB a picture of a few hundred pixels differs from the
          // reference by a handful of samples one step off, so small
          // pictures at quality 100 keep a 1.2 dB margin.
          if (src.pixels.size() < 3 * 256) {
            EXPECT_GE(mine, 40.0) << what;
          } else if (q == 100 && src.pixels.size() < 3 * 4096) {
            EXPECT_GE(mine, ref - 1.2) << what;
          } else {
            (q <= 90 ? worst : floorWorst) = std::min(q <= 90 ? worst : floorWorst, margin);
            EXPECT_GE(mine, ref - 0.5) << what;
          }
        }
      }
    }
  }
  // These two figures cover only the pictures held to the 0.5 dB limit; the others do not enter
  // them.
  std::printf("PSNR against libjpeg-turbo at worst: %.3f dB up to quality 90, %.3f dB at 100\n", worst, floorWorst);
}

// identify and exiftool read the files as asked.
std::string run(const std::string& cmd) {
  std::string out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[512];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    pclose(p);
  }
  return out;
}

TEST(JpegEncoderOracle, IdentifyAndExiftoolReadTheFile) {
  // which prints one line for each program it finds, so three lines mean that all three are
  // installed.
  if (run("which identify exiftool djpeg | wc -l") != "3\n") QV_MISSING_ORACLE("identify, exiftool or djpeg missing");
  const struct {
    std::uint32_t sampling;
    int q;
    const char* factors;
  } cases[] = {{LOJPEG_SAMPLING_420, 90, "2x2,1x1,1x1"},
               {LOJPEG_SAMPLING_422, 50, "2x1,1x1,1x1"},
               {LOJPEG_SAMPLING_444, 100, "1x1,1x1,1x1"},
               {LOJPEG_SAMPLING_GREY, 75, "1x1"}};
  // A small Exif block (TIFF header, one IFD with ImageDescription), XMP
  // and a comment.
  enc2::Extras x;
  const char desc[] = "encoder test";
  // Offsets count from the byte order mark: header 8, entry count 2, one entry 12, next-IFD link
  // 4, so the text starts at 26. The entry's count of 13 includes the closing zero.
  x.exif = {'E', 'x', 'i', 'f', 0, 0, 'I', 'I', 42, 0, 8, 0, 0, 0, 1, 0, 0x0E, 0x01, 2, 0,
            sizeof desc, 0, 0, 0, 26, 0, 0, 0, 0, 0, 0, 0};
  // Appending the whole array brings the closing zero along and puts the text exactly at offset
  // 26.
  x.exif.insert(x.exif.end(), desc, desc + sizeof desc);
  // The zero byte that ends the namespace is added as a character, since inside the literal it
  // would cut the string short.
  const std::string xmpText =
      std::string("http://ns.adobe.com/xap/1.0/") + '\0' +
      "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">"
      "<rdf:Description xmlns:dc=\"http://purl.org/dc/elements/1.1/\"><dc:format>image/jpeg</dc:format>"
      "</rdf:Description></rdf:RDF></x:xmpmeta>";
  x.xmp.assign(xmpText.begin(), xmpText.end());
  x.comments = {"a comment, unchanged"};
  for (const auto& c : cases) {
    const enc2::Prepared p = enc2::prepare(enc2::source(64, 48), Input::kArgb, c.sampling);
    const enc2::EncodeResult r = enc2::encode(p, c.sampling, c.q, 0, &x);
    ASSERT_EQ(r.result, QVB_OK);
    const std::string path = qvtest::scratchPath("jpegenc_identify.jpg");
    qvtest::writeFile(path, r.jpeg);
    // A JPEG file does not store its quality; identify estimates it from the quantisation tables,
    // so this also checks how they were scaled.
    const std::string id = run("identify -format '%[jpeg:sampling-factor] %Q' " + path + " 2>&1");
    EXPECT_EQ(id, std::string(c.factors) + " " + std::to_string(c.q));
    const std::string tags =
        run("exiftool -s3 -ImageDescription -Format -Comment " + path + " 2>&1");
    // With -s3 the tool prints bare values, one per line in the order asked. Since stderr is
    // merged in, a warning would break the match as well.
    EXPECT_EQ(tags, "encoder test\nimage/jpeg\na comment, unchanged\n");
    // The picture is thrown away; djpeg says nothing about a file it reads without trouble, so any
    // text is a failure.
    EXPECT_EQ(run("djpeg -outfile /dev/null " + path + " 2>&1"), "");
  }
}


}  // namespace
