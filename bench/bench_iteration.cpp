// Stepped loads of the iteration record against one plain read, in the same
// run: the 24-megapixel photograph (libjpeg, quality 90) loaded by path and
// by descriptor in budgeted steps of 1 and 8 ms (default 128 KiB chunks),
// from the prepared load to the final opening of the picture, against one
// fopen + fread of the whole file into a buffer (goal: at most 1.1x); the
// overshoot of each step past its budget (p50, p99) and the longest step,
// the final opening included (goal: under 16 ms, one display frame).
// The Java-stream load needs a JVM: bench_iteration_java.sh runs this
// program with a path to keep the picture at, then the harness's
// "iterbench" mode on it (the stream load against a Java read loop).
// Ends with one line per case: ratio <case> <ours_ms> <peer_ms> <ours/peer>.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "glue/iteration_load.h"
#include "glue/iteration_record.h"

namespace {

using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

// The peer: the whole file read at once.
double freadTime(const std::string& path) {
  return qvbench::bestOf([&] {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) std::abort();
    std::fseek(f, 0, SEEK_END);
    const long n = std::ftell(f);
    std::fseek(f, 0, SEEK_SET);
    // Not zeroed, as the record's own block is not.
    auto* bytes = static_cast<std::uint8_t*>(std::malloc(static_cast<std::size_t>(n)));
    if (!bytes || std::fread(bytes, 1, static_cast<std::size_t>(n), f) != static_cast<std::size_t>(n)) std::abort();
    std::free(bytes);
    std::fclose(f);
  });
}

struct Stepped {
  double totalMs = 1e30;
  std::vector<double> overshoot;  // of every step of the fastest run
  double longestMs = 0;
};

// A stepped load, best of five: its total time and its steps.
Stepped steppedLoad(const std::string& path, bool descriptor, jlong budget) {
  using namespace qv::glue;
  Stepped best;
  for (int rep = 0; rep < 5; ++rep) {
    Stepped run;
    ITEROBJ* r = createIterObj();
    const int fd = descriptor ? open(path.c_str(), O_RDONLY) : -1;
    const auto t0 = Clock::now();
    const jint prepared = descriptor ? loadDescriptor(nullptr, r, fd, true) : loadPath(nullptr, r, path.c_str(), true);
    if (prepared != kIterOk) std::abort();
    for (;;) {
      const auto s0 = Clock::now();
      const jint code = descriptor ? stepDescriptorRead(r, budget) : stepPathRead(r, budget);
      const double ms = msSince(s0);
      run.overshoot.push_back(std::max(0.0, ms - double(budget)));
      run.longestMs = std::max(run.longestMs, ms);
      if (code == kIterLoadDone) break;
      if (code != kIterOk) std::abort();
    }
    run.totalMs = msSince(t0);
    if (r->width != qvbench::kPhotoWidth) std::abort();
    releaseResource(nullptr, r);
    if (fd >= 0) close(fd);
    if (run.totalMs < best.totalMs) best = run;
  }
  return best;
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[std::min(v.size() - 1, static_cast<std::size_t>(p * double(v.size())))];
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::uint8_t>& jpeg = qvbench::photo24();
  // With a path: the picture is written there and kept for the Java run.
  const bool keep = argc > 1;
  const std::string path = keep ? argv[1] : "/tmp/bench_iteration_" + std::to_string(getpid()) + ".jpg";
  qvbench::writeAll(path, jpeg);
  std::printf("%dx%d q90 picture of %zu bytes\n", qvbench::kPhotoWidth, qvbench::kPhotoHeight, jpeg.size());
  const double peer = freadTime(path) * 1e3;
  struct Line {
    std::string name;
    double ours;
  };
  std::vector<Line> lines;
  for (bool descriptor : {false, true}) {
    for (jlong budget : {1, 8}) {
      const Stepped s = steppedLoad(path, descriptor, budget);
      const std::string name = std::string(descriptor ? "fd" : "path") + "_stepped_" + std::to_string(budget) + "ms";
      std::printf("%s: %.2f ms in %zu steps; overshoot p50 %.3f ms, p99 %.3f ms; longest step %.2f ms\n", name.c_str(),
                  s.totalMs, s.overshoot.size(), percentile(s.overshoot, 0.5), percentile(s.overshoot, 0.99),
                  s.longestMs);
      lines.push_back({name, s.totalMs});
    }
  }
  if (!keep) unlink(path.c_str());
  for (const Line& l : lines) qvbench::printRatio(l.name, l.ours / 1e3, peer / 1e3);
  return 0;
}
