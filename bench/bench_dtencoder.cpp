// Encoding through the encoder object: the shared 24-megapixel picture at
// quality 90, 4:2:0, through dtencoder_encodeImage (ARGB, AYUV and planar
// 4:2:0 images) and through the encoder sink fed by the render engine in
// 128 x 16 tiles, next to libjpeg-turbo's tjCompress2 on the same ARGB
// pixels. At the end: time ratios, file sizes and PSNR (files decoded by
// libjpeg-turbo against the source RGB), then the PSNR at quality 100 per
// sampling against libjpeg-turbo's at the same quality and sampling.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <jpeglib.h>
#include <turbojpeg.h>

#include "bench/bench_support.h"
#include "qvb/base/dtimage/dtimage.h"
#include "qvb/base/dtstream/dtstream.h"
#include "qvb/codecs/encoder/dtencoder.h"
#include "qvb/codecs/jpeg/qvbjpeg/encoder/qvbjpeg_writer.h"
#include "qvb/ipl/engine/iplengine.h"
#include "qvb/ipl/engine/iplpins.h"
#include "qvb/ipl/sinks/iplsinkencoder.h"
#include "qvb/ipl/sources/iplsrc.h"
#include "qvf/base/qvberror.h"
#include "qvf/osil/oslmem.h"

namespace {

// Both sides are even, so 4:2:0 chroma is exactly 3000 x 2000 and the 2 x 2 averaging in images()
// never meets an odd edge. kW also serves as the row stride throughout, for the source and for
// decoded files.
constexpr int kW = 6000, kH = 4000, kQuality = 90;

// One picture in four layouts. `rgb` stays as the reference for psnrOf, while the three images are
// encoder inputs that live until the process ends, so callers only borrow them.
struct Images {
  std::vector<uint8_t> rgb;
  DTImage* argb = nullptr;
  DTImage* ayuv = nullptr;
  DTImage* yuv420 = nullptr;
};

// Fixed point with 16 fraction bits. The weights add up to 65536, so white gives (255 * 65536 +
// 32767) >> 16 = 255 and no clamp is needed.
uint8_t toY(int r, int g, int b) { return uint8_t((19595 * r + 38470 * g + 7471 * b + 32767) >> 16); }
// The negative weights sum to -32768, so any grey gives 0x807fff >> 16 = 128. The rounding term
// ends in 7fff rather than 8000 because pure blue then reaches 0xffffff >> 16 = 255; one more
// would make 256 and wrap to 0. The lowest case, r = g = 255 and b = 0, gives 65535 >> 16 = 0.
// toCr has the same bounds.
uint8_t toCb(int r, int g, int b) { return uint8_t((32768 * b - 11056 * r - 21712 * g + 0x807fff) >> 16); }
uint8_t toCr(int r, int g, int b) { return uint8_t((32768 * r - 27440 * g - 5328 * b + 0x807fff) >> 16); }

// Aborts on failure, so images() can write through the result without checking it.
DTImage* makeImage(int32_t mode) {
  DTImage* img = nullptr;
  if (util_createImage(nullptr, kW, kH, 0, mode, &img) != QVB_OK) std::abort();
  return img;
}

// Built on the first call and kept. Benchmarks therefore call this before their timed loop, or the
// first iteration would pay for making the picture.
const Images& images() {
  static const Images s = [] {
    Images out;
    out.rgb = qvbench::photoRgb(kW, kH);
    out.argb = makeImage(0x4);
    out.ayuv = makeImage(0x40);
    out.yuv420 = makeImage(0x111f);
    const size_t n = size_t(kW) * kH;
    std::vector<uint8_t> cb(n), cr(n);
    // The planar image is treated as one block without row padding: 24,000,000 bytes of Y, then
    // 6,000,000 of Cb and 6,000,000 of Cr. The packed images are likewise indexed by pixel number
    // alone, which needs rows of exactly kW * 4 bytes.
    uint8_t* y = out.yuv420->buffer->data;
    for (size_t i = 0; i < n; ++i) {
      const int r = out.rgb[3 * i], g = out.rgb[3 * i + 1], b = out.rgb[3 * i + 2];
      const uint8_t a[4] = {255, uint8_t(r), uint8_t(g), uint8_t(b)};
      const uint8_t c[4] = {255, toY(r, g, b), toCb(r, g, b), toCr(r, g, b)};
      std::memcpy(out.argb->buffer->data + 4 * i, a, 4);
      std::memcpy(out.ayuv->buffer->data + 4 * i, c, 4);
      // Chroma is kept at full size here because each 4:2:0 sample needs pixels from two rows, the
      // second not converted yet.
      y[i] = c[1], cb[i] = c[2], cr[i] = c[3];
    }
    const int cw = kW / 2, ch = kH / 2;
    uint8_t* u = y + n;
    uint8_t* v = u + size_t(cw) * ch;
    for (int yy = 0; yy < ch; ++yy)
      for (int x = 0; x < cw; ++x) {
        // `a` is the top left pixel of the 2 x 2 block and `b` the one below it. For x = 1, yy =
        // 1, a = 2 * 6000 + 2 = 12002 and b = 18002.
        const size_t a = size_t(2 * yy) * kW + 2 * x, b = a + kW;
        // Adding 2 rounds to nearest: 10, 11, 11, 11 sum to 43, and 45 / 4 = 11 where 43 / 4 would
        // give 10. The sum is done in int, so four bytes cannot overflow.
        u[size_t(yy) * cw + x] = uint8_t((cb[a] + cb[a + 1] + cb[b] + cb[b + 1] + 2) / 4);
        v[size_t(yy) * cw + x] = uint8_t((cr[a] + cr[a + 1] + cr[b] + cr[b + 1] + 2) / 4);
      }
    return out;
  }();
  return s;
}

// An output buffer made once, reused by every run (as tjCompress2 reuses
// its own).
struct Output {
  DTBuffer buf{48u << 20, static_cast<uint8_t*>(oslmem_alloc(48u << 20))};
  // Takes the stream's position as the file length, so call it after the encode and before the
  // stream is destroyed. The result is a copy because the next run overwrites `buf`.
  std::vector<uint8_t> bytes(DTStream* s) const {
    uint32_t n = 0;
    dtstream_tell(s, &n);
    return std::vector<uint8_t>(buf.data, buf.data + n);
  }
};
Output& output() {
  static Output o;
  return o;
}

// Each step runs only if the one before succeeded. On failure the outputs may be partly set, so
// callers start them at null and destroy both whatever the result.
DRESULT setup(DTStream** stream, DTEncoder** enc, int quality, uint32_t spacing) {
  DRESULT r = dtstream_createBufferStream(&output().buf, 0, stream);
  if (r == QVB_OK) r = dtlojpeg_createEncoder(*stream, enc);
  void* h = nullptr;
  // Quality and sampling belong to the JPEG encoder underneath the generic object, so its own
  // handle is fetched here and both are set before any image is encoded.
  if (r == QVB_OK) r = dtencoder_interfaceContext(*enc, LOJPEG_ENCODER_IID, &h);
  qvbjpegHeader* hdr = nullptr;
  if (r == QVB_OK) {
    lojpeg_getEncoderHeader(static_cast<LojpegEncoder*>(h), &hdr);
    r = qvbjpeg_setEncoderQuality(hdr, quality);
  }
  if (r == QVB_OK) r = lojpeg_setEncoderColorSpacing(static_cast<LojpegEncoder*>(h), spacing);
  return r;
}

// dtencoder_encodeImage of one image; the file's bytes in `out`.
bool encodeImage(const DTImage* img, int quality, uint32_t spacing, std::vector<uint8_t>* out) {
  DTStream* s = nullptr;
  DTEncoder* e = nullptr;
  DRESULT r = setup(&s, &e, quality, spacing);
  if (r == QVB_OK) r = dtencoder_encodeImage(e, img);
  // Timed loops pass a null `out`, which keeps this copy out of the measurement.
  if (r == QVB_OK && out) *out = output().bytes(s);
  dtencoder_destroy(e);
  dtstream_destroy(s);
  return r == QVB_OK;
}

// The AYUV image rendered by the engine (memory source) into the encoder
// sink in 128 x 16 tiles.
bool encodeThroughSink(std::vector<uint8_t>* out) {
  const DTImage* img = images().ayuv;
  DTStream* s = nullptr;
  DTEncoder* e = nullptr;
  IplEngine* engine = nullptr;
  DRESULT r = setup(&s, &e, kQuality, LOJPEG_SAMPLING_420);
  if (r == QVB_OK) r = ipl_createEngine(&engine);
  // The filters are constructed even if setup failed; the check below turns a null one into an
  // error, and the cleanup at the end tests each pointer again.
  IPLFilter* src = IPLSrcMemory_Construct();
  IPLFilter* sink = IPLSinkEncoder_Construct();
  if (r == QVB_OK && (!src || !sink)) r = QVB_E_NO_MEMORY;
  if (r == QVB_OK) {
    const IPLSrcMemoryParams sp{kW, kH, img->buffer->data, img->scanline, 0x40};
    // The sink is handed the encoder, but this function still destroys it, after the sink is gone.
    const IPLSinkEncoderParams kp{kW, kH, 0x40, e};
    r = src->SetParams(src, &sp);
    if (r == QVB_OK) r = sink->SetParams(sink, &kp);
    if (r == QVB_OK) r = ipl_connectPins(src, sink, 0);
    // The tile size is given as powers of two: 1 << 7 = 128 wide, 1 << 4 = 16 high.
    if (r == QVB_OK) r = ipl_render(engine, sink, 7, 4, IPL_ENGINE_QUALITY_ROUND);
  }
  if (r == QVB_OK && out) *out = output().bytes(s);
  // Teardown runs against the order of use: pins are disconnected while both filters exist, then
  // sink, source, engine, encoder and finally the stream the encoder writes to.
  if (sink) {
    ipl_disconnectAllFilters(sink);
    sink->Destruct(sink);
  }
  if (src) src->Destruct(src);
  ipl_destroyEngine(engine);
  dtencoder_destroy(e);
  dtstream_destroy(s);
  return r == QVB_OK;
}

// The last file of each benchmark, under the name it is registered with. main looks files and
// times up by the same strings, so a renamed case must change in every place.
std::map<std::string, std::vector<uint8_t>> files;

void BM_Image(benchmark::State& st, const DTImage* (*pick)(), const std::string& name) {
  const DTImage* img = pick();
  std::vector<uint8_t> out;
  for (auto _ : st)
    if (!encodeImage(img, kQuality, LOJPEG_SAMPLING_420, nullptr)) st.SkipWithError("encode failed");
  // One more encode outside the timing, just to keep the bytes for the size and PSNR table.
  encodeImage(img, kQuality, LOJPEG_SAMPLING_420, &out);
  files[name] = out;
}

void BM_Sink(benchmark::State& st) {
  images();
  for (auto _ : st)
    if (!encodeThroughSink(nullptr)) st.SkipWithError("render failed");
  std::vector<uint8_t> out;
  encodeThroughSink(&out);
  files["sink/ayuv"] = out;
}

// Untimed helper for the quality 100 table. A failure returns an empty vector, which psnrOf
// reports as 0 dB.
std::vector<uint8_t> turboEncode(int quality, int samp) {
  tjhandle t = tjInitCompress();
  unsigned char* jpeg = nullptr;
  unsigned long size = 0;
  std::vector<uint8_t> out;
  if (tjCompress2(t, images().argb->buffer->data, kW, kW * 4, kH, TJPF_ARGB, &jpeg, &size, samp, quality, 0) == 0)
    out.assign(jpeg, jpeg + size);
  tjFree(jpeg);
  tjDestroy(t);
  return out;
}

void BM_Turbo(benchmark::State& st) {
  images();
  tjhandle t = tjInitCompress();
  // Starting from null lets the first tjCompress2 allocate; later iterations pass the same pointer
  // back. It must be released with tjFree, after the copy into `files`.
  unsigned char* jpeg = nullptr;
  unsigned long size = 0;
  for (auto _ : st)
    if (tjCompress2(t, images().argb->buffer->data, kW, kW * 4, kH, TJPF_ARGB, &jpeg, &size, TJSAMP_420, kQuality,
                    0) != 0)
      st.SkipWithError("libjpeg-turbo failed");
  files["libjpeg-turbo"] = std::vector<uint8_t>(jpeg, jpeg + size);
  tjFree(jpeg);
  tjDestroy(t);
}

// PSNR of a file decoded by libjpeg-turbo (RGB, no fancy upsampling; grey
// files against the source's luma) against the source.
double psnrOf(const std::vector<uint8_t>& jpeg) {
  if (jpeg.empty()) return 0;
  jpeg_decompress_struct c;
  jpeg_error_mgr err;
  // The standard handler exits the process on a fatal error, which is why the calls below check
  // nothing.
  c.err = jpeg_std_error(&err);
  jpeg_create_decompress(&c);
  jpeg_mem_src(&c, jpeg.data(), static_cast<unsigned long>(jpeg.size()));
  jpeg_read_header(&c, TRUE);
  const bool grey = c.num_components == 1;
  // Output settings go between jpeg_read_header, which fills in defaults, and
  // jpeg_start_decompress, which fixes them.
  c.out_color_space = grey ? JCS_GRAYSCALE : JCS_RGB;
  c.do_fancy_upsampling = FALSE;
  jpeg_start_decompress(&c);
  const int comps = grey ? 1 : 3;
  std::vector<uint8_t> px(size_t(kW) * kH * comps);
  while (c.output_scanline < c.output_height) {
    // Rows are placed by kW, so the file must have the benchmark picture's dimensions.
    JSAMPROW row = &px[size_t(c.output_scanline) * kW * comps];
    jpeg_read_scanlines(&c, &row, 1);
  }
  jpeg_finish_decompress(&c);
  jpeg_destroy_decompress(&c);
  const auto& rgb = images().rgb;
  double se = 0;
  const size_t n = size_t(kW) * kH;
  for (size_t i = 0; i < n; ++i)
    for (int k = 0; k < comps; ++k) {
      const int want = grey ? toY(rgb[3 * i], rgb[3 * i + 1], rgb[3 * i + 2]) : rgb[3 * i + k];
      const double d = want - px[i * comps + k];
      se += d * d;
    }
  // The mean is over samples, not pixels. An error of 1 in every sample gives 10 * log10(65025),
  // about 48.13 dB.
  return 10 * std::log10(255.0 * 255.0 * double(n * comps) / se);
}

const DTImage* pickArgb() { return images().argb; }
const DTImage* pickAyuv() { return images().ayuv; }
const DTImage* pickYuv420() { return images().yuv420; }

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  const struct {
    const char* name;
    const DTImage* (*pick)();
  } cases[] = {{"image/argb", pickArgb}, {"image/ayuv", pickAyuv}, {"image/yuv420p", pickYuv420}};
  for (const auto& c : cases) {
    const std::string name = c.name;
    auto pick = c.pick;
    // `pick` and `name` are captured by value because the lambda runs later, after this loop's
    // locals are gone.
    benchmark::RegisterBenchmark(name.c_str(), [pick, name](benchmark::State& st) { BM_Image(st, pick, name); })
        ->Unit(benchmark::kMillisecond);
  }
  benchmark::RegisterBenchmark("sink/ayuv", BM_Sink)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("libjpeg-turbo", BM_Turbo)->Unit(benchmark::kMillisecond);
  std::printf("picture: %dx%d, quality %d, 4:2:0\n", kW, kH, kQuality);
  qvbench::RatioReporter rep;
  benchmark::RunSpecifiedBenchmarks(&rep);

  const auto peer = rep.seconds.find("libjpeg-turbo");
  const auto peerFile = files.find("libjpeg-turbo");
  const double peerPsnr = peerFile != files.end() ? psnrOf(peerFile->second) : 0;
  std::printf("\nfiles (size and PSNR against libjpeg-turbo's):\n");
  if (peerFile != files.end()) std::printf("  %-14s %zu bytes, PSNR %.2f dB\n", "libjpeg-turbo", peerFile->second.size(), peerPsnr);
  const char* names[] = {"image/argb", "image/ayuv", "image/yuv420p", "sink/ayuv"};
  for (const char* n : names) {
    const auto f = files.find(n);
    // A command-line filter can leave cases out, so every lookup tolerates a missing entry.
    if (f == files.end() || f->second.empty() || peerFile == files.end()) continue;
    const double p = psnrOf(f->second);
    std::printf("  %-14s %zu bytes (%.3f), PSNR %.2f dB (%+.2f)\n", n, f->second.size(),
                double(f->second.size()) / double(peerFile->second.size()), p, p - peerPsnr);
  }

  // Quality 100 per sampling, from ARGB (grey: the luma of the same pixels).
  std::printf("\nquality 100 (PSNR, ours against libjpeg-turbo):\n");
  // Each row pairs the two libraries' constants for one sampling; a mismatch would compare
  // different chroma resolutions.
  const struct {
    const char* name;
    uint32_t spacing;
    int samp;
  } q100[] = {{"4:2:0", LOJPEG_SAMPLING_420, TJSAMP_420},
              {"4:2:2", LOJPEG_SAMPLING_422, TJSAMP_422},
              {"4:4:4", LOJPEG_SAMPLING_444, TJSAMP_444},
              {"grey", LOJPEG_SAMPLING_GREY, TJSAMP_GRAY}};
  for (const auto& c : q100) {
    std::vector<uint8_t> ours;
    encodeImage(images().argb, 100, c.spacing, &ours);
    const double a = psnrOf(ours), b = psnrOf(turboEncode(100, c.samp));
    std::printf("  %-6s ours %.2f dB, libjpeg-turbo %.2f dB (%+.2f)\n", c.name, a, b, a - b);
  }
  std::printf("\n");
  // Time ratios need the libjpeg-turbo run as divisor, and without it none are printed.
  if (peer != rep.seconds.end())
    for (const char* n : names) {
      const auto a = rep.seconds.find(n);
      if (a != rep.seconds.end()) qvbench::printRatio(n, a->second, peer->second);
    }
  benchmark::Shutdown();
  return 0;
}
