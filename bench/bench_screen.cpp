// The whole road of a gallery screen: a 12-megapixel 4:2:0 photograph
// (bench_support.h's picture at 4,000 x 3,000, libjpeg quality 90) fitted
// into a 1080 x 1920 screen, i.e. 1080 x 810, through the graph the
// sessions build: lojpeg source (cache 2,000 KiB), Adjust (fit, centre,
// bilinear), memory sink, engine quality 3, tiles of 128 x 16, into RGB565
// and RGBA8888 targets. The peers run in the same process:
//  - first screen: our render from a decoder without an index (the index
//    is built inside the render) against TurboJPEG's 1/2-scaled decode plus
//    libswscale's SWS_BILINEAR resize to 1080 x 810 (one thread). Goal:
//    below 1.0. The warm render (index built) against the same peer;
//  - 4x zoom: the window of about 1000 x 750 picture pixels in the
//    bottom-right corner at d = 1, warm, against libjpeg-turbo's decode of
//    that window (jpeg_crop_scanline, jpeg_skip_scanlines) plus the same
//    resize. Goal: at most 0.05x;
//  - a 10-pixel pan of the warm zoomed screen through the sink's pan cache
//    against a full warm render of it. Goal: at most 0.05x;
//  - a first screen served from a preview of a quarter of the area (the
//    Kivo object's role), allocations per render (the allocator's failure
//    hook), peak heap, tiles per second, and the PSNR of our first screen
//    against the peer's frame (35 dB or more expected).
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bench_support.h"
#include "qvb/base/dtstream/dtstream.h"
#include "qvb/codecs/jpeg/randomaccess/lojpeg_decoder.h"
#include "qvb/codecs/jpeg/randomaccess/lojpeg_index.h"
#include "qvb/ipl/engine/iplengine.h"
#include "qvb/ipl/engine/iplpins.h"
#include "qvb/ipl/filters/iplfadjust.h"
#include "qvb/ipl/sinks/iplsink.h"
#include "qvb/ipl/sources/iplsrc.h"
#include "qvf/base/qvberror.h"
#include "qvf/osil/oslmem_testhook.h"

#if defined(QV_HAVE_TURBOJPEG) && defined(QV_HAVE_SWSCALE)
#include <turbojpeg.h>
extern "C" {
#include <libswscale/swscale.h>
}
#define QV_SCREEN_PEERS 1
#endif

namespace {

constexpr int kW = 4000, kH = 3000;          // the photograph
constexpr int kScreenW = 1080, kScreenH = 810; // fitted into 1080 x 1920
constexpr int kZoomX = 3000, kZoomY = 2250, kZoomW = 1000, kZoomH = 750;  // the 4x window
constexpr uint32_t kTileW = 7, kTileH = 4;

const std::vector<uint8_t>& photoRgb() {
  static const std::vector<uint8_t> rgb = qvbench::photoRgb(kW, kH);
  return rgb;
}
const std::vector<uint8_t>& photo12() {
  static const std::vector<uint8_t> jpeg = qvbench::libjpegEncode(photoRgb(), kW, kH, 90);
  return jpeg;
}
// The preview: the picture at half size each way, baseline, same quality.
const std::vector<uint8_t>& preview() {
  static const std::vector<uint8_t> jpeg = [] {
    const auto& rgb = photoRgb();
    const int w = kW / 2, h = kH / 2;
    std::vector<uint8_t> half(size_t(w) * h * 3);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x)
        for (int k = 0; k < 3; ++k) {
          const auto at = [&](int dx, int dy) { return int(rgb[(size_t(2 * y + dy) * kW + 2 * x + dx) * 3 + k]); };
          half[(size_t(y) * w + x) * 3 + k] = uint8_t((at(0, 0) + at(1, 0) + at(0, 1) + at(1, 1) + 2) / 4);
        }
    return qvbench::libjpegEncode(half, w, h, 90);
  }();
  return jpeg;
}

// A lojpeg decoder over JPEG bytes in memory.
struct Decoder {
  DTBuffer buffer{};
  DTStream* stream = nullptr;
  LojpegDecoder* decoder = nullptr;
  explicit Decoder(const std::vector<uint8_t>& j) {
    buffer = DTBuffer{uint32_t(j.size()), const_cast<uint8_t*>(j.data())};
    if (dtstream_createBufferStream(&buffer, buffer.size, &stream) != QVB_OK) return;
    if (lojpeg_createDecoder(stream, nullptr, 0, &decoder) != QVB_OK) decoder = nullptr;
  }
  ~Decoder() {
    lojpeg_destroyDecoder(decoder);
    dtstream_destroy(stream);
  }
};

// The screen graph: lojpeg source -> Adjust -> memory sink.
struct Screen {
  IplEngine* engine = nullptr;
  IPLFilter* source = IPLSrcLojpegDec_Construct();
  IPLFilter* adjust = IPLFAdjust_Construct();
  IPLFilter* sink = IPLSinkMemory_Construct();
  std::vector<uint8_t> pixels;
  uint32_t mode;
  bool report = true;  // print a failed render (off while the failure hook is armed)
  Screen(LojpegDecoder* main, uint32_t targetMode, int bytes, LojpegDecoder* previewDecoder = nullptr)
      : pixels(size_t(kScreenW) * kScreenH * bytes), mode(targetMode) {
    ipl_createEngine(&engine);
    setDecoders(main, previewDecoder);
    const IPLFAdjustParams fit{1, 1, 0, 0, 0, IPLFADJUST_METHOD_BILINEAR};
    adjust->SetParams(adjust, &fit);
    const IPLSinkMemoryParams sp{kScreenW, kScreenH, uint32_t(kScreenW * bytes), pixels.data(), 0, 0,
                                 kScreenW, kScreenH, targetMode};
    sink->SetParams(sink, &sp);
    ipl_connectPins(source, adjust, 0);
    ipl_connectPins(adjust, sink, 0);
  }
  ~Screen() {
    ipl_disconnectAllFilters(sink);
    for (IPLFilter* f : {source, adjust, sink}) f->Destruct(f);
    ipl_destroyEngine(engine);
  }
  void setDecoders(LojpegDecoder* main, LojpegDecoder* previewDecoder) {
    const IPLSrcLojpegDecParams p{main, previewDecoder, nullptr, 2000, 0, 0, nullptr};
    source->SetParams(source, &p);
  }
  void setView(int32_t zoom, int32_t panX, int32_t panY) {
    const IPLFAdjustParams a{1, 1, zoom, panX, panY, IPLFADJUST_METHOD_BILINEAR};
    adjust->SetParams(adjust, &a);
  }
  DRESULT render() {
    const DRESULT r = ipl_render(engine, sink, kTileW, kTileH, IPL_ENGINE_QUALITY_FINE);
    if (r != QVB_OK && report) std::printf("render failed: %d\n", int(r));
    return r;
  }
};

// Allocations one call of f makes: the first k whose failure hook is not
// reached, less one.
template <class F>
uint32_t allocationsOf(F&& f) {
  for (uint32_t k = 1; k < 100000; ++k) {
    qv::testhook::failAllocation(k);
    f();
    const bool failed = qv::testhook::allocationFailed();
    qv::testhook::failAllocation(0);
    if (!failed) return k - 1;
  }
  return 0;
}

#ifdef QV_SCREEN_PEERS
// TurboJPEG's 1/2 decode, then libswscale's bilinear resize into the target.
struct Peer {
  tjhandle tj = tjInitDecompress();
  std::vector<uint8_t> half = std::vector<uint8_t>(size_t(kW / 2) * (kH / 2) * 4);
  std::vector<uint8_t> window = std::vector<uint8_t>(size_t(kZoomW) * kZoomH * 4);
  std::vector<uint8_t> frame;
  AVPixelFormat out;
  int bytes;
  Peer(AVPixelFormat target, int targetBytes)
      : frame(size_t(kScreenW) * kScreenH * targetBytes), out(target), bytes(targetBytes) {}
  SwsContext* fromHalf = nullptr;
  SwsContext* fromWindow = nullptr;
  ~Peer() {
    sws_freeContext(fromHalf);
    sws_freeContext(fromWindow);
    tjDestroy(tj);
  }
  // The scaler is made once per source size, as a caller would keep it.
  void resize(SwsContext*& s, const uint8_t* src, int w, int h) {
    if (!s)
      s = sws_getContext(w, h, AV_PIX_FMT_RGBA, kScreenW, kScreenH, out, SWS_BILINEAR, nullptr, nullptr,
                         nullptr);
    const uint8_t* in[1] = {src};
    const int inStride[1] = {w * 4};
    uint8_t* dst[1] = {frame.data()};
    const int dstStride[1] = {kScreenW * bytes};
    sws_scale(s, in, inStride, 0, h, dst, dstStride);
  }
  void firstScreen() {
    const auto& j = photo12();
    if (tjDecompress2(tj, j.data(), j.size(), half.data(), kW / 2, kW / 2 * 4, kH / 2, TJPF_RGBA, 0) != 0)
      std::printf("peer decode failed\n");
    resize(fromHalf, half.data(), kW / 2, kH / 2);
  }
  // libjpeg-turbo's crop and skip decode of the zoom window, then the resize.
  void zoomWindow() {
    qvbench::libjpegWindow(photo12(), kZoomX, kZoomY, kZoomW, kZoomH, 1, window);
    resize(fromWindow, window.data(), kZoomW, kZoomH);
  }
};

double psnrRgb(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  double se = 0;
  size_t n = 0;
  for (size_t i = 0; i < a.size(); i += 4)
    for (size_t k = 0; k < 3; ++k, ++n) {
      const double d = double(a[i + k]) - double(b[i + k]);
      se += d * d;
    }
  return se == 0 ? INFINITY : 10 * std::log10(255.0 * 255.0 / (se / double(n)));
}
#endif

}  // namespace

int main() {
#ifndef QV_SCREEN_PEERS
  std::printf("bench_screen: TurboJPEG or libswscale missing, no peer to compare with\n");
  return 0;
#else
  struct Target {
    const char* name;
    uint32_t mode;
    AVPixelFormat peer;
    int bytes;
  };
  const Target targets[] = {{"rgb565", 0x20u, AV_PIX_FMT_RGB565LE, 2}, {"rgba", 0x1004u, AV_PIX_FMT_RGBA, 4}};
  std::printf("picture %d x %d, %zu bytes; screen %d x %d\n", kW, kH, photo12().size(), kScreenW, kScreenH);
  for (const Target& t : targets) {
    Peer peer(t.peer, t.bytes);
    const double peerFirst = qvbench::bestOf([&] { peer.firstScreen(); }, 5);

    // First screen: a new decoder, indexed inside the render.
    const double first = qvbench::bestOf(
        [&] {
          Decoder d(photo12());
          Screen s(d.decoder, t.mode, t.bytes);
          s.render();
        },
        3);
    qvbench::printRatio(std::string("first_screen_") + t.name, first, peerFirst);

    Decoder d(photo12());
    Screen s(d.decoder, t.mode, t.bytes);
    s.render();
    const double warm = qvbench::bestOf([&] { s.render(); }, 5);
    qvbench::printRatio(std::string("warm_screen_") + t.name, warm, peerFirst);
    const uint32_t tiles = uint32_t(((kScreenW + 127) / 128) * ((kScreenH + 15) / 16));
    std::printf("%s: %.0f tiles per second warm; downscale at the source %u\n", t.name, tiles / warm,
                s.source->consumerPin->invScale >> 16);
    if (t.bytes == 4) {
      std::printf("rgba: first screen PSNR against the peer's frame %.2f dB\n", psnrRgb(s.pixels, peer.frame));
      s.report = false;
      const uint32_t allocs = allocationsOf([&] { s.render(); });
      s.report = true;
      qv::testhook::resetPeakBytes();
      const size_t before = qv::testhook::liveBytes();
      s.render();
      std::printf("rgba: %u allocations per warm render, peak heap %.1f KiB above the %.1f MiB held\n", allocs,
                  double(qv::testhook::peakBytes() - before) / 1024.0, double(before) / 1048576.0);
    }

    // The 4x zoom window in the bottom-right corner, warm.
    const double peerZoom = qvbench::bestOf([&] { peer.zoomWindow(); }, 5);
    // A negative pan moves the picture left and up: -100,000 shows its
    // bottom-right corner.
    s.setView(400, -IPLFADJUST_PAN_LIMIT, -IPLFADJUST_PAN_LIMIT);
    s.render();
    const double zoom = qvbench::bestOf([&] { s.render(); }, 5);
    std::printf("%s: zoom downscale at the source %u\n", t.name, s.source->consumerPin->invScale >> 16);
    {
      IplPoint a{0, 0}, b{kScreenW - 1, kScreenH - 1}, ia{}, ib{};
      IPLFAdjust_OnTransformCoordinate(s.adjust, &a, &ia);
      IPLFAdjust_OnTransformCoordinate(s.adjust, &b, &ib);
      std::printf("%s: zoom window at the source %d,%d .. %d,%d\n", t.name, ia.x, ia.y, ib.x, ib.y);
    }
    if (t.bytes == 4)
      std::printf("rgba: zoom window PSNR against the peer's frame %.2f dB\n", psnrRgb(s.pixels, peer.frame));
    qvbench::printRatio(std::string("zoom4x_window_") + t.name, zoom, peerZoom);

    // A 10-pixel pan of the zoomed screen through the pan cache, against a
    // full warm render; the pans go left and right in turn.
    IPLSinkMemory_enablePanCacheInPostRender(s.sink);
    s.render();
    int32_t pan[2] = {-IPLFADJUST_PAN_LIMIT, -IPLFADJUST_PAN_LIMIT};
    int sign = 1;
    int32_t moved = 0;
    const double panned = qvbench::bestOf(
        [&] {
          // Units per output pixel: 100,000 shift by about half the overflow.
          const auto* a = reinterpret_cast<const IPLFAdjust*>(s.adjust);
          const int64_t overflow = a->pictureWidth - kScreenW;
          int32_t want[2] = {int32_t(pan[0] + sign * (10 * 200000 / std::max<int64_t>(overflow, 1))), pan[1]};
          int32_t delta[2];
          IPLFAdjust_GetPanDelta(s.adjust, want, delta, 0);
          IPLSinkMemory_SetPanDelta(s.sink, delta[0], delta[1]);
          s.setView(400, want[0], want[1]);
          s.render();
          pan[0] = want[0];
          moved = delta[0];
          sign = -sign;
        },
        9);
    std::printf("%s: pan moved %d pixels\n", t.name, int(moved));
    const double full = qvbench::bestOf(
        [&] {
          IPLSinkMemory_InvalidatePanCache(s.sink);
          s.render();
        },
        5);
    qvbench::printRatio(std::string("pan10_") + t.name, panned, full);

    // The first screen from a preview of a quarter of the area, prepared
    // beforehand as a Kivo object's is; the main decoder stays unindexed.
    Decoder pv(preview());
    lojpeg_prepareDecoder(pv.decoder, nullptr);
    Decoder fresh(photo12());
    Screen ps(fresh.decoder, t.mode, t.bytes, pv.decoder);
    const double fromPreview = qvbench::bestOf([&] { ps.render(); }, 5);
    std::printf("%s: preview served: %s\n", t.name, lojpeg_isDecoderPrepared(fresh.decoder) ? "no" : "yes");
    qvbench::printRatio(std::string("preview_screen_") + t.name, fromPreview, peerFirst);
  }
  return 0;
#endif
}
