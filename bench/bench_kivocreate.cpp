// Kivo object creation against its peer in the same run: TurboJPEG's
// scaled decode of the main picture at 1/p (tjDecompress2) plus the encode
// of that preview at quality 85, 4:2:0 (tjCompress2), i.e. what
// `djpeg -scale 1/p | cjpeg` does. Cases on a 12 MP 4:2:0 q90 photograph:
// box 320 x 480 (p = 8) at index modes 0 and 5, box 1080 x 1920 (p = 2),
// and the progressive twin. Also reported: object bytes per megapixel
// against the estimate, and on 24 MP the iterator's step count and longest
// step against the estimate.
// Ends with one line per case: ratio <case> <ours_ms> <peer_ms> <ours/peer>.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "qvb/base/qvbiterator.h"
#include "qvb/metadata/kivo/kivo_object.h"
#include "qvf/base/qvberror.h"

#ifdef QV_HAVE_TURBOJPEG
#include <turbojpeg.h>
#endif

namespace {

using qvbench::bestOf;

struct Case {
  std::string name;
  const std::vector<uint8_t>* jpeg;
  uint32_t bw, bh, mode, p;
};

std::vector<uint8_t> create(const std::vector<uint8_t>& jpeg, uint32_t bw, uint32_t bh, uint32_t mode) {
  DTKivoOptions* o = nullptr;
  if (duvo_kivoCreateOptions(&o) != QVB_OK) std::exit(2);
  o->mode = mode;
  DTBuffer in{uint32_t(jpeg.size()), const_cast<uint8_t*>(jpeg.data())};
  DTKivo* k = nullptr;
  if (duvo_createKivoFromBuffer(&in, 1, bw, bh, o, &k, nullptr) != QVB_OK) std::exit(3);
  std::vector<uint8_t> bytes(k->data, k->data + k->size);
  duvo_destroyKivo(k);
  duvo_kivoDestroyOptions(o);
  return bytes;
}

#ifdef QV_HAVE_TURBOJPEG
double peer(const std::vector<uint8_t>& jpeg, uint32_t p) {
  tjhandle d = tjInitDecompress(), c = tjInitCompress();
  int w = 0, h = 0, sub = 0, cs = 0;
  tjDecompressHeader3(d, jpeg.data(), jpeg.size(), &w, &h, &sub, &cs);
  const int sw = int((w + p - 1) / p), sh = int((h + p - 1) / p);
  std::vector<uint8_t> rgb(size_t(sw) * sh * 3);
  const double t = bestOf([&] {
    if (tjDecompress2(d, jpeg.data(), jpeg.size(), rgb.data(), sw, 0, sh, TJPF_RGB, TJFLAG_FASTUPSAMPLE) != 0)
      std::exit(4);
    unsigned char* out = nullptr;
    unsigned long size = 0;
    if (tjCompress2(c, rgb.data(), sw, 0, sh, TJPF_RGB, &out, &size, TJSAMP_420, 85, 0) != 0) std::exit(5);
    tjFree(out);
  });
  tjDestroy(d);
  tjDestroy(c);
  return t;
}
#endif

}  // namespace

int main() {
  const int w = 4000, h = 3000;
  const std::vector<uint8_t> rgb = qvbench::photoRgb(w, h);
  const std::vector<uint8_t> base = qvbench::libjpegEncode(rgb, w, h, 90);
  const std::vector<uint8_t> prog = qvbench::libjpegEncode(rgb, w, h, 90, true);
  const Case cases[] = {{"create_box320x480_mode0", &base, 320, 480, 0, 8},
                        {"create_box320x480_mode5", &base, 320, 480, 5, 8},
                        {"create_box1080x1920_mode0", &base, 1080, 1920, 0, 2},
                        {"create_progressive_box320x480", &prog, 320, 480, 0, 8}};
  struct Line {
    std::string name;
    double ours, peer;
  };
  std::vector<Line> lines;
  for (const auto& c : cases) {
    std::vector<uint8_t> object;
    const double ours = bestOf([&] { object = create(*c.jpeg, c.bw, c.bh, c.mode); });
    DTKivoOptions* o = nullptr;
    duvo_kivoCreateOptions(&o);
    o->mode = c.mode;
    const DTSize size{w, h}, box{int32_t(c.bw), int32_t(c.bh)};
    const uint32_t estimate = duvo_estimateKivoSizeWithOptions(&size, &box, o);
    duvo_kivoDestroyOptions(o);
    std::printf("%s: object %zu bytes (%.0f per MP), estimate %u\n", c.name.c_str(), object.size(),
                double(object.size()) / 12.0, estimate);
#ifdef QV_HAVE_TURBOJPEG
    lines.push_back({c.name, ours, peer(*c.jpeg, c.p)});
#else
    lines.push_back({c.name, ours, 0});
#endif
  }

  // 24 MP through the iterator: steps, the longest one, the estimate.
  {
    const auto& photo = qvbench::photo24();
    DTBuffer in{uint32_t(photo.size()), const_cast<uint8_t*>(photo.data())};
    DTKivo* k = nullptr;
    DTIterator* it = nullptr;
    if (duvo_createKivoFromBuffer(&in, 1, 320, 480, nullptr, &k, &it) != QVB_OK) return 6;
    uint32_t estimate = 0, steps = 0;
    qvbiterator_estimateCount(it, &estimate);
    double longest = 0;
    DRESULT r;
    do {
      const auto t0 = std::chrono::steady_clock::now();
      r = qvbiterator_iterate(it);
      const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      if (s > longest) longest = s;
      ++steps;
    } while (r == QVB_OK);
    std::printf("24 MP iterator: %u steps, longest %.1f ms, estimate %u steps, result %d\n", steps,
                longest * 1e3, estimate, int(r));
    qvbiterator_destroy(it);
    duvo_destroyKivo(k);
  }
  for (const auto& l : lines) qvbench::printRatio(l.name, l.ours, l.peer);
  return 0;
}
