// GIF animation display: the time to show frame k of a 200-frame 800 x 600
// animation from scratch (frames 0 to k composed onto the canvas) and to
// show frame k + 1 after frame k (one frame's decode and draw), with the
// peak memory of the adapter; beside them, in the same run, giflib decoding
// the same frames (DGifGetLine, no composition: the peer's floor), and the
// step's cost per canvas pixel with its ratio to a memcpy of the canvas.
//
// The animation is what optimisers write: a full first frame, then frames
// of a sub-rectangle (a window that moves over a photograph-like picture)
// with a transparent index where the pixel did not change, disposal 1, so
// the canvas is ARGB and every frame is drawn over kept content.
#include <benchmark/benchmark.h>

#include <gif_lib.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bench/bench_giflib.h"
#include "bench/bench_support.h"
#include "qvb/base/dtstream/dtstream.h"
#include "qvb/codecs/gif/dtgif_internal.h"
#include "qvf/base/qvberror.h"
#include "qvf/osil/oslmem_testhook.h"

namespace {

constexpr int kW = 800, kH = 600, kFrames = 200, kShown = 100;
constexpr int kTransparent = 255;

// 3-3-2 index of a picture pixel (index 255 is kept for transparency).
uint8_t index332(const uint8_t* p) {
  const int i = (p[0] & 0xE0) | ((p[1] >> 3) & 0x1C) | (p[2] >> 6);
  return uint8_t(i == kTransparent ? kTransparent - 1 : i);
}

std::vector<uint8_t> encodeAnimation() {
  const int pw = kW + kFrames * 2, ph = kH + kFrames;
  const std::vector<uint8_t> rgb = qvbench::photoRgb(pw, ph);
  std::vector<uint8_t> out;
  int err = 0;
  GifFileType* gif = qvbench::gifOpen332(&out, kW, kH);
  std::vector<uint8_t> canvas(size_t(kW) * kH), line(kW);
  for (int f = 0; f < kFrames; ++f) {
    // Frame f shows the picture shifted by (2f, f) inside a 400 x 300 window
    // that moves across the screen; the rest stays as it was.
    const int fx = f == 0 ? 0 : (f * 7) % (kW - 400), fy = f == 0 ? 0 : (f * 3) % (kH - 300);
    const int fw = f == 0 ? kW : 400, fh = f == 0 ? kH : 300;
    GraphicsControlBlock gcb{DISPOSE_DO_NOT, false, 4, f == 0 ? NO_TRANSPARENT_COLOR : kTransparent};
    GifByteType ext[4];
    EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, int(EGifGCBToExtension(&gcb, ext)), ext);
    EGifPutImageDesc(gif, fx, fy, fw, fh, false, nullptr);
    for (int y = 0; y < fh; ++y) {
      for (int x = 0; x < fw; ++x) {
        const uint8_t v = index332(&rgb[(size_t(fy + y + f) * pw + size_t(fx + x + 2 * f)) * 3]);
        uint8_t& c = canvas[size_t(fy + y) * kW + size_t(fx + x)];
        line[size_t(x)] = f && c == v ? uint8_t(kTransparent) : v;
        c = v;
      }
      EGifPutLine(gif, line.data(), fw);
    }
  }
  EGifCloseFile(gif, &err);
  return out;
}

const std::vector<uint8_t>& animation() {
  static const std::vector<uint8_t> a = encodeAnimation();
  return a;
}

// The adapter's composition over a buffer stream of the animation.
struct Shower {
  Shower() : bytes(animation()) {
    buf = {uint32_t(bytes.size()), bytes.data()};
    if (dtstream_createBufferStream(&buf, buf.size, &s) != QVB_OK || qv::gif::composerInit(&rec, s) != QVB_OK ||
        qv::gif::composerHeaderStep(&rec) != QVB_DONE) {
      std::fprintf(stderr, "open failed\n");
      std::exit(1);
    }
  }
  ~Shower() {
    qv::gif::composerRelease(&rec);
    dtstream_destroy(s);
  }
  void show(uint32_t k) {
    rec.selected = k;
    DRESULT r = qv::gif::composerBeginPrepare(&rec);
    while (r == QVB_OK) r = qv::gif::composerStep(&rec);
    if (r != QVB_DONE || rec.decodeResult != QVB_OK) {
      std::fprintf(stderr, "frame %u failed: %d\n", k, int(r));
      std::exit(1);
    }
  }
  // Forgets the canvas: the next show composes from frame 0.
  void forget() { qv::gif::composerDropBuffers(&rec); }

  std::vector<uint8_t> bytes;
  DTBuffer buf{};
  DTStream* s = nullptr;
  qv::gif::GifComposer rec{};
};

// giflib decodes frames 0 to last (skipping none) into one buffer.
void giflibFrames(int last, std::vector<uint8_t>& px) {
  qvbench::GifMemReader r{&animation(), 0};
  int err = 0;
  GifFileType* gif = DGifOpen(&r, qvbench::gifReadMem, &err);
  int frame = 0;
  GifRecordType type;
  while (gif && frame <= last && DGifGetRecordType(gif, &type) == GIF_OK && type != TERMINATE_RECORD_TYPE) {
    if (type == IMAGE_DESC_RECORD_TYPE) {
      if (DGifGetImageDesc(gif) != GIF_OK) break;
      const int w = gif->Image.Width, h = gif->Image.Height;
      px.resize(size_t(w) * h);
      for (int y = 0; y < h; ++y) DGifGetLine(gif, &px[size_t(y) * w], w);
      ++frame;
    } else if (type == EXTENSION_RECORD_TYPE) {
      int code;
      GifByteType* ext;
      DGifGetExtension(gif, &code, &ext);
      while (ext) DGifGetExtensionNext(gif, &ext);
    }
  }
  benchmark::DoNotOptimize(px.data());
  DGifCloseFile(gif, &err);
  if (frame <= last) {
    std::fprintf(stderr, "giflib failed\n");
    std::exit(1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  std::printf("animation: %d frames of %dx%d, %zu bytes\n", kFrames, kW, kH, animation().size());
  Shower sh;
  std::vector<uint8_t> px;

  const double scratch = qvbench::bestOf([&] {
    sh.forget();
    sh.show(kShown);
  });
  const double giflibScratch = qvbench::bestOf([&] { giflibFrames(kShown, px); });
  // Every step k -> k + 1 through the animation, averaged.
  const double steps = qvbench::bestOf(
      [&] {
        sh.forget();
        sh.show(0);
        for (uint32_t k = 1; k < kFrames; ++k) sh.show(k);
      },
      3);
  const double first = qvbench::bestOf([&] {
    sh.forget();
    sh.show(0);
  });
  const double step = (steps - first) / (kFrames - 1);
  const double giflibAll = qvbench::bestOf([&] { giflibFrames(kFrames - 1, px); }, 3);
  const double giflibFirst = qvbench::bestOf([&] { giflibFrames(0, px); });
  const double giflibStep = (giflibAll - giflibFirst) / (kFrames - 1);

  std::vector<uint8_t> a(size_t(kW) * kH * 4, 1), b(a.size());
  const double copy = qvbench::bestOf([&] {
    for (int i = 0; i < 20; ++i) {
      std::memcpy(b.data(), a.data(), a.size());
      benchmark::DoNotOptimize(b.data());
      a[size_t(i)] ^= 1;
    }
  }) / 20;

  qv::testhook::resetPeakBytes();
  const size_t before = qv::testhook::liveBytes();
  sh.forget();
  sh.show(kShown);
  const size_t peak = qv::testhook::peakBytes() - before + sh.rec.canvasSize;

  std::printf("show frame %d from scratch: %.3f ms (giflib decoding frames 0-%d: %.3f ms)\n", kShown,
              scratch * 1e3, kShown, giflibScratch * 1e3);
  std::printf("show frame k+1 after frame k: %.3f ms (giflib one frame: %.3f ms)\n", step * 1e3, giflibStep * 1e3);
  std::printf("step per canvas pixel: %.2f ns; memcpy of the %d-byte canvas %.3f ms, step/memcpy %.1f\n",
              step * 1e9 / (kW * kH), kW * kH * 4, copy * 1e3, step / copy);
  std::printf("peak memory: %.2f MiB (canvas %.2f MiB + frame and save buffers, codec)\n", peak / 1048576.0,
              sh.rec.canvasSize / 1048576.0);
  qvbench::printRatio("scratch_frame100", scratch, giflibScratch);
  qvbench::printRatio("next_frame", step, giflibStep);
  benchmark::Shutdown();
  return 0;
}
