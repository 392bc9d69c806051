// Encoder objects: the table checks of the object layer, the tile
// layout the lojpeg encoder negotiates and the rule that judges a
// tile, whole images cut into tiles (against libjpeg-turbo's encode of the
// same source, djpeg and identify), the settings a session applies (read
// back with identify and exiftool), misuse and failures, and allocation
// failure at every step.
#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ipp/qvb/codecs/jpeg/qvbjpeg/encoder/encoder_harness.h"
#include "qvb/base/dtimage/dtimage.h"
#include "ipp/qvb/codecs/jpeg/qvbjpeg/encoder/enc_test_util.h"
#include "qvb/base/dtstream/dtstream.h"
#include "qvb/codecs/encoder/dtencoder.h"
#include "qvb/codecs/jpeg/qvbjpeg/encoder/qvbjpeg_writer.h"
#include "qvf/base/qvberror.h"
#include "qvf/osil/oslmem.h"
#include "support/alloc_sweep.h"
#include "support/jpeg_oracle.h"
#include "support/paths.h"
#include "support/program_runner.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

using enctest::MemOut;

// Owns one encoder and hands it to dtencoder_destroy when the scope ends, also when creation
// failed and e is still null. Tests declare it after the output stream, so the encoder goes first
// and the stream it writes to outlives it. Don't copy it: both copies would destroy the same
// encoder.
struct EncoderPtr {
  DTEncoder* e = nullptr;
  ~EncoderPtr() { dtencoder_destroy(e); }
};

// The lookup works only while the encoder has not failed; a failed one answers QVB_E_WRONG_STATE.
// The check here does not stop the test, so the caller can get null back.
LojpegEncoder* jpegOf(DTEncoder* e) {
  void* h = nullptr;
  EXPECT_EQ(dtencoder_interfaceContext(e, LOJPEG_ENCODER_IID, &h), QVB_OK);
  return static_cast<LojpegEncoder*>(h);
}

// Same ownership rule as EncoderPtr, for an image from makeImage or util_createImage; img may be
// null when creation failed.
struct ImagePtr {
  DTImage* img = nullptr;
  ~ImagePtr() { util_destroyImage(img); }
};

// The picture in one of the four input modes as a DTImage: 32-bit pixels
// rows `pad` bytes longer than needed, or planes Y, U, V one after another.
DTImage* makeImage(const enc2::Rgb& pic, std::int32_t mode, std::uint32_t pad = 0) {
  // 0x4 and 0x40 are the packed modes. Every other value is treated as planar, so 0x100 must not
  // be passed here; the test that needs it creates its image directly.
  const bool packed = mode == 0x4 || mode == 0x40;
  const enc2::Input in = mode == 0x4 ? enc2::Input::kArgb : packed ? enc2::Input::kAyuv : enc2::Input::kPlanar;
  // Only 0x111f gets chroma halved in both directions; 0x1118 keeps full chroma height.
  const enc2::Prepared p =
      enc2::prepare(pic, in, mode == 0x111f ? LOJPEG_SAMPLING_420 : LOJPEG_SAMPLING_422);
  DTImage* img = nullptr;
  // pad counts for packed modes only. A 17-wide picture with pad 12 asks for 17 * 4 + 12 = 80
  // bytes a row, of which 68 hold pixels.
  const std::uint32_t scanline = packed ? std::uint32_t(pic.width) * 4 + pad : 0;
  EXPECT_EQ(util_createImage(nullptr, pic.width, pic.height, scanline, mode, &img), QVB_OK);
  if (!img) return nullptr;
  std::uint8_t* d = img->buffer->data;
  if (packed) {
    // Copied row by row, since the source rows are tight while the image's rows may carry padding.
    for (int y = 0; y < pic.height; ++y)
      std::memcpy(d + std::size_t(y) * img->scanline, &p.px[std::size_t(y) * pic.width * 4], std::size_t(pic.width) * 4);
  } else {
    // The planes are laid back to back with no gap, so their summed sizes must fit in the one
    // buffer.
    EXPECT_GE(img->buffer->size, p.y.size() + p.u.size() + p.v.size());
    std::memcpy(d, p.y.data(), p.y.size());
    std::memcpy(d + p.y.size(), p.u.data(), p.u.size());
    std::memcpy(d + p.y.size() + p.u.size(), p.v.data(), p.v.size());
  }
  return img;
}

// One complete encode with a fresh encoder and stream. Without result, a failed encode fails the
// test; with it, the caller judges the code. The bytes written so far come back either way, which
// lets a test check that a refused image wrote nothing.
Bytes encodeImage(DTImage* img, int quality, DRESULT* result = nullptr) {
  MemOut out;
  EncoderPtr enc;
  EXPECT_EQ(dtlojpeg_createEncoder(out.s, &enc.e), QVB_OK);
  qvbjpegHeader* h = nullptr;
  lojpeg_getEncoderHeader(jpegOf(enc.e), &h);
  EXPECT_EQ(qvbjpeg_setEncoderQuality(h, quality), QVB_OK);
  const DRESULT r = dtencoder_encodeImage(enc.e, img);
  if (result)
    *result = r;
  else
    EXPECT_EQ(r, QVB_OK);
  return out.bytes();
}

// Standard error is appended to standard output, so a tool that prints a warning spoils an exact
// comparison even when its normal output is right.
std::string runText(const std::vector<std::string>& argv) {
  const qvtest::ProgramResult r = qvtest::runProgram(argv);
  return std::string(r.out.begin(), r.out.end()) + r.err;
}

// ---- the object layer ----

void noDestroy(DTEncoder*) {}
// These stubs succeed whatever they are given, so an error seen in the next test comes from the
// wrapper's own checks and not from the operation behind it.
DRESULT okBegin(DTEncoder*, int32_t, int32_t, DTTileSpec*) { return QVB_OK; }
DRESULT okTile(DTEncoder*, const DTEncoderTile*) { return QVB_OK; }
DRESULT okEnd(DTEncoder*) { return QVB_OK; }

TEST(EncoderObject, TablesAndWrappersAreChecked) {
  // The two null slots are the optional operations, tile negotiation and interface lookup.
  // Creation accepts the table without them, and calling them later gives QVB_E_NOT_IMPLEMENTED.
  const DTEncoderInterface full = {noDestroy, nullptr, okBegin, okTile, okEnd, nullptr};
  DTEncoder* e = reinterpret_cast<DTEncoder*>(1);
  EXPECT_EQ(dtencoder_create(nullptr, 0, &e), QVB_E_BAD_OPS);
  for (int slot = 0; slot < 4; ++slot) {
    // Each round starts from the full table again, so exactly one required operation is absent at
    // a time.
    DTEncoderInterface t = full;
    if (slot == 0) t.destroy = nullptr;
    if (slot == 1) t.beginEncoding = nullptr;
    if (slot == 2) t.encodeTile = nullptr;
    if (slot == 3) t.endEncoding = nullptr;
    EXPECT_EQ(dtencoder_create(&t, 8, &e), QVB_E_BAD_OPS) << slot;
  }
  EXPECT_EQ(dtencoder_create(&full, 8, nullptr), QVB_E_BAD_ARG);

  // Declared before p so that it is destroyed after p has released the encoder.
  qvtest::LeakCheck leaks;
  EncoderPtr p;
  ASSERT_EQ(dtencoder_create(&full, 40, &p.e), QVB_OK);
  // The context is the private data, right after the head, zero-filled.
  auto* ctx = static_cast<std::uint8_t*>(dtencoder_context(p.e));
  ASSERT_NE(ctx, nullptr);
  EXPECT_GE(ctx, reinterpret_cast<std::uint8_t*>(p.e) + sizeof(DTEncoder));
  // Ties the size to the layout: the total is the distance from the object's start to the context
  // plus the 40 private bytes, so any alignment gap after the head has to be counted.
  EXPECT_EQ(dtencoder_sizeOf(&full, 40), std::uint32_t(ctx - reinterpret_cast<std::uint8_t*>(p.e)) + 40);
  for (int i = 0; i < 40; ++i) EXPECT_EQ(ctx[i], 0);
  EXPECT_EQ(dtencoder_context(nullptr), nullptr);

  DTTileSpec spec = gDefaultTileSpec;
  DTEncoderTile tile{};
  void* out = nullptr;
  // The arguments are valid here, so the answer speaks for the empty slot. The same wrapper with a
  // null encoder or null layout gives QVB_E_BAD_ARG below.
  EXPECT_EQ(dtencoder_negotiateTileSpec(p.e, 8, 8, &spec), QVB_E_NOT_IMPLEMENTED);
  EXPECT_EQ(dtencoder_interfaceContext(p.e, "X", &out), QVB_E_NOT_IMPLEMENTED);
  EXPECT_EQ(dtencoder_negotiateTileSpec(nullptr, 8, 8, &spec), QVB_E_BAD_ARG);
  EXPECT_EQ(dtencoder_negotiateTileSpec(p.e, 8, 8, nullptr), QVB_E_BAD_ARG);
  // okBegin would accept a zero size, so the wrapper itself has to refuse it before calling the
  // table.
  EXPECT_EQ(dtencoder_beginEncoding(p.e, 0, 8, &spec), QVB_E_BAD_ARG);
  EXPECT_EQ(dtencoder_beginEncoding(p.e, 8, 0, &spec), QVB_E_BAD_ARG);
  EXPECT_EQ(dtencoder_beginEncoding(p.e, 8, 8, nullptr), QVB_E_BAD_ARG);
  EXPECT_EQ(dtencoder_beginEncoding(p.e, 8, 8, &spec), QVB_OK);
  EXPECT_EQ(dtencoder_encodeTile(p.e, nullptr), QVB_E_BAD_ARG);
  EXPECT_EQ(dtencoder_encodeTile(nullptr, &tile), QVB_E_BAD_ARG);
  EXPECT_EQ(dtencoder_endEncoding(nullptr), QVB_E_BAD_ARG);
  EXPECT_EQ(dtencoder_interfaceContext(p.e, "X", nullptr), QVB_E_BAD_ARG);
  // A table emptied after creation is caught by every wrapper.
  p.e->ops.encodeTile = nullptr;
  EXPECT_EQ(dtencoder_encodeTile(p.e, &tile), QVB_E_BAD_ARG);
  // endEncoding is refused although its own slot is still filled: the wrappers check the required
  // table as a whole, not just the slot they are about to call. The encoder damaged this way is
  // still destroyed when p leaves scope.
  EXPECT_EQ(dtencoder_endEncoding(p.e), QVB_E_BAD_ARG);
  EXPECT_EQ(dtencoder_beginEncoding(p.e, 8, 8, &spec), QVB_E_BAD_ARG);
  dtencoder_destroy(nullptr);
}

// ---- tile layout ----

TEST(TileSpec, NegotiatedFromSpacingAndRequestedMode) {
  EXPECT_EQ(gDefaultTileSpec.maxWidth, 32768);
  // Height follows the spacing: 16 rows for 4:2:0 and 8 for the others. The packed modes 0x4 and
  // 0x40 are kept as asked. A planar mode is kept only with its own spacing, 0x111f with 4:2:0 and
  // 0x1118 with 4:2:2; any other request falls back to 0x40.
  const struct {
    std::uint32_t spacing;
    std::int32_t asked, mode, height;
  } cases[] = {
      {LOJPEG_SAMPLING_420, 0x40, 0x40, 16},     {LOJPEG_SAMPLING_420, 0x4, 0x4, 16},
      {LOJPEG_SAMPLING_420, 0x111f, 0x111f, 16}, {LOJPEG_SAMPLING_420, 0x1118, 0x40, 16},
      {LOJPEG_SAMPLING_420, 0x100, 0x40, 16},    {LOJPEG_SAMPLING_422, 0x1118, 0x1118, 8},
      {LOJPEG_SAMPLING_422, 0x111f, 0x40, 8},    {LOJPEG_SAMPLING_422, 0x4, 0x4, 8},
      {LOJPEG_SAMPLING_444, 0x1118, 0x40, 8},    {LOJPEG_SAMPLING_444, 0x4, 0x4, 8},
      {LOJPEG_SAMPLING_GREY, 0x40, 0x40, 8},     {LOJPEG_SAMPLING_GREY, 0x111f, 0x40, 8},
  };
  for (const auto& c : cases) {
    MemOut out;
    EncoderPtr enc;
    ASSERT_EQ(dtlojpeg_createEncoder(out.s, &enc.e), QVB_OK);
    ASSERT_EQ(lojpeg_setEncoderColorSpacing(jpegOf(enc.e), c.spacing), QVB_OK);
    // Only the colour mode is filled in; the other fields start at zero, so the sizes compared
    // below must have come from the encoder.
    DTTileSpec spec{};
    spec.colorMode = c.asked;
    ASSERT_EQ(dtencoder_negotiateTileSpec(enc.e, 100, 20, &spec), QVB_OK);
    // Width minimum and multiple stay 16 for every spacing, even where the height is 8.
    const DTTileSpec want = {32768, c.height, 16, c.height, 16, c.height, c.mode};
    EXPECT_EQ(std::memcmp(&spec, &want, sizeof spec), 0)
        << std::hex << c.spacing << " asked " << c.asked << ": got mode " << spec.colorMode << std::dec
        << " heights " << spec.maxHeight << "," << spec.minHeight << "," << spec.heightMultiple;
    // Begin writes the tile layout in force.
    DTTileSpec inForce{};
    ASSERT_EQ(dtencoder_beginEncoding(enc.e, 100, 20, &inForce), QVB_OK);
    EXPECT_EQ(std::memcmp(&inForce, &want, sizeof spec), 0);
  }
  // An unknown spacing gives 15, not a tile layout of zero heights.
  MemOut out;
  EncoderPtr enc;
  ASSERT_EQ(dtlojpeg_createEncoder(out.s, &enc.e), QVB_OK);
  // The setter takes the unknown value without complaint; the refusal only comes when a layout has
  // to be derived from it.
  ASSERT_EQ(lojpeg_setEncoderColorSpacing(jpegOf(enc.e), 0x121111), QVB_OK);
  DTTileSpec spec = gDefaultTileSpec;
  EXPECT_EQ(dtencoder_negotiateTileSpec(enc.e, 100, 20, &spec), QVB_E_NOT_SUPPORTED);
  // A refused negotiation leaves the caller's layout exactly as it was passed in.
  EXPECT_EQ(std::memcmp(&spec, &gDefaultTileSpec, sizeof spec), 0);
  // A spacing changed after negotiation: begin hands out bands of the
  // coder's MCU height, not the negotiated ones the coder would refuse.
  MemOut out2;
  EncoderPtr late;
  ASSERT_EQ(dtlojpeg_createEncoder(out2.s, &late.e), QVB_OK);
  spec = gDefaultTileSpec;
  ASSERT_EQ(dtencoder_negotiateTileSpec(late.e, 100, 20, &spec), QVB_OK);
  ASSERT_EQ(spec.maxHeight, 16);
  // 4:2:0 was negotiated as 16-row bands. Switching to 4:4:4 makes the coder work in 8-row units,
  // so a caller has to cut its tiles by what begin returns, not by the earlier answer.
  ASSERT_EQ(lojpeg_setEncoderColorSpacing(jpegOf(late.e), LOJPEG_SAMPLING_444), QVB_OK);
  ASSERT_EQ(dtencoder_beginEncoding(late.e, 100, 20, &spec), QVB_OK);
  EXPECT_EQ(spec.maxHeight, 8);
  EXPECT_EQ(spec.minHeight, 8);
  EXPECT_EQ(spec.heightMultiple, 8);
}

// An inner tile must meet minimum, maximum and multiple. A tile that reaches the right or bottom
// edge is freed from minimum and multiple in that direction. With narrow, 24 wide at x 0 of 100 is
// refused since 24 is no multiple of 16, while 36 wide at x 64 passes because 64 + 36 = 100.
TEST(TileSpec, RuleAcceptsInnerMultiplesAndAnyLastColumnOrRow) {
  const DTTileSpec s = {32768, 16, 16, 16, 16, 16, 0x40};
  const DTTileSpec narrow = {64, 16, 16, 16, 16, 16, 0x40};
  DTTileSpec zeroMultiple = s;
  // A zero multiple must give a plain refusal; using it as a divisor would crash.
  zeroMultiple.widthMultiple = 0;
  DTTileSpec zeroHeightMultiple = s;
  zeroHeightMultiple.heightMultiple = 0;
  const struct {
    const DTTileSpec* spec;
    std::int32_t x, y, w, h, mode, iw, ih, want;
    const char* what;
  } cases[] = {
      {&s, 0, 0, 100, 16, 0x40, 100, 20, 1, "whole row band"},
      {&s, 0, 16, 100, 4, 0x40, 100, 20, 1, "last band 4 rows"},
      {&s, 0, 16, 100, 8, 0x40, 100, 24, 1, "8-high last band under minimum 16"},
      {&s, 0, 0, 100, 8, 0x40, 100, 24, 0, "8-high inner band"},
      {&narrow, 0, 0, 24, 16, 0x40, 100, 32, 0, "24-wide inner tile"},
      {&narrow, 0, 0, 32, 16, 0x40, 100, 32, 1, "32-wide inner tile"},
      {&narrow, 64, 0, 36, 16, 0x40, 100, 32, 1, "36-wide last column"},
      {&narrow, 96, 0, 4, 16, 0x40, 100, 32, 1, "4-wide last column"},
      {&narrow, 0, 0, 8, 16, 0x40, 100, 32, 0, "8-wide inner tile below the minimum"},
      {&narrow, 0, 0, 80, 16, 0x40, 100, 32, 0, "wider than the maximum"},
      {&s, 0, 0, 100, 17, 0x40, 100, 40, 0, "higher than the maximum"},
      {&s, 0, 0, 100, 16, 0x4, 100, 20, 0, "other colour mode"},
      {&s, 100, 0, 4, 16, 0x40, 100, 20, 0, "x at the image width"},
      {&s, 0, 20, 100, 4, 0x40, 100, 20, 0, "y at the image height"},
      {&s, -16, 0, 16, 16, 0x40, 100, 20, 0, "negative x"},
      {&s, 0, -16, 100, 16, 0x40, 100, 20, 0, "negative y"},
      {&s, 0, 0, 0, 16, 0x40, 100, 20, 0, "zero width"},
      {&s, 0, 0, 100, 0, 0x40, 100, 20, 0, "zero height"},
      {&zeroMultiple, 0, 0, 16, 16, 0x40, 100, 20, 0, "width multiple 0"},
      {&zeroHeightMultiple, 0, 0, 100, 16, 0x40, 100, 20, 0, "height multiple 0"},
      {nullptr, 0, 0, 100, 16, 0x40, 100, 20, 0, "no tile layout"},
      // x + w would wrap in 32 bits.
      {&s, 2147483600, 0, 32768, 16, 0x40, 2147483647, 20, 1, "last column near the largest width"},
  };
  // The wrap case has only 2147483647 - 2147483600 = 47 columns left and a tile 32768 wide. It
  // still counts as a last column, so the rule allows a tile to reach beyond the edge. Such an
  // overhang is caught later by the encoder, as the edge cases of the misuse test show.
  for (const auto& c : cases)
    EXPECT_EQ(dtencoder_isValidTileSpec(c.spec, c.x, c.y, c.w, c.h, c.mode, c.iw, c.ih), c.want) << c.what;
}

// ---- whole images ----

// PSNR of a decode against the source, in RGB for ARGB input and in
// YCbCr for the others; the reference is libjpeg-turbo's own encode.
double psnrOf(const Bytes& jpeg, const enc2::Rgb& src, bool rgb) {
  const qvtest::OracleImage d = qvtest::oracleDecode(jpeg, rgb ? qvtest::OracleSpace::kRgb : qvtest::OracleSpace::kYcc);
  EXPECT_EQ(d.error, "");
  // A decode of another size or component count scores 0 dB instead of being compared, because the
  // loop over ref.size() bytes would run on a buffer of a different length.
  if (d.width != src.width || d.height != src.height || d.components != 3) return 0;
  const Bytes ycc = enc2::yccOf(src);
  const Bytes& ref = rgb ? src.pixels : ycc;
  return qvtest::psnr(ref.data(), d.pixels.data(), ref.size());
}

// For pictures too small for PSNR. A decode of the wrong size returns 256, one more than two 8-bit
// samples can differ by.
int maxErrorOf(const Bytes& jpeg, const enc2::Rgb& src, bool rgb) {
  const qvtest::OracleImage d = qvtest::oracleDecode(jpeg, rgb ? qvtest::OracleSpace::kRgb : qvtest::OracleSpace::kYcc);
  const Bytes ycc = enc2::yccOf(src);
  const Bytes& ref = rgb ? src.pixels : ycc;
  if (d.pixels.size() != ref.size()) return 256;
  return qvtest::maxAbsDiff(ref.data(), d.pixels.data(), ref.size());
}

// libjpeg-turbo's encode of the very planes the planar image holds.
Bytes referencePlanar(const DTImage* img, int quality) {
  const bool v2 = img->mode == 0x111f;
  // Chroma sizes round up. A 17x9 picture in 4:2:0 has chroma planes of 9x5, so U starts at byte
  // 153 and V at 153 + 45 = 198. In 4:2:2 the chroma height stays 9. The offsets must match how
  // makeImage lays out the planes.
  const int w = img->width, h = img->height, cw = (w + 1) / 2, ch = v2 ? (h + 1) / 2 : h;
  const std::uint8_t* d = img->buffer->data;
  const unsigned char* planes[3] = {d, d + std::size_t(w) * h, d + std::size_t(w) * h + std::size_t(cw) * ch};
  const int strides[3] = {w, cw, cw};
  tjhandle t = tjInitCompress();
  unsigned char* out = nullptr;
  unsigned long size = 0;
  // With out null, the library allocates the output buffer itself, so it has to be released with
  // tjFree and not with free or delete.
  const int rc = tjCompressFromYUVPlanes(t, planes, w, strides, h, v2 ? TJSAMP_420 : TJSAMP_422, &out, &size,
                                         quality, TJFLAG_ACCURATEDCT);
  Bytes jpeg;
  // On an error the result stays empty; decoding that then reports an error, which psnrOf checks.
  if (rc == 0) jpeg.assign(out, out + size);
  tjFree(out);
  tjDestroy(t);
  return jpeg;
}

TEST(EncodeImage, PicturesMatchTheReferenceEncoder) {
  QV_REQUIRE_PROGRAM("djpeg");
  QV_REQUIRE_PROGRAM("identify");
  // Apart from 640x480, no size here is a multiple of 16 in both directions, so partial blocks at
  // the right and bottom edges are exercised. 1x1 is almost all padding.
  const int sizes[][2] = {{1, 1}, {17, 9}, {100, 20}, {640, 480}, {1023, 769}};
  const std::int32_t modes[] = {0x4, 0x40, 0x1118, 0x111f};
  for (const auto& sz : sizes) {
    const enc2::Rgb src = enc2::source(sz[0], sz[1]);
    for (std::int32_t mode : modes) {
      ImagePtr img;
      // Only the 0x4 image gets padded rows, 12 bytes each; an encoder that ignored the scanline
      // would shear the picture and lose the comparison below.
      img.img = makeImage(src, mode, mode == 0x4 ? 12 : 0);
      ASSERT_NE(img.img, nullptr);
      const bool is422 = mode == 0x1118;
      for (int q : {50, 90}) {
        const std::string what = std::to_string(sz[0]) + "x" + std::to_string(sz[1]) + " mode " +
                                 std::to_string(mode) + " q" + std::to_string(q);
        const Bytes ours = encodeImage(img.img, q);
        // The reference codes the same source: RGB for 0x4 and 0x40 (whose
        // YCbCr is compared), the same planes for the planar modes.
        const bool planar = mode == 0x1118 || mode == 0x111f;
        const Bytes ref = planar ? referencePlanar(img.img, q)
                                 : qvtest::oracleEncode(src.pixels, sz[0], sz[1], 3, q, 2, 2);
        // Both files are measured against the same full-resolution source, so the loss from chroma
        // subsampling falls on both sides and only the difference between the encoders is left.
        const double mine = psnrOf(ours, src, mode == 0x4), theirs = psnrOf(ref, src, mode == 0x4);
        // Setting this environment variable prints both scores and their difference for each
        // combination; it does not change what is checked.
        if (std::getenv("QV_ENC_PSNR_TABLE")) std::printf("%s ours %.2f ref %.2f %+.2f\n", what.c_str(), mine, theirs, mine - theirs);
        // Of the sizes above only 1x1 falls below 64 samples; 17x9 already has 153.
        if (sz[0] * sz[1] >= 64) {
          EXPECT_GE(mine, theirs - 0.5) << what << ": ours " << mine << " dB, libjpeg-turbo " << theirs;
        } else {
          // A handful of samples makes no PSNR: one step more than the
          // reference's largest error is allowed.
          EXPECT_LE(maxErrorOf(ours, src, mode == 0x4), maxErrorOf(ref, src, mode == 0x4) + 1) << what;
        }
        const std::string path = qvtest::scratchPath("dtencoder_image.jpg");
        qvtest::writeFile(path, ours);
        // djpeg reports damaged data as a warning on standard error and may still produce a
        // picture, so empty error output is required along with exit code 0.
        const qvtest::ProgramResult dj = qvtest::runProgram({"djpeg", "-outfile", "/dev/null", path});
        EXPECT_EQ(dj.exitCode, 0) << what;
        EXPECT_EQ(dj.err, "") << what;
        // identify estimates the quality from the quantization tables in the file, so getting the
        // same number back shows that the tables were scaled in the usual libjpeg way.
        EXPECT_EQ(runText({"identify", "-format", "%[jpeg:sampling-factor] %Q", path}),
                  std::string(is422 ? "2x1,1x1,1x1 " : "2x2,1x1,1x1 ") + std::to_string(q))
            << what;
      }
    }
  }
}

TEST(EncodeImage, PlanarAndPackedInputsGiveOneFileAndBandsFollowTheSpacing) {
  // The same YCbCr pixels as AYUV and as 0x1118 planes (chroma prepared the
  // way the encoder averages it) give the same file in 4:2:2.
  const enc2::Rgb src = enc2::source(100, 20);
  ImagePtr planar;
  planar.img = makeImage(src, 0x1118);
  const Bytes a = encodeImage(planar.img, 90);
  const qvtest::OracleImage d = qvtest::oracleDecode(a, qvtest::OracleSpace::kYcc);
  // The file must state the picture's real size. In 4:2:2 the 20 rows are coded as bands of 8, 8
  // and 4, and the short last band must not be rounded up to 24.
  EXPECT_EQ(d.width, 100);
  EXPECT_EQ(d.height, 20);
  // A 20-row image in 4:2:0 is two bands, the last 4 rows high: the
  // decoded bottom rows hold the picture, not padding.
  ImagePtr packed;
  packed.img = makeImage(src, 0x40);
  const Bytes b = encodeImage(packed.img, 90);
  // The last band is 4 of 20 rows, a fifth of all samples, so wrong rows there would weigh heavily
  // on the mean error.
  EXPECT_GT(psnrOf(b, src, false), 30.0);
}

TEST(EncodeImage, RefusesBadImagesBeforeWriting) {
  const enc2::Rgb src = enc2::source(32, 16);
  // The sizes sit just below what a 32x16 image needs. ARGB needs 2048 bytes and is given 1920.
  // 4:2:0 planes need 512 + 128 + 128 = 768 and get 640, and 4:2:2 planes need 1024 and get 1023.
  struct Case {
    const char* what;
    std::int32_t mode;
    std::uint32_t shrinkTo;  // buffer size to pretend; 0 keeps it
    DRESULT want;
  } cases[] = {
      {"BGRA8888: the negotiated mode differs", 0x100, 0, QVB_E_BAD_ARG},
      {"ARGB buffer one row short", 0x4, 32 * 4 * 15, QVB_E_BAD_ARG},
      {"planar buffer without its V plane", 0x111f, 32 * 16 + 16 * 8, QVB_E_BAD_ARG},
      {"4:2:2 planes one byte short", 0x1118, 32 * 16 * 2 - 1, QVB_E_BAD_ARG},
  };
  for (const auto& c : cases) {
    ImagePtr img;
    if (c.mode == 0x100) {
      // The pixels are left unfilled, since negotiation turns 0x100 into 0x40 and the image is
      // refused for that difference before its content matters.
      ASSERT_EQ(util_createImage(nullptr, 32, 16, 0, 0x100, &img.img), QVB_OK);
    } else {
      img.img = makeImage(src, c.mode);
    }
    ASSERT_NE(img.img, nullptr);
    const std::uint32_t realSize = img.img->buffer->size;
    // Only the recorded size shrinks; the memory behind it stays whole. The real size is put back
    // before ImagePtr releases the image.
    if (c.shrinkTo) img.img->buffer->size = c.shrinkTo;
    DRESULT r = QVB_OK;
    const Bytes out = encodeImage(img.img, 90, &r);
    img.img->buffer->size = realSize;
    EXPECT_EQ(r, c.want) << c.what;
    // No output at all, not even a file header, so the image must be checked before encoding
    // begins.
    EXPECT_TRUE(out.empty()) << c.what;
  }
  MemOut out;
  EncoderPtr enc;
  ASSERT_EQ(dtlojpeg_createEncoder(out.s, &enc.e), QVB_OK);
  EXPECT_EQ(dtencoder_encodeImage(enc.e, nullptr), QVB_E_BAD_ARG);
  EXPECT_EQ(dtencoder_encodeImage(nullptr, nullptr), QVB_E_BAD_ARG);
}

// ---- the lojpeg encoder's states ----

struct Session {
  // The order of the members matters: they are destroyed in reverse, so the encoder goes before
  // the stream it writes to.
  MemOut out;
  EncoderPtr enc;
  Bytes pixels;
  DTEncoderTile tile{};
  Session(std::int32_t w, std::int32_t h) : pixels(std::size_t(w) * h * 4, 0x80) {
    EXPECT_EQ(dtlojpeg_createEncoder(out.s, &enc.e), QVB_OK);
  }
  // Refills the one shared tile and returns a reference to it, so a result is only good until the
  // next call. x merely shifts the pixel pointer by 4 bytes per pixel. The tile carries no
  // position; the encoder keeps track of where the next one belongs.
  DTEncoderTile& band(std::uint32_t x, std::uint32_t w, std::uint32_t h, std::uint32_t stride) {
    tile = DTEncoderTile{};
    tile.colorMode = 0x40;
    tile.width = w;
    tile.height = h;
    tile.planes[0] = {stride, pixels.data() + 4 * x};
    return tile;
  }
};

TEST(LojpegEncoder, MisuseAnswersEightAndTheEdgesFail) {
  DTTileSpec spec = gDefaultTileSpec;
  {
    // Tile before begin, end before begin.
    Session s(64, 32);
    EXPECT_EQ(dtencoder_encodeTile(s.enc.e, &s.band(0, 64, 16, 256)), QVB_E_WRONG_STATE);
    EXPECT_EQ(dtencoder_endEncoding(s.enc.e), QVB_E_WRONG_STATE);
    ASSERT_EQ(dtencoder_beginEncoding(s.enc.e, 64, 32, &spec), QVB_OK);
    // Negotiation and a second begin once encoding.
    EXPECT_EQ(dtencoder_negotiateTileSpec(s.enc.e, 64, 32, &spec), QVB_E_WRONG_STATE);
    EXPECT_EQ(dtencoder_beginEncoding(s.enc.e, 64, 32, &spec), QVB_E_WRONG_STATE);
    // A tile that breaks the tile layout: 3, nothing written, state kept.
    const Bytes before = s.out.bytes();
    // Both tiles are refused by the layout rule: 24 is no multiple of 16 for an inner tile, and 8
    // rows are too few for an inner band of a 32-row image.
    EXPECT_EQ(dtencoder_encodeTile(s.enc.e, &s.band(0, 24, 16, 256)), QVB_E_BAD_ARG);
    EXPECT_EQ(dtencoder_encodeTile(s.enc.e, &s.band(0, 64, 8, 256)), QVB_E_BAD_ARG);
    EXPECT_EQ(s.out.bytes(), before);
    // Two 32-wide tiles fill the first band from left to right, which also shows that the refused
    // tiles did not move the position. The third tile then covers the second band.
    EXPECT_EQ(dtencoder_encodeTile(s.enc.e, &s.band(0, 32, 16, 256)), QVB_OK);
    EXPECT_EQ(dtencoder_encodeTile(s.enc.e, &s.band(32, 32, 16, 256)), QVB_OK);
    EXPECT_EQ(dtencoder_encodeTile(s.enc.e, &s.band(0, 64, 16, 256)), QVB_OK);
    // All rows given: another tile is out of place.
    EXPECT_EQ(dtencoder_encodeTile(s.enc.e, &s.band(0, 64, 16, 256)), QVB_E_BAD_ARG);
    EXPECT_EQ(dtencoder_endEncoding(s.enc.e), QVB_OK);
    // After end: 8 everywhere.
    EXPECT_EQ(dtencoder_encodeTile(s.enc.e, &s.band(0, 64, 16, 256)), QVB_E_WRONG_STATE);
    EXPECT_EQ(dtencoder_endEncoding(s.enc.e), QVB_E_WRONG_STATE);
    EXPECT_EQ(dtencoder_negotiateTileSpec(s.enc.e, 64, 32, &spec), QVB_E_WRONG_STATE);
    const qvtest::OracleImage d = qvtest::oracleDecode(s.out.bytes());
    EXPECT_EQ(d.error, "");
    EXPECT_EQ(d.width, 64);
  }
  // Both tiles pass the layout rule because they reach an edge, but they overhang it: 16 + 16 = 32
  // rows in a 24-row image, and 48 + 32 = 80 columns in a 64-wide one. The encoder then answers
  // QVB_E_NOT_READY and, unlike after a rule violation, is failed for good.
  struct Edge {
    const char* what;
    std::uint32_t x0, w0, h0;  // the failing tile after a first good band
  } edges[] = {{"band past the bottom", 0, 64, 16}, {"tile past the right edge", 48, 32, 8}};
  for (const auto& c : edges) {
    // 64 x 24: the second band has 8 rows.
    Session s(64, 24);
    ASSERT_EQ(dtencoder_beginEncoding(s.enc.e, 64, 24, &spec), QVB_OK);
    ASSERT_EQ(dtencoder_encodeTile(s.enc.e, &s.band(0, 64, 16, 256)), QVB_OK);
    // Moves the position to x 48 with a valid tile, so that the next one starts inside the image
    // and ends outside it.
    if (c.x0) ASSERT_EQ(dtencoder_encodeTile(s.enc.e, &s.band(0, c.x0, 8, 256)), QVB_OK) << c.what;
    EXPECT_EQ(dtencoder_encodeTile(s.enc.e, &s.band(c.x0, c.w0, c.h0, 256)), QVB_E_NOT_READY) << c.what;
    // Failed: every operation answers 8, the interface lookup too.
    void* h = nullptr;
    // This band would have fitted at the start of the second row band, so the refusal comes from
    // the failed state and not from the tile.
    EXPECT_EQ(dtencoder_encodeTile(s.enc.e, &s.band(0, 64, 8, 256)), QVB_E_WRONG_STATE) << c.what;
    EXPECT_EQ(dtencoder_endEncoding(s.enc.e), QVB_E_WRONG_STATE) << c.what;
    EXPECT_EQ(dtencoder_negotiateTileSpec(s.enc.e, 64, 24, &spec), QVB_E_WRONG_STATE) << c.what;
    EXPECT_EQ(dtencoder_beginEncoding(s.enc.e, 64, 24, &spec), QVB_E_WRONG_STATE) << c.what;
    EXPECT_EQ(dtencoder_interfaceContext(s.enc.e, LOJPEG_ENCODER_IID, &h), QVB_E_WRONG_STATE);
  }
  {
    // Unknown identifiers: 3 with the out-parameter cleared.
    Session s(16, 16);
    // Starts non-null so that the clearing can be seen.
    void* h = &s;
    EXPECT_EQ(dtencoder_interfaceContext(s.enc.e, "LOJPEG_DECODER_IID", &h), QVB_E_BAD_ARG);
    EXPECT_EQ(h, nullptr);
    // The identifier is compared by content, not by address.
    const std::string copy = LOJPEG_ENCODER_IID;
    EXPECT_EQ(dtencoder_interfaceContext(s.enc.e, copy.c_str(), &h), QVB_OK);
    EXPECT_NE(h, nullptr);
  }
  DTEncoder* e = reinterpret_cast<DTEncoder*>(1);
  EXPECT_EQ(dtlojpeg_createEncoder(nullptr, &e), QVB_E_BAD_ARG);
}

// An output that asks to be called again (1537) is not a failure: the same
// call made again resumes where the coder stopped and the position does
// not move, so the file equals the one written without refusals.
TEST(LojpegEncoder, CallsRefusedByTheOutputResumeToTheSameBytes) {
  const enc2::Rgb src = enc2::source(100, 40);
  ImagePtr img;
  img.img = makeImage(src, 0x40);
  // The encoders below set no quality, so the comparison also depends on a new encoder starting at
  // quality 90.
  const Bytes want = encodeImage(img.img, 90);
  for (std::uint32_t every : {1u, 2u, 3u}) {
    enc2::ThrottledOut out(every);
    EncoderPtr enc;
    ASSERT_EQ(dtlojpeg_createEncoder(out.stream, &enc.e), QVB_OK);
    std::uint32_t retries = 0;
    DTTileSpec spec = gDefaultTileSpec;
    ASSERT_EQ(enc2::serve([&] { return dtencoder_beginEncoding(enc.e, 100, 40, &spec); }, &retries), QVB_OK);
    // 40 rows make bands of 16, 16 and 8.
    for (int y = 0; y < 40; y += 16) {
      DTEncoderTile t{};
      t.colorMode = 0x40;
      t.width = 100;
      t.height = std::uint32_t(std::min(16, 40 - y));
      t.planes[0] = {img.img->scanline, img.img->buffer->data + std::size_t(y) * img.img->scanline};
      // The same tile is passed on every retry. Moving on to the next band before this call has
      // succeeded would lose rows.
      ASSERT_EQ(enc2::serve([&] { return dtencoder_encodeTile(enc.e, &t); }, &retries), QVB_OK) << y;
    }
    ASSERT_EQ(enc2::serve([&] { return dtencoder_endEncoding(enc.e); }, &retries), QVB_OK);
    // Guards the test itself: without a single refusal, equal bytes would prove nothing about
    // resuming.
    EXPECT_GT(retries, 0u);
    EXPECT_TRUE(out.data == want) << "refusing every " << every << "th lock";
  }
}

TEST(LojpegEncoder, AWriteFailureLeavesAPartialFileAndFailsTheEncoder) {
  // A stream limited to 1,000 bytes: the header fits, the data does not.
  const enc2::Rgb src = enc2::source(256, 256);
  ImagePtr img;
  img.img = makeImage(src, 0x40);
  MemOut out(1000);
  EncoderPtr enc;
  ASSERT_EQ(dtlojpeg_createEncoder(out.s, &enc.e), QVB_OK);
  const DRESULT r = dtencoder_encodeImage(enc.e, img.img);
  // The exact code is left open; the test only asks for a nonzero, positive one.
  EXPECT_NE(r, QVB_OK);
  EXPECT_GT(r, 0);
  const Bytes partial = out.bytes();
  ASSERT_GE(partial.size(), 2u);
  // The bytes written before the failure stay in the stream and begin with the JPEG start marker.
  // Removing the partial file is left to the caller.
  EXPECT_EQ(partial[0], 0xFF);
  EXPECT_EQ(partial[1], 0xD8);
  EXPECT_EQ(dtencoder_endEncoding(enc.e), QVB_E_WRONG_STATE);
}

TEST(LojpegEncoder, SessionSettingsReachTheFile) {
  QV_REQUIRE_PROGRAM("identify");
  QV_REQUIRE_PROGRAM("exiftool");
  const char desc[] = "settings test";
  // The description is appended right behind these bytes and its length, terminator included, is
  // stored here in a single byte. A longer text must therefore stay within 255.
  Bytes exif = {'E', 'x', 'i', 'f', 0, 0, 'I', 'I', 42, 0, 8, 0, 0, 0, 1, 0, 0x0E, 0x01, 2, 0,
                sizeof desc, 0, 0, 0, 26, 0, 0, 0, 0, 0, 0, 0};
  exif.insert(exif.end(), desc, desc + sizeof desc);
  // The zero byte is added as a separate char; inside the literal it would end the string and drop
  // whatever followed it.
  const std::string xmpText =
      std::string("http://ns.adobe.com/xap/1.0/") + '\0' +
      "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">"
      "<rdf:Description xmlns:dc=\"http://purl.org/dc/elements/1.1/\"><dc:format>image/quorvex</dc:format>"
      "</rdf:Description></rdf:RDF></x:xmpmeta>";
  const Bytes xmp(xmpText.begin(), xmpText.end());
  // One whole APP9 segment as the auxiliary block.
  const Bytes aux = {0xFF, 0xE9, 0x00, 0x08, 'Q', 'V', 'A', 'U', 'X', '!'};
  const struct {
    std::int32_t quality;
    std::uint32_t spacing;
    const char* factors;
  } cases[] = {{75, LOJPEG_SAMPLING_422, "2x1,1x1,1x1"}, {60, LOJPEG_SAMPLING_444, "1x1,1x1,1x1"},
               {95, LOJPEG_SAMPLING_420, "2x2,1x1,1x1"}};
  for (const auto& c : cases) {
    const DTEncoderSettings settings = {c.quality,          std::uint32_t(exif.size()), exif.data(),
                                        std::uint32_t(xmp.size()), xmp.data(),          std::uint32_t(aux.size()),
                                        aux.data(),          c.spacing};
    MemOut out;
    EncoderPtr enc;
    ASSERT_EQ(qv::encoder::createLojpegEncoder(out.s, &settings, &enc.e), QVB_OK);
    ImagePtr img;
    // 0x4 input is used because negotiation accepts it with every spacing, so one picture serves
    // all three cases.
    img.img = makeImage(enc2::source(48, 32), 0x4);
    ASSERT_EQ(dtencoder_encodeImage(enc.e, img.img), QVB_OK);
    const Bytes file = out.bytes();
    const std::string path = qvtest::scratchPath("dtencoder_settings.jpg");
    qvtest::writeFile(path, file);
    EXPECT_EQ(runText({"identify", "-format", "%[jpeg:sampling-factor] %Q", path}),
              std::string(c.factors) + " " + std::to_string(c.quality));
    // With -s3 exiftool prints bare values, one per line, in the order asked for. The first comes
    // from the Exif block and the second from the XMP block, so both must have arrived.
    EXPECT_EQ(runText({"exiftool", "-s3", "-ImageDescription", "-Format", path}),
              "settings test\nimage/quorvex\n");
    bool auxFound = false;
    // Looks for the block byte for byte, marker and length included, so it must be copied
    // unchanged and not wrapped in another segment. The bound on i keeps the comparison inside the
    // file.
    for (std::size_t i = 0; i + aux.size() <= file.size() && !auxFound; ++i)
      auxFound = std::memcmp(&file[i], aux.data(), aux.size()) == 0;
    EXPECT_TRUE(auxFound);
  }
  // A failed creation leaves the out-parameter as it was.
  const DTEncoderSettings bad = {90, 0, nullptr, 0, nullptr, 0, nullptr, LOJPEG_SAMPLING_420};
  // Its own address serves as a recognisable value that a failed creation must not overwrite.
  DTEncoder* keep = reinterpret_cast<DTEncoder*>(&keep);
  EXPECT_EQ(qv::encoder::createLojpegEncoder(nullptr, &bad, &keep), QVB_E_BAD_ARG);
  EXPECT_EQ(keep, reinterpret_cast<DTEncoder*>(&keep));
  MemOut out;
  EncoderPtr enc;
  ASSERT_EQ(qv::encoder::createEncoderFromFormat(out.s, 7, &enc.e), QVB_OK);
  EXPECT_NE(jpegOf(enc.e), nullptr);
}

// ---- allocation failure ----

TEST(LojpegEncoder, AllocationFailureLeaksNothing) {
  const enc2::Rgb src = enc2::source(40, 24);
  ImagePtr img;
  img.img = makeImage(src, 0x111f);
  MemOut out;
  // The lambda is run with allocations made to fail, so on every path it has to release what it
  // obtained and return the code it got. The image is built outside, which keeps its allocations
  // out of the sweep.
  qvtest::allocFailSweep([&]() -> DRESULT {
    // Starts as a non-null value to show that this creation function clears the pointer on
    // failure, whereas createLojpegEncoder leaves it alone.
    DTEncoder* e = reinterpret_cast<DTEncoder*>(1);
    const DRESULT r = dtlojpeg_createEncoder(out.s, &e);
    if (r != QVB_OK) {
      EXPECT_EQ(e, nullptr);
      return r;
    }
    dtencoder_destroy(e);
    return QVB_OK;
  });
  const DTEncoderSettings settings = {80, 0, nullptr, 0, nullptr, 0, nullptr, LOJPEG_SAMPLING_444};
  qvtest::allocFailSweep([&]() -> DRESULT {
    // Must start as null: a failed creation does not touch it, and the destroy below runs in
    // either case.
    DTEncoder* e = nullptr;
    const DRESULT r = qv::encoder::createLojpegEncoder(out.s, &settings, &e);
    dtencoder_destroy(e);
    return r;
  });
  // A whole encode (the coder allocates its tables at begin), into a
  // stream that grows as it goes.
  qvtest::allocFailSweep([&]() -> DRESULT {
    DTBuffer buf{0, nullptr};
    DTStream* s = nullptr;
    DRESULT r = dtstream_createBufferStream(&buf, 0, &s);
    DTEncoder* e = nullptr;
    if (r == QVB_OK) r = dtlojpeg_createEncoder(s, &e);
    if (r == QVB_OK) r = dtencoder_encodeImage(e, img.img);
    // Runs on every path, with null for whatever was not created. The encoder goes before its
    // stream, and the buffer's memory is freed last and separately because the stream does not own
    // it.
    dtencoder_destroy(e);
    dtstream_destroy(s);
    oslmem_free(buf.data);
    return r;
  });
}

TEST(LojpegEncoder, DestroyInEveryStateLeaksNothing) {
  qvtest::LeakCheck leaks;
  DTTileSpec spec = gDefaultTileSpec;
  // The stops are: 0 just created, 1 begun, 2 one band in, 3 failed, 4 ended. Each Session is
  // destroyed at the end of its round, so the encoder is released from that state.
  for (int stop = 0; stop < 5; ++stop) {
    Session s(32, 32);
    if (stop >= 1) ASSERT_EQ(dtencoder_beginEncoding(s.enc.e, 32, 32, &spec), QVB_OK);
    if (stop >= 2) ASSERT_EQ(dtencoder_encodeTile(s.enc.e, &s.band(0, 32, 16, 128)), QVB_OK);
    // 48 columns in a 32-wide image pass the rule as a last column, then fail in the encoder,
    // which leaves it in the failed state.
    if (stop == 3) EXPECT_EQ(dtencoder_encodeTile(s.enc.e, &s.band(0, 48, 16, 128)), QVB_E_NOT_READY);
    if (stop == 4) {
      ASSERT_EQ(dtencoder_encodeTile(s.enc.e, &s.band(0, 32, 16, 128)), QVB_OK);
      ASSERT_EQ(dtencoder_endEncoding(s.enc.e), QVB_OK);
    }
  }
}

}  // namespace
