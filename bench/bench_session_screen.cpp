// Session screens: the gallery's first screen, a zoomed window and a pan,
// through the public calls, with libjpeg-turbo as the peer in the same run.
// The 12 MP picture (4000 x 3000, q90, 4:2:0) fitted into 1080 x 1920, i.e.
// a 1080 x 810 ARGB screen:
//  - first_screen_cold: from duvo_newSessionWithBuffer to the last render
//    step (the index is built inside) against TurboJPEG's 1/2 decode plus a
//    bilinear resize to 1080 x 810. Goal <= 1.0x;
//  - first_screen_warm: a new screen of a session whose index is ready,
//    against the same peer. Goal <= 0.3x;
//  - zoom4: the 4x window (about 1000 x 750 picture pixels at the centre),
//    warm, against libjpeg-turbo's crop and skip decode of that window plus
//    the resize. Goal <= 0.05x;
//  - pan10: a 10-pixel pan of the zoomed screen through the pan cache
//    against a full warm render of the same screen. Goal <= 0.1x.
// What is delicate: both sides hold their files in memory; the peer's
// resize is a plain fixed-point bilinear, single-threaded like ours.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "bench/bench_support.h"
#include "qvb/api/duvo.h"
#include "qvb/api/duvo_session_internal.h"

#ifdef QV_HAVE_TURBOJPEG
#include <turbojpeg.h>
#endif

namespace {

constexpr int kW = 4000, kH = 3000, kSW = 1080, kSH = 810;

DTSession* open(DTBuffer* b) {
  DTSession* s = nullptr;
  if (duvo_newSessionWithBuffer(b, DTIMAGEFORMAT_JPEG, &s) != QVB_OK) std::exit(1);
  return s;
}

void render(DTScreen* sc) {
  if (duvo_renderScreen(sc, nullptr) != QVB_OK) std::fprintf(stderr, "screen render failed\n");
}

}  // namespace

int main() {
  std::vector<uint8_t> jpeg = qvbench::libjpegEncode(qvbench::photoRgb(kW, kH), kW, kH, 90);
  DTBuffer buffer{uint32_t(jpeg.size()), jpeg.data()};

  const double cold = qvbench::bestOf([&] {
    DTSession* s = open(&buffer);
    DTScreen* sc = nullptr;
    duvo_createScreen(s, kSW, kSH, 0x4, nullptr, &sc);
    render(sc);
    duvo_destroyScreen(sc);
    duvo_destroySession(s);
  }, 3);

  DTSession* s = open(&buffer);
  DTScreen* first = nullptr;
  duvo_createScreen(s, 64, 48, 0x4, nullptr, &first);
  render(first);  // builds the index
  duvo_destroyScreen(first);
  const double warm = qvbench::bestOf([&] {
    DTScreen* sc = nullptr;
    duvo_createScreen(s, kSW, kSH, 0x4, nullptr, &sc);
    render(sc);
    duvo_destroyScreen(sc);
  });

  DTScreen* sc = nullptr;
  duvo_createScreen(s, kSW, kSH, 0x4, nullptr, &sc);
  duvo_setZoom(sc, 4.0f);
  render(sc);
  const double zoom = qvbench::bestOf([&] {
    qv::api::_sessionIncreaseEffectCounter(s);  // a full render of the same window
    qv::api::_onSessionChanged(s);
    render(sc);
  });
  // 10 screen pixels: the pan's range is the picture's width less the window.
  const float step = 2.0f * 10.0f * (1000.0f / kSW) / (kW - 1000.0f);
  float pan = 0;
  const double pan10 = qvbench::bestOf([&] {
    pan = pan > 0.5f ? 0.0f : pan + step;
    duvo_setPan(sc, pan, 0);
    render(sc);
  });
  duvo_destroyScreen(sc);
  duvo_destroySession(s);

  std::printf("first screen cold %.1f ms, warm %.1f ms, zoom4 %.1f ms, pan10 %.2f ms\n", cold * 1e3, warm * 1e3,
              zoom * 1e3, pan10 * 1e3);
#ifdef QV_HAVE_TURBOJPEG
  tjhandle d = tjInitDecompress();
  std::vector<uint8_t> half(size_t(kW / 2) * (kH / 2) * 4), out(size_t(kSW) * kSH * 4), window;
  const double peerFirst = qvbench::bestOf([&] {
    tjDecompress2(d, jpeg.data(), (unsigned long)jpeg.size(), half.data(), kW / 2, 0, kH / 2, TJPF_RGBA, 0);
    qvbench::resizeRgba(half.data(), kW / 2, kH / 2, out.data(), kSW, kSH);
  });
  const double peerZoom = qvbench::bestOf([&] {
    qvbench::libjpegWindow(jpeg, 1500, 1125, 1000, 750, 1, window);
    qvbench::resizeRgba(window.data(), 1000, 750, out.data(), kSW, kSH);
  });
  tjDestroy(d);
  qvbench::printRatio("first_screen_cold", cold, peerFirst);
  qvbench::printRatio("first_screen_warm", warm, peerFirst);
  qvbench::printRatio("zoom4", zoom, peerZoom);
#endif
  qvbench::printOwnRatio("pan10", pan10, zoom);
  return 0;
}
