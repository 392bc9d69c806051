// GIF decoding: every frame of a 4000 x 3000 still and of a 200-frame
// 800 x 600 animation, next to giflib's DGifSlurp on the same files in the
// same run. giflib's encoder writes both files at start-up from the
// fixed-seed photograph-like picture (quantised to a 3-3-2 palette, so the
// LZW streams are as dense as a photograph makes them). Also measured: the
// creation walk alone (it reads the whole file to find the frames), and the
// peak memory of both sides (ours: the codec's oslmem blocks plus the one
// frame buffer the caller reuses; giflib: the heap growth at the end of
// DGifSlurp, which keeps every frame).
#include <benchmark/benchmark.h>

#include <gif_lib.h>
#include <malloc.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bench/bench_giflib.h"
#include "bench/bench_support.h"
#include "qvb/base/dtstream/dtstream.h"
#include "qvb/codecs/gif/qvbgif.h"
#include "qvf/base/qvberror.h"
#include "qvf/osil/oslmem_testhook.h"

namespace {

struct GifFile {
  const char* name;
  int w, h, frames;
  std::vector<uint8_t> bytes;
};

// giflib's encoder over windows of the picture (frame k starts k * 11
// pixels to the right and k * 5 down), 3-3-2 palette.
std::vector<uint8_t> encode(const std::vector<uint8_t>& rgb, int pw, int w, int h, int frames) {
  std::vector<uint8_t> out;
  int err = 0;
  GifFileType* gif = qvbench::gifOpen332(&out, w, h);
  std::vector<GifByteType> line(static_cast<size_t>(w));
  for (int f = 0; f < frames; ++f) {
    if (frames > 1) {
      GraphicsControlBlock gcb{DISPOSAL_UNSPECIFIED, false, 4, NO_TRANSPARENT_COLOR};
      GifByteType ext[4];
      const size_t n = EGifGCBToExtension(&gcb, ext);
      EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, int(n), ext);
    }
    EGifPutImageDesc(gif, 0, 0, w, h, false, nullptr);
    for (int y = 0; y < h; ++y) {
      const uint8_t* p = &rgb[(size_t(y + f * 5) * pw + size_t(f * 11)) * 3];
      for (int x = 0; x < w; ++x, p += 3) line[size_t(x)] = GifByteType((p[0] & 0xE0) | ((p[1] >> 3) & 0x1C) | (p[2] >> 6));
      EGifPutLine(gif, line.data(), w);
    }
  }
  EGifCloseFile(gif, &err);
  return out;
}

std::vector<GifFile>& files() {
  static std::vector<GifFile> f = [] {
    std::vector<GifFile> v;
    const std::vector<uint8_t> photo = qvbench::photoRgb(4000 + 200 * 11, 3000 + 200 * 5);
    const int pw = 4000 + 200 * 11;
    v.push_back({"still_4000x3000", 4000, 3000, 1, encode(photo, pw, 4000, 3000, 1)});
    v.push_back({"anim_800x600x200", 800, 600, 200, encode(photo, pw, 800, 600, 200)});
    return v;
  }();
  return f;
}

// Creation, then every frame into one reused buffer. Returns the codec's
// peak oslmem bytes.
size_t decodeOurs(const GifFile& file, bool frames, std::vector<uint8_t>& px) {
  DTBuffer buf{uint32_t(file.bytes.size()), const_cast<uint8_t*>(file.bytes.data())};
  qv::testhook::resetPeakBytes();
  const size_t before = qv::testhook::liveBytes();
  DTStream* s = nullptr;
  qvbcrt* crt = nullptr;
  QvbGifDecoder* d = nullptr;
  if (dtstream_createBufferStream(&buf, buf.size, &s) != QVB_OK || qvbcrt_create(&crt) != QVB_OK ||
      qvbgif_createDecoder(crt, s, &d) != QVB_OK) {
    std::fprintf(stderr, "creation failed\n");
    std::exit(1);
  }
  for (uint32_t i = 0; frames && i < qvbgif_getNumberOfFrames(d); ++i) {
    uint32_t remaining = qvbgif_getFrameWidth(d, i) * qvbgif_getFrameHeight(d, i);
    px.resize(size_t(remaining) * (d->compose ? 4 : 1));
    if (qvbgif_startLzwDecoding(crt, d, i) != QVB_OK || qvbgif_lzwDecode(crt, d, px.data(), &remaining) != QVB_OK) {
      std::fprintf(stderr, "frame %u failed\n", i);
      std::exit(1);
    }
    if (qvbgif_getImageType(d, i)) qvbgif_deinterlaceImage(d, i, px.data());
    benchmark::DoNotOptimize(px.data());
  }
  const size_t peak = qv::testhook::peakBytes() - before;
  qvbgif_destroyDecoder(d);
  qvbcrt_destroy(crt);
  dtstream_destroy(s);
  return peak;
}

// DGifSlurp of the whole file; returns the heap growth it held at its end.
size_t decodeGiflib(const GifFile& file) {
  const size_t before = mallinfo2().uordblks;
  qvbench::GifMemReader r{&file.bytes, 0};
  int err = 0;
  GifFileType* gif = DGifOpen(&r, qvbench::gifReadMem, &err);
  if (!gif || DGifSlurp(gif) != GIF_OK || gif->ImageCount != file.frames) {
    std::fprintf(stderr, "giflib failed\n");
    std::exit(1);
  }
  benchmark::DoNotOptimize(gif->SavedImages[0].RasterBits);
  const size_t held = mallinfo2().uordblks - before;
  DGifCloseFile(gif, &err);
  return held;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  std::vector<uint8_t> px;
  for (const GifFile& f : files()) {
    std::printf("%s: %d frame(s) of %dx%d, %zu bytes\n", f.name, f.frames, f.w, f.h, f.bytes.size());
    benchmark::RegisterBenchmark((std::string("ours/") + f.name).c_str(),
                                 [&f, &px](benchmark::State& st) {
                                   for (auto _ : st) decodeOurs(f, true, px);
                                 })
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark((std::string("giflib/") + f.name).c_str(),
                                 [&f](benchmark::State& st) {
                                   for (auto _ : st) decodeGiflib(f);
                                 })
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark((std::string("ours-walk/") + f.name).c_str(),
                                 [&f, &px](benchmark::State& st) {
                                   for (auto _ : st) decodeOurs(f, false, px);
                                 })
        ->Unit(benchmark::kMillisecond);
  }
  qvbench::RatioReporter rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  std::printf("\n");
  for (const GifFile& f : files()) {
    const size_t ours = decodeOurs(f, true, px);
    const size_t frameBuffer = size_t(f.w) * f.h;
    const size_t peer = decodeGiflib(f);
    std::printf("memory %s: ours %.1f KiB codec + %.1f MiB frame buffer, giflib %.1f MiB\n", f.name, ours / 1024.0,
                frameBuffer / 1048576.0, peer / 1048576.0);
    const auto walk = rep.seconds.find(std::string("ours-walk/") + f.name);
    if (walk != rep.seconds.end()) std::printf("creation walk %s: %.3f ms\n", f.name, walk->second * 1e3);
  }
  for (const GifFile& f : files()) {
    const auto a = rep.seconds.find(std::string("ours/") + f.name), b = rep.seconds.find(std::string("giflib/") + f.name);
    if (a == rep.seconds.end() || b == rep.seconds.end()) continue;
    std::printf("ratio %s %.3f %.3f %.3f\n", f.name, a->second * 1e3, b->second * 1e3, a->second / b->second);
  }
  benchmark::Shutdown();
  return 0;
}
