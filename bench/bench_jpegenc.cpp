// JPEG encoding of the shared 24-megapixel photograph-like picture (smooth
// shapes, texture and noise) at quality 90, 4:2:0, next to libjpeg-turbo's
// tjCompress2 on the same ARGB pixels. The library encodes
// from ARGB8888, AYUV4444 and planar YUV 4:2:0 tiles one MCU row high. At
// the end: time, file size and PSNR (both files decoded by libjpeg-turbo,
// against the source RGB) as ratios to libjpeg-turbo.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <jpeglib.h>

#include "bench/bench_support.h"
#include "qvb/base/dtstream/dtstream.h"
#include "qvb/base/qvbcrt.h"
#include "qvb/codecs/jpeg/qvbjpeg/encoder/lojpeg_encoder.h"
#include "qvf/base/qvberror.h"
#include "qvf/osil/oslmem.h"

#ifdef QV_HAVE_TURBOJPEG
#include <turbojpeg.h>
#endif

namespace {

// The tile and chroma arithmetic below relies on these sizes: both are even, so every chroma
// sample covers a full 2x2 block, and 4000 rows divide into exactly 250 tiles of 16.
constexpr int kW = 6000, kH = 4000, kQuality = 90;

// Every layout the encoders read, derived from the same rgb pixels. Here u and v are the
// quarter-size 4:2:0 planes, while ayuv carries chroma for each pixel.
struct Source {
  std::vector<uint8_t> rgb, argb, ayuv, y, u, v;
};

// Built on the first call and then shared. The encoders receive pointers into these vectors, so
// the contents must stay unchanged afterwards.
const Source& source() {
  static const Source s = [] {
    Source out;
    out.rgb = qvbench::photoRgb(kW, kH);
    const size_t n = size_t(kW) * kH;
    out.argb.resize(n * 4);
    out.ayuv.resize(n * 4);
    out.y.resize(n);
    std::vector<uint8_t> cb(n), cr(n);
    for (size_t i = 0; i < n; ++i) {
      const int r = out.rgb[3 * i], g = out.rgb[3 * i + 1], b = out.rgb[3 * i + 2];
      // 16.16 fixed point. The luma weights add up to 65536, so white gives exactly 255.
      const uint8_t yy = uint8_t((19595 * r + 38470 * g + 7471 * b + 32767) >> 16);
      // The chroma weights cancel out, so grey gives 128. The bias is 128 << 16 plus 0x7fff, not
      // 0x8000: pure blue then reaches 16777215 >> 16 = 255, where one more would give 256 and
      // wrap to 0 in the byte.
      const uint8_t u8 = uint8_t((32768 * b - 11056 * r - 21712 * g + 0x807fff) >> 16);
      const uint8_t v8 = uint8_t((32768 * r - 27440 * g - 5328 * b + 0x807fff) >> 16);
      // Alpha comes first in memory, which is the byte order TJPF_ARGB names for the peer.
      const uint8_t a[4] = {255, uint8_t(r), uint8_t(g), uint8_t(b)}, c[4] = {255, yy, u8, v8};
      std::memcpy(&out.argb[4 * i], a, 4);
      std::memcpy(&out.ayuv[4 * i], c, 4);
      out.y[i] = yy, cb[i] = u8, cr[i] = v8;
    }
    const int cw = kW / 2, ch = kH / 2;
    out.u.resize(size_t(cw) * ch);
    out.v.resize(out.u.size());
    for (int y = 0; y < ch; ++y)
      for (int x = 0; x < cw; ++x) {
        // Here a is the top left pixel of the 2x2 block and b the one below it. The + 2 rounds to
        // nearest: 1, 2, 2, 2 add up to 7, and 9 / 4 gives 2.
        const size_t a = size_t(2 * y) * kW + 2 * x, b = a + kW;
        out.u[size_t(y) * cw + x] = uint8_t((cb[a] + cb[a + 1] + cb[b] + cb[b + 1] + 2) / 4);
        out.v[size_t(y) * cw + x] = uint8_t((cr[a] + cr[a + 1] + cr[b] + cr[b + 1] + 2) / 4);
      }
    return out;
  }();
  return s;
}

// Last output of each encoder, keyed by benchmark name, kept so that main can compare sizes and
// PSNR after the timed runs.
std::map<std::string, std::vector<uint8_t>> files;

// One whole encode through the library into memory; the bytes in out.
bool encodeOurs(uint32_t mode, std::vector<uint8_t>& out) {
  const Source& s = source();
  // Allocated on each call, so the timed figure includes this buffer and the set-up and teardown
  // of all objects.
  DTBuffer buf{32u << 20, static_cast<uint8_t*>(oslmem_alloc(32u << 20))};
  DTStream* stream = nullptr;
  qvbcrt* crt = nullptr;
  LojpegEncoder* e = nullptr;
  DRESULT r = dtstream_createBufferStream(&buf, 0, &stream);
  if (r == QVB_OK) r = qvbcrt_create(&crt);
  if (r == QVB_OK) r = lojpeg_createSwEncoder(stream, &e);
  if (r == QVB_OK) r = lojpeg_setEncoderDefaultConfig(e, kW, kH, kQuality, LOJPEG_SAMPLING_420);
  if (r == QVB_OK) lojpeg_setEncoderInputColorMode(e, mode);
  if (r == QVB_OK) r = lojpeg_beginEncoding(crt, e);
  // With 4:2:0 an MCU is 16 rows high, hence the step. The first failing tile ends the loop, and r
  // carries the error past the remaining steps.
  for (uint32_t y = 0; r == QVB_OK && y < uint32_t(kH); y += 16) {
    LojpegEncoderTile t{};
    t.colorMode = mode;
    t.width = kW;
    t.height = std::min<uint32_t>(16, kH - y);
    if (mode == LOJPEG_INPUT_YUV420P) {
      t.planes[0] = {uint32_t(kW), &s.y[size_t(y) * kW]};
      // y is a multiple of 16, so y / 2 is exact: the tile at y = 16 starts at chroma row 8,
      // offset 8 * 3000 = 24000.
      t.planes[1] = {uint32_t(kW / 2), &s.u[size_t(y / 2) * (kW / 2)]};
      t.planes[2] = {uint32_t(kW / 2), &s.v[size_t(y / 2) * (kW / 2)]};
    } else {
      const auto& px = mode == LOJPEG_INPUT_ARGB8888 ? s.argb : s.ayuv;
      t.planes[0] = {uint32_t(kW) * 4, &px[size_t(y) * kW * 4]};
    }
    r = lojpeg_addIPLFilterBlock(crt, e, &t, kW);
  }
  if (r == QVB_OK) r = lojpeg_endEncoding(crt, e);
  // Stays 0 after a failure, which leaves out empty; main skips modes with an empty file.
  uint32_t n = 0;
  if (r == QVB_OK) dtstream_tell(stream, &n);
  // The bytes must be copied out before buf.data is freed below.
  out.assign(buf.data, buf.data + n);
  lojpeg_destroyEncoder(e);
  qvbcrt_destroy(crt);
  dtstream_destroy(stream);
  oslmem_free(buf.data);
  return r == QVB_OK;
}

void ours(benchmark::State& st, uint32_t mode, const std::string& name) {
  // Builds the picture before the loop, so that its cost stays out of the first iteration's time.
  source();
  std::vector<uint8_t> out;
  for (auto _ : st)
    if (!encodeOurs(mode, out)) st.SkipWithError("encode failed");
  files[name] = out;
  st.SetItemsProcessed(st.iterations() * int64_t(kW) * kH);
}

#ifdef QV_HAVE_TURBOJPEG
void turbo(benchmark::State& st) {
  const Source& s = source();
  tjhandle t = tjInitCompress();
  // A null pointer with size 0 lets tjCompress2 allocate the output. Later iterations hand the
  // same buffer back, so it is reused or grown, and one tjFree at the end suffices.
  unsigned char* jpeg = nullptr;
  unsigned long size = 0;
  for (auto _ : st) {
    if (tjCompress2(t, s.argb.data(), kW, kW * 4, kH, TJPF_ARGB, &jpeg, &size, TJSAMP_420, kQuality, 0) != 0)
      st.SkipWithError("libjpeg-turbo failed");
  }
  files["libjpeg-turbo"] = std::vector<uint8_t>(jpeg, jpeg + size);
  tjFree(jpeg);
  tjDestroy(t);
  st.SetItemsProcessed(st.iterations() * int64_t(kW) * kH);
}
#endif

// PSNR of a file decoded by libjpeg-turbo (RGB, no fancy upsampling)
// against the source.
double psnrOf(const std::vector<uint8_t>& jpeg) {
  jpeg_decompress_struct c;
  jpeg_error_mgr err;
  c.err = jpeg_std_error(&err);
  jpeg_create_decompress(&c);
  jpeg_mem_src(&c, jpeg.data(), static_cast<unsigned long>(jpeg.size()));
  jpeg_read_header(&c, TRUE);
  // Must come after jpeg_read_header, which sets the defaults, and before jpeg_start_decompress,
  // which acts on them.
  c.out_color_space = JCS_RGB;
  c.do_fancy_upsampling = FALSE;
  jpeg_start_decompress(&c);
  std::vector<uint8_t> rgb(size_t(kW) * kH * 3);
  // jpeg_read_scanlines advances output_scanline, so each pass writes the next row. The rgb buffer
  // is sized for kW x kH, so the file must have those dimensions.
  while (c.output_scanline < c.output_height) {
    JSAMPROW row = &rgb[size_t(c.output_scanline) * kW * 3];
    jpeg_read_scanlines(&c, &row, 1);
  }
  jpeg_finish_decompress(&c);
  jpeg_destroy_decompress(&c);
  const auto& src = source().rgb;
  double se = 0;
  // Summed in double: 72 million samples with squares up to 65025 can exceed 32 bits by far.
  for (size_t i = 0; i < src.size(); ++i) se += double(int(src[i]) - rgb[i]) * (int(src[i]) - rgb[i]);
  // The mean squared error is se / src.size(); an error of 6.5025 gives 10 * log10(10000) = 40 dB.
  return 10 * std::log10(255.0 * 255.0 * double(src.size()) / se);
}

// The name is the key that ties a mode together: it registers the benchmark and finds its entry in
// both files and rep.seconds.
const struct {
  const char* name;
  uint32_t mode;
} kModes[] = {{"ours/argb", LOJPEG_INPUT_ARGB8888},
              {"ours/ayuv", LOJPEG_INPUT_AYUV4444},
              {"ours/yuv420p", LOJPEG_INPUT_YUV420P}};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  for (const auto& m : kModes) {
    const std::string name = m.name;
    const uint32_t mode = m.mode;
    benchmark::RegisterBenchmark(name.c_str(), [mode, name](benchmark::State& st) { ours(st, mode, name); })
        ->Unit(benchmark::kMillisecond);
  }
#ifdef QV_HAVE_TURBOJPEG
  benchmark::RegisterBenchmark("libjpeg-turbo", turbo)->Unit(benchmark::kMillisecond);
#endif
  std::printf("picture: %dx%d, quality %d, 4:2:0\n", kW, kH, kQuality);
  qvbench::RatioReporter rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  // Either lookup can come up empty, when TurboJPEG is not built in or a benchmark filter leaves
  // the peer out, so each comparison below checks first.
  const auto peer = rep.seconds.find("libjpeg-turbo");
  const auto peerFile = files.find("libjpeg-turbo");
  const double peerPsnr = peerFile != files.end() ? psnrOf(peerFile->second) : 0;
  std::printf("\nagainst libjpeg-turbo (speed > 1 is faster; size < 1 is smaller; PSNR in dB):\n");
  if (peerFile != files.end())
    std::printf("  %-14s %zu bytes, PSNR %.2f\n", "libjpeg-turbo", peerFile->second.size(), peerPsnr);
  for (const auto& m : kModes) {
    const auto a = rep.seconds.find(m.name);
    const auto f = files.find(m.name);
    if (a == rep.seconds.end() || f == files.end() || f->second.empty()) continue;
    const double p = psnrOf(f->second);
    std::printf("  %-14s %.1f Mpix/s, %zu bytes, PSNR %.2f", m.name, kW * double(kH) / a->second / 1e6,
                f->second.size(), p);
    // Speed divides the peer's time by ours: 0.2 s against 0.1 s prints 2.00x. Size and PSNR are
    // ours over the peer's.
    if (peer != rep.seconds.end() && peerFile != files.end())
      std::printf("  | speed %.2fx, size %.3f, PSNR %.4f (%+.2f dB)", peer->second / a->second,
                  double(f->second.size()) / double(peerFile->second.size()), p / peerPsnr, p - peerPsnr);
    std::printf("\n");
  }
  std::printf("\n");
  if (peer != rep.seconds.end())
    for (const auto& m : kModes) {
      const auto a = rep.seconds.find(m.name);
      if (a != rep.seconds.end()) qvbench::printRatio(m.name, a->second, peer->second);
    }
  benchmark::Shutdown();
  return 0;
}
