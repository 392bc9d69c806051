// region_jpeg: one window of a JPEG picture through the random-access
// decoder, timed next to the sequential decode of the whole picture at the
// same scale.
//
//   qv_region_jpeg input.jpg output.ppm x,y,w,h [scale]   (scale 1, 2, 4 or 8; default 1)
//
// It builds the index over the file, decodes only the window (at 1/scale of
// the picture) into RGBA, writes it as a PPM (.ppm) or PAM (any other name)
// file, and prints the times of the index build, the region and the full
// sequential decode, with the largest difference from the same pixels of
// the full decode (which holds the whole reduced picture: this program
// measures, qv_decode_jpeg is the one that decodes band by band).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "qvb/base/dtbitmap/dtbitmap.h"
#include "qvb/base/dtstream/dtstream.h"
#include "qvb/codecs/jpeg/qvbjpeg/header/qvbjpeg_header.h"
#include "qvb/codecs/jpeg/qvbjpeg/progressive/jprog.h"
#include "qvb/codecs/jpeg/qvbjpeg/seqdec/qvbseqdec.h"
#include "qvb/codecs/jpeg/qvbjpeg/seqdec/seqdec_jpeg_baseline.h"
#include "qvb/codecs/jpeg/randomaccess/lojpeg_index.h"
#include "qvb/codecs/jpeg/randomaccess/lojpeg_region.h"
#include "qvb/ipl/pixconv/scanline/qvbscanproc.h"
#include "qvf/base/qvberror.h"
#include "examples/jpeg_open.h"

namespace {

constexpr int32_t kRgba8888 = 0x1004;

bool writePicture(const char* path, const std::vector<uint8_t>& rgba, uint32_t w, uint32_t h) {
  FILE* f = std::fopen(path, "wb");
  if (!f) return false;
  const size_t n = std::strlen(path);
  const bool ppm = n >= 4 && std::strcmp(path + n - 4, ".ppm") == 0;
  bool ok;
  if (ppm) {
    std::fprintf(f, "P6\n%u %u\n255\n", w, h);
    std::vector<uint8_t> rgb(size_t(w) * h * 3);
    for (size_t i = 0, j = 0; i < rgb.size(); i += 3, j += 4) std::memcpy(&rgb[i], &rgba[j], 3);
    ok = std::fwrite(rgb.data(), 1, rgb.size(), f) == rgb.size();
  } else {
    std::fprintf(f, "P7\nWIDTH %u\nHEIGHT %u\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n", w, h);
    ok = std::fwrite(rgba.data(), 1, rgba.size(), f) == rgba.size();
  }
  return std::fclose(f) == 0 && ok;
}

// The whole picture through the sequential decoder at 1/scale.
struct Whole {
  uint32_t width = 0, height = 0, scale = 0, ow = 0, oh = 0;
  std::vector<uint8_t> pixels;  // RGBA
};

bool decodeSequential(const char* path, uint32_t scale, Whole* out) {
  SequentialJpeg jpeg;
  if (!openSequentialJpeg(path, &jpeg)) return false;
  void* jpegContext = jpeg.jpegContext();
  qvbjpegHeader* header = jpeg.header();
  DRESULT r = QVB_OK;
  const uint32_t w = qvbjpeg_getHeaderWidth(header), h = qvbjpeg_getHeaderHeight(header);
  const uint32_t ow = (w + scale - 1) / scale, oh = (h + scale - 1) / scale;
  out->width = w, out->height = h, out->scale = scale, out->ow = ow, out->oh = oh;
  std::vector<uint8_t>& pixels = out->pixels;
  pixels.assign(size_t(ow) * oh * 4, 0);
  DTBitmap target;
  QvbScanProc* proc = nullptr;
  QvbSeqDecoder* decoder = nullptr;
  r = dtbitmaputil_initFromData(pixels.data(), int32_t(ow), int32_t(oh), ow * 4, kRgba8888, &target);
  if (r == QVB_OK) r = qvbbitmapscanproc_create(&target, &proc);
  if (r == QVB_OK) r = qvbseqdec_jpegCreate(proc, jpegContext, header, 1, 0, &decoder);
  uint32_t status = QVBSEQDEC_STATUS_AGAIN;
  while (r == QVB_OK && status == QVBSEQDEC_STATUS_AGAIN) {
    if (decoder->preStep) decoder->preStep(decoder);
    r = decoder->decode(decoder, &status);
  }
  const bool done = r == QVB_OK && status == QVBSEQDEC_STATUS_DONE;
  if (!done) std::fprintf(stderr, "%s: decoding failed (%d)\n", path, r);
  qvbseqdec_destroy(decoder);
  qvbscanproc_destroy(proc);
  return done;
}

double msSince(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// The window through the random-access
// decoder (index built over the file, a cache sized to the window), timed
// next to the sequential decode of the whole picture at that scale, with
// the largest difference from the same pixels of the whole decode.
int regionMode(const char* in, const char* outPath, const DTRect& rc, uint32_t scale) {
  DTStream* stream = nullptr;
  DRESULT r = dtstream_createMemFileOrFileStream(in, 32768, &stream);
  if (r != QVB_OK) {
    std::fprintf(stderr, "%s: cannot open (%d)\n", in, r);
    return 1;
  }
  LojpegDecoder* d = nullptr;
  auto t0 = std::chrono::steady_clock::now();
  r = lojpeg_createDecoder(stream, nullptr, 0, &d);
  if (r == QVB_OK) r = lojpeg_prepareDecoder(d, nullptr);
  const double indexMs = msSince(t0);
  if (r == QVB_E_UNEXPECTED_END) r = QVB_OK;  // usable: the rest is grey
  uint64_t indexBytes = 0;
  if (r == QVB_OK)
    indexBytes = uint64_t(d->mcuCount) * 2 + (uint64_t(d->dataUnitCount) + 1) * 2 + d->dataUnitCount +
                 uint64_t(d->segmentCapacity) * sizeof(LojpegSegment);
  if (r == QVB_OK) r = lojpeg_setCacheSizeInPixels(d, uint32_t(rc.width) * uint32_t(rc.height) * 2u, scale);
  std::vector<uint8_t> pixels(size_t(rc.width) * rc.height * 4, 0);
  DTBitmap b{};
  b.mode = kRgba8888;
  b.width = rc.width;
  b.height = rc.height;
  b.plane[0] = {uint32_t(rc.width) * 4u, pixels.data()};
  t0 = std::chrono::steady_clock::now();
  if (r == QVB_OK) r = lojpeg_getRegionScaledClipped(d, &rc, scale, &b);
  const double regionMs = msSince(t0);
  lojpeg_destroyDecoder(d);
  dtstream_destroy(stream);
  if (r != QVB_OK) {
    std::fprintf(stderr, "%s: region decoding failed (%d)\n", in, r);
    return 1;
  }
  Whole whole;
  t0 = std::chrono::steady_clock::now();
  if (!decodeSequential(in, scale, &whole)) return 1;
  const double fullMs = msSince(t0);
  int worst = 0;
  for (int32_t y = 0; y < rc.height; ++y)
    for (int32_t x = 0; x < rc.width; ++x) {
      const int64_t px = int64_t(rc.x) + x, py = int64_t(rc.y) + y;
      if (px < 0 || py < 0 || px >= whole.ow || py >= whole.oh) continue;
      for (int c = 0; c < 3; ++c) {
        const int diff = std::abs(int(pixels[(size_t(y) * rc.width + x) * 4 + c]) -
                                  int(whole.pixels[(size_t(py) * whole.ow + px) * 4 + c]));
        if (diff > worst) worst = diff;
      }
    }
  if (!writePicture(outPath, pixels, uint32_t(rc.width), uint32_t(rc.height))) {
    std::fprintf(stderr, "%s: cannot write\n", outPath);
    return 1;
  }
  std::printf("%s: %ux%u, window %d,%d %dx%d at 1/%u -> %s\n", in, whole.width, whole.height, rc.x, rc.y,
              rc.width, rc.height, scale, outPath);
  std::printf("index %.2f ms (%llu bytes), region %.2f ms, full sequential decode %.2f ms, largest difference %d\n",
              indexMs, (unsigned long long)indexBytes, regionMs, fullMs, worst);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  DTRect rc{};
  uint32_t scale = 1;
  if ((argc != 4 && argc != 5) || std::sscanf(argv[3], "%d,%d,%d,%d", &rc.x, &rc.y, &rc.width, &rc.height) != 4 ||
      rc.width <= 0 || rc.height <= 0) {
    std::fprintf(stderr, "usage: %s input.jpg output.ppm|output.pam x,y,w,h [scale]\n", argv[0]);
    return 2;
  }
  if (argc == 5) scale = uint32_t(std::strtoul(argv[4], nullptr, 10));
  if (scale != 1 && scale != 2 && scale != 4 && scale != 8) {
    std::fprintf(stderr, "the scale must be 1, 2, 4 or 8\n");
    return 2;
  }
  return regionMode(argv[1], argv[2], rc, scale);
}
