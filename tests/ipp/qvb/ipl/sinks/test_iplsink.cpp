// The memory and bitmap sinks: catalogue rows, parameter refusals, every
// target mode in both working modes (rendered through the engine in tiles
// against the writer called by hand over the whole region, and against
// packers written here), ImageMagick's raw dumps for the byte layouts, the
// dithered modes, the pan cache (a seeded property test against full
// renders, its edge cases and the stale-strips regression), the requests
// (strips, bounding box, chroma alignment, odd regions on exact-size
// targets) and the allocation sweep.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <set>
#include <random>
#include <string>
#include <vector>

#include "qvb/ipl/engine/iplengine.h"
#include "qvb/ipl/engine/iplnode.h"
#include "qvb/ipl/engine/iplpins.h"
#include "qvb/ipl/pixconv/canvas/canvas.h"
#include "qvb/ipl/pixconv/pixconv_rows.h"
#include "qvb/ipl/sinks/iplsink.h"
#include "qvb/ipl/sinks/iplsinkencoder.h"
#include "qvb/ipl/sources/iplsrc.h"
#include "qvf/base/qvberror.h"
#include "support/alloc_sweep.h"
#include "support/ipl_catalogue.h"
#include "support/ipl_test_nodes.h"
#include "support/program_runner.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

using qvtest::slotBit;
using qvtest::TestNodeState;

// The memory and bitmap rows carry the same id, name and sizes and differ only in their
// constructor. The encoder row lacks the coordinate-transform and render-request slots that kSlots
// includes.
TEST(IplSink, CatalogueRows) {
  constexpr uint32_t kSlots =
      slotBit(qvtest::kSlotDestruct) | slotBit(qvtest::kSlotSetParams) |
      slotBit(qvtest::kSlotOnTransformCoordinate) | slotBit(qvtest::kSlotOnSetViewport) |
      slotBit(qvtest::kSlotOnPreRender) | slotBit(qvtest::kSlotOnRenderRequest) |
      slotBit(qvtest::kSlotOnRenderResponse) | slotBit(qvtest::kSlotOnPostRender);
  const qvtest::IplKindRow rows[] = {
      {"memory", IPLSinkMemory_Construct, 0x995A49EAu, "Sink Memory", IPL_KIND_SINK, 68, 1, 0, 0,
       1, 0, 0xFF, kSlots},
      {"bitmap", IPLSinkBitmap_Construct, 0x995A49EAu, "Sink Memory", IPL_KIND_SINK, 68, 1, 0, 0,
       1, 0, 0xFF, kSlots},
      {"encoder", IPLSinkEncoder_Construct, 0x5C0AB26Au, "Sink encoder", IPL_KIND_SINK, 0x40, 1, 0, 0, 1, 0,
       0xFF,
       slotBit(qvtest::kSlotDestruct) | slotBit(qvtest::kSlotSetParams) | slotBit(qvtest::kSlotOnSetViewport) |
           slotBit(qvtest::kSlotOnPreRender) | slotBit(qvtest::kSlotOnRenderResponse) |
           slotBit(qvtest::kSlotOnPostRender)},
  };
  for (const auto& r : rows) qvtest::expectKindRow(r);
  // The blocks' word counts on 32-bit targets: 17 words (the bitmap block
  // embeds the 12-word DTBitmap) and nine.
  if (sizeof(void*) == 4) {
    EXPECT_EQ(sizeof(IPLSinkBitmapParams), 68u);
    EXPECT_EQ(sizeof(IPLSinkMemoryParams), 36u);
  }
  IPLFilter* m = IPLSinkMemory_Construct();
  IPLFilter* b = IPLSinkBitmap_Construct();
  // The two kinds read different parameter blocks, so SetParams must differ. They share the
  // request and response handlers, so drawing tests through one kind also exercise the code the
  // other draws with.
  EXPECT_NE(m->SetParams, b->SetParams);
  EXPECT_EQ(m->OnRenderResponse, b->OnRenderResponse);
  EXPECT_EQ(m->OnRenderRequest, b->OnRenderRequest);
  qvtest::destroyNodes({m, b});
}

// ---- Pictures and graphs ------------------------------------------------------------

// Working-mode bytes A, R, G, B of a w x h picture (random, seeded).
std::vector<uint8_t> randomArgb(int w, int h, uint32_t seed) {
  // The standard fixes the output sequence of mt19937, so a seed gives the same picture on every
  // platform and a failing case can be repeated.
  std::mt19937 rng(seed);
  // Widening the first factor makes the whole product a size_t, so it is not computed in int.
  std::vector<uint8_t> px(size_t(w) * h * 4);
  for (auto& b : px) b = uint8_t(rng());
  return px;
}

// A node that shifts its input by (ox, oy): output (x, y) is input
// (x - ox, y - oy); the engine fills what lies outside the input with
// background. Its response is the default pass-through.
struct ShiftState {
  // The shift node reads these offsets at each request. A test can change them between two renders
  // and the next render sees the move without rebuilding the graph.
  int ox = 0, oy = 0;
};
// The head must stay the first member, because the callbacks cast the IPLFilter pointer they
// receive back to ShiftNode.
struct ShiftNode {
  IPLFilter head;
  ShiftState* state;
};
IPLFilter* makeShift(ShiftState* s) {
  qv::ipl::KindSpec spec;
  spec.typeId = 0x7E570003u;
  spec.name = "Test shift";
  spec.colourModeMask = IPL_MODE_MASK_ALL;
  spec.defaults = qv::ipl::DefaultParams::kNone;
  // The state reaches the initialiser through a static, which the lambda can read without a
  // capture. It must be set before constructNode is called, and each call of makeShift overwrites
  // it, so two threads must not build shift nodes at once.
  static ShiftState* pending;
  pending = s;
  return qv::ipl::constructNode(sizeof(ShiftNode), spec, [](IPLFilter* f) {
    reinterpret_cast<ShiftNode*>(f)->state = pending;
    f->Destruct = qv::ipl::destroyNode;
    f->OnRenderRequest = [](IPLFilter* n, IplPinRequest* pins) {
      const ShiftState* st = reinterpret_cast<ShiftNode*>(n)->state;
      // Subtracting turns output coordinates into input coordinates. With ox = -80, an output tile
      // at x = 0 asks the input for x = 80.
      pins[0].rect.x -= st->ox;
      pins[0].rect.y -= st->oy;
      return QVB_OK;
    };
  });
}

// memory source (ARGB bytes) -> [shift] -> recording filter of `mask` -> sink.
struct Graph {
  // The graph takes over the sink it is given and destroys it with its own nodes. The picture, the
  // target buffer and the ShiftState are only borrowed and must outlive it.
  IplEngine* e = nullptr;
  IPLFilter* src = nullptr;
  IPLFilter* shift = nullptr;
  IPLFilter* rec = nullptr;
  IPLFilter* sink = nullptr;
  // The recording node is given the address of recState, which in turn points to log. A Graph must
  // therefore stay where it was built and must not be copied.
  TestNodeState recState;
  qvtest::IplLog log;
  Graph(uint8_t* argb, int w, int h, IPLFilter* sinkNode, uint32_t mask = IPL_MODE_MASK_ALL,
        ShiftState* shiftBy = nullptr)
      : sink(sinkNode) {
    // GoogleTest's ASSERT macros return from the enclosing function and cannot be used in a
    // constructor, so a failed step is reported here and construction carries on.
    EXPECT_EQ(ipl_createEngine(&e), QVB_OK);
    src = IPLSrcMemory_Construct();
    const IPLSrcMemoryParams sp{uint32_t(w), uint32_t(h), argb, uint32_t(w) * 4, argb8888};
    EXPECT_EQ(src->SetParams(src, &sp), QVB_OK);
    recState = TestNodeState{.label = "rec", .log = &log};
    // The mask limits the working modes this filter accepts. Tests pass a single mode to force
    // ARGB or AYUV through the sink, whatever else the sink could take.
    rec = qvtest::makeTestFilter(&recState, 1, mask);
    IPLFilter* top = src;
    // The shift goes upstream of the recorder, so the log holds the rectangles as the sink asked
    // for them, before the offset is applied.
    if (shiftBy) {
      shift = makeShift(shiftBy);
      ipl_connectPins(src, shift, 0);
      top = shift;
    }
    ipl_connectPins(top, rec, 0);
    ipl_connectPins(rec, sink, 0);
  }
  // Tile sizes are given as powers of two: the defaults 4 and 3 mean tiles of 16 x 8. Clearing the
  // log first makes requests() describe the latest render alone.
  DRESULT render(uint32_t twLog2 = 4, uint32_t thLog2 = 3, int32_t quality = 1) {
    log.clear();
    return ipl_render(e, sink, twLog2, thLog2, quality);
  }
  // Returns the requested rectangles in the order they were logged. Entries for other slots are
  // skipped.
  std::vector<DTRect> requests() const {
    std::vector<DTRect> out;
    for (const auto& c : log)
      if (c.slot == "Request") out.push_back(c.rect);
    return out;
  }
  ~Graph() {
    // The links are cut while every node still exists, then the nodes go, then the engine. The log
    // and recState are members, so they outlive the recording node that points to them.
    ipl_disconnectAllFilters(sink);
    qvtest::destroyNodes({src, shift, rec, sink});
    ipl_destroyEngine(e);
  }
};

// A refused parameter block is reported but the node is still returned, so the caller always has a
// sink to hand to a Graph, which then owns it.
IPLFilter* memorySink(void* data, uint32_t w, uint32_t h, uint32_t scanline, uint32_t mode,
                      DTRect region) {
  IPLFilter* s = IPLSinkMemory_Construct();
  const IPLSinkMemoryParams p{w, h, scanline, data, region.x, region.y, region.width, region.height,
                              mode};
  EXPECT_EQ(s->SetParams(s, &p), QVB_OK) << "mode " << mode;
  return s;
}

// ---- Writers of the table, as the tests call them by hand ----------------------------

using WordsFn = void (*)(QV_CANVAS_WRITE_ARGS);
using PlanesFn = void (*)(QV_CANVAS_PLANES_WRITE_ARGS);
using DitherFn = void (*)(QV_CANVAS_DITHER_ARGS);
// The writers come in four signatures, and each helper below fills one slot. writeByHand calls
// whichever slot is set, and a HandWriter with none set stands for a missing writer.
struct HandWriter {
  WordsFn words = nullptr;
  PlanesFn planes = nullptr;
  DitherFn dither = nullptr;
  PixconvRowFunc pix = nullptr;
};
// These helpers fill the aggregate by position, so the order of the members in HandWriter must not
// change without changing them.
HandWriter w(WordsFn f) { return {f}; }
HandWriter p(PlanesFn f) { return {nullptr, f}; }
HandWriter d(DitherFn f) { return {nullptr, nullptr, f}; }
HandWriter x(PixconvRowFunc f) { return {nullptr, nullptr, nullptr, f}; }

// One target mode with its sink flags, and the writer expected for each of the two working modes.
struct ModeCase {
  int32_t mode;
  uint32_t flags;
  HandWriter argb;  // empty: no ARGB writer
  HandWriter ayuv;
};

const std::vector<ModeCase>& modeCases() {
  // A mode appears more than once where the flags choose the writer. For mode 32, flag 4 selects
  // the ordered writer and flag 2 the diffusing one. Flags 6 set both and expect the same pair as
  // 4 alone, so the ordered dither wins.
  static const std::vector<ModeCase> cases = {
      {4, 0, w(CopyToCanvas_argb8888_argb8888), x(pixconv_AYUV4444ToARGB8888)},
      {8, 0, w(CopyToCanvas_argb8888_rgb888), w(CopyToCanvas_ayuv4444_rgb888)},
      {16, 0, w(CopyToCanvas_argb8888_rgb444), w(CopyToCanvas_ayuv4444_rgb444)},
      {32, 4, x(pixconv_ARGB8888ToRGB565FD), x(pixconv_AYUV4444ToRGB565FD)},
      {32, 6, x(pixconv_ARGB8888ToRGB565FD), x(pixconv_AYUV4444ToRGB565FD)},
      {32, 2, d(CopyToCanvasWithDithering_argb8888_rgb565),
       d(CopyToCanvasWithDithering_ayuv4444_rgb565)},
      {32, 0, w(CopyToCanvas_argb8888_rgb565), w(CopyToCanvas_ayuv4444_rgb565)},
      {34, 0, x(pixconv_ARGB8888ToARGB8565), x(pixconv_AYUV4444ToARGB8565)},
      {36, 0, x(pixconv_ARGB8888ToRGBA5658), x(pixconv_AYUV4444ToRGBA5658)},
      {64, 0, {}, w(CopyToCanvas_ayuv4444_ayuv4444)},
      {128, 0, w(CopyToCanvas_argb8888_bgr888), w(CopyToCanvas_ayuv4444_bgr888)},
      {256, 0, w(CopyToCanvas_argb8888_bgra8888), x(pixconv_AYUV4444ToBGRA8888)},
      {512, 0, w(CopyToCanvas_argb8888_gray1), w(CopyToCanvas_ayuv4444_gray1)},
      {1024, 0, w(CopyToCanvas_argb8888_gray2), w(CopyToCanvas_ayuv4444_gray2)},
      {2048, 0, w(CopyToCanvas_argb8888_gray4), w(CopyToCanvas_ayuv4444_gray4)},
      {4096, 0, w(CopyToCanvas_argb8888_gray8), w(CopyToCanvas_ayuv4444_gray8)},
      {4100, 0, w(CopyToCanvas_argb8888_rgba8888), x(pixconv_AYUV4444ToRGBA8888)},
      {4352, 0, w(CopyToCanvas_argb8888_bgr444), w(CopyToCanvas_ayuv4444_bgr444)},
      {4368, 0, {}, w(CopyToCanvas_ayuv4444_bgr565g0)},
      {4369, 0, {}, w(CopyToCanvas_ayuv4444_rgb666)},
      {4370, 0, {}, w(CopyToCanvas_ayuv4444_rgb3553)},
      {4372, 0, {}, w(CopyToCanvas_ayuv4444_a8r8g8b8)},
      {4376, 0, {}, p(CopyToCanvas_ayuv4444_yuv422p)},
      {4378, 0, {}, p(CopyToCanvas_ayuv4444_yuv420sp)},
      {4380, 0, {}, p(CopyToCanvas_ayuv4444_yvu420sp)},
      {4381, 0, {}, p(CopyToCanvas_ayuv4444_yuv422sp)},
      {4382, 0, {}, p(CopyToCanvas_ayuv4444_yvu422sp)},
      {4383, 0, {}, p(CopyToCanvas_ayuv4444_yuv420p)},
      {4384, 0, w(CopyToCanvas_argb8888_abgr8888), w(CopyToCanvas_ayuv4444_abgr8888)},
      {4480, 0, {}, w(CopyToCanvas_ayuv4444_yuv422_uy1vy2)},
      {5120, 2, d(CopyToCanvasWithDithering_argb8888_bgr565),
       d(CopyToCanvasWithDithering_ayuv4444_bgr565)},
      {5120, 0, w(CopyToCanvas_argb8888_bgr565), w(CopyToCanvas_ayuv4444_bgr565)},
      {6144, 0, {}, w(CopyToCanvas_ayuv4444_rgb565g0)},
      {8194, 0, {}, w(CopyToCanvas_ayuv4444_rgb666_g4b4r6g2z6b2z8)},
      {8200, 0, w(CopyToCanvas_argb8888_argb6666), w(CopyToCanvas_ayuv4444_argb6666)},
      {8201, 0, w(CopyToCanvas_argb8888_gbrgar264462), w(CopyToCanvas_ayuv4444_gbrgar264462)},
      {8208, 0, w(CopyToCanvas_argb8888_bgra6666), w(CopyToCanvas_ayuv4444_bgra6666)},
      {8224, 0, w(CopyToCanvas_argb8888_grbg3553), w(CopyToCanvas_ayuv4444_grbg3553)},
      {8256, 0, w(CopyToCanvas_argb8888_gbrg3553), w(CopyToCanvas_ayuv4444_rgb3553)},
      {8288, 0, {}, w(CopyToCanvas_ayuv4444_yuv422_y1uy2v)},
  };
  return cases;
}

// An owned target bitmap filled with a sentinel byte.
struct TargetBitmap {
  // Owned by this object and destroyed with it, so a TargetBitmap must not be copied.
  DTBitmap* bm = nullptr;
  uint32_t bytes = 0;
  TargetBitmap(int w, int h, int32_t mode) {
    EXPECT_EQ(dtbitmap_create(w, h, mode, &bm), QVB_OK) << mode;
    bytes = dtbitmaputil_getByteSize(bm);
    // The sentinel makes a stray write visible: two bitmaps that start alike and receive the same
    // region must agree in every byte, outside the region too. Filling the full byte size from
    // plane 0 relies on the planes lying in one block.
    std::memset(bm->plane[0].data, 0xA5, bytes);
  }
  ~TargetBitmap() { dtbitmap_destroy(bm); }
  std::vector<uint8_t> content() const {
    return std::vector<uint8_t>(bm->plane[0].data, bm->plane[0].data + bytes);
  }
};

// The writer called by hand over the whole region, from the picture read
// into the working mode by hand.
void writeByHand(const HandWriter& hw, bool ayuv, const std::vector<uint8_t>& argb, DTRect region,
                 DTBitmap* target) {
  // Both working modes take four bytes per pixel, so the converted picture fits a buffer of the
  // same size.
  std::vector<uint8_t> work(argb.size());
  const DTSize size{region.width, region.height};
  // This rectangle addresses the picture, which starts at (0, 0). The region addresses the target,
  // and the writers below receive that one.
  const DTRect all{0, 0, region.width, region.height};
  (ayuv ? CopyFromCanvas_argb8888_ayuv4444 : CopyFromCanvas_argb8888_argb8888)(
      argb.data(), work.data(), uint32_t(region.width) * 4, &size, &all, 1, region.width * 4);
  const DTSize aux{target->width, target->height};
  const int32_t stride = int32_t(target->plane[0].stride);
  if (hw.words) hw.words(work.data(), target->plane[0].data, &aux, &region, stride);
  if (hw.planes) {
    // All four slots are copied whatever the mode is.
    uint8_t* planes[4];
    uint32_t strides[4];
    for (int i = 0; i < 4; ++i) {
      planes[i] = target->plane[i].data;
      strides[i] = target->plane[i].stride;
    }
    hw.planes(work.data(), planes, &region, strides);
  }
  if (hw.dither) {
    // The error row starts at zero because the sink clears its own before each render. It is sized
    // from the target's width, not the region's.
    std::vector<uint32_t> err(size_t(target->width) + 1, 0);
    hw.dither(work.data(), &region, err.data(), target->plane[0].data, 0, stride);
  }
  // The pixconv functions work on whole bitmaps, so the working buffer is wrapped in a source
  // descriptor without copying. The region is passed as a target origin plus a size.
  if (hw.pix) {
    DTBitmap src{};
    src.mode = ayuv ? ayuv4444 : argb8888;
    src.width = region.width;
    src.height = region.height;
    src.plane[0] = DTBitmapPlaneSlot{uint32_t(region.width) * 4, work.data()};
    hw.pix(&src, uint32_t(region.x), uint32_t(region.y), region.width, region.height, target);
  }
}

bool empty(const HandWriter& h) { return !h.words && !h.planes && !h.dither && !h.pix; }

// Each mode is drawn twice into bitmaps that start identical, once through the engine in tiles and
// once by a single call of its writer. Any error in tile placement, stride or choice of writer
// shows up as a difference.
TEST(IplSink, EveryTargetModeInBothWorkingModesMatchesItsWriterOverTheRegion) {
  const int W = 48, H = 30;
  const DTRect region{4, 2, 38, 24};  // even, so chroma cells line up with the tiles
  // The picture has exactly the region's size, so no background filled in by the engine enters the
  // comparison.
  const auto argb = randomArgb(region.width, region.height, 7);
  for (const ModeCase& c : modeCases()) {
    for (bool ayuv : {false, true}) {
      const HandWriter& hw = ayuv ? c.ayuv : c.argb;
      if (empty(hw)) continue;
      SCOPED_TRACE(testing::Message() << "mode " << c.mode << " flags " << c.flags
                                      << (ayuv ? " AYUV" : " ARGB"));
      TargetBitmap got(W, H, c.mode), want(W, H, c.mode);
      writeByHand(hw, ayuv, argb, region, want.bm);
      IPLFilter* sink = IPLSinkBitmap_Construct();
      const IPLSinkBitmapParams bp{*got.bm, region.x, region.y, region.width, region.height,
                                   c.flags};
      ASSERT_EQ(sink->SetParams(sink, &bp), QVB_OK);
      // The table lists writers the sink may not offer. Mode 4096 has an ARGB writer, yet its mask
      // in the next test is 64, which is AYUV alone, so its ARGB pass ends here. No Graph owns the
      // sink yet, so it is destroyed by hand.
      if (!(sink->colourModeMask & (ayuv ? IPL_MODE_AYUV4444 : IPL_MODE_ARGB8888))) {
        sink->Destruct(sink);  // the mask keeps this working mode away
        continue;
      }
      // The graph takes a mutable pointer, so it gets a copy and the shared picture stays constant
      // for the remaining modes.
      std::vector<uint8_t> pic = argb;
      Graph g(pic.data(), region.width, region.height, sink,
              ayuv ? IPL_MODE_AYUV4444 : IPL_MODE_ARGB8888);
      // Diffusion carries along whole rows: one tile column for it.
      const uint32_t twLog2 = hw.dither ? 6 : 4;
      // For diffusion, 2^6 = 64 columns hold the region's 38 in one tile, where 2^4 = 16 would
      // split each row in three. Tiles are 8 lines high in both cases, so the 24 lines take three
      // rows of tiles.
      ASSERT_EQ(g.render(twLog2, 3), QVB_OK);
      // The whole bitmap is compared, so the untouched sentinel bytes around the region count as
      // well.
      EXPECT_EQ(got.content(), want.content());
    }
  }
}

// A mode without a writer in its working mode is told apart from one with.
TEST(IplSink, MasksFollowTheTargetMode) {
  struct Case {
    int32_t mode;
    uint32_t flags;
    uint32_t mask;
  };
  // The masks add up from working modes: 64 is AYUV, 4 is ARGB and 68 accepts both. 4440 is 64
  // plus 4376, the mode number of yuv422p, and 4444 adds ARGB to that. Mode 32 shows the effect of
  // the flags: the ordered dither (4) also takes planar input, while plain and diffused output do
  // not.
  const Case cases[] = {{4, 0, 68},     {64, 0, 64},    {4096, 0, 64},  {4376, 0, 4440},
                        {34, 0, 4444},  {36, 0, 4444},  {32, 4, 4444},  {32, 2, 68},
                        {32, 0, 68},    {4383, 0, 64},  {8288, 0, 64},  {8256, 0, 68}};
  for (const Case& c : cases) {
    TargetBitmap t(16, 8, c.mode);
    IPLFilter* s = IPLSinkBitmap_Construct();
    const IPLSinkBitmapParams bp{*t.bm, 0, 0, 16, 8, c.flags};
    ASSERT_EQ(s->SetParams(s, &bp), QVB_OK) << c.mode;
    EXPECT_EQ(s->colourModeMask, c.mask) << c.mode;
    s->Destruct(s);
  }
}

// ---- Packers written here -----------------------------------------------------------

TEST(IplSink, PackedLayoutsEqualPackersWrittenHere) {
  const int W = 20, H = 12;
  const auto argb = randomArgb(W, H, 11);
  // Channel k of pixel i, widened to 32 bits so that the packers can shift it without leaving the
  // type.
  auto at = [&](int i, int k) { return uint32_t(argb[size_t(i) * 4 + k]); };  // A R G B
  struct Case {
    uint32_t mode;
    int bytes;
    // A plain function pointer is enough, as the lambdas in the table capture nothing.
    uint32_t (*pack)(uint32_t a, uint32_t r, uint32_t g, uint32_t b);
    bool bigEndian24 = true;  // 3-byte layouts: the value's top byte first
  };
  // For gbrg3553, r 255, g 36, b 0 give 31 << 3 = 0xF8, 36 >> 5 = 1 and (9 & 7) << 13 = 0x2000, so
  // the word is 0x20F9 and is stored as F9 20. For argb6666, full alpha and green with no red or
  // blue give 0xFC0FC0, stored as FC 0F C0.
  const Case cases[] = {
      {rgb565, 2, [](uint32_t, uint32_t r, uint32_t g, uint32_t b) {
         return (r >> 3) << 11 | (g >> 2) << 5 | b >> 3; }},
      {bgr565, 2, [](uint32_t, uint32_t r, uint32_t g, uint32_t b) {
         return (b >> 3) << 11 | (g >> 2) << 5 | r >> 3; }},
      {rgb444, 2, [](uint32_t, uint32_t r, uint32_t g, uint32_t b) {
         return (r >> 4) << 8 | (g >> 4) << 4 | b >> 4; }},
      // gbrg3553: G low 3 bits of the byte pair's first byte under R's top five.
      {gbrg3553, 2, [](uint32_t, uint32_t r, uint32_t g, uint32_t b) {
         return (r >> 3) << 3 | g >> 5 | ((g >> 2) & 7) << 13 | (b >> 3) << 8; }},
      // argb6666: 24 bits, most significant byte first.
      {argb6666, 3, [](uint32_t a, uint32_t r, uint32_t g, uint32_t b) {
         return (a >> 2) << 18 | (r >> 2) << 12 | (g >> 2) << 6 | b >> 2; }},
      // argb8565: the alpha byte, then the RGB565 word, low byte first.
      {argb8565, 3, [](uint32_t a, uint32_t r, uint32_t g, uint32_t b) {
         return a | ((r >> 3) << 11 | (g >> 2) << 5 | b >> 3) << 8; }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    std::vector<uint8_t> buf(size_t(W) * H * c.bytes + 3, 0);
    std::vector<uint8_t> pic = argb;
    IPLFilter* s = memorySink(buf.data(), W, H, uint32_t(W * c.bytes), c.mode, {0, 0, W, H});
    Graph g(pic.data(), W, H, s, IPL_MODE_ARGB8888);
    ASSERT_EQ(g.render(), QVB_OK);
    for (int i = 0; i < W * H; ++i) {
      const uint32_t v = c.pack(at(i, 0), at(i, 1), at(i, 2), at(i, 3));
      // The stored bytes are put back together in the order the layout defines. An argb8565 pixel
      // with alpha 0x80 and the word 0xF800 is stored as 80 00 F8. Read low byte first that is
      // 0xF80080, which equals a | word << 8.
      uint32_t got = 0;
      if (c.bytes == 3 && c.bigEndian24)
        got = uint32_t(buf[i * 3]) << 16 | uint32_t(buf[i * 3 + 1]) << 8 | buf[i * 3 + 2];
      else
        for (int k = 0; k < c.bytes; ++k) got |= uint32_t(buf[size_t(i) * c.bytes + k]) << (8 * k);
      ASSERT_EQ(got, v) << "pixel " << i;
    }
  }
}

// AYUV targets keep the working words; YUV 4:2:0 takes luma per pixel and
// chroma from the top-left pixel of each 2 x 2 cell.
TEST(IplSink, YuvLayoutsEqualPackersWrittenHere) {
  const int W = 16, H = 10;
  auto pic = randomArgb(W, H, 5);
  std::vector<uint8_t> ayuv(pic.size());
  const DTSize size{W, H};
  const DTRect all{0, 0, W, H};
  // The expected values come from the library's own ARGB to AYUV conversion, so this test checks
  // where the samples land and not the colour arithmetic.
  CopyFromCanvas_argb8888_ayuv4444(pic.data(), ayuv.data(), W * 4, &size, &all, 1, W * 4);
  {
    std::vector<uint8_t> buf(size_t(W) * H * 4);
    // The Graph is left with its default mask. An ayuv4444 target accepts AYUV alone, so the
    // working words should arrive in the buffer unchanged.
    IPLFilter* s = memorySink(buf.data(), W, H, W * 4, ayuv4444, all);
    Graph g(pic.data(), W, H, s);
    ASSERT_EQ(g.render(), QVB_OK);
    EXPECT_EQ(buf, ayuv);
  }
  {
    // 16 x 10 pixels take 240 bytes: 160 of luma, then two chroma planes of 40 bytes at offsets
    // 160 and 200.
    std::vector<uint8_t> buf(size_t(W) * H * 3 / 2);
    // Planar buffers: scanline x height bytes hold every plane.
    IPLFilter* s = memorySink(buf.data(), W, H, W * 3 / 2, yuv420p, all);
    Graph g(pic.data(), W, H, s);
    // The tiles are even in both directions, so no 2 x 2 chroma cell is split between two of them.
    ASSERT_EQ(g.render(2, 1), QVB_OK);  // tiles of 4 x 2
    for (int y = 0; y < H; ++y)
      for (int x = 0; x < W; ++x) {
        // The working bytes are A, Y, U, V, so index 1 is luma and indexes 2 and 3 are chroma.
        const uint8_t* q = &ayuv[size_t(y * W + x) * 4];
        ASSERT_EQ(buf[size_t(y) * W + x], q[1]) << x << "," << y;
        // x | y is odd as soon as either coordinate is, so only the top-left pixel of a cell goes
        // on. Pixel (2, 4) belongs to chroma sample 2 * 8 + 1 = 17.
        if ((x | y) & 1) continue;
        const size_t c = size_t(y / 2) * (W / 2) + x / 2;
        ASSERT_EQ(buf[size_t(W) * H + c], q[2]);
        ASSERT_EQ(buf[size_t(W) * H * 5 / 4 + c], q[3]);
      }
  }
  {
    // gray8 from AYUV is Y.
    std::vector<uint8_t> buf(size_t(W) * H);
    IPLFilter* s = memorySink(buf.data(), W, H, W, gray8, all);
    Graph g(pic.data(), W, H, s);
    ASSERT_EQ(g.render(), QVB_OK);
    for (int i = 0; i < W * H; ++i) ASSERT_EQ(buf[i], ayuv[size_t(i) * 4 + 1]);
  }
}

// ---- ImageMagick raw dumps ------------------------------------------------------------

TEST(IplSink, ByteLayoutsEqualImageMagickRawDumps) {
  QV_REQUIRE_PROGRAM("convert");
  const int W = 45, H = 31;
  // The size is repeated as text in the command, so W, H and these strings must change together.
  // 45 x 31 is no multiple of the 16 x 8 tiles, which leaves partial tiles at the right and bottom
  // edges. The fixed seed keeps the noise repeatable.
  const auto png = qvtest::runProgram({"convert", "-size", "45x31", "gradient:orange-navy", "(",
                                       "-size", "45x31", "gradient:", "-rotate", "90", "-resize",
                                       "45x31!", ")", "-alpha", "off", "-compose", "CopyOpacity",
                                       "-composite", "-seed", "9", "-attenuate", "0.6", "+noise",
                                       "Uniform", "png:-"});
  ASSERT_EQ(png.exitCode, 0) << png.err;
  // Feeds the PNG made above to a second run and returns its raw bytes. All dumps thus come from
  // one picture.
  auto dump = [&](const char* fmt) {
    const auto r = qvtest::runProgram({"convert", "png:-", "-depth", "8", fmt}, png.out);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    return r.out;
  };
  auto rgba = dump("rgba:-");
  ASSERT_EQ(rgba.size(), size_t(W * H * 4));
  struct Case {
    const char* fmt;
    uint32_t mode;
    int bytes;
  };
  const Case cases[] = {{"rgb:-", rgb888, 3}, {"bgr:-", bgr888, 3}, {"rgba:-", rgba8888, 4},
                        {"bgra:-", bgra8888, 4}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fmt);
    const auto want = dump(c.fmt);
    ASSERT_EQ(want.size(), size_t(W * H * c.bytes));
    std::vector<uint8_t> buf(want.size());
    IPLFilter* sink = memorySink(buf.data(), W, H, uint32_t(W * c.bytes), c.mode, {0, 0, W, H});
    // The graph is built by hand because Graph always feeds ARGB bytes through a recorder, while
    // this source reads ImageMagick's RGBA dump directly.
    IplEngine* e = nullptr;
    ASSERT_EQ(ipl_createEngine(&e), QVB_OK);
    IPLFilter* src = IPLSrcMemory_Construct();
    const IPLSrcMemoryParams sp{uint32_t(W), uint32_t(H), rgba.data(), uint32_t(W * 4), rgba8888};
    ASSERT_EQ(src->SetParams(src, &sp), QVB_OK);
    ipl_connectPins(src, sink, 0);
    EXPECT_EQ(ipl_render(e, sink, 4, 3, 1), QVB_OK);
    EXPECT_EQ(buf, want);
    // Same order as in the Graph destructor: unlink, then destroy the nodes, then the engine.
    ipl_disconnectAllFilters(sink);
    qvtest::destroyNodes({src, sink});
    ipl_destroyEngine(e);
  }
}

// ---- Dithering ------------------------------------------------------------------------------

// A flat colour through a memory sink of `mode`, w x h.
std::vector<uint16_t> renderFlat(uint32_t mode, int w, int h, uint8_t red, uint8_t green,
                                 uint8_t blue) {
  std::vector<uint8_t> pic(size_t(w) * h * 4);
  for (size_t i = 0; i < pic.size(); i += 4) {
    pic[i] = 255;
    pic[i + 1] = red;
    pic[i + 2] = green;
    pic[i + 3] = blue;
  }
  std::vector<uint16_t> buf(size_t(w) * h);
  // The scanline of two bytes per pixel limits this helper to 16-bit modes.
  IPLFilter* s = memorySink(buf.data(), w, h, uint32_t(w) * 2, mode, {0, 0, w, h});
  Graph g(pic.data(), w, h, s, IPL_MODE_ARGB8888);
  // Tiles are 64 wide, so a picture of up to 64 columns is drawn as one tile column and diffusion
  // runs along whole rows.
  EXPECT_EQ(g.render(6, 3), QVB_OK);
  return buf;
}

TEST(IplSink, ErrorDiffusionCasesThroughTheSink) {
  // (7, 3, 7) everywhere: the first pixel is stored as 0 and leaves its
  // error; the second gets (10, 4, 10), stored as R 1, G 1, B 1.
  const auto flat = renderFlat(rgb565d, 8, 2, 7, 3, 7);
  EXPECT_EQ(flat[0], 0);
  // 10 >> 3 = 1 and 4 >> 2 = 1, which packs to 0x0821. Without the carried error, 7 >> 3 and 3 >>
  // 2 would give 0 here too, so this pixel shows that the error is passed on.
  EXPECT_EQ(flat[1], (1 << 11) | (1 << 5) | 1);
  // A saturating carry: R 254 stores 31.
  const auto hi = renderFlat(rgb565d, 8, 1, 254, 0, 0);
  // 254 is 6 above the level 31 * 8 = 248. Adding a carried error can pass 255, and a sum that
  // wrapped would store a small red value instead of 31.
  for (uint16_t v : hi) EXPECT_EQ(v >> 11, 31);
  // The first pixel of every row is quantised as the plain writer does.
  const int W = 40, H = 12;
  auto pic = randomArgb(W, H, 3);
  for (size_t i = 0; i < pic.size(); i += 4) pic[i] = 255;
  std::vector<uint16_t> dith(size_t(W) * H), plain(size_t(W) * H);
  {
    IPLFilter* s = memorySink(dith.data(), W, H, W * 2, rgb565d, {0, 0, W, H});
    Graph g(pic.data(), W, H, s, IPL_MODE_ARGB8888);
    ASSERT_EQ(g.render(6, 3), QVB_OK);
    // This copy of the first result is compared with a second render into the same buffer. Errors
    // left over from the first render would change the second.
    const auto first = dith;
    ASSERT_EQ(g.render(6, 3), QVB_OK);
    EXPECT_EQ(dith, first) << "the error row is cleared before each render";
  }
  {
    IPLFilter* s = memorySink(plain.data(), W, H, W * 2, rgb565, {0, 0, W, H});
    Graph g(pic.data(), W, H, s, IPL_MODE_ARGB8888);
    ASSERT_EQ(g.render(6, 3), QVB_OK);
  }
  // A row's first pixel has no pixel to its left to inherit an error from, so column 0 agrees in
  // the two buffers.
  for (int y = 0; y < H; ++y) EXPECT_EQ(dith[size_t(y) * W], plain[size_t(y) * W]) << y;
  // Guards the check above: if the dithered mode fell back to the plain writer, column 0 would
  // match trivially and only this line would notice.
  EXPECT_NE(dith, plain);
}

// Diffusion keeps a gradient's mean: the mean 5-bit red error stays well
// under the plain writer's truncation. The ordered dither repeats its 4 x 4 matrix on flat grey.
TEST(IplSink, DiffusionKeepsTheMeanAndOrderedDitherRepeatsItsMatrix) {
  const int W = 64, H = 16;
  std::vector<uint8_t> pic(size_t(W) * H * 4);
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x) {
      uint8_t* q = &pic[(size_t(y) * W + x) * 4];
      q[0] = 255;
      // Red runs from 40 to 103 and so passes through all eight remainders of a 5-bit step equally
      // often.
      q[1] = uint8_t(40 + x);  // red rises 1 per column: 1/8 of a 5-bit step
      q[2] = q[3] = 0;
    }
  std::vector<uint16_t> buf(size_t(W) * H);
  {
    IPLFilter* s = memorySink(buf.data(), W, H, W * 2, rgb565d, {0, 0, W, H});
    Graph g(pic.data(), W, H, s, IPL_MODE_ARGB8888);
    ASSERT_EQ(g.render(6, 3), QVB_OK);
  }
  double error = 0;
  // The stored 5-bit level is compared with the exact value. Red 44 should be 5.5, so storing 5
  // counts as -0.5 and storing 6 as +0.5. Good diffusion makes these cancel over the picture.
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x) error += (buf[size_t(y) * W + x] >> 11) - (40.0 + x) / 8.0;
  // Truncation alone would be 7/16 of a step low on this gradient.
  EXPECT_LT(std::abs(error / (W * H)), 0.25);
  // 100 / 8 = 12.5 lies midway between levels 12 and 13 for red and blue, so the matrix has to use
  // more than one level.
  const auto grey = renderFlat(rgb565fd, 16, 8, 100, 100, 100);
  std::set<uint16_t> values;
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 16; ++x) {
      // Each pixel is compared with its counterpart in the top-left 4 x 4 block, across tile rows
      // as well.
      EXPECT_EQ(grey[size_t(y) * 16 + x], grey[size_t(y % 4) * 16 + x % 4]) << x << "," << y;
      values.insert(grey[size_t(y) * 16 + x]);
    }
  // A constant output would pass the repetition check, so at least two different values are
  // required.
  EXPECT_GT(values.size(), 1u) << "flat grey 100 lies between two 565 levels";
}

// Modes 33, 35 and 5121 of the memory sink are the dithered writers.
TEST(IplSink, DitheredMemoryModesUseTheirWriters) {
  const int W = 32, H = 16;
  auto pic = randomArgb(W, H, 21);
  struct Case {
    uint32_t mode;
    HandWriter hw;
  };
  const Case cases[] = {{rgb565d, d(CopyToCanvasWithDithering_argb8888_rgb565)},
                        {rgb565fd, x(pixconv_ARGB8888ToRGB565FD)},
                        {bgr565d, d(CopyToCanvasWithDithering_argb8888_bgr565)}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    std::vector<uint16_t> buf(size_t(W) * H);
    IPLFilter* s = memorySink(buf.data(), W, H, W * 2, c.mode, {0, 0, W, H});
    Graph g(pic.data(), W, H, s, IPL_MODE_ARGB8888);
    ASSERT_EQ(g.render(6, 2), QVB_OK);
    // The memory sink's dithered modes keep the 16-bit layout of their plain mode, so the expected
    // bitmap is created as rgb565 or bgr565 and filled by the dithered writer.
    TargetBitmap want(W, H, c.mode == bgr565d ? int32_t(bgr565) : int32_t(rgb565));
    writeByHand(c.hw, false, pic, {0, 0, W, H}, want.bm);
    // Comparing raw blocks relies on the bitmap's rows being packed at 64 bytes, as those of the
    // buffer are.
    EXPECT_EQ(0, std::memcmp(buf.data(), want.bm->plane[0].data, buf.size() * 2));
  }
}

// ---- Parameters -----------------------------------------------------------------------------

TEST(IplSink, RegionsAndTargetsAreChecked) {
  const int W = 32, H = 20;
  // Four bytes per pixel cover the largest layout used below, so the accepted cases are not
  // refused for lack of memory.
  std::vector<uint8_t> buf(size_t(W) * H * 4);
  struct Case {
    uint32_t w, h, mode;
    DTRect region;
    DRESULT r;
  };
  // An origin outside the target or an empty size is refused, while a size that runs past the edge
  // is clipped: (10, 5, 100, 100) on 32 x 20 becomes 22 x 15. An odd height is refused for 4:2:0
  // but accepted for 4:2:2, whose chroma is halved only horizontally.
  const Case cases[] = {
      {W, H, rgb565, {0, 0, W, H}, QVB_OK},
      {W, H, rgb565, {10, 5, 100, 100}, QVB_OK},  // clipped
      {W, H, rgb565, {-1, 0, 4, 4}, QVB_E_BAD_ARG},
      {W, H, rgb565, {0, -1, 4, 4}, QVB_E_BAD_ARG},
      {W, H, rgb565, {W, 0, 4, 4}, QVB_E_BAD_ARG},
      {W, H, rgb565, {0, H, 4, 4}, QVB_E_BAD_ARG},
      {W, H, rgb565, {0, 0, 0, 4}, QVB_E_BAD_ARG},
      {W, H, rgb565, {0, 0, 4, 0}, QVB_E_BAD_ARG},
      {31, H, yuv422sp, {0, 0, 4, 4}, QVB_E_BAD_ARG},  // odd 4:2:2 width
      {W, 19, yuv420sp, {0, 0, 4, 4}, QVB_E_BAD_ARG},  // odd 4:2:0 height
      {W, 19, yuv422sp, {0, 0, 4, 4}, QVB_OK},
      {W, H, color256, {0, 0, 4, 4}, QVB_E_NOT_SUPPORTED},  // no writer
      {W, H, 0x7777, {0, 0, 4, 4}, QVB_E_BAD_COLOR_MODE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.mode << " " << c.region.x << "," << c.region.y << " "
                                    << c.region.width << "x" << c.region.height);
    IPLFilter* s = IPLSinkMemory_Construct();
    const IPLSinkMemoryParams p{c.w, c.h, c.w * 4, buf.data(), c.region.x, c.region.y,
                                c.region.width, c.region.height, c.mode};
    EXPECT_EQ(s->SetParams(s, &p), c.r);
    if (c.r == QVB_OK) {
      // The handlers are called directly, without an engine. The viewport takes the clipped size
      // of the region.
      ASSERT_EQ(s->OnSetViewport(s, 0, 0), QVB_OK);
      EXPECT_EQ(s->viewport.width, std::min(c.region.width, int32_t(c.w) - c.region.x));
      EXPECT_EQ(s->viewport.height, std::min(c.region.height, int32_t(c.h) - c.region.y));
      // The transform maps target coordinates to region coordinates. With the region at (10, 5),
      // the point (12, 7) becomes (2, 2).
      IplPoint pt{12, 7}, out{};
      ASSERT_EQ(s->OnTransformCoordinate(s, &pt, &out), QVB_OK);
      EXPECT_EQ(out.x, 12 - c.region.x);
      EXPECT_EQ(out.y, 7 - c.region.y);
    }
    s->Destruct(s);
  }
  // A buffer that does not cover the layout, a misaligned plane 0, and a
  // refused block that leaves the previous target in force.
  IPLFilter* s = IPLSinkMemory_Construct();
  IPLSinkMemoryParams p{W, H, W * 2, buf.data(), 0, 0, W, H, rgb565};
  p.scanline = W;  // 1 byte per row of 2-byte pixels
  // A buffer too small for its layout gives a different code from a bad region. A row of 32 rgb565
  // pixels needs 64 bytes and only 32 are declared.
  EXPECT_EQ(s->SetParams(s, &p), QVB_E_NOT_READY);
  p.scanline = W * 2;
  // Two bytes into the buffer would suit a 16-bit pixel, yet it is refused, so plane 0 needs a
  // stricter alignment than its pixel size.
  p.data = buf.data() + 2;
  EXPECT_EQ(s->SetParams(s, &p), QVB_E_BAD_ARG);
  p.data = buf.data();
  ASSERT_EQ(s->SetParams(s, &p), QVB_OK);
  // The sink now holds an accepted block. The refused one must leave it unchanged, which the
  // stored x of 0 shows.
  p.x = -3;
  EXPECT_EQ(s->SetParams(s, &p), QVB_E_BAD_ARG);
  const auto* kept = static_cast<const IPLSinkMemoryParams*>(s->params);
  EXPECT_EQ(kept->x, 0);
  p.x = 0;
  // A null block: no target; the response gives 5 and writes nothing.
  ASSERT_EQ(s->SetParams(s, nullptr), QVB_OK);
  uint32_t px[4] = {1, 2, 3, 4};
  IplPinRequest pins[1]{};
  pins[0].rect = DTRect{0, 0, 2, 2};
  pins[0].data = reinterpret_cast<uint8_t*>(px);
  // No engine has agreed a working mode with this node, so the test sets one. That leaves the
  // absent target as the reason for the refusal.
  s->colourMode = IPL_MODE_ARGB8888;
  EXPECT_EQ(s->OnRenderResponse(s, nullptr, pins), QVB_E_NOT_READY);
  s->colourMode = 0x20;  // no such working mode
  // Here the target is valid again and the working mode is the unusable part, which gives the same
  // result code.
  ASSERT_EQ(s->SetParams(s, &p), QVB_OK);
  EXPECT_EQ(s->OnRenderResponse(s, nullptr, pins), QVB_E_NOT_READY);
  s->Destruct(s);
  // The pan functions refuse other nodes.
  TestNodeState st{.label = "other"};
  // The pan functions act on a sink's own state, so they have to recognise a foreign node, and
  // null, before touching it.
  IPLFilter* other = qvtest::makeTestFilter(&st);
  EXPECT_EQ(IPLSinkMemory_SetPanDelta(other, 1, 1), QVB_E_BAD_ARG);
  EXPECT_EQ(IPLSinkMemory_InvalidatePanCache(nullptr), QVB_E_BAD_ARG);
  other->Destruct(other);
}

TEST(IplSink, AllocationSweepOverConstructAndTheDitherBuffer) {
  std::vector<uint16_t> buf(64 * 32);
  // The lambda must leave nothing behind on any path, as it is meant to run with allocations
  // failing at different points. It reports the first failure as its result.
  qvtest::allocFailSweep([&]() -> DRESULT {
    for (IPLFilter* (*make)() : {IPLSinkMemory_Construct, IPLSinkBitmap_Construct}) {
      IPLFilter* s = make();
      // The constructors signal a failed allocation with a null node and have no result code of
      // their own.
      if (!s) return QVB_E_NO_MEMORY;
      DRESULT r;
      if (make == IPLSinkMemory_Construct) {
        const IPLSinkMemoryParams p{64, 32, 128, buf.data(), 0, 0, 64, 32, rgb565d};
        r = s->SetParams(s, &p);
        // A wider target needs a larger buffer.
        const IPLSinkMemoryParams q{64, 16, 128, buf.data(), 0, 0, 64, 16, bgr565d};
        if (r == QVB_OK) r = s->SetParams(s, &q);
      } else {
        DTBitmap bm{};
        dtbitmaputil_initFromData(buf.data(), 64, 32, 128, rgb565, &bm);
        // The bitmap sink has no dithered mode numbers here: diffusion is asked for by a flag on a
        // plain rgb565 bitmap.
        const IPLSinkBitmapParams p{bm, 0, 0, 64, 32, IPLSINK_FLAG_DIFFUSION};
        r = s->SetParams(s, &p);
      }
      // Destroyed before the result is looked at, so a failed SetParams does not leak the node.
      s->Destruct(s);
      if (r != QVB_OK) return r;
    }
    return QVB_OK;
  });
}

// ---- The pan cache -----------------------------------------------------------------------------

// Two graphs over one picture through one shift: A with the pan cache (as
// screens use it), B rendering in full every time.
struct PanRig {
  int W, H, bytes;
  // With an offset the sink must keep its reused pixels inside the region and not treat the
  // target's edge as the region's edge.
  int off;  // the region's origin (off, off) inside a target of W + off x H + off
  uint32_t mode;
  int PW, PH;
  std::vector<uint8_t> pic;
  std::vector<uint8_t> bufA, bufB;
  ShiftState shift;
  Graph* a = nullptr;
  Graph* b = nullptr;
  PanRig(int w, int h, uint32_t m, int bpp, uint32_t seed = 1, int offset = 0)
      : W(w), H(h), bytes(bpp), off(offset), mode(m), PW(w + 160), PH(h + 160) {
    pic = randomArgb(PW, PH, seed);
    for (size_t i = 0; i < pic.size(); i += 4) pic[i] = 255;
    // The buffers get their final size before the sinks are built, because the sinks keep pointers
    // into them.
    bufA.assign(size_t(W + off) * (H + off) * bytes, 0);
    bufB.assign(size_t(W + off) * (H + off) * bytes, 0);
    shift.ox = -80;
    shift.oy = -80;
    // Both graphs read the same picture and the same ShiftState, so a pan or repaint reaches both
    // and the cache is the only difference between them.
    a = new Graph(pic.data(), PW, PH, sinkOver(bufA), IPL_MODE_MASK_ALL, &shift);
    b = new Graph(pic.data(), PW, PH, sinkOver(bufB), IPL_MODE_MASK_ALL, &shift);
    // The cache is switched on by a render's post-render step, so A's first render is a full one
    // and later ones can reuse its pixels.
    EXPECT_EQ(IPLSinkMemory_enablePanCacheInPostRender(a->sink), QVB_OK);
    EXPECT_EQ(IPLSinkMemory_SetPanCacheStatus(b->sink, 0), QVB_OK);
  }
  IPLFilter* sinkOver(std::vector<uint8_t>& buf) {
    // The scanline spans the whole target, offset included, while the region covers only the W x H
    // part at (off, off).
    return memorySink(buf.data(), uint32_t(W + off), uint32_t(H + off),
                      uint32_t((W + off) * bytes), mode, {off, off, W, H});
  }
  ~PanRig() {
    delete a;
    delete b;
  }
  // The shift moves the picture and the pan delta tells A's sink by how much. The two must agree,
  // or the reused pixels would land in the wrong place. Several calls before one render add up.
  void pan(int dx, int dy) {
    shift.ox += dx;
    shift.oy += dy;
    EXPECT_EQ(IPLSinkMemory_SetPanDelta(a->sink, dx, dy), QVB_OK);
  }
  // Renders both; true when A equals B.
  bool renderBoth(int quality = 1, uint32_t twLog2 = 6, uint32_t thLog2 = 4) {
    EXPECT_EQ(a->render(twLog2, thLog2, quality), QVB_OK);
    EXPECT_EQ(b->render(twLog2, thLog2, quality), QVB_OK);
    // The whole buffers are compared. The border outside the region must still hold its initial
    // zeros in both.
    return bufA == bufB;
  }
  // Changes the green channel in a block of up to 60 x 60, cut off at the picture's edges. The
  // sink is not told: a caller that also pans must invalidate the cache. If v happens to be 0
  // nothing changes, which is harmless.
  void repaint(std::mt19937& rng) {
    const int x0 = int(rng() % PW), y0 = int(rng() % PH);
    const uint8_t v = uint8_t(rng());
    for (int y = y0; y < std::min(PH, y0 + 60); ++y)
      for (int x = x0; x < std::min(PW, x0 + 60); ++x) pic[(size_t(y) * PW + x) * 4 + 2] ^= v;
  }
};

// Random operations run against a reference that redraws everything. Any stale, misplaced or
// missing strip makes the buffers differ, and the trace gives the mode, seed and step to repeat.
TEST(IplSinkPanCache, RandomPansAndChangesEqualFullRenders) {
  for (uint32_t mode : {uint32_t(rgb565), uint32_t(argb8888)}) {
    for (uint32_t seed : {1u, 2u, 3u}) {
      // Seed 3 puts the region at (12, 12) of a larger target.
      const int off = seed == 3 ? 12 : 0;
      SCOPED_TRACE(testing::Message() << "mode " << mode << " seed " << seed);
      PanRig rig(320, 480, mode, mode == rgb565 ? 2 : 4, seed, off);
      ASSERT_TRUE(rig.renderBoth());
      std::mt19937 rng(seed * 77);
      int quality = 1;
      for (int step = 0; step < 40; ++step) {
        // Out of ten, six values pan, two repaint, one changes the quality and one does nothing,
        // so plain repeated renders are covered too.
        const uint32_t op = rng() % 10;
        if (op < 6) {
          const int n = 1 + int(rng() % 2);
          for (int k = 0; k < n; ++k) {
            const bool far = rng() % 8 == 0;
            // A span of 49 gives pans from -24 to 24. A span of 700 gives -350 to 349, which can
            // exceed the region's 320 columns so that nothing is left to reuse.
            const int span = far ? 700 : 49;
            rig.pan(int(rng() % span) - span / 2, int(rng() % span) - span / 2);
          }
        } else if (op < 8) {
          rig.repaint(rng);
          // Needed because a later pan render redraws strips only; the rest of A would keep the
          // old picture.
          EXPECT_EQ(IPLSinkMemory_InvalidatePanCache(rig.a->sink), QVB_OK);
        } else if (op == 8) {
          quality = 1 + int(rng() % 3);
        }
        ASSERT_TRUE(rig.renderBoth(quality)) << "step " << step << " op " << op;
      }
    }
  }
}

// A parameter change with no new pan and no invalidation, after a pan
// render, is a full render: old strips are never re-armed.
TEST(IplSinkPanCache, ChangeAfterAPanRenderRendersInFull) {
  PanRig rig(320, 480, rgb565, 2);
  ASSERT_TRUE(rig.renderBoth());
  // This pan render arms strips and uses them up. The next render must not find them again.
  rig.pan(10, 0);
  ASSERT_TRUE(rig.renderBoth());
  std::mt19937 rng(5);
  // The cache is deliberately not invalidated after this change. B redraws everything, so A
  // matches it only if it does the same.
  rig.repaint(rng);
  rig.shift.ox += 0;  // no pan
  ASSERT_TRUE(rig.renderBoth());
  EXPECT_EQ(rig.a->requests().size(), 150u) << "5 x 30 tiles";
}

TEST(IplSinkPanCache, EdgeCasesOfThePan) {
  struct Case {
    int dx, dy;
    size_t requests;  // 64 x 16 tiles on 320 x 480: 5 x 30
    int stripWidth;   // every request's width when only the strip is drawn (0: full tiles)
  };
  // A pan of 10 uncovers 10 columns at the left and the strip is one wider, 11, which fits the
  // first of five tile columns: 30 requests. A pan of 319 would need a strip of 320, the whole
  // width, so all 150 tiles are drawn. -10 touches only the last tile column, and (0, 12) only the
  // first row of 5 tiles.
  const Case cases[] = {{10, 0, 30, 11}, {319, 0, 150, 0}, {-320, 0, 150, 0}, {-10, 0, 30, 0},
                        {0, 12, 5, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.dx << "," << c.dy);
    PanRig rig(320, 480, rgb565, 2);
    // A full render first, which gives the cache a complete picture to move.
    ASSERT_TRUE(rig.renderBoth());
    rig.pan(c.dx, c.dy);
    ASSERT_TRUE(rig.renderBoth());
    const auto req = rig.a->requests();
    EXPECT_EQ(req.size(), c.requests);
    if (c.stripWidth)
      for (const DTRect& r : req) {
        EXPECT_EQ(r.x, 0);
        EXPECT_EQ(r.width, c.stripWidth);
      }
  }
  // Cancelling pans: nothing moves, the armed strip is drawn, the picture
  // equals a full render.
  {
    PanRig rig(320, 480, rgb565, 2);
    ASSERT_TRUE(rig.renderBoth());
    rig.pan(5, 0);
    rig.pan(-5, 0);
    ASSERT_TRUE(rig.renderBoth());
    // The pans sum to zero, but the first one armed a strip of 5 + 1 columns at the left and that
    // strip is still drawn.
    for (const DTRect& r : rig.a->requests()) EXPECT_LE(r.x + r.width, 6);
  }
  // Another quality: a full render.
  {
    PanRig rig(320, 480, rgb565, 2);
    ASSERT_TRUE(rig.renderBoth(1));
    rig.pan(10, 0);
    // Pixels drawn at quality 1 must not be mixed with strips drawn at quality 3, so the pan is
    // not served from the cache.
    ASSERT_TRUE(rig.renderBoth(3));
    EXPECT_EQ(rig.a->requests().size(), 150u);
  }
  // Invalidated or disabled: full renders; the status says so.
  {
    PanRig rig(320, 480, rgb565, 2);
    ASSERT_TRUE(rig.renderBoth());
    // Starts at a value that is neither of the two answers, so a call that leaves it unwritten is
    // noticed.
    int32_t on = -1;
    ASSERT_EQ(IPLSinkMemory_GetPanCacheStatus(rig.a->sink, &on), QVB_OK);
    EXPECT_EQ(on, 1);
    ASSERT_EQ(IPLSinkMemory_GetPanCacheStatus(rig.b->sink, &on), QVB_OK);
    EXPECT_EQ(on, 0);
    rig.pan(10, 0);
    // Invalidated after the pan, so the strips already armed must be dropped as well as the stored
    // picture.
    IPLSinkMemory_InvalidatePanCache(rig.a->sink);
    ASSERT_EQ(IPLSinkMemory_GetPanCacheStatus(rig.a->sink, &on), QVB_OK);
    EXPECT_EQ(on, 0);
    ASSERT_TRUE(rig.renderBoth());
    EXPECT_EQ(rig.a->requests().size(), 150u);
  }
}

// A render that stops short of the region (aborted by its caller) leaves
// nothing to reuse: the next pan render is a full one.
TEST(IplSinkPanCache, AnAbortedRenderIsNotReused) {
  PanRig rig(320, 480, rgb565, 2);
  ASSERT_TRUE(rig.renderBoth());
  ASSERT_EQ(ipl_renderBegin(rig.a->e, rig.a->sink, 6, 4, 1), QVB_OK);
  // Six of the 150 tiles are drawn, one full tile row and one more, so the engine still reports
  // more blocks each time.
  for (int k = 0; k < 6; ++k) ASSERT_EQ(ipl_renderBlock(rig.a->e), QVB_IPL_MORE_BLOCKS);
  ASSERT_EQ(ipl_renderEnd(rig.a->e), QVB_OK);
  int32_t on = -1;
  ASSERT_EQ(IPLSinkMemory_GetPanCacheStatus(rig.a->sink, &on), QVB_OK);
  // Ending the render early turns the cache off, although the render before it was complete.
  EXPECT_EQ(on, 0);
  std::mt19937 rng(9);
  rig.repaint(rng);  // what the aborted render began to draw
  ASSERT_EQ(ipl_renderBegin(rig.a->e, rig.a->sink, 6, 4, 1), QVB_OK);
  // After 40 of 150 tiles, A's buffer mixes the repainted picture with the old one. Moving it by a
  // pan would carry the old part along.
  for (int k = 0; k < 40; ++k) ASSERT_EQ(ipl_renderBlock(rig.a->e), QVB_IPL_MORE_BLOCKS);
  ASSERT_EQ(ipl_renderEnd(rig.a->e), QVB_OK);
  rig.pan(10, 0);
  ASSERT_TRUE(rig.renderBoth());
  EXPECT_EQ(rig.a->requests().size(), 150u);
}

// Sub-byte grey and multi-plane targets redraw everything after a pan.
TEST(IplSinkPanCache, GreyBelowEightBitsAndPlanarTargetsNeverUseTheCache) {
  // Only the requests are counted here. The picture is not shifted, so a sink that used its cache
  // for the pan of 10 would ask for fewer than the 150 tiles.
  const int W = 320, H = 480;
  for (uint32_t mode : {uint32_t(gray1), uint32_t(gray2), uint32_t(gray4), uint32_t(yuv420p),
                        uint32_t(yuv422sp), uint32_t(yuv420sp), uint32_t(a8r8g8b8)}) {
    SCOPED_TRACE(mode);
    std::vector<uint8_t> buf(size_t(W) * H * 4);
    auto pic = randomArgb(W, H, 8);
    // Two bytes per pixel hold 4:2:2 exactly and are more than the 1.5 that 4:2:0 needs.
    const uint32_t scanline = mode == a8r8g8b8 ? W * 4 : W * 2;  // planar: every plane
    IPLFilter* s = IPLSinkMemory_Construct();
    // Packed grey rows of 320 pixels: 40 bytes at 1 bit, 80 at 2 bits and 160 at 4 bits.
    const uint32_t lines[] = {W / 8, W / 4, W / 2};
    const uint32_t sl = mode == gray1 ? lines[0] : mode == gray2 ? lines[1] : mode == gray4 ? lines[2] : scanline;
    const IPLSinkMemoryParams p{W, H, sl, buf.data(), 0, 0, W, H, mode};
    ASSERT_EQ(s->SetParams(s, &p), QVB_OK);
    IPLSinkMemory_enablePanCacheInPostRender(s);
    Graph g(pic.data(), W, H, s);
    ASSERT_EQ(g.render(6, 4), QVB_OK);
    IPLSinkMemory_SetPanDelta(s, 10, 0);
    ASSERT_EQ(g.render(6, 4), QVB_OK);
    EXPECT_EQ(g.requests().size(), 150u);
  }
}

// The planar working mode (a planar upstream, mask 4444 or 4440): the
// YUV422P converters, placed at the region origin plus the block.
TEST(IplSink, PlanarWorkingModeUsesTheYuv422pConverters) {
  const int W = 24, H = 10, BW = 8, BH = 4;
  std::mt19937 rng(3);
  // Chroma is halved horizontally only, so each chroma plane of the 8 x 4 block is 4 x 4.
  std::vector<uint8_t> y(BW * BH), u(BW / 2 * BH), v(BW / 2 * BH);
  for (auto* pl : {&y, &u, &v})
    for (auto& b : *pl) b = uint8_t(rng());
  IplPinRequest pins[1]{};
  pins[0].rect = DTRect{4, 2, BW, BH};
  pins[0].planes[0] = IplPlane{y.data(), BW};
  pins[0].planes[1] = IplPlane{u.data(), BW / 2};
  pins[0].planes[2] = IplPlane{v.data(), BW / 2};
  DTBitmap src{};
  src.mode = yuv422p;
  src.width = BW;
  src.height = BH;
  // The hand call reads the very planes the sink is given, so only the placement and the choice of
  // converter can differ.
  for (int i = 0; i < 3; ++i)
    src.plane[i] = DTBitmapPlaneSlot{uint32_t(pins[0].planes[i].stride), pins[0].planes[i].data};
  struct Case {
    int32_t mode;
    uint32_t flags;
    PixconvRowFunc fn;
  };
  const Case cases[] = {{argb8565, 0, pixconv_YUV422PToARGB8565},
                        {rgba5658, 0, pixconv_YUV422PToRGBA5658},
                        {rgb565, IPLSINK_FLAG_ORDERED, pixconv_YUV422PToRGB565FD},
                        {yuv422p, 0, pixconv_YUV422PToYUV422P}};
  const DTRect region{2, 4, 20, 6};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    TargetBitmap got(W, H, c.mode), want(W, H, c.mode);
    IPLFilter* s = IPLSinkBitmap_Construct();
    const IPLSinkBitmapParams bp{*got.bm, region.x, region.y, region.width, region.height, c.flags};
    ASSERT_EQ(s->SetParams(s, &bp), QVB_OK);
    EXPECT_TRUE(s->colourModeMask & IPL_MODE_YUV422P_BITS);
    // Set by hand because no planar upstream is connected that could negotiate it.
    s->colourMode = int32_t(IPL_MODE_YUV422P_BITS);
    ASSERT_EQ(s->OnRenderResponse(s, nullptr, pins), QVB_OK);
    c.fn(&src, uint32_t(region.x + 4), uint32_t(region.y + 2), BW, BH, want.bm);
    EXPECT_EQ(got.content(), want.content());
    s->Destruct(s);
  }
}

// ---- Requests ------------------------------------------------------------------------------------

TEST(IplSink, BoundingBoxRequestsOnlyItsTiles) {
  const int W = 320, H = 96;
  std::vector<uint16_t> buf(size_t(W) * H);
  auto pic = randomArgb(W, H, 4);
  IPLFilter* s = memorySink(buf.data(), W, H, W * 2, rgb565, {0, 0, W, H});
  Graph g(pic.data(), W, H, s);
  ASSERT_EQ(g.render(6, 4), QVB_OK);
  // Two boxes are joined into the smallest one that holds both: x from 100 to 140 and y from 20 to
  // 50. The space between them is therefore redrawn too.
  ASSERT_EQ(IPLSinkMemory_includeInRenderBoundingBox(s, 100, 40, 20, 10), QVB_OK);
  ASSERT_EQ(IPLSinkMemory_includeInRenderBoundingBox(s, 130, 20, 10, 10), QVB_OK);  // grows it
  ASSERT_EQ(g.render(6, 4), QVB_OK);
  const auto req = g.requests();
  // The box (100, 20)-(140, 50) meets tile columns 1 and 2, tile rows 1 to 3.
  ASSERT_EQ(req.size(), 6u);
  // The requests are cut to the box and are not whole tiles.
  for (const DTRect& r : req) {
    EXPECT_GE(r.x, 100);
    EXPECT_LE(r.x + r.width, 140);
    EXPECT_GE(r.y, 20);
    EXPECT_LE(r.y + r.height, 50);
  }
  // The box is dropped by the render's post-render step.
  ASSERT_EQ(g.render(6, 4), QVB_OK);
  // Back to full coverage: 320 / 64 = 5 columns by 96 / 16 = 6 rows.
  EXPECT_EQ(g.requests().size(), 5u * 6u);
}

TEST(IplSink, RequestsOnSubsampledTargetsAreAligned) {
  const int W = 64, H = 48;
  struct Case {
    uint32_t mode;
    bool rows;  // 4:2:0: y and height even too
  };
  const Case cases[] = {{yuv420sp, true},  {yvu420sp, true},       {yuv420p, true},
                        {yuv422sp, false}, {yuv422_uy1vy2, false}, {yuv422p, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    std::vector<uint8_t> buf(size_t(W) * H * 2);
    auto pic = randomArgb(W, H, 6);
    // Scanline times height has to cover all planes: 96 x 48 = 4608 bytes for 4:2:0 and 128 x 48 =
    // 6144 for 4:2:2.
    const uint32_t sl = c.rows ? W * 3 / 2 : W * 2;
    IPLFilter* s = memorySink(buf.data(), W, H, sl, c.mode, {0, 0, W, H});
    Graph g(pic.data(), W, H, s);
    // The box has an odd origin and odd size, covering x 33 to 54 and y 17 to 28. A request
    // starting at 33 would split the chroma pair of columns 32 and 33, so the rectangles have to
    // be widened to even bounds.
    IPLSinkMemory_includeInRenderBoundingBox(s, 33, 17, 21, 11);
    ASSERT_EQ(g.render(3, 3), QVB_OK);  // 8 x 8 tiles
    const auto req = g.requests();
    ASSERT_FALSE(req.empty());
    for (const DTRect& r : req) {
      EXPECT_EQ(r.x % 2, 0);
      EXPECT_EQ(r.width % 2, 0);
      if (c.rows) {
        EXPECT_EQ(r.y % 2, 0);
        EXPECT_EQ(r.height % 2, 0);
      }
    }
  }
}

// Odd regions reaching the far edges of exact-size subsampled targets:
// nothing is written outside the target (ASan watches the heap blocks) nor
// into luma outside the region.
TEST(IplSink, OddRegionsStayInsideExactSizeTargets) {
  const int W = 64, H = 48;
  // An odd origin with an odd clipped size, 64 - 33 by 48 - 17, puts half-covered chroma cells on
  // the near edges while the far edges coincide with the target's.
  const DTRect region{33, 17, 40, 40};  // clipped to 31 x 31
  struct Case {
    uint32_t mode;
    size_t bytes;
    uint32_t scanline;
  };
  const Case cases[] = {{yuv420p, size_t(W) * H * 3 / 2, W * 3 / 2},
                        {yuv420sp, size_t(W) * H * 3 / 2, W * 3 / 2},
                        {yuv422sp, size_t(W) * H * 2, W * 2},
                        {yuv422p, size_t(W) * H * 2, W * 2},
                        {yuv422_uy1vy2, size_t(W) * H * 2, W * 2},
                        {yuv422_y1uy2v, size_t(W) * H * 2, W * 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    auto* buf = static_cast<uint8_t*>(std::malloc(c.bytes));
    std::memset(buf, 0x5A, c.bytes);
    auto pic = randomArgb(31, 31, 2);
    // Tiles of 4 x 4 and then 8 x 8 are drawn into the same buffer, so the check below covers both
    // passes. Each pass has its own sink, which its Graph destroys.
    for (int tiles : {2, 3}) {
      IPLFilter* s = memorySink(buf, W, H, c.scanline, c.mode, region);
      Graph g(pic.data(), 31, 31, s);
      ASSERT_EQ(g.render(uint32_t(tiles), uint32_t(tiles)), QVB_OK);
    }
    // Planar and semi-planar layouts begin with a luma plane of W bytes per row, so y * W + x
    // addresses a luma sample. The two packed modes interleave luma and chroma, so for them only
    // the bounds of the buffer are tested.
    if (c.mode != yuv422_uy1vy2 && c.mode != yuv422_y1uy2v)
      for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x)
          if (x < region.x || y < region.y)
            ASSERT_EQ(buf[size_t(y) * W + x], 0x5A) << x << "," << y;
    // Freed after the graphs are gone, since their sinks pointed into it.
    std::free(buf);
  }
}

}  // namespace
