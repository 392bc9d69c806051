// The encoder sink: a memory source rendered by the engine into the sink
// gives the very bytes of dtencoder_encodeImage over the same pixels (the
// encoder codes the same MCUs whatever the tile width), planar 4:2:0 tiles
// handed to it straight encode, a sink without an encoder refuses without
// crashing, and aborted renders and failed constructions leak nothing.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "qvb/base/dtimage/dtimage.h"
#include "ipp/qvb/codecs/jpeg/qvbjpeg/encoder/enc_test_util.h"
#include "qvb/base/dtstream/dtstream.h"
#include "qvb/codecs/encoder/dtencoder.h"
#include "qvb/ipl/engine/iplengine.h"
#include "qvb/ipl/engine/iplnode.h"
#include "qvb/ipl/engine/iplpins.h"
#include "qvb/ipl/sinks/iplsinkencoder.h"
#include "qvb/ipl/sources/iplsrc.h"
#include "qvf/base/qvberror.h"
#include "qvf/osil/oslmem.h"
#include "support/alloc_sweep.h"
#include "support/ipl_catalogue.h"
#include "support/jpeg_oracle.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

using enctest::MemOut;

// A smooth, photo-like picture with some texture, in `mode` (0x4, 0x40,
// 0x1118 or 0x111f; planes back to back).
DTImage* picture(std::int32_t mode, int w, int h) {
  // EXPECT rather than ASSERT: gtest's fatal checks need a void function, so a failure is recorded
  // here and the null return lets the caller stop.
  DTImage* img = nullptr;
  EXPECT_EQ(util_createImage(nullptr, w, h, 0, mode, &img), QVB_OK);
  if (!img) return nullptr;
  std::uint8_t* d = img->buffer->data;
  // Each channel has its own slopes and offset, so swapped planes or shifted tiles change the
  // bytes. At x = 10, y = 10, channel 0 gives 30 + 50 + (100 >> 3) = 92. Larger sums wrap at 256,
  // which puts sharp edges into the picture.
  auto value = [](int x, int y, int c) {
    return std::uint8_t((x * (3 + c) + y * (5 - c) + ((x * y) >> (3 + c)) + 40 * c) & 0xFF);
  };
  if (mode == 0x4 || mode == 0x40) {
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        std::uint8_t* p = d + std::size_t(y) * img->scanline + 4 * std::size_t(x);
        p[0] = 0xFF;
        for (int c = 0; c < 3; ++c) p[1 + c] = value(x, y, c);
      }
    return img;
  }
  // Chroma width is rounded up so that an odd last column still has a sample. 300 x 100 gives
  // planes of 150 x 100 in 0x1118 and of 150 x 50 in 0x111f.
  const int cw = (w + 1) / 2, ch = mode == 0x111f ? (h + 1) / 2 : h;
  // Planes are laid out by w and cw, without row padding and without a look at img->scanline.
  // planarResponse and the 4:2:0 test compute their plane addresses by the same rule, so the three
  // must change together.
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) d[std::size_t(y) * w + x] = value(x, y, 0);
  std::uint8_t* u = d + std::size_t(w) * h;
  std::uint8_t* v = u + std::size_t(cw) * ch;
  for (int y = 0; y < ch; ++y)
    for (int x = 0; x < cw; ++x) {
      u[std::size_t(y) * cw + x] = value(x, y, 1);
      v[std::size_t(y) * cw + x] = value(x, y, 2);
    }
  return img;
}

// The ASSERTs leave just this helper when they fail; the caller carries on with the encoder as it
// was.
void setSpacing(DTEncoder* e, std::uint32_t spacing) {
  void* h = nullptr;
  ASSERT_EQ(dtencoder_interfaceContext(e, LOJPEG_ENCODER_IID, &h), QVB_OK);
  ASSERT_EQ(lojpeg_setEncoderColorSpacing(static_cast<LojpegEncoder*>(h), spacing), QVB_OK);
}

// The reference bytes: one encoder of its own, set to the same spacing as the sink's encoder,
// codes the whole image in one call. Spacing has to be set before the encode, since it decides the
// MCU layout.
Bytes viaEncodeImage(const DTImage* img, std::uint32_t spacing) {
  MemOut out;
  DTEncoder* e = nullptr;
  EXPECT_EQ(dtlojpeg_createEncoder(out.s, &e), QVB_OK);
  setSpacing(e, spacing);
  EXPECT_EQ(dtencoder_encodeImage(e, img), QVB_OK);
  dtencoder_destroy(e);
  return out.bytes();
}

// A source of 4:2:2 planes (0x1118 image), as the decoder sources serve
// the engine's planar working mode.
struct PlanarSource {
  // Must stay the first member: the engine passes an IPLFilter*, and planarResponse and
  // planarSource cast it to PlanarSource*.
  IPLFilter head;
  // Borrowed. The tests destroy the image themselves, after the rig that holds this node is gone.
  const DTImage* img;
};

// Copies the asked rectangle one to one out of the three planes. It takes no account of the pin's
// scale, so it suits renders at full size, where the sink is as large as the image.
DRESULT planarResponse(IPLFilter* f, IplPinRequest* out, IplPinRequest*) {
  if (!out) return QVB_OK;
  const DTImage* img = reinterpret_cast<PlanarSource*>(f)->img;
  const int w = img->width, cw = (w + 1) / 2;
  const std::uint8_t* y = img->buffer->data;
  const std::uint8_t* u = y + std::size_t(w) * img->height;
  const std::uint8_t* v = u + std::size_t(cw) * img->height;
  const DTRect r = out->rect;
  // An odd start would split a chroma pair: pixel 5 shares its U and V with pixel 4, and the
  // output planes could not express that offset.
  if (!out->planes[0].data || (r.x & 1)) return QVB_E_BAD_ARG;
  for (int row = 0; row < r.height; ++row) {
    const std::size_t sy = std::size_t(r.y + row);
    std::memcpy(out->planes[0].data + row * out->planes[0].stride, y + sy * w + r.x, std::size_t(r.width));
    // Rounded up, as in picture(). The last tile of a 300-wide image starts at 256 and is 44 wide,
    // so it takes 22 chroma samples from column 128, ending at the plane's last column, 149.
    const std::size_t n = std::size_t(r.width + 1) / 2;
    std::memcpy(out->planes[1].data + row * out->planes[1].stride, u + sy * cw + r.x / 2, n);
    std::memcpy(out->planes[2].data + row * out->planes[2].stride, v + sy * cw + r.x / 2, n);
  }
  return QVB_OK;
}

IPLFilter* planarSource(const DTImage* img) {
  // Planar 4:2:2 is the one mode offered, so the engine cannot settle on a 32-bit working mode
  // with this source.
  constexpr qv::ipl::KindSpec spec{.typeId = 0x7E570001u,
                                   .name = "planar test source",
                                   .kind = IPL_KIND_SOURCE,
                                   .colourModeMask = IPL_MODE_YUV422P_BITS,
                                   .numInputPins = 0,
                                   .defaults = qv::ipl::DefaultParams::kNone};
  // The node is allocated at the size of PlanarSource, not of IPLFilter, which leaves room for the
  // image pointer behind the head.
  IPLFilter* f = qv::ipl::constructNode(sizeof(PlanarSource), spec,
                                        [](IPLFilter* n) {
    n->OnRenderResponse = planarResponse;
    n->Destruct = qv::ipl::destroyNode;
  });
  if (!f) return nullptr;
  reinterpret_cast<PlanarSource*>(f)->img = img;
  // The memory source gets its viewport from SetParams; this node has no parameters, so the
  // picture size is written in directly.
  f->viewport = DTRect{0, 0, img->width, img->height};
  return f;
}

// Memory source -> encoder sink, rendered by the engine.
struct Rig {
  IplEngine* engine = nullptr;
  IPLFilter* src = nullptr;
  IPLFilter* sink = nullptr;
  DTEncoder* enc = nullptr;
  // The encoder writes into this stream. The destructor body destroys the encoder before the
  // members go, so the stream outlives it.
  MemOut out;
  // With withEncoder false, enc stays null and the sink's parameter block carries that null. Both
  // parameter blocks are locals of this constructor while the render comes later, so the nodes
  // must work from their own copies.
  Rig(const DTImage* img, std::uint32_t sinkMode, std::uint32_t spacing, bool withEncoder = true) {
    EXPECT_EQ(ipl_createEngine(&engine), QVB_OK);
    sink = IPLSinkEncoder_Construct();
    const IPLSrcMemoryParams sp{std::uint32_t(img->width), std::uint32_t(img->height), img->buffer->data,
                                img->scanline, std::uint32_t(img->mode)};
    // The memory source works in the 32-bit modes only; planar renders
    // come from a source that serves 4:2:2 planes.
    if (img->mode == 0x1118) {
      src = planarSource(img);
    } else {
      src = IPLSrcMemory_Construct();
      EXPECT_EQ(src->SetParams(src, &sp), QVB_OK);
    }
    if (withEncoder) {
      EXPECT_EQ(dtlojpeg_createEncoder(out.s, &enc), QVB_OK);
      setSpacing(enc, spacing);
    }
    const IPLSinkEncoderParams kp{std::uint32_t(img->width), std::uint32_t(img->height), sinkMode, enc};
    EXPECT_EQ(sink->SetParams(sink, &kp), QVB_OK);
    EXPECT_EQ(ipl_connectPins(src, sink, 0), QVB_OK);
  }
  ~Rig() {
    // Links are cut while both nodes still exist. The encoder goes after the sink, because the
    // sink holds a pointer to it but the rig owns it.
    ipl_disconnectAllFilters(sink);
    sink->Destruct(sink);
    src->Destruct(src);
    ipl_destroyEngine(engine);
    dtencoder_destroy(enc);
  }
};

TEST(IplSinkEncoder, ParameterBlock) {
  // (The catalogue row stands with the other sinks' rows.)
  // The block holds a real pointer; its copy follows the caller's words.
  qvtest::LeakCheck leaks;
  IPLFilter* f = IPLSinkEncoder_Construct();
  ASSERT_NE(f, nullptr);
  const auto* p = static_cast<const IPLSinkEncoderParams*>(f->params);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->colorMode, 0x40u);
  EXPECT_EQ(p->encoder, nullptr);
  // Cleared so that the CHANGED bit tested below can come from nothing but SetParams.
  f->flags = 0;
  // A non-null address that is no encoder. The test just follows the pointer value, and relies on
  // SetParams, OnSetViewport and Destruct not using what it points to.
  DTEncoder* fake = reinterpret_cast<DTEncoder*>(&f);
  const IPLSinkEncoderParams mine{64, 32, 0x1118, fake};
  ASSERT_EQ(f->SetParams(f, &mine), QVB_OK);
  EXPECT_EQ(f->flags & IPL_FLAG_CHANGED, IPL_FLAG_CHANGED);
  // The accepted modes narrow to the one named in the block.
  EXPECT_EQ(f->colourModeMask, 0x1118u);
  p = static_cast<const IPLSinkEncoderParams*>(f->params);
  EXPECT_EQ(std::memcmp(p, &mine, sizeof mine), 0);
  EXPECT_EQ(f->OnSetViewport(f, 0, 0), QVB_OK);
  EXPECT_EQ(f->viewport.width, 64);
  EXPECT_EQ(f->viewport.height, 32);
  f->Destruct(f);
}

// Band heights match one MCU row: 16 lines for 4:2:0 and 8 for 4:2:2. The 300 x 100 picture then
// gives 3 tiles in each of 7 bands, or of 13 bands at height 8, with partial MCUs at the right and
// bottom edges.
TEST(IplSinkEncoder, RenderedTilesGiveTheBytesOfAWholeImageEncode) {
  const struct {
    const char* what;
    std::int32_t imageMode;
    std::uint32_t spacing;
    std::uint32_t tileHeightLog2;
  } cases[] = {
      {"AYUV 4:2:0, 128 x 16", 0x40, LOJPEG_SAMPLING_420, 4},
      {"ARGB 4:2:0, 128 x 16", 0x4, LOJPEG_SAMPLING_420, 4},
      {"AYUV 4:2:2, 128 x 8", 0x40, LOJPEG_SAMPLING_422, 3},
      {"planar 4:2:2, 128 x 8", 0x1118, LOJPEG_SAMPLING_422, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    qvtest::LeakCheck leaks;
    // 300 x 100: a last column 44 wide, a last band of 4 rows.
    DTImage* img = picture(c.imageMode, 300, 100);
    ASSERT_NE(img, nullptr);
    const Bytes want = viaEncodeImage(img, c.spacing);
    {
      // The inner scope ends the rig before the image is destroyed, as the source reads the
      // image's pixels in place.
      Rig rig(img, std::uint32_t(c.imageMode), c.spacing);
      // Tile sizes are passed as log2: 7 means 128 columns, and 4 or 3 means 16 or 8 rows.
      EXPECT_EQ(ipl_render(rig.engine, rig.sink, 7, c.tileHeightLog2, IPL_ENGINE_QUALITY_ROUND), QVB_OK);
      EXPECT_EQ(rig.sink->colourMode, c.imageMode) << "the engine rendered in another working mode";
      const Bytes got = rig.out.bytes();
      EXPECT_EQ(got.size(), want.size());
      EXPECT_TRUE(got == want);
      // Equal bytes show that both paths agree, not that the result is a readable JPEG, so a
      // separate decoder has to accept it too.
      const qvtest::OracleImage d = qvtest::oracleDecode(got);
      EXPECT_EQ(d.error, "");
      EXPECT_EQ(d.width, 300);
      EXPECT_EQ(d.height, 100);
    }
    util_destroyImage(img);
  }
}

TEST(IplSinkEncoder, PlanarFourTwoZeroTilesEncode) {
  // The engine never renders 4:2:0 planes, so the tiles are handed over
  // straight: each pin carries Y, U and V.
  qvtest::LeakCheck leaks;
  // Both sizes are even, so plain halves fit the rounding in picture(): chroma is 100 x 20. Tiles
  // are 128 and 72 wide, bands 16, 16 and 8 high.
  const int W = 200, H = 40;
  DTImage* img = picture(0x111f, W, H);
  ASSERT_NE(img, nullptr);
  const Bytes want = viaEncodeImage(img, LOJPEG_SAMPLING_420);
  MemOut out;
  DTEncoder* enc = nullptr;
  ASSERT_EQ(dtlojpeg_createEncoder(out.s, &enc), QVB_OK);
  IPLFilter* sink = IPLSinkEncoder_Construct();
  const IPLSinkEncoderParams kp{W, H, 0x111f, enc};
  ASSERT_EQ(sink->SetParams(sink, &kp), QVB_OK);
  // No engine runs here, so the test does its part: it sets the working mode, then calls
  // pre-render, one response per tile and post-render, in that order.
  sink->colourMode = 0x111f;
  ASSERT_EQ(sink->OnPreRender(sink, nullptr, sink->pins), QVB_OK);
  std::uint8_t* y = img->buffer->data;
  std::uint8_t* u = y + W * H;
  std::uint8_t* v = u + (W / 2) * (H / 2);
  // Bands go from the top and tiles from left to right, the order in which a sequential JPEG
  // stores its MCUs.
  for (int ty = 0; ty < H; ty += 16)
    for (int tx = 0; tx < W; tx += 128) {
      IplPinRequest& pin = sink->pins[0];
      pin.rect = DTRect{tx, ty, std::min(128, W - tx), std::min(16, H - ty)};
      pin.data = nullptr;
      pin.planes[0] = {y + ty * W + tx, W};
      // Chroma moves by half a tile in both directions. The tile at (128, 16) starts at luma
      // offset 16 * 200 + 128 = 3328 and chroma offset 8 * 100 + 64 = 864.
      pin.planes[1] = {u + (ty / 2) * (W / 2) + tx / 2, W / 2};
      pin.planes[2] = {v + (ty / 2) * (W / 2) + tx / 2, W / 2};
      ASSERT_EQ(sink->OnRenderResponse(sink, nullptr, sink->pins), QVB_OK) << tx << "," << ty;
    }
  ASSERT_EQ(sink->OnPostRender(sink), QVB_OK);
  EXPECT_TRUE(out.bytes() == want);
  sink->Destruct(sink);
  dtencoder_destroy(enc);
  util_destroyImage(img);
}

TEST(IplSinkEncoder, WithoutAnEncoderTheRenderFailsCleanly) {
  qvtest::LeakCheck leaks;
  DTImage* img = picture(0x40, 64, 32);
  {
    Rig rig(img, 0x40, LOJPEG_SAMPLING_420, false);
    EXPECT_EQ(ipl_render(rig.engine, rig.sink, 7, 4, IPL_ENGINE_QUALITY_ROUND), QVB_E_BAD_ARG);
    // The hooks are also called outside a render, with zeroed pins: the response must refuse,
    // while post-render has nothing to finish and still reports success.
    IplPinRequest pins[IPL_MAX_INPUT_PINS] = {};
    EXPECT_EQ(rig.sink->OnRenderResponse(rig.sink, nullptr, pins), QVB_E_BAD_ARG);
    EXPECT_EQ(rig.sink->OnPostRender(rig.sink), QVB_OK);
  }
  util_destroyImage(img);
}

TEST(IplSinkEncoder, AbortedRenderAndFailedConstructionLeakNothing) {
  qvtest::LeakCheck leaks;
  DTImage* img = picture(0x40, 300, 100);
  // The picture makes 3 x 7 = 21 blocks, so even 11 steps stop short of the end and each step must
  // report more blocks.
  for (int steps = 1; steps < 12; ++steps) {
    Rig rig(img, 0x40, LOJPEG_SAMPLING_420);
    EXPECT_EQ(ipl_renderBegin(rig.engine, rig.sink, 7, 4, IPL_ENGINE_QUALITY_ROUND), QVB_OK);
    for (int k = 0; k < steps; ++k) EXPECT_EQ(ipl_renderBlock(rig.engine), QVB_IPL_MORE_BLOCKS);
    ipl_renderEnd(rig.engine);
    // The encoding stays unfinished: the file has no end yet.
    const Bytes partial = rig.out.bytes();
    // FF D9 is the JPEG end marker. The size test keeps the two-byte look back inside a short or
    // empty output.
    EXPECT_FALSE(partial.size() >= 2 && partial[partial.size() - 2] == 0xFF && partial.back() == 0xD9) << steps;
  }
  qvtest::allocFailSweep([]() -> DRESULT {
    IPLFilter* f = IPLSinkEncoder_Construct();
    if (!f) return QVB_E_NO_MEMORY;
    f->Destruct(f);
    return QVB_OK;
  });
  // A whole render with allocations failing, the encoder made inside.
  qvtest::allocFailSweep([&]() -> DRESULT {
    // All handles start out null, and each step runs just while r is still QVB_OK, so the one
    // cleanup below serves a failure at any point.
    DTBuffer buf{0, nullptr};
    DTStream* s = nullptr;
    IplEngine* engine = nullptr;
    IPLFilter* src = nullptr;
    IPLFilter* sink = nullptr;
    DTEncoder* enc = nullptr;
    DRESULT r = dtstream_createBufferStream(&buf, 0, &s);
    if (r == QVB_OK) r = ipl_createEngine(&engine);
    if (r == QVB_OK) r = dtlojpeg_createEncoder(s, &enc);
    if (r == QVB_OK) {
      src = IPLSrcMemory_Construct();
      sink = IPLSinkEncoder_Construct();
      // One of the two may exist even so; the cleanup tests them separately and frees the one that
      // was made.
      if (!src || !sink) r = QVB_E_NO_MEMORY;
    }
    if (r == QVB_OK) {
      const IPLSrcMemoryParams sp{300, 100, img->buffer->data, img->scanline, 0x40};
      const IPLSinkEncoderParams kp{300, 100, 0x40, enc};
      r = src->SetParams(src, &sp);
      if (r == QVB_OK) r = sink->SetParams(sink, &kp);
      if (r == QVB_OK) r = ipl_connectPins(src, sink, 0);
      if (r == QVB_OK) r = ipl_render(engine, sink, 7, 4, IPL_ENGINE_QUALITY_ROUND);
    }
    if (sink) {
      ipl_disconnectAllFilters(sink);
      sink->Destruct(sink);
    }
    if (src) src->Destruct(src);
    ipl_destroyEngine(engine);
    dtencoder_destroy(enc);
    dtstream_destroy(s);
    // The buffer's memory belongs to this function, not to the stream, and is freed once the
    // encoder and the stream that wrote to it are gone.
    oslmem_free(buf.data);
    return r;
  });
  util_destroyImage(img);
}

}  // namespace
