// The stepped decode and encode natives over an iteration record: decode
// sizes and scale types against ImageMagick's resize of the libjpeg-turbo
// decode, rotations, depths, the pixel-buffer ending against the bitmap
// one, stereo JPS parts, MPO lists (against djpeg of the pictures exiftool
// extracts), the budget rules, the JPEG encodes against libjpeg-turbo,
// djpeg and identify, and the file-safety rules: a target appears whole or
// not at all, and nothing but the encode's own temporary is deleted.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <memory>
#include <cstring>
#include <string>
#include <vector>

#include "glue/handle_table.h"
#include "glue/iteration_load.h"
#include "glue/iteration_record.h"
#include "glue/natives.h"
#include "glue/quorvex_bitmap.h"
#include "glue/stepcodec.h"
#include "platform/SkBitmap.h"
#include "qvb/api/duvo_iterator.h"
#include "qvb/api/duvo_session.h"
#include "qvf/osil/oslmem.h"
#include "qvf/osil/oslmem_testhook.h"
#include "qvb/metadata/mpo/dtmposession.h"
#include "support/alloc_sweep.h"
#include "support/jpeg_oracle.h"
#include "support/paths.h"
#include "support/program_runner.h"

namespace {

using android::QuorvexBitmap;
using namespace qv::glue;
using Bytes = std::vector<std::uint8_t>;

// ---- pictures -------------------------------------------------------------------------------

// Packed RGB with smooth gradients and a diagonal wave whose phase depends
// on the seed: JPEG and any resampling filter keep it well, and a misplaced
// row, column, half or a turn shows.
struct Rgb {
  // px holds exactly w * h * 3 bytes with no padding between rows. A default object is 0 x 0 and
  // empty, and psnrOf scores it 0 against a real picture.
  int w = 0, h = 0;
  Bytes px;
  const std::uint8_t* at(int x, int y) const { return &px[(std::size_t(y) * w + x) * 3]; }
};

// Red climbs from 0 to 255 across a row and green down a column, so with 640 columns x = 320 gives
// 320 * 255 / 639 = 127. Blue carries the wave, and it alone depends on the seed: each seed shifts
// the phase by 37 of the 64 pixels in a period.
Rgb pattern(int w, int h, int seed, double wave = 100) {
  Rgb p{w, h, Bytes(std::size_t(w) * h * 3)};
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      std::uint8_t* q = &p.px[(std::size_t(y) * w + x) * 3];
      // The divisor falls back to 1 for a picture one pixel wide, where w - 1 would divide by
      // zero; the line below does the same for one row.
      q[0] = std::uint8_t((x * 255) / (w > 1 ? w - 1 : 1));
      q[1] = std::uint8_t((y * 255) / (h > 1 ? h - 1 : 1));
      // With the default wave of 100 the value stays within 28 to 228, and with 50 within 78 to
      // 178, so the cast to a byte cannot wrap. A wave above 127 could.
      q[2] = std::uint8_t(128 + wave * std::sin(6.2831853 * (x + 2 * y + 37 * seed) / 64.0));
    }
  return p;
}

// Pictures of different size score 0, which fails the fixed lower bounds of 30 to 40 dB used
// below. The check also keeps the comparison inside both buffers, because only the length of a is
// passed on.
double psnrOf(const Rgb& a, const Rgb& b) {
  if (a.w != b.w || a.h != b.h) return 0;
  return qvtest::psnr(a.px.data(), b.px.data(), a.px.size());
}

// The expectation is not fatal: after a decode error the caller still gets whatever size and
// pixels the oracle returned, and the error text is already in the log.
Rgb decodeJpeg(const Bytes& jpeg) {
  const qvtest::OracleImage o = qvtest::oracleDecode(jpeg);
  EXPECT_TRUE(o.error.empty()) << o.error;
  return Rgb{o.width, o.height, o.pixels};
}

// The same name gives the same scratch path, so a second call replaces the first file.
std::string writeJpeg(const std::string& name, const Rgb& p, int quality = 95) {
  const std::string path = qvtest::scratchPath(name);
  qvtest::writeFile(path, qvtest::oracleEncode(p.px, p.w, p.h, 3, quality));
  return path;
}

// ImageMagick on packed RGB: `args` between the raw input and the output.
Rgb magick(const Rgb& in, const std::vector<std::string>& args, int outW, int outH) {
  // Raw RGB has no header, so the size and the depth have to come before the input name; "rgb:-"
  // stands for standard input here and for standard output at the end.
  std::vector<std::string> argv = {"convert", "-size", std::to_string(in.w) + "x" + std::to_string(in.h),
                                   "-depth", "8", "rgb:-"};
  argv.insert(argv.end(), args.begin(), args.end());
  argv.push_back("rgb:-");
  const qvtest::ProgramResult r = qvtest::runProgram(argv, in.px);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  Rgb out{outW, outH, r.out};
  EXPECT_EQ(out.px.size(), std::size_t(outW) * outH * 3);
  // A short or long output has already been reported by the line above. Forcing the length keeps
  // later reads through at() and psnrOf in bounds.
  out.px.resize(std::size_t(outW) * outH * 3);
  return out;
}

// Walks the output and fetches the source pixel for each position, so no output pixel is left
// unset. At 90 degrees a 640 x 480 input gives 480 x 640: output (0, 0) comes from source (0,
// 479), the bottom left, and output (479, 0) from source (0, 0).
Rgb rotated(const Rgb& in, int degree) {
  // A full turn of 360 becomes 0 and copies the picture unchanged, which is what the rotation test
  // expects of the decoder as well.
  degree %= 360;
  const bool swap = degree == 90 || degree == 270;
  Rgb out{swap ? in.h : in.w, swap ? in.w : in.h, Bytes(in.px.size())};
  for (int y = 0; y < out.h; ++y)
    for (int x = 0; x < out.w; ++x) {
      int sx = x, sy = y;  // clockwise turns
      if (degree == 90) sx = y, sy = in.h - 1 - x;
      if (degree == 180) sx = in.w - 1 - x, sy = in.h - 1 - y;
      if (degree == 270) sx = in.w - 1 - y, sy = x;
      std::memcpy(&out.px[(std::size_t(y) * out.w + x) * 3], in.at(sx, sy), 3);
    }
  return out;
}

// Rows are copied without clipping, so the rectangle must lie inside the picture.
Rgb cropOf(const Rgb& in, int x0, int y0, int w, int h) {
  Rgb out{w, h, Bytes(std::size_t(w) * h * 3)};
  for (int y = 0; y < h; ++y) std::memcpy(&out.px[std::size_t(y) * w * 3], in.at(x0, y0 + y), std::size_t(w) * 3);
  return out;
}

// A Skia bitmap's pixels as RGB (565 widened by replication).
Rgb rgbOfSk(const SkBitmap& b) {
  // Any configuration other than kARGB8888Config is read as 565, so callers pass bitmaps of just
  // these two kinds.
  Rgb out{b.width(), b.height(), Bytes(std::size_t(b.width()) * b.height() * 3)};
  for (int y = 0; y < b.height(); ++y)
    for (int x = 0; x < b.width(); ++x) {
      // Rows are found through rowBytes() because they may be padded; width times pixel size would
      // drift on a bitmap with a nonzero pad.
      const auto* row = static_cast<const std::uint8_t*>(b.getPixels()) + std::size_t(y) * b.rowBytes();
      std::uint8_t* q = &out.px[(std::size_t(y) * out.w + x) * 3];
      if (b.config() == SkBitmap::kARGB8888Config) {
        // The bytes lie in the order R, G, B, A, so the first three are the colour and alpha is
        // dropped.
        std::memcpy(q, row + x * 4, 3);
      } else {
        std::uint16_t v;
        std::memcpy(&v, row + x * 2, 2);
        const int r = v >> 11, g = (v >> 5) & 63, bl = v & 31;
        // Copying the top bits into the low ones maps the ends exactly: 31 becomes 248 | 7 = 255
        // and 0 stays 0. A plain shift would stop at 248 and cost PSNR in bright areas.
        q[0] = std::uint8_t((r << 3) | (r >> 2));
        q[1] = std::uint8_t((g << 2) | (g >> 4));
        q[2] = std::uint8_t((bl << 3) | (bl >> 2));
      }
    }
  return out;
}

// A bitmap of configuration 6 (RGBA bytes) or 4 (RGB 565) holding `p`,
// with rows padded by `pad` bytes.
struct OwnedSk {
  SkBitmap b;
  OwnedSk(const Rgb& p, bool is32, int pad = 0) {
    const int bpp = is32 ? 4 : 2;
    // The last argument is the row length in bytes. For 321 pixels with a pad of 12 it is 1296 at
    // 32 bits and 654 at 16 bits.
    b.setConfig(is32 ? SkBitmap::kARGB8888Config : SkBitmap::kRGB565Config, p.w, p.h, p.w * bpp + pad);
    EXPECT_TRUE(b.allocPixels());
    for (int y = 0; y < p.h; ++y)
      for (int x = 0; x < p.w; ++x) {
        auto* q = static_cast<std::uint8_t*>(b.getPixels()) + std::size_t(y) * b.rowBytes() + x * bpp;
        const std::uint8_t* s = p.at(x, y);
        if (is32) {
          q[0] = s[0], q[1] = s[1], q[2] = s[2], q[3] = 255;
        } else {
          // The low bits are cut off, not rounded: (200, 100, 50) packs as 25, 25, 6 and rgbOfSk
          // reads it back as (206, 101, 49). Tests of 16-bit encodes therefore compare with the
          // bitmap read back, not with the picture it was made from.
          const std::uint16_t v = std::uint16_t(((s[0] >> 3) << 11) | ((s[1] >> 2) << 5) | (s[2] >> 3));
          std::memcpy(q, &v, 2);
        }
      }
  }
};

// ---- records --------------------------------------------------------------------------------

// A new record with the picture at `path` loaded at once (the load of
// loadFromFilePath), or 0.
jint loadPath(const std::string& path) {
  ITEROBJ* r = createIterObj();
  if (!r) return 0;
  // The qualified name is needed because this one-argument helper hides the glue function of the
  // same name. The state is looked at only when the load has answered kIterOk.
  if (qv::glue::loadPath(nullptr, r, path.c_str(), false) != kIterOk || r->state != kStateReady) {
    // A failed load gives its record back here, because the caller receives 0 and has no handle
    // left to end. The allocation sweep depends on this.
    releaseResource(nullptr, r);
    return 0;
  }
  return static_cast<jint>(r->handle);
}

// The lookup's code is dropped; a handle whose record has ended gives null, which the tests use to
// check that an End released it. Look the record up again after any call that may end it instead
// of keeping the pointer.
ITEROBJ* rec(jint h) {
  jint code = 0;
  return lookupRecord(h, &code);
}

// decodeIterate with 1 ms slices until it answers something but 0.
jint decodeAll(jint h, int* calls = nullptr, int maxCalls = 200000) {
  // A finished decode answers 1 and a refusal is negative, so the loop stops on either. If
  // maxCalls runs out the answer is still 0.
  jint r = 0;
  int n = 0;
  while (n < maxCalls && (r = Quorvex_decodeIterate(nullptr, nullptr, h, 1)) == 0) ++n;
  // n counts the calls that answered 0, so the one that ended the loop is added. When the limit is
  // reached this gives maxCalls + 1, one more than were made, and so a check against the limit
  // fails.
  if (calls) *calls = n + 1;
  return r;
}

// Unlike a decode, a complete encode answers 2. A result of 0 means that the call limit was
// reached first.
jint encodeAll(jint h, int maxCalls = 200000) {
  jint r = 0;
  for (int n = 0; n < maxCalls && (r = Quorvex_encodeIterate(nullptr, nullptr, h, 1)) == 0; ++n) {
  }
  return r;
}

// The defaults ask for a 32-bit, unrotated decode of the whole picture at its own size, so each
// test sets only what it is about.
struct DecodeSetup {
  int depth = 32, degree = 0, scaleType = 0, preferW = -1, preferH = -1, part = 3;
  bool pixelBuffer = false;
};

// The options go into the record after the load and before the first decodeIterate, since that
// call is the one that creates the iterator, even with a budget of 0.
jint prepared(const std::string& path, const DecodeSetup& s) {
  const jint h = loadPath(path);
  if (!h) return 0;
  ITEROBJ* r = rec(h);
  r->colorDepth = s.depth;
  r->degree = s.degree;
  r->scaleType = s.scaleType;
  r->preferWidth = s.preferW;
  r->preferHeight = s.preferH;
  r->stereoPart = s.part;
  // The flag is only ever switched on here; otherwise the record keeps the value it was created
  // with.
  if (s.pixelBuffer) r->usePixelBuffer = 1;
  return h;
}

// A whole decode into a Skia bitmap (null on any failure).
std::unique_ptr<SkBitmap> decodeToSk(const std::string& path, const DecodeSetup& s, jint* result = nullptr) {
  const jint h = prepared(path, s);
  EXPECT_NE(h, 0);
  const jint r = decodeAll(h);
  if (result) *result = r;
  EXPECT_EQ(r, 1);
  // Finishing also ends the record, so there is no separate End and h must not be used afterwards.
  // The bitmap that comes back belongs to the caller.
  return std::unique_ptr<SkBitmap>(finishDecodeToSkBitmap(nullptr, rec(h)));
}

// Everything a record can hold, counted: back at the start after every End.
struct Counters {
  // The counts are taken when the object is constructed. Declare it after the bitmaps and handles
  // that outlive the check and before the records under test, or expectBack() compares with the
  // wrong start.
  std::int32_t records = liveIterObjCount();
  std::int32_t newCount = android::g_newCount.load();
  std::int32_t arrays = android::g_newArrayCount.load();
  std::int32_t bitmaps = QuorvexBitmap::BitmapCount.load();
  std::ptrdiff_t blocks = qv::testhook::liveBlocks();
  int sk = qvplatform::liveSkBitmaps();
  void expectBack() const {
    EXPECT_EQ(liveIterObjCount(), records);
    EXPECT_EQ(android::g_newCount.load(), newCount);
    EXPECT_EQ(android::g_newArrayCount.load(), arrays);
    EXPECT_EQ(QuorvexBitmap::BitmapCount.load(), bitmaps);
    EXPECT_EQ(qv::testhook::liveBlocks(), blocks);
    EXPECT_EQ(qvplatform::liveSkBitmaps(), sk);
  }
};

// A QuorvexBitmap handle that is destroyed with the test.
struct QbHandle {
  jint h = Quorvex_createQuorvexBitmap(nullptr, nullptr);
  ~QbHandle() { Quorvex_destroyQuorvexBitmap(nullptr, nullptr, h); }
  QuorvexBitmap* get() const {
    // The handle is resolved on each call and with its kind, so get() follows the table and holds
    // no pointer of its own.
    return static_cast<QuorvexBitmap*>(handles().get(static_cast<std::uint32_t>(h), HandleKind::kQuorvexBitmap));
  }
};

class Source : public ::testing::Test {
 protected:
  void SetUp() override {
    pic = pattern(640, 480, 0);
    path = writeJpeg("step-src.jpg", pic);
    // The reference is the oracle's decode of the file and not the drawn picture, so the loss of
    // the JPEG encoding itself does not count against the decoder.
    ref = decodeJpeg(qvtest::readFile(path));
  }
  Rgb pic, ref;
  std::string path;
};

// ---- decoding ----------------------------------------------------------------------------------

TEST_F(Source, ScaleTypesAgainstImageMagick) {
  QV_REQUIRE_PROGRAM("convert");
  struct Case {
    const char* what;
    // For type 1 the smaller ratio wins: 640 x 480 in 320 x 320 scales by min(0.5, 0.667) and
    // gives 320 x 240. For type 2 the larger wins: 0.667 gives about 427 x 320, and the width is
    // then cut to 320, or to 240 in the portrait case.
    int type, pw, ph, outW, outH;
    // Empty arguments mean that no scaling is expected and the reference decode itself is the
    // target. In the others "!" forces the exact size, while "^" makes the picture cover the box
    // before -extent cuts it around the centre.
    std::vector<std::string> magickArgs;
  } cases[] = {
      {"type 0 at the source size", 0, -1, -1, 640, 480, {}},
      {"type 1 fits", 1, 320, 320, 320, 240, {"-resize", "320x240!"}},
      {"type 1 never enlarges", 1, 2000, 2000, 640, 480, {}},
      {"type 2 covers and centres", 2, 320, 320, 320, 320,
       {"-resize", "320x320^", "-gravity", "center", "-extent", "320x320"}},
      {"type 2 portrait crop", 2, 240, 320, 240, 320,
       {"-resize", "240x320^", "-gravity", "center", "-extent", "240x320"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DecodeSetup s;
    s.scaleType = c.type, s.preferW = c.pw, s.preferH = c.ph;
    const auto sk = decodeToSk(path, s);
    ASSERT_TRUE(sk);
    ASSERT_EQ(sk->width(), c.outW);
    ASSERT_EQ(sk->height(), c.outH);
    const Rgb want = c.magickArgs.empty() ? ref : magick(ref, c.magickArgs, c.outW, c.outH);
    // The limit is looser than in the unscaled tests, because two resampling filters agree closely
    // but not to the byte.
    EXPECT_GE(psnrOf(rgbOfSk(*sk), want), 30.0);
  }
}

TEST_F(Source, RotationsIncluding360) {
  for (int degree : {90, 180, 270, 360}) {
    SCOPED_TRACE(degree);
    DecodeSetup s;
    s.degree = degree;
    jint h = prepared(path, s);
    ASSERT_NE(h, 0);
    ASSERT_EQ(decodeAll(h), 1);
    // A remainder modulo 180 is left for 90 and 270 only, the two turns that exchange the sides;
    // 180 and 360 keep 640. The width has to be read before the next statement, which ends the
    // record.
    EXPECT_EQ(rec(h)->width, degree % 180 ? 480 : 640);
    std::unique_ptr<SkBitmap> sk(finishDecodeToSkBitmap(nullptr, rec(h)));
    ASSERT_TRUE(sk);
    EXPECT_GE(psnrOf(rgbOfSk(*sk), rotated(ref, degree)), 35.0);
  }
}

TEST_F(Source, DepthsAndThePixelBufferEnding) {
  for (int depth : {16, 32}) {
    SCOPED_TRACE(depth);
    DecodeSetup s;
    s.depth = depth;
    const auto sk = decodeToSk(path, s);
    ASSERT_TRUE(sk);
    EXPECT_EQ(sk->config(), depth == 16 ? SkBitmap::kRGB565Config : SkBitmap::kARGB8888Config);
    // 565 keeps only 5 or 6 bits of each colour, so its limit is 10 dB lower than at 32 bits.
    EXPECT_GE(psnrOf(rgbOfSk(*sk), ref), depth == 16 ? 30.0 : 40.0);
    // The same decode into the record's pixel buffer, and without the flag
    // copied into the object: both byte-identical to the bitmap.
    for (bool flag : {true, false}) {
      SCOPED_TRACE(flag);
      s.pixelBuffer = flag;
      const jint h = prepared(path, s);
      ASSERT_EQ(decodeAll(h), 1);
      // A fresh target in each pass, so pixels left over from the pass before cannot make the
      // comparison succeed.
      QbHandle target;
      ASSERT_EQ(Quorvex_decodeEndForQuorvexBitmap(nullptr, nullptr, h, target.h), 0);
      const QuorvexBitmap::BitmapInfo info = target.get()->getBitmapInfo();
      ASSERT_EQ(info.width, sk->width());
      ASSERT_EQ(info.height, sk->height());
      // Compared row by row and only over the visible pixels: the two buffers may have different
      // row lengths, and the padding is not part of the result.
      for (int y = 0; y < info.height; ++y)
        ASSERT_EQ(std::memcmp(info.buffer + std::size_t(y) * info.scanlineBytes,
                              static_cast<const std::uint8_t*>(sk->getPixels()) + std::size_t(y) * sk->rowBytes(),
                              std::size_t(info.width) * (depth / 8)),
                  0)
            << "row " << y;
    }
  }
  // Depth 24 decodes into a 3-byte pixel buffer; without the flag it is
  // refused and the target keeps what it held.
  DecodeSetup s;
  s.depth = 24;
  s.pixelBuffer = true;
  jint h = prepared(path, s);
  ASSERT_EQ(decodeAll(h), 1);
  QbHandle target;
  ASSERT_EQ(Quorvex_decodeEndForQuorvexBitmap(nullptr, nullptr, h, target.h), 0);
  // This copy of the target's state is used again at the end of the test, as the record of what
  // the refused decode has to leave in place.
  const QuorvexBitmap::BitmapInfo info = target.get()->getBitmapInfo();
  ASSERT_EQ(info.pixelFormat, QuorvexBitmap::kRGB888);
  Rgb got{info.width, info.height, Bytes(std::size_t(info.width) * info.height * 3)};
  for (int y = 0; y < info.height; ++y)
    std::memcpy(&got.px[std::size_t(y) * info.width * 3], info.buffer + std::size_t(y) * info.scanlineBytes,
                std::size_t(info.width) * 3);
  EXPECT_GE(psnrOf(got, ref), 40.0);

  s.pixelBuffer = false;
  h = prepared(path, s);
  ASSERT_EQ(decodeAll(h), 1);
  const Counters before;
  // The decode itself succeeds at depth 24; it is the ending that refuses. The failed ending still
  // releases the record, as the lookup below shows, so the caller must not end it again.
  EXPECT_EQ(Quorvex_decodeEndForQuorvexBitmap(nullptr, nullptr, h, target.h), -1);
  EXPECT_EQ(target.get()->getBitmapInfo().buffer, info.buffer);
  EXPECT_EQ(rec(h), nullptr);
}

TEST_F(Source, BudgetZeroPreparesWithoutAStepAndSlicesAreBounded) {
  const Counters before;
  {
    DecodeSetup s;
    s.scaleType = 1, s.preferW = 320, s.preferH = 240;
    const jint h = prepared(path, s);
    // A budget of 0 creates the iterator and takes no step. Repeating it must change nothing,
    // which the iteration count read below confirms.
    EXPECT_EQ(Quorvex_decodeIterate(nullptr, nullptr, h, 0), 0);
    ASSERT_NE(rec(h)->iterator, nullptr);
    EXPECT_EQ(Quorvex_decodeIterate(nullptr, nullptr, h, 0), 0);
    // done starts at 99 so that the 0 expected below has to be written by the call and cannot be a
    // leftover.
    std::uint32_t done = 99, estimate = 0;
    ASSERT_EQ(duvo_getCurIterationCount(rec(h)->iterator, &done), QVB_OK);
    EXPECT_EQ(done, 0u);
    ASSERT_EQ(duvo_estimateIterationCount(rec(h)->iterator, &estimate), QVB_OK);
    int calls = 0;
    // Bounding the calls by the estimate plus 2 checks that even a 1 ms slice makes progress: a
    // slice that did no iteration on a slow machine would use the calls up, and the answer would
    // stay 0.
    EXPECT_EQ(decodeAll(h, &calls, int(estimate) + 2), 1);
    EXPECT_LE(calls, int(estimate) + 2);
    // A finished record refuses more steps.
    EXPECT_EQ(Quorvex_decodeIterate(nullptr, nullptr, h, 1), -3);
    // This ending releases the record and the scope destroys the bitmap, which is why the counters
    // can be compared right after the block.
    std::unique_ptr<SkBitmap> sk(finishDecodeToSkBitmap(nullptr, rec(h)));
    EXPECT_TRUE(sk);
  }
  before.expectBack();
  // An unfinished decode ends with no bitmap and frees everything.
  const jint h = prepared(path, DecodeSetup{});
  EXPECT_EQ(Quorvex_decodeIterate(nullptr, nullptr, h, 0), 0);
  EXPECT_EQ(Quorvex_decodeEnd(nullptr, nullptr, h), nullptr);
  EXPECT_EQ(rec(h), nullptr);
  before.expectBack();
}

TEST_F(Source, RefusedTargetsAndHandles) {
  struct Case {
    const char* what;
    int type, pw, ph;
    // The refusal comes from the very first decodeIterate, while the target size is being
    // prepared. For the last case 16,384 is just one above the largest side allowed.
    jint result;
  } cases[] = {
      {"a side above 16,383", 0, 20000, 100, -4},
      {"3.6 GB asked for", 0, 30000, 30000, -4},
      {"type 2 to a huge cover", 2, 16384, 16384, -4},
  };
  const Counters before;
  for (const Case& c : cases) {
    DecodeSetup s;
    s.scaleType = c.type, s.preferW = c.pw, s.preferH = c.ph;
    const jint h = prepared(path, s);
    EXPECT_EQ(Quorvex_decodeIterate(nullptr, nullptr, h, 1), c.result) << c.what;
    // encodeEnd ends a decode record too, including one whose decode was refused, and answers 0.
    EXPECT_EQ(Quorvex_encodeEnd(nullptr, nullptr, h), 0);
  }
  before.expectBack();
  // The zero handle has an answer of its own, -2. A number that was not given out and a record
  // without a source both answer -3.
  EXPECT_EQ(Quorvex_decodeIterate(nullptr, nullptr, 0, 1), -2);
  EXPECT_EQ(Quorvex_decodeIterate(nullptr, nullptr, 12345, 1), -3);
  const jint empty = Quorvex_decodeBegin(nullptr, nullptr);
  EXPECT_EQ(Quorvex_decodeIterate(nullptr, nullptr, empty, 1), -3);  // no source
  EXPECT_EQ(Quorvex_decodeEndForQuorvexBitmap(nullptr, nullptr, empty, 0), -3);
  EXPECT_EQ(Quorvex_decodeEnd(nullptr, nullptr, empty), nullptr);
  before.expectBack();
}

// A side-by-side JPS: the JPEG of two different halves with the APP3
// descriptor (stereo, side by side, optional half flags) after SOI.
std::string writeJps(const std::string& name, const Rgb& p, std::uint32_t flags) {
  Bytes jpeg = qvtest::oracleEncode(p.px, p.w, p.h, 3, 95);
  // With flags = 1 the value is 0x00010201, and the loop below writes it high byte first as 00 01
  // 02 01.
  const std::uint32_t descriptor = 0x01u | (0x02u << 8) | (flags << 16);
  // The length of 16 counts itself (2), the eight-character name, the inner length (2) and the
  // four descriptor bytes added next. Change it together with the contents, or a reader lands in
  // the wrong place when it skips the segment.
  Bytes seg = {0xFF, 0xE3, 0, 16, '_', 'J', 'P', 'S', 'J', 'P', 'S', '_', 0, 4};
  for (int s = 24; s >= 0; s -= 8) seg.push_back(std::uint8_t(descriptor >> s));
  // Two bytes in is just behind the SOI marker, so the descriptor comes before the segments
  // written by the encoder.
  jpeg.insert(jpeg.begin() + 2, seg.begin(), seg.end());
  const std::string path = qvtest::scratchPath(name);
  qvtest::writeFile(path, jpeg);
  return path;
}

TEST(StepDecodeStereo, JpsPartsAgainstCroppedHalves) {
  QV_REQUIRE_PROGRAM("convert");
  Rgb pic = pattern(320, 120, 0);
  const Rgb right = pattern(160, 120, 1);
  // Replaces columns 160 to 319 with a picture of its own. Its red ramp starts again at 0 where
  // the left half has only reached about 127, so the halves differ enough for the 20 dB check
  // below.
  for (int y = 0; y < 120; ++y) std::memcpy(&pic.px[(std::size_t(y) * 320 + 160) * 3], right.at(0, y), 160 * 3);
  for (std::uint32_t flags : {0u, 1u, 2u}) {
    SCOPED_TRACE(flags);
    const std::string path = writeJps("step-sbs.jps", pic, flags);
    const Rgb ref = decodeJpeg(qvtest::readFile(path));
    // convert -crop 50%x100% gives the left half first.
    const Rgb halves[2] = {magick(ref, {"-crop", "50%x100%+0+0", "+repage"}, 160, 120),
                           magick(ref, {"-crop", "50%x100%+160+0", "+repage"}, 160, 120)};
    for (int part : {1, 2}) {
      SCOPED_TRACE(part);
      DecodeSetup s;
      s.part = part;
      const jint h = prepared(path, s);
      ASSERT_NE(h, 0);
      ASSERT_EQ(decodeAll(h), 1);
      // The flags are only reported in the record: bit 0 as halfHeight and bit 1 as halfWidth. The
      // decoded width stays 160 with or without them, so nothing is stretched.
      EXPECT_EQ(rec(h)->halfHeight, (flags & 1) != 0);
      EXPECT_EQ(rec(h)->halfWidth, (flags & 2) != 0);
      EXPECT_EQ(rec(h)->width, 160);
      std::unique_ptr<SkBitmap> sk(finishDecodeToSkBitmap(nullptr, rec(h)));
      ASSERT_TRUE(sk);
      ASSERT_EQ(sk->width(), 160);
      // Part 1 is the left eye: the right half of a cross-eyed file.
      const Rgb got = rgbOfSk(*sk);
      EXPECT_GE(psnrOf(got, halves[part == 1 ? 1 : 0]), 35.0);
      // The upper bound shows that the other half was not taken instead. It means something only
      // together with the check above, since psnrOf also gives 0 for a wrong size.
      EXPECT_LT(psnrOf(got, halves[part == 1 ? 0 : 1]), 20.0);
    }
  }
  // A part that is none of 1, 2, 3 keeps the whole picture. The part's
  // rectangle is in the file's axes: under a quarter turn the part is cut
  // first and then turned (the file's part 1, 160, 0, 160 x 120, lies
  // outside the 120 x 320 picture the turn makes).
  const std::string path = writeJps("step-sbs.jps", pic, 0);
  const Rgb ref = decodeJpeg(qvtest::readFile(path));
  const Rgb leftEye = magick(ref, {"-crop", "50%x100%+160+0", "+repage"}, 160, 120);
  // Width and height are those after the turn: part 1 is cut as 160 x 120 and at 90 or 270 degrees
  // becomes 120 x 160. For part 7 only the size is checked, as 320 x 120.
  struct Case {
    int part, degree, w, h;
  } cases[] = {{7, 0, 320, 120}, {1, 90, 120, 160}, {1, 270, 120, 160}, {2, 180, 160, 120}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "part " << c.part << " at " << c.degree);
    DecodeSetup s;
    s.part = c.part;
    s.degree = c.degree;
    const auto sk = decodeToSk(path, s);
    ASSERT_TRUE(sk);
    EXPECT_EQ(sk->width(), c.w);
    EXPECT_EQ(sk->height(), c.h);
    if (c.part == 1) EXPECT_GE(psnrOf(rgbOfSk(*sk), rotated(leftEye, c.degree)), 35.0);
    if (c.part == 2) {
      const Rgb rightEye = magick(ref, {"-crop", "50%x100%+0+0", "+repage"}, 160, 120);
      EXPECT_GE(psnrOf(rgbOfSk(*sk), rotated(rightEye, c.degree)), 35.0);
    }
  }
}

// ---- MPO ---------------------------------------------------------------------------------------

// Picture n of an MPO file as exiftool extracts it (0: the first), decoded
// by djpeg.
Rgb mpoPicture(const std::string& path, int n) {
  Bytes jpeg;
  if (n == 0) {
    // The whole file is handed over, since a JPEG decoder stops at the end of the first picture
    // and ignores what follows.
    jpeg = qvtest::readFile(path);
  } else {
    // The tags count from 1, so n = 1 asks for MPImage2.
    const auto r = qvtest::runProgram({"exiftool", "-b", "-MPImage" + std::to_string(n + 1), path});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    jpeg = r.out;
  }
  const auto d = qvtest::runProgram({"djpeg", "-nosmooth", "-ppm"}, jpeg);
  EXPECT_EQ(d.exitCode, 0) << d.err;
  // A binary PPM: "P6\n<w> <h>\n255\n" then RGB.
  Rgb out;
  // The string copy adds the terminator that sscanf needs, and the length is capped so that short
  // output is not overrun. Pixel bytes caught in it do no harm, as parsing stops after the third
  // number.
  const std::string head(d.out.begin(), d.out.begin() + std::min<std::size_t>(d.out.size(), 32));
  int maxval = 0, consumed = 0;
  // %n does not count in the result, so a good header gives 3. On a bad one the picture returned
  // has no pixels.
  if (std::sscanf(head.c_str(), "P6 %d %d %d%n", &out.w, &out.h, &maxval, &consumed) != 3) return out;
  // consumed ends behind the 255, and one more byte of white space separates it from the pixels.
  // For "P6 160 120 255" consumed is 14 and the pixels start at byte 15.
  out.px.assign(d.out.begin() + consumed + 1, d.out.end());
  return out;
}

// An MPO file of the given JPEG pictures through the library's MPO writer
// (a disparity pair when there are two).
std::string writeMpo(const std::string& name, const std::vector<Bytes>& pictures) {
  DTMpoSession* mpo = nullptr;
  EXPECT_EQ(dtmposession_create(&mpo), QVB_OK);
  // Both vectors get their full size before the loop, because the streams are created from the
  // address of an element; growing the vector would move the elements.
  std::vector<DTBuffer> buffers(pictures.size());
  std::vector<DTStream*> streams(pictures.size(), nullptr);
  for (std::size_t k = 0; k < pictures.size(); ++k) {
    buffers[k] = DTBuffer{std::uint32_t(pictures[k].size()), const_cast<std::uint8_t*>(pictures[k].data())};
    EXPECT_EQ(dtstream_createBufferStream(&buffers[k], buffers[k].size, &streams[k]), QVB_OK);
    EXPECT_EQ(dtmposession_addSourceStream(mpo, streams[k]), QVB_OK);
    EXPECT_EQ(dtmposession_setIndividualImageAttribute(mpo, std::uint32_t(k), k == 0 ? 0x20020002u : 0x00020002u),
              QVB_OK);
  }
  // The buffer starts empty and is allocated by the library while it writes, so it has to go back
  // through oslmem_free below and not through delete or free.
  DTBuffer out{0, nullptr};
  DTStream* os = nullptr;
  EXPECT_EQ(dtstream_createBufferStream(&out, 0, &os), QVB_OK);
  EXPECT_EQ(dtmposession_finalize(mpo, os, nullptr), QVB_OK);
  std::uint32_t end = 0;
  // The position after finalize is the length of the file, and only that many bytes are copied
  // out. The copy has to come before the buffer is freed.
  dtstream_tell(os, &end);
  const std::string path = qvtest::scratchPath(name);
  qvtest::writeFile(path, Bytes(out.data, out.data + end));
  dtstream_destroy(os);
  oslmem_free(out.data);
  // The session goes before the source streams that were added to it, so it does not outlive its
  // inputs.
  dtmposession_destroy(mpo);
  for (DTStream* st : streams) dtstream_destroy(st);
  return path;
}

// One decodeIterate with a budget long enough for a whole picture.
jint decodeOnePicture(jint h) { return Quorvex_decodeIterate(nullptr, nullptr, h, 600000); }

TEST(StepDecodeMpo, MonoAndStereoListsAgainstExtractedPictures) {
  QV_REQUIRE_PROGRAM("exiftool");
  QV_REQUIRE_PROGRAM("djpeg");
  const std::string equal = writeMpo("step-pair.mpo", {qvtest::oracleEncode(pattern(160, 120, 0).px, 160, 120, 3, 95),
                                                       qvtest::oracleEncode(pattern(160, 120, 1).px, 160, 120, 3, 95)});
  const std::string narrow = writeMpo("step-narrow.mpo", {qvtest::oracleEncode(pattern(160, 120, 0).px, 160, 120, 3, 95),
                                                          qvtest::oracleEncode(pattern(96, 80, 1).px, 96, 80, 3, 95)});
  // The first picture serves as the reference for both files, since both are written from the same
  // first JPEG.
  const Rgb first = mpoPicture(equal, 0), second = mpoPicture(equal, 1), small = mpoPicture(narrow, 1);
  ASSERT_EQ(second.w, 160);
  ASSERT_EQ(small.w, 96);
  const Counters before;
  DecodeSetup each;  // every picture at its own size
  each.scaleType = 1;

  // Mono list: 0 when its picture finishes, 1 on the next call.
  {
    const jint h = prepared(equal, each);
    // Only the first entry is set, so the list holds one picture, the second of the file.
    rec(h)->mpoIndex[0] = 1;
    EXPECT_EQ(decodeOnePicture(h), 0);
    EXPECT_EQ(rec(h)->iterator, nullptr) << "the picture has finished";
    EXPECT_EQ(decodeOnePicture(h), 1);
    std::unique_ptr<SkBitmap> sk(finishDecodeToSkBitmap(nullptr, rec(h)));
    ASSERT_TRUE(sk);
    EXPECT_GE(psnrOf(rgbOfSk(*sk), second), 40.0);
  }
  // Stereo list: 0 after the first, 1 after the second, twice as wide.
  for (const auto& [path, right] : {std::pair{equal, second}, std::pair{narrow, small}}) {
    SCOPED_TRACE(path);
    const jint h = prepared(path, each);
    rec(h)->mpoIndex[0] = 0;
    rec(h)->mpoIndex[1] = 1;
    EXPECT_EQ(decodeOnePicture(h), 0);
    EXPECT_EQ(decodeOnePicture(h), 1);
    std::unique_ptr<SkBitmap> sk(finishDecodeToSkBitmap(nullptr, rec(h)));
    ASSERT_TRUE(sk);
    // The canvas is twice the width of the first picture even when the second is narrower: 160 +
    // 96 would be 256, yet 320 is expected, with the second starting at column 160 at its own
    // size.
    ASSERT_EQ(sk->width(), 320);
    ASSERT_EQ(sk->height(), 120);
    const Rgb got = rgbOfSk(*sk);
    EXPECT_GE(psnrOf(cropOf(got, 0, 0, 160, 120), first), 40.0);
    EXPECT_GE(psnrOf(cropOf(got, 160, 0, right.w, right.h), right), 40.0);
    if (right.w < 160) {
      // The strip right of a narrower second picture, and below a lower
      // one, stays zero.
      const Rgb strip = cropOf(got, 160 + right.w, 0, 160 - right.w, 120);
      const Rgb below = cropOf(got, 160, right.h, 160, 120 - right.h);
      EXPECT_EQ(strip.px, Bytes(strip.px.size(), 0));
      EXPECT_EQ(below.px, Bytes(below.px.size(), 0));
    }
  }
  // An index outside the file is refused.
  {
    const jint h = prepared(equal, each);
    // The file holds two pictures, so 2 is the first index past the end.
    rec(h)->mpoIndex[0] = 2;
    EXPECT_EQ(decodeOnePicture(h), -4);
    EXPECT_EQ(Quorvex_decodeEnd(nullptr, nullptr, h), nullptr);
  }
  before.expectBack();
}

// ---- encoding ----------------------------------------------------------------------------------

// The names in a folder that look like a temporary of this process (other
// test programs may write beside the same scratch folder at the same time).
std::vector<std::string> temporariesIn(const std::string& folder) {
  // A folder that cannot be opened gives an empty list, the same as a folder without temporaries.
  std::vector<std::string> out;
  const std::string mark = ".qvtmp-" + std::to_string(getpid()) + "-";
  if (DIR* d = opendir(folder.c_str())) {
    while (dirent* e = readdir(d))
      if (std::strstr(e->d_name, mark.c_str())) out.push_back(e->d_name);
    closedir(d);
  }
  return out;
}

// Expects a path with a slash in it; without one the whole path comes back.
std::string folderOf(const std::string& path) { return path.substr(0, path.rfind('/')); }
bool exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// The sampling factors of a JPEG's frame header as "HxV,HxV,HxV".
std::string samplingOf(const Bytes& jpeg) {
  // Starts behind SOI and goes from segment to segment. It gives an empty string when it meets
  // something other than a marker or finds no frame header, so it has to find the header before
  // the scan data.
  for (std::size_t i = 2; i + 4 < jpeg.size();) {
    if (jpeg[i] != 0xFF) return "";
    const int marker = jpeg[i + 1];
    const std::size_t len = std::size_t(jpeg[i + 2]) << 8 | jpeg[i + 3];
    if (marker == 0xC0 || marker == 0xC1 || marker == 0xC2) {
      std::string s;
      // Behind the marker come the length (2 bytes), the precision (1), the height (2) and the
      // width (2), which puts the component count at offset 9. Each component then takes 3 bytes
      // with its factors in the second, hence 11 + 3c.
      const int n = jpeg[i + 9];
      for (int c = 0; c < n; ++c) {
        const int f = jpeg[i + 11 + c * 3];
        char one[16];
        // The high four bits are the horizontal factor and the low four the vertical one, so 0x22
        // prints as 2x2.
        std::snprintf(one, sizeof one, "%s%dx%d", c ? "," : "", f >> 4, f & 15);
        s.append(one);
      }
      return s;
    }
    // The stored length includes its own two bytes but not the two of the marker, hence the extra
    // 2.
    i += 2 + len;
  }
  return "";
}

class Encode : public ::testing::Test {
 protected:
  // Both sides are odd and no multiple of 16 (321 = 20 * 16 + 1, 203 = 12 * 16 + 11), so with 2x2
  // sampling the last blocks of rows and columns are only partly filled by the picture.
  Rgb pic = pattern(321, 203, 0, 50);
  std::string target = qvtest::scratchPath("step-out.jpg");
  // Runs after every test of the fixture, even one that a fatal check cut short, so each path
  // through an encode is also checked for leftover temporaries.
  void TearDown() override { EXPECT_TRUE(temporariesIn(folderOf(target)).empty()); }
};

TEST_F(Encode, BitmapsAgainstLibjpegDjpegAndIdentify) {
  for (bool is32 : {true, false}) {
    for (int pad : {0, 12}) {
      SCOPED_TRACE(::testing::Message() << "32-bit " << is32 << " pad " << pad);
      OwnedSk sk(pic, is32, pad);
      const Counters before;
      unlink(target.c_str());
      const jint h = encodeBeginFromSkBitmap(&sk.b, target.c_str(), pic.w, pic.h);
      ASSERT_NE(h, 0);
      EXPECT_FALSE(exists(target)) << "the target appears only when complete";
      EXPECT_EQ(encodeAll(h), 2);
      EXPECT_EQ(Quorvex_encodeEnd(nullptr, nullptr, h), 0);
      before.expectBack();
      const Bytes jpeg = qvtest::readFile(target);
      EXPECT_EQ(samplingOf(jpeg), "2x2,1x1,1x1");
      // The 16-bit bitmap has already lost bits of the picture. Comparing with the bitmap's own
      // pixels measures only what the encoder loses.
      const Rgb given = rgbOfSk(sk.b);
      const double ours = psnrOf(decodeJpeg(jpeg), given);
      EXPECT_GE(ours, 35.0);
      // Not much below libjpeg-turbo at the same quality and sampling.
      EXPECT_GE(ours, psnrOf(decodeJpeg(qvtest::oracleEncode(given.px, given.w, given.h, 3, 90)), given) - 1.0);
      if (qvtest::programAvailable("djpeg")) {
        const auto d = qvtest::runProgram({"djpeg", "-ppm", target});
        EXPECT_EQ(d.exitCode, 0);
        EXPECT_EQ(d.err, "") << "djpeg warned";
      }
      if (qvtest::programAvailable("identify")) {
        const auto id = qvtest::runProgram({"identify", "-format", "%[jpeg:sampling-factor] %Q", target});
        EXPECT_EQ(std::string(id.out.begin(), id.out.end()), "2x2,1x1,1x1 90");
      }
    }
  }
  // A part of the bitmap: its top-left corner, read within its rows.
  OwnedSk sk(pic, true);
  // The size is that of the part, not of the bitmap. The encoder has to step by the bitmap's
  // 321-pixel rows; stepping by 100 would shear the picture and fail the comparison.
  const jint h = encodeBeginFromSkBitmap(&sk.b, target.c_str(), 100, 50);
  ASSERT_EQ(encodeAll(h), 2);
  Quorvex_encodeEnd(nullptr, nullptr, h);
  EXPECT_GE(psnrOf(decodeJpeg(qvtest::readFile(target)), cropOf(pic, 0, 0, 100, 50)), 35.0);
}

TEST_F(Encode, RefusedBitmapsMakeNoRecord) {
  OwnedSk sk(pic, true);
  SkBitmap none;
  // The bitmap gets a size but no usable configuration and no pixels, so the begin has to refuse
  // it by its configuration.
  none.setConfig(SkBitmap::kNoConfig, 10, 10);
  const Counters before;
  struct Case {
    const char* what;
    SkBitmap* bitmap;
    const char* path;
    int w, h;
  } cases[] = {
      {"wider than the bitmap", &sk.b, target.c_str(), pic.w + 1, pic.h},
      {"higher than the bitmap", &sk.b, target.c_str(), pic.w, pic.h + 1},
      {"zero width", &sk.b, target.c_str(), 0, 10},
      {"no path", &sk.b, nullptr, 10, 10},
      {"no bitmap", nullptr, target.c_str(), 10, 10},
      {"unsupported configuration", &none, target.c_str(), 10, 10},
      {"a missing folder", &sk.b, "/nonexistent-folder-qv/x.jpg", 10, 10},
  };
  // Some of these cases name a writable target. The counters show that no record stays behind, and
  // TearDown that no temporary does.
  for (const Case& c : cases) EXPECT_EQ(encodeBeginFromSkBitmap(c.bitmap, c.path, c.w, c.h), 0) << c.what;
  before.expectBack();
  EXPECT_EQ(Quorvex_encodeIterate(nullptr, nullptr, 0, 1), -2);
  EXPECT_EQ(Quorvex_encodeIterate(nullptr, nullptr, 777, 1), -3);
  EXPECT_EQ(Quorvex_encodeEnd(nullptr, nullptr, 0), -2);
}

TEST_F(Encode, PixelBufferWritesTheBitmapPathsBytes) {
  OwnedSk sk(pic, true);
  jint h = encodeBeginFromSkBitmap(&sk.b, target.c_str(), pic.w, pic.h);
  ASSERT_EQ(encodeAll(h), 2);
  Quorvex_encodeEnd(nullptr, nullptr, h);
  // The file written from the Skia bitmap is the standard for both passes, which must match it
  // byte for byte and not merely look alike.
  const Bytes want = qvtest::readFile(target);
  for (bool swap : {true, false}) {
    SCOPED_TRACE(swap);
    QbHandle qb;
    ASSERT_TRUE(qb.get()->allocateBitmap(QuorvexBitmap::kARGB8888, pic.w, pic.h));
    const QuorvexBitmap::BitmapInfo info = qb.get()->getBitmapInfo();
    for (int y = 0; y < pic.h; ++y)
      std::memcpy(info.buffer + std::size_t(y) * info.scanlineBytes,
                  static_cast<const std::uint8_t*>(sk.b.getPixels()) + std::size_t(y) * sk.b.rowBytes(),
                  std::size_t(pic.w) * 4);
    const Counters before;
    const std::string out = qvtest::scratchPath("step-qb.jpg");
    h = encodeBeginFromQuorvexBitmap(qb.h, swap, out.c_str(), pic.w, pic.h);
    ASSERT_NE(h, 0);
    // The two sides are compared as truth values: with swap the object must have lost its buffer,
    // without it the buffer must still be there because the pixels were copied.
    EXPECT_EQ(qb.get()->getBitmapInfo().buffer == nullptr, swap) << "an exchange leaves the object empty";
    ASSERT_EQ(encodeAll(h), 2);
    EXPECT_EQ(Quorvex_encodeEnd(nullptr, nullptr, h), 0);
    EXPECT_EQ(qvtest::readFile(out), want);
    // After an exchange the pixels belong to the record and go with its End, so the block counted
    // in before is gone. Only the copying pass returns to the same counts.
    if (!swap) before.expectBack();
  }
}

TEST_F(Encode, ARefusedPixelBufferEncodeKeepsTheCallersPixels) {
  for (bool swap : {true, false}) {
    SCOPED_TRACE(swap);
    QbHandle qb;
    ASSERT_TRUE(qb.get()->allocateBitmap(QuorvexBitmap::kRGB565, 40, 30));
    const QuorvexBitmap::BitmapInfo info = qb.get()->getBitmapInfo();
    // A known fill makes a changed pixel visible. The check after the refusals also wants the same
    // address, so handing back a copy is not enough.
    std::memset(info.buffer, 0x5A, std::size_t(info.bufferBytes));
    const Counters before;
    // Two different reasons to refuse: here the temporary cannot be created, and in the next call
    // 41 columns are asked of a bitmap with 40.
    EXPECT_EQ(encodeBeginFromQuorvexBitmap(qb.h, swap, "/nonexistent-folder-qv/x.jpg", 40, 30), 0);
    EXPECT_EQ(encodeBeginFromQuorvexBitmap(qb.h, swap, target.c_str(), 41, 30), 0);
    before.expectBack();
    const QuorvexBitmap::BitmapInfo after = qb.get()->getBitmapInfo();
    ASSERT_EQ(after.buffer, info.buffer);
    EXPECT_EQ(after.width, 40);
    EXPECT_EQ(Bytes(after.buffer, after.buffer + after.bufferBytes), Bytes(std::size_t(info.bufferBytes), 0x5A));
  }
  QbHandle empty;
  EXPECT_EQ(encodeBeginFromQuorvexBitmap(empty.h, true, target.c_str(), 1, 1), 0);
  EXPECT_EQ(encodeBeginFromQuorvexBitmap(0, true, target.c_str(), 1, 1), 0);
}

TEST_F(Encode, AnUnfinishedEncodeCostsNoFile) {
  // Large enough that no 1 ms slice finishes it.
  OwnedSk sk(pattern(1600, 1200, 0), false);
  // A new target: nothing appears. An existing one: byte-identical, with
  // its permission bits.
  for (bool existing : {false, true}) {
    // A budget of 0 ends the encode before its first step and 1 ends it in the middle, so both
    // kinds of unfinished record are dropped.
    for (jlong firstBudget : {0, 1}) {
      SCOPED_TRACE(::testing::Message() << "existing " << existing << " budget " << firstBudget);
      const Counters before;
      // Each round starts without a target, so exists() below tells only what this round did.
      unlink(target.c_str());
      const Bytes old = {'o', 'l', 'd'};
      if (existing) qvtest::writeFile(target, old);
      const jint h = encodeBeginFromSkBitmap(&sk.b, target.c_str(), 1600, 1200);
      ASSERT_NE(h, 0);
      // The temporary is there as soon as the begin returns, before any step, so an End without an
      // iterate also has a file to remove.
      EXPECT_EQ(temporariesIn(folderOf(target)).size(), 1u) << "the temporary is beside the target";
      EXPECT_EQ(Quorvex_encodeIterate(nullptr, nullptr, h, firstBudget), 0);
      EXPECT_EQ(Quorvex_encodeEnd(nullptr, nullptr, h), 0);
      before.expectBack();
      EXPECT_EQ(exists(target), existing);
      if (existing) EXPECT_EQ(qvtest::readFile(target), old);
    }
  }
  // A finished encode over an existing target keeps its permission bits.
  qvtest::writeFile(target, {'o'});
  ASSERT_EQ(chmod(target.c_str(), 0640), 0);
  // Only the top-left 160 x 120 of the large bitmap is encoded.
  const jint h = encodeBeginFromSkBitmap(&sk.b, target.c_str(), 160, 120);
  ASSERT_EQ(encodeAll(h), 2);
  EXPECT_EQ(Quorvex_encodeIterate(nullptr, nullptr, h, 1), -3) << "no iterator after the end";
  EXPECT_EQ(rec(h)->state, 9);
  EXPECT_EQ(Quorvex_encodeEnd(nullptr, nullptr, h), 0);
  struct stat st;
  ASSERT_EQ(stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_GT(st.st_size, 100);
}

TEST_F(Encode, FailuresAtTheCloseOrTheRenameLeaveTheTarget) {
  OwnedSk sk(pic, true);
  // The rename: while the encode runs, a folder that is not empty takes
  // the target's name.
  const std::string folder = qvtest::scratchPath("step-folder.jpg");
  const std::string inside = folder + "/kept";
  jint h = encodeBeginFromSkBitmap(&sk.b, folder.c_str(), pic.w, pic.h);
  ASSERT_NE(h, 0);
  // The folder is made only after the begin, so the begin sees a free name and the whole encode
  // runs. A file cannot be renamed over a folder, so the failure comes at the last step.
  ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
  qvtest::writeFile(inside, {'k'});
  EXPECT_EQ(encodeAll(h), -1);
  // The state has to be read before encodeEnd releases the record. It must not claim completion,
  // because the answer was -1.
  EXPECT_NE(rec(h)->state, QVB_DONE);
  EXPECT_EQ(Quorvex_encodeEnd(nullptr, nullptr, h), 0);
  EXPECT_EQ(qvtest::readFile(inside), Bytes{'k'});
  EXPECT_TRUE(temporariesIn(folderOf(folder)).empty());
  // The folder is emptied and removed so that the mkdir above succeeds when the test runs again.
  unlink(inside.c_str());
  rmdir(folder.c_str());

  // The close: the file size limit refuses the last bytes of the JPEG.
  h = encodeBeginFromSkBitmap(&sk.b, target.c_str(), pic.w, pic.h);
  // A complete run first, to learn the size of the file; the limit set below is derived from it.
  ASSERT_EQ(encodeAll(h), 2);
  Quorvex_encodeEnd(nullptr, nullptr, h);
  const Bytes complete = qvtest::readFile(target);
  const Bytes old = {'o', 'l', 'd'};
  qvtest::writeFile(target, old);
  struct sigaction ignore {}, previous {};
  // By default SIGXFSZ ends the process. Ignored, it lets the write that passes the limit fail
  // with an error that the encoder can report.
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(sigaction(SIGXFSZ, &ignore, &previous), 0);
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  rlimit small = saved;
  // Ten bytes less than the same encode needs, so nearly all of the file can be written and the
  // failure comes at its end. Only the soft limit is lowered, so it can be raised again
  // afterwards.
  small.rlim_cur = complete.size() - 10;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  h = encodeBeginFromSkBitmap(&sk.b, target.c_str(), pic.w, pic.h);
  // From here until the limit and the signal action are restored there is no fatal check: an early
  // return would leave both in force for the tests that follow. The results are kept in variables
  // and judged afterwards.
  const jint r = h ? encodeAll(h) : 0;
  const DRESULT state = h ? rec(h)->state : 0;
  if (h) Quorvex_encodeEnd(nullptr, nullptr, h);
  setrlimit(RLIMIT_FSIZE, &saved);
  sigaction(SIGXFSZ, &previous, nullptr);
  EXPECT_EQ(r, -1);
  EXPECT_GT(state, 0) << "the failure's code stays in the state";
  EXPECT_EQ(qvtest::readFile(target), old);
}

TEST_F(Encode, DecodeAndEncodeRecordsDoNotMix) {
  const std::string source = writeJpeg("step-mix.jpg", pic);
  const jint d = loadPath(source);
  ASSERT_EQ(Quorvex_decodeIterate(nullptr, nullptr, d, 0), 0);  // a decode iterator runs
  EXPECT_EQ(Quorvex_encodeIterate(nullptr, nullptr, d, 1), -3);
  EXPECT_EQ(decodeAll(d), 1) << "the decode goes on";
  // The temporary pointer destroys the bitmap at once; the call is there to end the record.
  std::unique_ptr<SkBitmap>(finishDecodeToSkBitmap(nullptr, rec(d)));
  OwnedSk sk(pic, true);
  const jint e = encodeBeginFromSkBitmap(&sk.b, target.c_str(), pic.w, pic.h);
  EXPECT_EQ(Quorvex_decodeIterate(nullptr, nullptr, e, 1), -3);
  EXPECT_EQ(encodeAll(e), 2) << "the encode goes on";
  Quorvex_encodeEnd(nullptr, nullptr, e);
}

TEST_F(Encode, EndingADecodeRecordLeavesItsSourceFile) {
  const std::string source = writeJpeg("step-keep.jpg", pic);
  const Bytes bytes = qvtest::readFile(source);
  // Covers a record that was loaded but not decoded as well as a finished one. encodeEnd deletes
  // the temporary of an encode, and a decode record's path must not be taken for one.
  for (bool decoded : {false, true}) {
    const jint h = loadPath(source);
    ASSERT_NE(h, 0);
    if (decoded) ASSERT_EQ(decodeAll(h), 1);
    EXPECT_EQ(Quorvex_encodeEnd(nullptr, nullptr, h), 0);
    EXPECT_EQ(qvtest::readFile(source), bytes);
  }
}

// ---- allocation sweeps --------------------------------------------------------------------------

// Runs `body` with the k-th allocation failing for k = 1, 2, ... until a
// run meets no failure (which must succeed). A failure may end the run or
// be absorbed (an optional record); either way nothing may stay live.
template <class Body>
void sweep(Body&& body) {
  // The body has to be repeatable, since it runs once for each allocation it makes and once more.
  // With 50 allocations, k = 51 is the first run in which nothing fails, and there the sweep ends.
  qvtest::AllocHookGuard guard;
  for (std::uint32_t k = 1; k < 20000; ++k) {
    // Measured again for every run, so that a leak is reported with the allocation that caused it.
    const auto live = qv::testhook::liveBlocks();
    qv::testhook::failAllocation(k);
    const bool ok = body();
    const bool failed = qv::testhook::allocationFailed();
    // The hook is disarmed before the checks, so that an allocation made outside the body cannot
    // be the one that fails. Whether a failure happened is read first.
    qv::testhook::failAllocation(0);
    ASSERT_EQ(qv::testhook::liveBlocks(), live) << "leak with allocation " << k << " failing";
    if (!failed) {
      EXPECT_TRUE(ok) << "the run without failures did not succeed";
      return;
    }
  }
  // The upper limit keeps a body that goes on meeting failures from looping without end.
  ADD_FAILURE() << "sweep did not converge";
}

TEST(StepCodecSweep, AWholeDecodeAndEncodeLeakNothing) {
  const Rgb pic = pattern(48, 32, 0);
  const std::string path = writeJpeg("step-sweep.jpg", pic);
  const std::string out = qvtest::scratchPath("step-sweep-out.jpg");
  OwnedSk sk(pic, true);
  const Counters before;
  sweep([&]() -> bool {
    DecodeSetup s;
    // 48 x 32 into 24 x 24 scales by 0.5 to 24 x 16, so the sweep also passes through the
    // allocations of the resize.
    s.scaleType = 1, s.preferW = 24, s.preferH = 24;
    const jint h = prepared(path, s);
    if (!h) return false;
    if (decodeAll(h) != 1) {
      // A decode that failed still has its record, and only an End releases it; without this the
      // next check would count it as a leak.
      Quorvex_encodeEnd(nullptr, nullptr, h);
      return false;
    }
    std::unique_ptr<SkBitmap> bitmap(finishDecodeToSkBitmap(nullptr, rec(h)));
    return bitmap != nullptr;
  });
  sweep([&]() -> bool {
    const jint h = encodeBeginFromSkBitmap(&sk.b, out.c_str(), pic.w, pic.h);
    if (!h) return false;
    const jint r = encodeAll(h);
    Quorvex_encodeEnd(nullptr, nullptr, h);
    return r == 2;
  });
  before.expectBack();
  // Every failure of a begin that took a pixel buffer by exchange hands it
  // back. (After a successful begin the record holds the pixels until its
  // End; here they are handed back by hand so that the count stays exact.)
  QbHandle qb;
  ASSERT_TRUE(qb.get()->allocateBitmap(QuorvexBitmap::kRGB565, pic.w, pic.h));
  // The address is kept for all rounds: each round must leave the object with this same buffer, or
  // the next one would begin with nothing to exchange.
  const QuorvexBitmap::BitmapInfo given = qb.get()->getBitmapInfo();
  sweep([&]() -> bool {
    const jint h = encodeBeginFromQuorvexBitmap(qb.h, true, out.c_str(), pic.w, pic.h);
    if (!h) {
      EXPECT_EQ(qb.get()->getBitmapInfo().buffer, given.buffer) << "the caller keeps its pixels";
      return false;
    }
    EXPECT_EQ(qb.get()->getBitmapInfo().buffer, nullptr);
    // Moves the pixels from the record back into the object before the End, which would otherwise
    // free them. The encode is then dropped without a step, and the check after the sweep shows
    // that its temporaries are gone.
    rec(h)->bitmap.swapBitmap(qb.get());
    Quorvex_encodeEnd(nullptr, nullptr, h);
    return true;
  });
  EXPECT_TRUE(temporariesIn(folderOf(out)).empty());
}

}  // namespace
