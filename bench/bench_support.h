// Helpers shared by the benchmark programs: best-of-N wall-clock timing, a
// console reporter that keeps each benchmark's time per iteration for the
// ratio printed at the end, and the 24-megapixel photograph-like test
// picture with its libjpeg-turbo encoding (the peer's own files).
//
// What is delicate: the picture must stay byte-for-byte what it was (a
// fixed-seed generator), or figures from different runs and programs stop
// being comparable; the peer encoder is plain libjpeg, never our encoder.
#ifndef QV_BENCH_SUPPORT_H
#define QV_BENCH_SUPPORT_H

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <jpeglib.h>

namespace qvbench {

// The shortest of reps runs of f, in seconds.
template <class F>
double bestOf(F&& f, int reps = 5) {
  using Clock = std::chrono::steady_clock;
  double b = 1e30;
  for (int i = 0; i < reps; ++i) {
    const auto t0 = Clock::now();
    f();
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    if (s < b) b = s;
  }
  return b;
}

// One line <label> <case> <a_ms> <b_ms> <a/b> (0 when b is not positive).
inline void printTimes(const char* label, const std::string& name, double aSeconds, double bSeconds) {
  std::printf("%s %s %.3f %.3f %.3f\n", label, name.c_str(), aSeconds * 1e3, bSeconds * 1e3,
              bSeconds > 0 ? aSeconds / bSeconds : 0.0);
}

// One summary line of a case: ratio <case> <ours_ms> <peer_ms> <ours/peer>
// (a time ratio: below 1, the library is faster).
inline void printRatio(const std::string& name, double oursSeconds, double peerSeconds) {
  printTimes("ratio", name, oursSeconds, peerSeconds);
}

// Two of the library's own ways compared (no peer, so no ratio line):
// own <case> <a_ms> <b_ms> <a/b>.
inline void printOwnRatio(const std::string& name, double aSeconds, double bSeconds) {
  printTimes("own", name, aSeconds, bSeconds);
}

// Records the time per iteration of every run by benchmark name, then
// prints as the console reporter does.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> seconds;
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs)
      if (r.run_type == Run::RT_Iteration && r.iterations > 0)
        seconds[r.benchmark_name()] = r.real_accumulated_time / static_cast<double>(r.iterations);
    ConsoleReporter::ReportRuns(runs);
  }
};

// Writes the bytes to a new file; exits on failure.
inline void writeAll(const std::string& path, const std::vector<uint8_t>& b) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) std::exit(1);
  std::fwrite(b.data(), 1, b.size(), f);
  std::fclose(f);
}

// The peer of the preview probes: open the file, read 64 KiB, close it.
inline double openAndRead64k(const std::string& path) {
  std::vector<uint8_t> buf(65536);
  return bestOf([&] {
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) std::exit(1);
    volatile size_t n = std::fread(buf.data(), 1, buf.size(), f);
    (void)n;
    std::fclose(f);
  }, 200);
}

// A w x h RGB picture with smooth shapes, fine texture and noise (fixed
// seed), like a photograph to the entropy coder.
inline std::vector<uint8_t> photoRgb(int w, int h) {
  std::vector<uint8_t> rgb(size_t(w) * h * 3);
  std::mt19937 rng(1234);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const double u = x / double(w), v = y / double(h);
      const double shape = std::sin(u * 9.0 + std::cos(v * 7.0) * 2.0) * std::cos(v * 5.0 - u * 3.0);
      const double texture = std::sin(x * 0.31) * std::sin(y * 0.27) * 18.0;
      const int n = int(rng() % 17) - 8;
      uint8_t* p = &rgb[(size_t(y) * w + x) * 3];
      p[0] = uint8_t(std::clamp(120 + shape * 90 + texture + n, 0.0, 255.0));
      p[1] = uint8_t(std::clamp(110 + std::sin(u * 4 + v * 6) * 70 + texture * 0.7 + n, 0.0, 255.0));
      p[2] = uint8_t(std::clamp(100 + v * 120 - shape * 40 + n, 0.0, 255.0));
    }
  return rgb;
}

// libjpeg's encoding of a w x h RGB picture at the given quality (its
// default 4:2:0 sampling), baseline or with its simple progression.
inline std::vector<uint8_t> libjpegEncode(const std::vector<uint8_t>& rgb, int w, int h, int quality,
                                          bool progressive = false) {
  jpeg_compress_struct c;
  jpeg_error_mgr err;
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  unsigned char* out = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&c, &out, &size);
  c.image_width = JDIMENSION(w);
  c.image_height = JDIMENSION(h);
  c.input_components = 3;
  c.in_color_space = JCS_RGB;
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, quality, TRUE);
  if (progressive) jpeg_simple_progression(&c);
  jpeg_start_compress(&c, TRUE);
  while (c.next_scanline < c.image_height) {
    JSAMPROW row = const_cast<JSAMPROW>(&rgb[size_t(c.next_scanline) * w * 3]);
    jpeg_write_scanlines(&c, &row, 1);
  }
  jpeg_finish_compress(&c);
  std::vector<uint8_t> file(out, out + size);
  jpeg_destroy_compress(&c);
  std::free(out);
  return file;
}

// libjpeg-turbo's best way to a window of a picture at 1/scale: the file
// in memory, header included, jpeg_crop_scanline to the window's columns
// (widened to the iMCU boundary by the library), jpeg_skip_scanlines over
// the rows above, the window's rows read as RGBA. The window's w x h pixels
// land in `rgba` (resized to fit).
inline void libjpegWindow(const std::vector<uint8_t>& jpeg, int x, int y, int w, int h, int scale,
                          std::vector<uint8_t>& rgba) {
  rgba.resize(size_t(w) * h * 4);
  jpeg_decompress_struct c;
  jpeg_error_mgr e;
  c.err = jpeg_std_error(&e);
  jpeg_create_decompress(&c);
  jpeg_mem_src(&c, jpeg.data(), (unsigned long)jpeg.size());
  jpeg_read_header(&c, TRUE);
  c.scale_num = 1;
  c.scale_denom = unsigned(scale);
  c.out_color_space = JCS_EXT_RGBA;
  jpeg_start_decompress(&c);
  JDIMENSION xo = JDIMENSION(x), wo = JDIMENSION(w);
  jpeg_crop_scanline(&c, &xo, &wo);
  if (y > 0) jpeg_skip_scanlines(&c, JDIMENSION(y));
  std::vector<uint8_t> row(size_t(wo) * 4);
  const size_t dx = size_t(x) - xo;
  for (int k = 0; k < h; ++k) {
    JSAMPROW r = row.data();
    jpeg_read_scanlines(&c, &r, 1);
    std::copy(row.begin() + long(dx * 4), row.begin() + long((dx + size_t(w)) * 4),
              rgba.begin() + long(size_t(k) * w * 4));
  }
  jpeg_abort_decompress(&c);
  jpeg_destroy_decompress(&c);
}

// The 24-megapixel 4:2:0 photograph of the decoder benchmarks: photoRgb at
// 6,000 x 4,000, libjpeg's baseline encoding at quality 90, made once.
inline constexpr int kPhotoWidth = 6000, kPhotoHeight = 4000;
inline const std::vector<uint8_t>& photo24() {
  static const std::vector<uint8_t> jpeg =
      libjpegEncode(photoRgb(kPhotoWidth, kPhotoHeight), kPhotoWidth, kPhotoHeight, 90);
  return jpeg;
}

// Runs a peer program (argv[0] looked up in PATH) with its output thrown
// away; false when it cannot run or fails.
inline bool runQuiet(const std::vector<std::string>& args) {
  const pid_t pid = fork();
  if (pid == 0) {
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 1), dup2(null, 2);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The plain bilinear resize peers pay for: 4-byte pixels, per output pixel
// and channel, 8-bit weights, no tables.
inline void bilinear4(const uint8_t* in, int iw, int ih, uint8_t* out, int ow, int oh) {
  const double sx = double(iw) / ow, sy = double(ih) / oh;
  for (int y = 0; y < oh; ++y) {
    const double fy = std::max(0.0, (y + 0.5) * sy - 0.5);
    const int y0 = std::min(int(fy), ih - 1), y1 = std::min(y0 + 1, ih - 1);
    const int wy = int((fy - int(fy)) * 256);
    for (int x = 0; x < ow; ++x) {
      const double fx = std::max(0.0, (x + 0.5) * sx - 0.5);
      const int x0 = std::min(int(fx), iw - 1), x1 = std::min(x0 + 1, iw - 1);
      const int wx = int((fx - int(fx)) * 256);
      for (int k = 0; k < 4; ++k) {
        const int a = in[(size_t(y0) * iw + x0) * 4 + k], b = in[(size_t(y0) * iw + x1) * 4 + k];
        const int c = in[(size_t(y1) * iw + x0) * 4 + k], d = in[(size_t(y1) * iw + x1) * 4 + k];
        const int top = a * (256 - wx) + b * wx, bottom = c * (256 - wx) + d * wx;
        out[(size_t(y) * ow + x) * 4 + k] = uint8_t((top * (256 - wy) + bottom * wy) >> 16);
      }
    }
  }
}

// The peers' resize of the session screens: 4-byte pixels, bilinear with
// 8-bit weights, column positions and weights once, then rows.
inline void resizeRgba(const uint8_t* in, int iw, int ih, uint8_t* out, int ow, int oh) {
  std::vector<int> x0(ow), wx(ow);
  for (int x = 0; x < ow; ++x) {
    const int fx = std::max(0, int(((2 * x + 1) * int64_t(iw) * 128) / ow - 128));
    x0[x] = std::min(fx >> 8, iw - 2);
    wx[x] = fx & 255;
  }
  for (int y = 0; y < oh; ++y) {
    const int fy = std::max(0, int(((2 * y + 1) * int64_t(ih) * 128) / oh - 128));
    const int r0 = std::min(fy >> 8, ih - 2), wy = fy & 255;
    const uint8_t* a = in + size_t(r0) * iw * 4;
    const uint8_t* b = a + size_t(iw) * 4;
    uint8_t* o = out + size_t(y) * ow * 4;
    for (int x = 0; x < ow; ++x)
      for (int k = 0; k < 4; ++k) {
        const int i = x0[x] * 4 + k;
        const int top = a[i] * (256 - wx[x]) + a[i + 4] * wx[x];
        const int bottom = b[i] * (256 - wx[x]) + b[i + 4] * wx[x];
        o[x * 4 + k] = uint8_t((top * (256 - wy) + bottom * wy) >> 16);
      }
  }
}

}  // namespace qvbench

#endif
