// The Adjust filter against ImageMagick's bilinear resize: testorig.ppm
// enlarged 2x by ImageMagick, rendered at engine quality 3 (d = 1) into the
// fitted size, both methods, reductions of 1.25 to 2 and magnifications of
// 1.5 to 4, scored with `compare -metric PSNR` against
// `convert -interpolate bilinear -interpolative-resize WxH!`. The two place
// pixel centres differently, so no exact match: a one-pixel shift scores
// about 30 dB, the mapping itself near 40 and above.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "qvb/ipl/engine/iplengine.h"
#include "qvb/ipl/engine/iplpins.h"
#include "qvb/ipl/filters/iplfadjust.h"
#include "qvf/base/qvberror.h"
#include "support/ipl_picture_source.h"
#include "support/ipl_test_nodes.h"
#include "support/paths.h"
#include "support/program_runner.h"

namespace {

bool writePpm(const std::string& path, const std::vector<uint8_t>& rgb, int w, int h) {
  std::ofstream f(path, std::ios::binary);
  f << "P6\n" << w << " " << h << "\n255\n";
  f.write(reinterpret_cast<const char*>(rgb.data()), std::streamsize(rgb.size()));
  return bool(f);
}

TEST(IplFAdjustMagick, BilinearResizeScoresAtLeast36Decibels) {
  QV_REQUIRE_PROGRAM("convert");
  QV_REQUIRE_PROGRAM("compare");
  const std::string orig = std::string(QV_TESTDATA_DIR) + "/jpeg-peer/testorig.ppm";
  // Files of this process only: several builds may run this test at once.
  const std::string big = qvtest::scratchPath("adjust_big.ppm");
  auto made = qvtest::runProgram({"convert", orig, "-resize", "200%", big});
  ASSERT_EQ(made.exitCode, 0) << made.err;
  auto raw = qvtest::runProgram({"convert", big, "-depth", "8", "rgb:-"});
  ASSERT_EQ(raw.exitCode, 0) << raw.err;
  const int W = 454, H = 298;  // testorig is 227 x 149
  ASSERT_EQ(raw.out.size(), size_t(W) * H * 3);
  qvtest::PictureState pic;
  pic.width = W;
  pic.height = H;
  pic.pixels.resize(size_t(W) * H);
  for (size_t i = 0; i < pic.pixels.size(); ++i)
    pic.pixels[i] = 0xFFu | uint32_t(raw.out[3 * i]) << 8 | uint32_t(raw.out[3 * i + 1]) << 16 |
                    uint32_t(raw.out[3 * i + 2]) << 24;
  const double factors[] = {1 / 1.25, 1 / 1.6, 1 / 1.9, 1 / 2.0, 1.5, 2.5, 4.0};
  for (double f : factors)
    for (int method : {2, 3}) {
      if (f > 1 && method == 3) continue;  // magnification is bilinear either way
      const int ow = int(W * f + 0.5), oh = int(H * f + 0.5);
      qvtest::CaptureState cap;
      cap.wantWidth = ow;
      cap.wantHeight = oh;
      IplEngine* e = nullptr;
      ASSERT_EQ(ipl_createEngine(&e), QVB_OK);
      IPLFilter* src = qvtest::makePictureSource(&pic);
      IPLFilter* adj = IPLFAdjust_Construct();
      IPLFilter* sink = qvtest::makeCaptureSink(&cap);
      const IPLFAdjustParams p{1, 0, 0, 0, 0, method};
      ASSERT_EQ(adj->SetParams(adj, &p), QVB_OK);
      ipl_connectPins(src, adj, 0);
      ipl_connectPins(adj, sink, 0);
      ASSERT_EQ(ipl_render(e, sink, 7, 4, IPL_ENGINE_QUALITY_FINE), QVB_OK);
      const int w = adj->scaledViewport.width, h = adj->scaledViewport.height;
      std::vector<uint8_t> rgb(size_t(w) * h * 3);
      for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
          const uint32_t v = cap.at(x, y);
          uint8_t* q = &rgb[(size_t(y) * w + x) * 3];
          q[0] = uint8_t(v >> 8);
          q[1] = uint8_t(v >> 16);
          q[2] = uint8_t(v >> 24);
        }
      const std::string ours = qvtest::scratchPath("adjust_ours.ppm"), peer = qvtest::scratchPath("adjust_peer.ppm");
      ASSERT_TRUE(writePpm(ours, rgb, w, h));
      const std::string size = std::to_string(w) + "x" + std::to_string(h) + "!";
      auto r = qvtest::runProgram(
          {"convert", big, "-interpolate", "bilinear", "-interpolative-resize", size, peer});
      ASSERT_EQ(r.exitCode, 0) << r.err;
      auto c = qvtest::runProgram({"compare", "-metric", "PSNR", ours, peer, "null:"});
      const double psnr = std::atof(c.err.c_str());
      std::printf("[ adjust   ] %.2fx method %d (%dx%d): %.2f dB\n", f, method, w, h, psnr);
      EXPECT_GE(psnr, 36.0) << c.err;
      ipl_disconnectAllFilters(sink);
      qvtest::destroyNodes({src, adj, sink});
      ipl_destroyEngine(e);
    }
}

}  // namespace
