// The colour, memory and bitmap sources: their catalogue rows, parameter
// refusals, the fill, the reader dispatch of every mode row in both working
// modes (against packing written here and the readers called by hand), NV12
// at d = 1 and in box average, a memory source against ImageMagick's
// decoding of a PNG, and the bounds: d (sw - 1) <= W - 1 on the arithmetic
// and renders over exact-size buffers.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "qvb/ipl/engine/iplengine.h"
#include "qvb/ipl/engine/iplpins.h"
#include "qvb/ipl/pixconv/canvas/canvas.h"
#include "qvb/ipl/pixconv/canvas/canvas_pixel.h"
#include "qvb/ipl/pixconv/pixconv_rows.h"
#include "qvb/ipl/sources/iplsrc.h"
#include "qvf/base/qvberror.h"
#include "qvf/osil/oslmem.h"
#include "support/alloc_sweep.h"
#include "support/ipl_catalogue.h"
#include "support/ipl_test_nodes.h"
#include "support/program_runner.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

using qvtest::CaptureState;
using qvtest::TestNodeState;
using qvtest::slotBit;

// The hooks that the three sources are expected to fill in themselves; expectKindRow gets this set
// with each row.
constexpr uint32_t kSourceSlots = slotBit(qvtest::kSlotDestruct) |
                                  slotBit(qvtest::kSlotSetParams) |
                                  slotBit(qvtest::kSlotOnRenderResponse);

TEST(IplSources, CatalogueRows) {
  // 68 is 4 | 64, the ARGB and AYUV working modes. Memory and bitmap carry the same id and name:
  // they are one kind of node with two forms of parameter block.
  const qvtest::IplKindRow rows[] = {
      {"colour", IPLSrcColor_Construct, 0xA1B71CD3u, "Source Color", IPL_KIND_SOURCE, 68, 0, 0, 0,
       1, 0, 0xFF, kSourceSlots},
      {"memory", IPLSrcMemory_Construct, 0xC8DF284Eu, "Source Memory", IPL_KIND_SOURCE, 68, 0, 0,
       0, 1, 0, 0xFF, kSourceSlots},
      {"bitmap", IPLSrcBitmap_Construct, 0xC8DF284Eu, "Source Memory", IPL_KIND_SOURCE, 68, 0, 0,
       0, 1, 0, 0xFF, kSourceSlots},
  };
  for (const auto& r : rows) qvtest::expectKindRow(r);
  IPLFilter* m = IPLSrcMemory_Construct();
  IPLFilter* b = IPLSrcBitmap_Construct();
  // Both constructors must lead to the same render and cleanup code, so the tests of the memory
  // source below cover the bitmap source's reading as well.
  EXPECT_EQ(m->OnRenderResponse, b->OnRenderResponse);
  EXPECT_EQ(m->Destruct, b->Destruct);
  m->Destruct(m);
  b->Destruct(b);
}

// ---- A render of a source into the capture sink, at downscale d ---------------

struct Render {
  IplEngine* e = nullptr;
  // The point node keeps a pointer to this state: a test may change it after construction and
  // before run(). So a Render must stay where it was built, and it destroys its nodes before its
  // members go.
  TestNodeState sp;
  CaptureState cap;
  IPLFilter* point = nullptr;
  IPLFilter* sink = nullptr;
  // source -> (scaling point by d when d > 1) -> sink accepting `mask`.
  Render(IPLFilter* source, int d, uint32_t mask) {
    EXPECT_EQ(ipl_createEngine(&e), QVB_OK);
    sink = qvtest::makeCaptureSink(&cap, mask);
    if (d > 1) {
      sp = TestNodeState{.label = "sp", .scaleBy = d};
      point = qvtest::makeTestFilter(&sp);
      ipl_connectPins(source, point, 0);
      ipl_connectPins(point, sink, 0);
    } else {
      ipl_connectPins(source, sink, 0);
    }
  }
  // Tiles of 128 x 16, given as log2.
  DRESULT run() { return ipl_render(e, sink, 7, 4, IPL_ENGINE_QUALITY_ROUND); }
  ~Render() {
    // Cuts the source loose without destroying it. The caller owns the source, may attach it to
    // another Render, and has to destroy it after this one; hence the inner scopes in the tests.
    ipl_disconnectAllFilters(sink);
    qvtest::destroyNodes({point, sink});
    ipl_destroyEngine(e);
  }
};

// ---- Colour source ------------------------------------------------------------

TEST(IplSrcColor, SizesAreCheckedAndThePictureIsOneColour) {
  struct Case {
    uint32_t w, h;
    DRESULT r;
  };
  // 32767 is the largest side accepted. Zero sides and oversized ones have different error codes,
  // and one bad side is enough.
  const Case cases[] = {{0, 0, QVB_E_BAD_ARG}, {10, 0, QVB_E_BAD_ARG}, {32768, 5, QVB_E_NOT_SUPPORTED},
                        {5, 40000, QVB_E_NOT_SUPPORTED}, {32767, 1, QVB_OK}, {30, 20, QVB_OK}};
  for (const Case& c : cases) {
    IPLFilter* f = IPLSrcColor_Construct();
    ASSERT_NE(f, nullptr);
    const IPLSrcColorParams p{c.w, c.h, {0, 10, 200, 30}};
    EXPECT_EQ(f->SetParams(f, &p), c.r) << c.w << "x" << c.h;
    // A refused size must leave the viewport empty, not half set.
    EXPECT_EQ(f->viewport.width, c.r == QVB_OK ? int(c.w) : 0);
    f->Destruct(f);
  }
  for (uint32_t mask : {IPL_MODE_MASK_32BIT, IPL_MODE_AYUV4444}) {
    IPLFilter* f = IPLSrcColor_Construct();
    // The colour is given as A, R, G, B with alpha 0, yet the expected pixels below have alpha
    // 255: the source ignores the alpha it is given.
    const IPLSrcColorParams p{30, 20, {0, 10, 200, 30}};
    ASSERT_EQ(f->SetParams(f, &p), QVB_OK);
    {
      Render r(f, 1, mask);
      ASSERT_EQ(r.run(), QVB_OK);
      // 255, R, G, B; or 255 and Y, U, V by the library's weights.
      const int R = 10, G = 200, B = 30;
      // 16.16 fixed point. Here Y = (8114080 + 32767) >> 16 = 124. For U and V, 0x807FFF is 128 in
      // the upper half plus the rounding term, which keeps the sum positive: U = 75 and V = 47.
      const uint32_t y = (19595 * R + 38470 * G + 7471 * B + 32767) >> 16;
      const uint32_t u = (-11056 * R - 21712 * G + 32768 * B + 0x807FFF) >> 16;
      const uint32_t v = (32768 * R - 27440 * G - 5328 * B + 0x807FFF) >> 16;
      // Pixels are compared as little-endian words, so the first byte in memory, alpha, sits in
      // the lowest eight bits.
      const uint32_t want = mask == IPL_MODE_AYUV4444 ? (255u | y << 8 | u << 16 | v << 24)
                                                      : (255u | 10u << 8 | 200u << 16 | 30u << 24);
      // Checked before the loop, which would pass without a single comparison if nothing had been
      // captured.
      ASSERT_EQ(r.cap.pixels.size(), 600u);
      for (uint32_t px : r.cap.pixels) ASSERT_EQ(px, want);
    }
    f->Destruct(f);
  }
}

// ---- Memory and bitmap sources ----------------------------------------------------

// A picture of random bytes of a given mode, in an exact-size block.
struct Picture {
  std::vector<uint8_t> bytes;
  uint32_t scanline;
};

// Asks the library for its own row size by creating a small image. Two rows keep the height even,
// as the 4:2:0 modes need. A refused mode gives 0, which the caller has to check.
uint32_t scanlineOf(int32_t mode, int w) {
  DTImage* img = nullptr;
  if (util_createImage(nullptr, w, 2, 0, mode, &img) != QVB_OK) return 0;
  const uint32_t s = img->scanline;
  util_destroyImage(img);
  return s;
}

// Bytes that the readers may see: the whole layout of w x h at the mode's
// minimum scanline (planes back to back).
Picture randomPicture(int32_t mode, int w, int h, uint32_t seed) {
  Picture p;
  p.scanline = scanlineOf(mode, w);
  // The size is scanline times h for planar modes too, so the scanline stands for one row's share
  // of all the planes together.
  p.bytes.resize(size_t(p.scanline) * size_t(h));
  // A fixed seed yields the same bytes on each run, so a failure can be repeated.
  std::mt19937 rng(seed);
  for (uint8_t& b : p.bytes) b = uint8_t(rng());
  return p;
}

// The node reads the picture's bytes in place. The Picture must outlive the filter and its vector
// must not be resized meanwhile.
IPLFilter* memorySource(const Picture& p, int32_t mode, int w, int h) {
  IPLFilter* f = IPLSrcMemory_Construct();
  const IPLSrcMemoryParams mp{uint32_t(w), uint32_t(h), const_cast<uint8_t*>(p.bytes.data()),
                              p.scanline, uint32_t(mode)};
  EXPECT_EQ(f->SetParams(f, &mp), QVB_OK) << "mode " << mode;
  return f;
}

// Calls the response by hand for a block rectangle at downscale d.
std::vector<uint32_t> respond(IPLFilter* f, int32_t working, DTRect rect, int d,
                              DRESULT* result = nullptr) {
  // The filler makes a pixel that the response left unwritten stand out against values worked out
  // by hand.
  std::vector<uint32_t> out(size_t(rect.width) * size_t(rect.height), 0xDEADBEEFu);
  IplPinRequest req{};
  // The rectangle is in output pixels, after the downscale; the source multiplies by d to find its
  // own pixel.
  req.rect = rect;
  req.data = reinterpret_cast<uint8_t*>(out.data());
  // 16.16 fixed point: d = 3 is passed as 0x30000.
  req.invScale = uint32_t(d) << 16;
  req.block = -1;
  // In a render the engine picks the working mode; a call by hand must set it first, as it selects
  // the reader.
  f->colourMode = working;
  const DRESULT r = f->OnRenderResponse(f, &req, nullptr);
  // Without a result pointer the call must succeed. With one, the caller judges the code, which is
  // how the refusal tests use it.
  if (result) *result = r;
  else EXPECT_EQ(r, QVB_OK);
  return out;
}

struct ModeRow {
  int32_t mode;
  bool argb;  // has an ARGB reader
};
// Modes marked false can be rendered in AYUV alone. Some are written in hex elsewhere: 4376 is
// 0x1118, 4378 is 0x111A, 4381 is 0x111D and 4383 is 0x111F.
const ModeRow kModes[] = {
    {4, true},     {8, true},     {16, true},    {32, true},    {33, true},    {35, true},
    {64, false},   {128, true},   {256, true},   {512, true},   {1024, true},  {2048, true},
    {4096, true},  {4100, true},  {4352, true},  {4368, false}, {4370, false}, {4372, false},
    {4376, false}, {4377, false}, {4378, false}, {4379, false}, {4380, false}, {4381, false},
    {4382, false}, {4383, false}, {4384, false}, {4480, false}, {5120, true},  {6144, false},
    {8200, true},  {8201, true},  {8208, true},  {8224, true},  {8256, true},  {8288, false},
    {8320, false},
};

// The reader the dispatch must use, called by hand on the same picture.
std::vector<uint32_t> expectedRead(const Picture& p, int32_t mode, int w, int h, bool argb,
                                   DTRect rect, int d) {
  // Same size and filler as in respond(), so that whole vectors can be compared.
  std::vector<uint32_t> out(size_t(rect.width) * size_t(rect.height), 0xDEADBEEFu);
  DTBuffer buf{uint32_t(p.bytes.size()), const_cast<uint8_t*>(p.bytes.data())};
  DTImage img{&buf, w, h, p.scanline, mode, nullptr, nullptr};
  DTBitmap b{};
  // Splits the single block into plane pointers and strides. The bitmap and the image are
  // descriptions on the stack over the picture's bytes, so there is nothing to free.
  EXPECT_EQ(dtbitmaputil_initFromImage(&img, &b), QVB_OK);
  const DTSize aux{w, h};
  // Two row lengths that are easy to mix up: pitch is that of the output, packed to the
  // rectangle's width, and stride is that of the source picture.
  const uint32_t pitch = uint32_t(rect.width) * 4;
  const int32_t stride = int32_t(b.plane[0].stride);
  uint8_t* planes[4] = {b.plane[0].data, b.plane[1].data, b.plane[2].data, b.plane[3].data};
  const uint32_t strides[4] = {b.plane[0].stride, b.plane[1].stride, b.plane[2].stride,
                               b.plane[3].stride};
  void* o = out.data();
  const void* c = b.plane[0].data;
  // The canvas readers take the factor as eight bits; the callers here pass 1, 2 or 3.
  const uint8_t s = uint8_t(d);
// Chooses between the ARGB and the AYUV reader of one layout. Both take the same arguments, so one
// call expression serves for the two.
#define PACKED(m, name)                                                                      \
  case m:                                                                                    \
    (argb ? CopyFromCanvas_##name##_argb8888 : CopyFromCanvas_##name##_ayuv4444)(c, o, pitch, \
                                                                                 &aux, &rect, s, stride); \
    break;
// Ignores argb. The mode test does not come here for ARGB when the table says that there is no
// such reader.
#define YUVONLY(m, name)                                              \
  case m:                                                             \
    CopyFromCanvas_##name##_ayuv4444(c, o, pitch, &aux, &rect, s, stride); \
    break;
  switch (mode) {
    PACKED(4, argb8888) PACKED(8, rgb888) PACKED(16, rgb444) PACKED(32, rgb565)
    PACKED(33, rgb565) PACKED(35, rgb565) PACKED(128, bgr888) PACKED(256, bgra8888)
    PACKED(4100, rgba8888) PACKED(4352, bgr444) PACKED(5120, bgr565) PACKED(8200, argb6666)
    PACKED(8201, gbrgar264462) PACKED(8208, bgra6666) PACKED(8224, grbg3553)
    PACKED(8256, gbrg3553)
    YUVONLY(64, ayuv4444) YUVONLY(4368, bgr565g0) YUVONLY(4370, rgb3553)
    YUVONLY(4372, a8r8g8b8) YUVONLY(4377, yuv422_vy2uy1) YUVONLY(4384, abgr8888)
    YUVONLY(4480, yuv422_uy1vy2) YUVONLY(6144, rgb565g0) YUVONLY(8288, yuv422_y1uy2v)
    YUVONLY(8320, yuv422_y1y2uv)
    case 512: case 1024: case 2048: case 4096: {
      // Bits per gray sample: 512, 1024, 2048 and 4096 stand for 1, 2, 4 and 8.
      const uint8_t depth = mode == 512 ? 1 : mode == 1024 ? 2 : mode == 2048 ? 4 : 8;
      (argb ? CopyFromCanvas_gray_argb : CopyFromCanvas_gray_ayuv)(c, o, pitch, &aux, &rect, s,
                                                                   depth, stride);
      break;
    }
    case 4376: CopyFromCanvas_yuv422p_ayuv4444(planes, strides, o, &rect, s); break;
    case 4381: CopyFromCanvas_yuv422sp_ayuv4444(planes, strides, o, &rect, s); break;
    case 4382: CopyFromCanvas_yvu422sp_ayuv4444(planes, strides, o, &rect, s); break;
    case 4383: CopyFromCanvas_yuv420p_ayuv4444(planes, strides, o, &rect, s); break;
    case 4380: CopyFromCanvas_yvu420sp_ayuv4444(&b, o, &rect, s); break;
    case 4378: case 4379:
      // These two layouts change reader with the factor: a full-quality converter at d = 1 and a
      // box-averaging reader above. The dispatch under test has to switch at the same point.
      if (d == 1) {
        DTBitmap t{};
        t.mode = 64;
        t.width = rect.width;
        t.height = rect.height;
        t.plane[0] = DTBitmapPlaneSlot{pitch, static_cast<uint8_t*>(o)};
        // The source position and the target rectangle are separate: a request at (1, 2) reads
        // from there but writes from (0, 0) of the output block.
        const int32_t pos[2] = {rect.x, rect.y};
        const DTRect at{0, 0, rect.width, rect.height};
        pixconv_YUV420SPToAYUV4444_src(pos, &b, &at, &t);
      } else {
        CopyFromCanvas_yuv420sp_ayuv4444(&b, o, &rect, uint32_t(d));
      }
      break;
    // A mode added to kModes without a case here fails instead of comparing against filler.
    default: ADD_FAILURE() << "no reader for " << mode;
  }
#undef PACKED
#undef YUVONLY
  return out;
}

TEST(IplSrcMemory, EveryModeRowReadsThroughItsReaderInBothWorkingModes) {
  // Even sides, since the table includes 4:2:0 and 4:2:2 layouts, which the source refuses at odd
  // sizes.
  const int W = 36, H = 22;
  for (const ModeRow& m : kModes) {
    SCOPED_TRACE(testing::Message() << "mode " << m.mode);
    const Picture p = randomPicture(m.mode, W, H, uint32_t(m.mode));
    ASSERT_GT(p.scanline, 0u);
    IPLFilter* f = memorySource(p, m.mode, W, H);
    // The node must offer ARGB just where it has a reader; otherwise the engine could choose a
    // mode in which each response fails.
    EXPECT_EQ(f->colourModeMask, m.argb ? 68u : 64u);
    EXPECT_EQ(f->viewport.width, W);
    for (int d : {1, 2, 3}) {
      // Starts off the origin and stops short of the edges, so errors in the offset show up. For d
      // = 3 it is {1, 2, 10, 4}, whose last pixel comes from (30, 15) of the 36 x 22 picture.
      const DTRect rect{1, 2, (W / d) - 2, (H / d) - 3};
      for (bool argb : {false, true}) {
        // Asking for ARGB regardless of the mask must bring an error code, not pixels in the wrong
        // format.
        if (argb && !m.argb) {
          DRESULT r = QVB_OK;
          respond(f, 4, rect, d, &r);
          EXPECT_EQ(r, QVB_E_NOT_READY) << "no ARGB reader: 5";
          continue;
        }
        EXPECT_EQ(respond(f, argb ? 4 : 64, rect, d), expectedRead(p, m.mode, W, H, argb, rect, d))
            << "d " << d << (argb ? " argb" : " ayuv");
      }
    }
    f->Destruct(f);
  }
}

TEST(IplSrcMemory, PackedPixelsMatchPackingWrittenHere) {
  // rgb565, rgba8888, bgr888 and gray8 unpacked by hand; every d-th pixel.
  const int W = 20, H = 9, d = 2;
  struct Case {
    int32_t mode;
    // Returns the expected output word: A in the low byte, then R, G and B.
    uint32_t (*unpack)(const uint8_t* row, int x);
    int bpp;
  };
  const Case cases[] = {
      {0x20, [](const uint8_t* r, int x) {
         const uint32_t v = uint32_t(r[2 * x]) | uint32_t(r[2 * x + 1]) << 8;
         const uint32_t R = (v >> 11) & 31, G = (v >> 5) & 63, B = v & 31;
         // Short channels are widened by repeating their top bits below, so full scale stays full
         // scale: red 31 becomes 248 | 7 = 255, and green 63 becomes 252 | 3 = 255.
         return 255u | ((R << 3) | (R >> 2)) << 8 | ((G << 2) | (G >> 4)) << 16 |
                ((B << 3) | (B >> 2)) << 24;
       }, 2},
      {0x1004, [](const uint8_t* r, int x) {
         const uint8_t* p = r + 4 * x;
         return uint32_t(p[3]) | uint32_t(p[0]) << 8 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 24;
       }, 4},
      {0x80, [](const uint8_t* r, int x) {
         const uint8_t* p = r + 3 * x;
         return 255u | uint32_t(p[2]) << 8 | uint32_t(p[1]) << 16 | uint32_t(p[0]) << 24;
       }, 3},
      {0x1000, [](const uint8_t* r, int x) {
         const uint32_t g = r[x];
         return 255u | g << 8 | g << 16 | g << 24;
       }, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    const Picture p = randomPicture(c.mode, W, H, 7);
    IPLFilter* f = memorySource(p, c.mode, W, H);
    // Nine rows at d = 2 give five output rows, and the last of them reads row 8, the bottom row
    // of the picture.
    const DTRect rect{0, 0, W / d, (H + 1) / d};
    const auto got = respond(f, 4, rect, d);
    for (int y = 0; y < rect.height; ++y)
      for (int x = 0; x < rect.width; ++x)
        ASSERT_EQ(got[size_t(y * rect.width + x)],
                  c.unpack(p.bytes.data() + size_t(d * y) * p.scanline, d * x))
            << x << "," << y;
    f->Destruct(f);
  }
}

TEST(IplSrcMemory, YuvLayoutsMatchUnpackingWrittenHere) {
  // The YUV readers copy samples without conversion, so the planes, strides
  // and sample order the dispatch hands them are checked exactly: output
  // (x, y) at d = 2 is A 255 and the Y, U, V samples of pixel (2x, 2y).
  const int W = 24, H = 10, d = 2;
  struct Case {
    int32_t mode;
    // Y, U, V of pixel (x, y) from the planes of the layout.
    void (*sample)(const DTBitmap& b, int x, int y, int* Y, int* U, int* V);
  };
  const Case cases[] = {
      {0x40, [](const DTBitmap& b, int x, int y, int* Y, int* U, int* V) {
         const uint8_t* p = b.plane[0].data + size_t(y) * b.plane[0].stride + 4 * x;
         *Y = p[1], *U = p[2], *V = p[3];
       }},
      {0x1180, [](const DTBitmap& b, int x, int y, int* Y, int* U, int* V) {  // U Y1 V Y2
         // One group of four bytes covers two pixels. Pixel 5 lies in group 2, at byte 8, and
         // takes the second Y there; U and V are shared by the pair.
         const uint8_t* p = b.plane[0].data + size_t(y) * b.plane[0].stride + 4 * (x / 2);
         *Y = p[x & 1 ? 3 : 1], *U = p[0], *V = p[2];
       }},
      {0x1118, [](const DTBitmap& b, int x, int y, int* Y, int* U, int* V) {  // planar 4:2:2
         *Y = b.plane[0].data[size_t(y) * b.plane[0].stride + x];
         *U = b.plane[1].data[size_t(y) * b.plane[1].stride + x / 2];
         *V = b.plane[2].data[size_t(y) * b.plane[2].stride + x / 2];
       }},
      {0x111F, [](const DTBitmap& b, int x, int y, int* Y, int* U, int* V) {  // planar 4:2:0
         *Y = b.plane[0].data[size_t(y) * b.plane[0].stride + x];
         *U = b.plane[1].data[size_t(y / 2) * b.plane[1].stride + x / 2];
         *V = b.plane[2].data[size_t(y / 2) * b.plane[2].stride + x / 2];
       }},
      {0x111C, [](const DTBitmap& b, int x, int y, int* Y, int* U, int* V) {  // Y, then V U
         *Y = b.plane[0].data[size_t(y) * b.plane[0].stride + x];
         // Chroma is halved both ways and interleaved. Halving before doubling, 2 * (x / 2), lands
         // on the start of a pair: x = 5 gives byte 4, not 5.
         const uint8_t* c = b.plane[1].data + size_t(y / 2) * b.plane[1].stride + 2 * (x / 2);
         *V = c[0], *U = c[1];
       }},
      {0x111D, [](const DTBitmap& b, int x, int y, int* Y, int* U, int* V) {  // Y, then U V (4:2:2)
         *Y = b.plane[0].data[size_t(y) * b.plane[0].stride + x];
         // 4:2:2 halves the width alone, so the chroma row is y itself, in contrast to the 4:2:0
         // layouts above.
         const uint8_t* c = b.plane[1].data + size_t(y) * b.plane[1].stride + 2 * (x / 2);
         *U = c[0], *V = c[1];
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    const Picture p = randomPicture(c.mode, W, H, 11);
    DTBuffer buf{uint32_t(p.bytes.size()), const_cast<uint8_t*>(p.bytes.data())};
    DTImage img{&buf, W, H, p.scanline, c.mode, nullptr, nullptr};
    DTBitmap b{};
    ASSERT_EQ(dtbitmaputil_initFromImage(&img, &b), QVB_OK);
    IPLFilter* f = memorySource(p, c.mode, W, H);
    // {1, 1, 11, 4}: the offset is in output pixels, so reading begins at (2, 2) of the picture
    // and the last pixel comes from (22, 8).
    const DTRect rect{1, 1, W / d - 1, H / d - 1};
    const auto got = respond(f, 64, rect, d);
    for (int y = 0; y < rect.height; ++y)
      for (int x = 0; x < rect.width; ++x) {
        int Y, U, V;
        c.sample(b, d * (rect.x + x), d * (rect.y + y), &Y, &U, &V);
        // AYUV pictures carry their own random alpha, which must come through unchanged, so the
        // whole word is compared. The other layouts have no alpha and get 255.
        const uint32_t want = c.mode == 0x40
                                  ? qvcanvas::load32(b.plane[0].data +
                                                     size_t(d * (rect.y + y)) * b.plane[0].stride +
                                                     4 * d * (rect.x + x))
                                  : 255u | uint32_t(Y) << 8 | uint32_t(U) << 16 | uint32_t(V) << 24;
        ASSERT_EQ(got[size_t(y * rect.width + x)], want) << x << "," << y;
      }
    f->Destruct(f);
  }
}

// NV12 of w x h from a seed: Y plane, then interleaved U V of (w/2) x (h/2).
Picture nv12(int w, int h, uint32_t seed) { return randomPicture(0x111A, w, h, seed); }

TEST(IplSrcMemory, Nv12IsFullQualityAtOneAndABoxAverageAbove) {
  const int W = 16, H = 12;
  const Picture p = nv12(W, H, 3);
  IPLFilter* f = memorySource(p, 0x111A, W, H);
  EXPECT_EQ(f->colourModeMask, 64u);
  // d = 1: the full-quality converter, whole picture.
  const DTRect all{0, 0, W, H};
  // At d = 1 the result must equal the converter's output bit for bit; the tolerances below are
  // for the averaged case.
  EXPECT_EQ(respond(f, 64, all, 1), expectedRead(p, 0x111A, W, H, false, all, 1));
  // d = 2: each output pixel averages a 2 x 2 cell of Y (its chroma cell is
  // one U V pair); rounding within one step of the exact mean.
  const DTRect half{0, 0, W / 2, H / 2};
  const auto got = respond(f, 64, half, 2);
  const uint8_t* Y = p.bytes.data();
  // The UV plane follows the Y plane directly. Its rows are W bytes long too, holding W / 2 pairs.
  const uint8_t* UV = Y + size_t(W) * H;
  for (int y = 0; y < H / 2; ++y)
    for (int x = 0; x < W / 2; ++x) {
      // The four luma samples under one output pixel. With 10, 11, 12 and 14 the mean is 11.75, so
      // 11 and 12 both pass.
      const int sum = Y[(2 * y) * W + 2 * x] + Y[(2 * y) * W + 2 * x + 1] +
                      Y[(2 * y + 1) * W + 2 * x] + Y[(2 * y + 1) * W + 2 * x + 1];
      const uint32_t px = got[size_t(y * (W / 2) + x)];
      EXPECT_EQ(px & 0xFF, 255u);
      EXPECT_NEAR(int((px >> 8) & 0xFF), sum / 4.0, 1.0) << x << "," << y;
      // At half size one output pixel covers exactly one chroma pair, so (x, y) indexes the chroma
      // plane directly.
      EXPECT_NEAR(int((px >> 16) & 0xFF), UV[y * W + 2 * x], 1);
      EXPECT_NEAR(int(px >> 24), UV[y * W + 2 * x + 1], 1);
    }
  f->Destruct(f);
}

TEST(IplSrcMemory, ThinNv12AndOnePixelEdgeTilesStayInsideThePicture) {
  // The buffers are exact-size oslmem blocks, so ASan sees any overread.
  struct Case {
    int32_t mode;
    int w, h, d;
    DTRect rect;
  };
  // At d = 4 a cell is 4 wide while the picture has 2 columns, so the box must be clipped; the
  // second row asks for the very last cell, rows 3996 to 3999. The tiles at x = 5 begin on the
  // second pixel of a chroma pair.
  const Case cases[] = {
      {0x111A, 2, 4000, 4, {0, 0, 1, 1000}},  // box cells wider than the picture
      {0x111A, 2, 4000, 4, {0, 999, 1, 1}},
      {0x111D, 6, 4, 1, {5, 0, 1, 4}},        // 4:2:2 semi-planar, a 1-pixel edge tile
      {0x1118, 6, 4, 1, {5, 0, 1, 4}},
      {0x1180, 6, 4, 1, {5, 0, 1, 4}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.mode << " " << c.w << "x" << c.h << " d" << c.d);
    const uint32_t scan = scanlineOf(c.mode, c.w);
    const size_t size = size_t(scan) * size_t(c.h);
    auto* px = static_cast<uint8_t*>(oslmem_alloc(size));
    ASSERT_NE(px, nullptr);
    // With one value in every plane, any average over pixels inside the picture gives that value
    // again, so the expected word does not depend on the rounding or the reader.
    std::memset(px, 0x80, size);
    IPLFilter* f = IPLSrcMemory_Construct();
    const IPLSrcMemoryParams mp{uint32_t(c.w), uint32_t(c.h), px, scan, uint32_t(c.mode)};
    ASSERT_EQ(f->SetParams(f, &mp), QVB_OK);
    const auto out = respond(f, 64, c.rect, c.d);
    for (uint32_t v : out) EXPECT_EQ(v, 0x808080FFu);
    f->Destruct(f);
    // The node reads these pixels in place, so the block is freed after the node.
    oslmem_free(px);
  }
}

TEST(IplSrcMemory, ThinNv12RendersThroughTheEngineAtFour) {
  // 2 x 4000 into 1 x 500: r = 4, d = 4, box cells of 4 x 4 over a picture
  // 2 pixels wide, in an exact-size block.
  const uint32_t scan = scanlineOf(0x111A, 2);
  const size_t size = size_t(scan) * 4000;
  auto* px = static_cast<uint8_t*>(oslmem_alloc(size));
  ASSERT_NE(px, nullptr);
  std::memset(px, 0x40, size);
  IPLFilter* f = IPLSrcMemory_Construct();
  const IPLSrcMemoryParams mp{2, 4000, px, scan, 0x111A};
  ASSERT_EQ(f->SetParams(f, &mp), QVB_OK);
  {
    Render r(f, 4, IPL_MODE_AYUV4444);
    // Overrides the size of the scaling point after it was built. This takes effect because the
    // node looks at sp through its pointer when the render runs.
    r.sp.pointViewport = DTRect{0, 0, 1, 500};
    ASSERT_EQ(r.run(), QVB_OK);
    // Confirms that the source was really asked at d = 4. A smaller factor could yield the same
    // flat pixels without testing the wide cells.
    EXPECT_EQ(f->consumerPin->invScale >> 16, 4u);
    // An exact count, so a render that skipped tiles cannot pass.
    ASSERT_EQ(r.cap.pixels.size(), 500u);
    for (uint32_t v : r.cap.pixels) ASSERT_EQ(v, 0x404040FFu);
  }
  f->Destruct(f);
  oslmem_free(px);
}

TEST(IplSrcMemory, RefusalsAndUnsupportedPairs) {
  // Room for the largest case, 64 x 64 at four bytes, plus the offset that moves plane 0 off its
  // alignment.
  std::vector<uint8_t> buf(64 * 64 * 4 + 4);
  struct Case {
    uint32_t w, h, scanline, mode;
    size_t offset;
    DRESULT r;
  };
  const Case cases[] = {
      {5, 4, 5, 0x111A, 0, QVB_E_BAD_ARG},      // odd 4:2:0 width
      {4, 5, 4, 0x111F, 0, QVB_E_BAD_ARG},      // odd 4:2:0 height
      {5, 4, 12, 0x1118, 0, QVB_E_BAD_ARG},     // odd 4:2:2 width
      {8, 8, 32, 0x4, 1, QVB_E_BAD_ARG},        // plane 0 off a 4-byte boundary
      {8, 8, 32, 0x4, 0, QVB_OK},
      {32768, 1, 4, 0x1000, 0, QVB_E_NOT_SUPPORTED},
      {8, 8, 32, 0xFFFF, 0, QVB_E_BAD_ARG},     // not a colour mode
      {64, 64, 4, 0x4, 0, QVB_E_NOT_READY},     // scanline shorter than a row
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " mode " << c.mode);
    qvtest::LeakCheck leaks;
    IPLFilter* f = IPLSrcMemory_Construct();
    const IPLSrcMemoryParams mp{c.w, c.h, buf.data() + c.offset, c.scanline, c.mode};
    const DRESULT r = f->SetParams(f, &mp);
    EXPECT_EQ(r, c.r);
    EXPECT_EQ(f->viewport.width, r == QVB_OK ? int(c.w) : 0) << "a refused block is not used";
    f->Destruct(f);
  }
  IPLFilter* b = IPLSrcBitmap_Construct();
  const IPLSrcBitmapParams none{nullptr};
  // A block whose bitmap is null is refused, while a null block is accepted; the two must not be
  // confused.
  EXPECT_EQ(b->SetParams(b, &none), QVB_E_BAD_ARG);
  EXPECT_EQ(b->SetParams(b, nullptr), QVB_OK);
  b->Destruct(b);

  // Pairs without a reader: AYUV pictures in ARGB, modes without any reader,
  // and a source with no picture.
  const Picture ay = randomPicture(0x40, 8, 8, 1);
  IPLFilter* f = memorySource(ay, 0x40, 8, 8);
  DRESULT r = QVB_OK;
  respond(f, 4, DTRect{0, 0, 8, 8}, 1, &r);
  EXPECT_EQ(r, QVB_E_NOT_READY);
  // 0x1118 is a valid picture mode, but there is no reader that writes it, so it cannot serve as a
  // working mode.
  respond(f, 0x1118, DTRect{0, 0, 8, 8}, 1, &r);
  EXPECT_EQ(r, QVB_E_NOT_READY);
  // Mode 64 has a reader for this picture, so here the rectangle alone, 9 columns out of 8, causes
  // the refusal.
  respond(f, 64, DTRect{0, 0, 9, 8}, 1, &r);
  EXPECT_EQ(r, QVB_E_BAD_ARG) << "a request beyond the picture";
  f->Destruct(f);
  // SetParams takes this mode without complaint; the lack of a reader shows when pixels are asked
  // for, in either working mode.
  const Picture pal = randomPicture(0x1001, 8, 8, 1);
  f = memorySource(pal, 0x1001, 8, 8);
  for (int32_t wm : {4, 64}) {
    respond(f, wm, DTRect{0, 0, 8, 8}, 1, &r);
    EXPECT_EQ(r, QVB_E_NOT_READY) << "colour256 has no row";
  }
  f->Destruct(f);
  f = IPLSrcMemory_Construct();
  // A node that was never given parameters has no picture to read from and must say so.
  respond(f, 4, DTRect{0, 0, 1, 1}, 1, &r);
  EXPECT_EQ(r, QVB_E_NOT_READY);
  f->Destruct(f);
}

TEST(IplSrcMemory, BitmapSourceDescribesTheCallersPlanesAndOwnsNone) {
  qvtest::LeakCheck leaks;
  DTBitmap* bm = nullptr;
  ASSERT_EQ(dtbitmap_create(10, 6, 0x4, &bm), QVB_OK);
  // One byte value throughout, row padding included, so the pixels can be checked without regard
  // to channel order.
  std::memset(bm->plane[0].data, 0x5A, size_t(bm->plane[0].stride) * 6);
  IPLFilter* f = IPLSrcBitmap_Construct();
  const IPLSrcBitmapParams bp{bm};
  ASSERT_EQ(f->SetParams(f, &bp), QVB_OK);
  const auto* kept = static_cast<const IPLSrcBitmapParams*>(f->params);
  // The node makes its own DTBitmap structure but points it at the caller's pixels: changes to the
  // caller's structure do not reach it, while freeing the pixels would.
  EXPECT_NE(kept->bitmap, bm) << "the node keeps its own description";
  EXPECT_EQ(kept->bitmap->plane[0].data, bm->plane[0].data);
  EXPECT_EQ(f->viewport.width, 10);
  const auto out = respond(f, 4, DTRect{0, 0, 10, 6}, 1);
  for (uint32_t v : out) EXPECT_EQ(v, 0x5A5A5A5Au);
  f->Destruct(f);
  // Read after the node is destroyed: had the node released the plane, this would touch freed
  // memory. The caller's bitmap is still whole and is destroyed next.
  EXPECT_EQ(bm->plane[0].data[0], 0x5A) << "the caller's pixels live on";
  dtbitmap_destroy(bm);
}

TEST(IplSrcMemory, SetParamsUnderAllocationFailures) {
  // Made before the sweep, so the picture's own allocations are not among those that fail.
  const Picture p = randomPicture(0x111A, 8, 8, 1);
  qvtest::allocFailSweep([&] {
    IPLFilter* f = IPLSrcMemory_Construct();
    if (!f) return QVB_E_NO_MEMORY;
    const IPLSrcMemoryParams mp{8, 8, const_cast<uint8_t*>(p.bytes.data()), p.scanline, 0x111A};
    DRESULT r = f->SetParams(f, &mp);
    // Success without a viewport would mean that a failed allocation was swallowed, so it is
    // turned into an error.
    if (r == QVB_OK && f->viewport.width != 8) r = QVB_E_CORRUPT;
    f->Destruct(f);
    return r;
  });
}

// ---- Bounds -------------------------------------------------------------------------

TEST(IplSrcMemory, NoDownscaleAsksBeyondThePicture) {
  // The engine asks a source at scale ceil(65536 / d) and clips to the
  // scaled width sw = (W s + 0x8000) >> 16; the last pixel read is d (sw - 1).
  for (uint32_t d = 1; d <= 255; ++d) {
    // The scale is rounded up. For d = 3 it is 21846, and W = 11 gives sw = (240306 + 32768) >> 16
    // = 4; the last pixel read is 3 * 3 = 9, within 0 to 10.
    const uint64_t s = (d + 0xFFFFu) / d;
    for (uint64_t W = 1; W <= 16384; ++W) {
      uint64_t sw = (W * s + 0x8000) >> 16;
      // A picture much narrower than the factor still yields one pixel: W = 1 at d = 255 rounds to
      // 0 and is raised to 1, which reads pixel 0.
      if (sw == 0) sw = 1;
      ASSERT_LE(d * (sw - 1), W - 1) << "d " << d << " W " << W;
    }
  }
}

TEST(IplSrcMemory, RendersOverExactSizeBuffersAtEveryFactor) {
  struct Case {
    int32_t mode;
    int w, h;
  };
  // Mostly odd sides that the factors do not divide, so the last tile and the last step fall
  // unevenly. The 0x111A picture has even sides, as its layout demands.
  const Case cases[] = {{0x4, 77, 45}, {0x8, 129, 33}, {0x111A, 130, 34}, {0x1000, 61, 17}};
  for (const Case& c : cases) {
    for (int d : {1, 2, 3, 5, 8}) {
      SCOPED_TRACE(testing::Message() << "mode " << c.mode << " d " << d);
      const uint32_t scan = scanlineOf(c.mode, c.w);
      const size_t size = size_t(scan) * size_t(c.h);
      auto* px = static_cast<uint8_t*>(oslmem_alloc(size));
      ASSERT_NE(px, nullptr);
      // The contents are not compared; the point is that each read stays inside a block of exactly
      // the picture's size, which a memory checker can watch.
      for (size_t i = 0; i < size; ++i) px[i] = uint8_t(i * 7);
      IPLFilter* f = IPLSrcMemory_Construct();
      const IPLSrcMemoryParams mp{uint32_t(c.w), uint32_t(c.h), px, scan, uint32_t(c.mode)};
      ASSERT_EQ(f->SetParams(f, &mp), QVB_OK);
      {
        Render r(f, d, IPL_MODE_AYUV4444);
        ASSERT_EQ(r.run(), QVB_OK);
        // Rounded up: 77 columns at d = 8 give 10, and the last of them reads column 72.
        EXPECT_EQ(r.cap.width, (c.w + d - 1) / d);
      }
      f->Destruct(f);
      oslmem_free(px);
    }
  }
}

// ---- Against ImageMagick ---------------------------------------------------------------

TEST(IplSrcMemory, PngDecodedByImageMagickReadsBackPixelForPixel) {
  QV_REQUIRE_PROGRAM("convert");
  // Both sides divide by 1, 2 and 3, so the plain quotients below are the exact output sizes.
  const int W = 48, H = 36;
  // A PNG with alpha made by ImageMagick, then decoded by it to RGBA bytes.
  const auto png = qvtest::runProgram({"convert", "-size", "48x36", "gradient:red-blue",
                                       "(", "-size", "48x36", "gradient:", "-rotate", "90",
                                       "-resize", "48x36!", ")", "-alpha", "off", "-compose",
                                       "CopyOpacity", "-composite", "-seed", "4",
                                       "-attenuate", "0.5", "+noise", "Uniform", "png:-"});
  ASSERT_EQ(png.exitCode, 0) << png.err;
  // The same PNG bytes go in on standard input, so the expected pixels come from a decoder outside
  // this library.
  const auto raw = qvtest::runProgram({"convert", "png:-", "-depth", "8", "rgba:-"}, png.out);
  ASSERT_EQ(raw.exitCode, 0) << raw.err;
  ASSERT_EQ(raw.out.size(), size_t(W * H * 4));
  IPLFilter* f = IPLSrcMemory_Construct();
  // raw.out is read in place, so it has to live until the node is destroyed at the end.
  const IPLSrcMemoryParams mp{W, H, const_cast<uint8_t*>(raw.out.data()), W * 4, 0x1004};
  ASSERT_EQ(f->SetParams(f, &mp), QVB_OK);
  for (int d : {1, 2, 3}) {
    SCOPED_TRACE(d);
    // One source serves all three factors: each Render detaches it on leaving the loop body,
    // before the next one connects it.
    Render r(f, d, IPL_MODE_MASK_32BIT);
    ASSERT_EQ(r.run(), QVB_OK);
    ASSERT_EQ(r.cap.width, W / d);
    ASSERT_EQ(r.cap.height, H / d);
    for (int y = 0; y < H / d; ++y)
      for (int x = 0; x < W / d; ++x) {
        // The expected pixel is picked, not averaged: at d = 2 output (3, 1) is source pixel (6,
        // 2), at byte (2 * 48 + 6) * 4 = 408.
        const uint8_t* q = &raw.out[size_t((d * y) * W + d * x) * 4];
        const uint32_t want = uint32_t(q[3]) | uint32_t(q[0]) << 8 | uint32_t(q[1]) << 16 |
                              uint32_t(q[2]) << 24;  // R G B A reordered to A R G B
        ASSERT_EQ(r.cap.at(x, y), want) << x << "," << y;
      }
  }
  f->Destruct(f);
}

}  // namespace
