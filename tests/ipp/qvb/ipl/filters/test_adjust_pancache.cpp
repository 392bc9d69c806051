// A pan as screens do it, GetPanDelta then the memory sink's SetPanDelta,
// through the sink's pan cache against a full render at the stored pan:
// byte for byte in a 1:1 view (RGB565 and ARGB targets, with and without
// the even flag).
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "qvb/ipl/engine/iplengine.h"
#include "qvb/ipl/engine/iplpins.h"
#include "qvb/ipl/filters/iplfadjust.h"
#include "qvb/ipl/sinks/iplsink.h"
#include "qvf/base/qvberror.h"
#include "support/ipl_picture_source.h"
#include "support/ipl_test_nodes.h"

namespace {

// Two copies of one chain, picture source to adjust to memory sink, draw into buffers of their
// own: one sink reuses its last frame through the pan cache, the other repaints in full. Each pan
// goes to both, and the buffers must then match byte for byte. The cached chain depends on order:
// a first frame must be painted, and the sink must get the delta before the adjust node gets the
// new pan.
struct Screen {
  IplEngine* e = nullptr;
  IPLFilter* src = nullptr;
  IPLFilter* adj = nullptr;
  IPLFilter* sink = nullptr;
  std::vector<uint8_t> buf;
  Screen(qvtest::PictureState* pic, int w, int h, uint32_t mode, int bytes, bool cache) {
    // Sized once and not resized later, since the sink's parameters carry the raw pointer. Rows
    // are w * bytes long with no padding, so comparing whole buffers compares pixels only.
    buf.assign(size_t(w) * h * bytes, 0);
    EXPECT_EQ(ipl_createEngine(&e), QVB_OK);
    src = qvtest::makePictureSource(pic);
    adj = IPLFAdjust_Construct();
    sink = IPLSinkMemory_Construct();
    const IPLSinkMemoryParams sp{uint32_t(w), uint32_t(h), uint32_t(w * bytes), buf.data(), 0, 0,
                                 w, h, mode};
    EXPECT_EQ(sink->SetParams(sink, &sp), QVB_OK);
    const IPLFAdjustParams ap{1, 1, 200, 0, 0, 2};
    EXPECT_EQ(adj->SetParams(adj, &ap), QVB_OK);
    ipl_connectPins(src, adj, 0);
    ipl_connectPins(adj, sink, 0);
    if (cache) EXPECT_EQ(IPLSinkMemory_enablePanCacheInPostRender(sink), QVB_OK);
    else EXPECT_EQ(IPLSinkMemory_SetPanCacheStatus(sink, 0), QVB_OK);
  }
  ~Screen() {
    ipl_disconnectAllFilters(sink);
    qvtest::destroyNodes({src, adj, sink});
    ipl_destroyEngine(e);
  }
  DRESULT render() { return ipl_render(e, sink, 7, 4, IPL_ENGINE_QUALITY_FINE); }
  // Starts from the current block, so the zoom of 200 and the other settings survive and only the
  // pan changes.
  void setPan(const int32_t* pan) {
    IPLFAdjustParams p = *static_cast<const IPLFAdjustParams*>(adj->params);
    p.panX = pan[0];
    p.panY = pan[1];
    ASSERT_EQ(adj->SetParams(adj, &p), QVB_OK);
  }
};

TEST(IplFAdjustPanCache, OneToOnePansThroughTheCacheEqualFullRenders) {
  // 2160 x 1080 on a 1080 x 540 screen at zoom 200: 1:1, E = 1080 x 540.
  qvtest::PictureState pic;
  pic.width = 2160;
  pic.height = 1080;
  std::mt19937 rng(9);
  pic.pixels.resize(size_t(pic.width) * pic.height);
  for (uint32_t& v : pic.pixels) v = rng() | 0xFFu;
  struct Mode {
    uint32_t mode;
    int bytes;
  };
  const int32_t pans[][2] = {{1848, 0}, {-20011, 3001}, {77777, -100000}, {-100000, 100000}, {5, 5}};
  for (const Mode m : {Mode{32, 2}, Mode{4, 4}})
    for (int32_t even : {0, 1}) {
      SCOPED_TRACE(::testing::Message() << "mode " << m.mode << " even " << even);
      Screen a(&pic, 1080, 540, m.mode, m.bytes, true);
      Screen b(&pic, 1080, 540, m.mode, m.bytes, false);
      // Paints the frame that the first delta will move; b needs none, as it repaints everything.
      ASSERT_EQ(a.render(), QVB_OK);
      ASSERT_EQ(reinterpret_cast<IPLFAdjust*>(a.adj)->identity, 1);
      for (const auto& want : pans) {
        // A mutable copy: setPan below gets whatever GetPanDelta leaves in it, while want keeps
        // the requested pan for the failure message.
        int32_t pan[2] = {want[0], want[1]};
        int32_t delta[2];
        ASSERT_EQ(IPLFAdjust_GetPanDelta(a.adj, pan, delta, even), QVB_OK);
        if (even) EXPECT_TRUE(delta[0] % 2 == 0 && delta[1] % 2 == 0);
        ASSERT_EQ(IPLSinkMemory_SetPanDelta(a.sink, delta[0], delta[1]), QVB_OK);
        a.setPan(pan);
        b.setPan(pan);
        ASSERT_EQ(a.render(), QVB_OK);
        ASSERT_EQ(b.render(), QVB_OK);
        EXPECT_TRUE(a.buf == b.buf) << "pan to " << want[0] << "," << want[1] << " delta "
                                    << delta[0] << "," << delta[1];
      }
      // The check has teeth: a sink moved one pixel short leaves a seam.
      int32_t pan[2] = {pans[0][0], 0};
      int32_t delta[2];
      ASSERT_EQ(IPLFAdjust_GetPanDelta(a.adj, pan, delta, even), QVB_OK);
      // The last pan of the table was {5, 5}, so going to 1848 must move the picture; with a zero
      // delta the seam check would prove little.
      ASSERT_NE(delta[0], 0);
      ASSERT_EQ(IPLSinkMemory_SetPanDelta(a.sink, delta[0] - 1, delta[1]), QVB_OK);
      a.setPan(pan);
      b.setPan(pan);
      ASSERT_EQ(a.render(), QVB_OK);
      ASSERT_EQ(b.render(), QVB_OK);
      EXPECT_FALSE(a.buf == b.buf);
    }
}

}  // namespace
