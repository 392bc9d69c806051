// decode_jpeg: decodes a baseline or progressive JPEG file through the
// sequential decoder into an RGBA picture that fits a display box, and writes it as a PPM
// (.ppm) or PAM (any other name) file, or encodes it again as a baseline
// JPEG (.jpg, .jpeg) at a chosen quality, 4:2:0.
//
//   qv_decode_jpeg input.jpg output.ppm [boxWidth boxHeight]   (default 1024 768)
//   qv_decode_jpeg input.jpg output.jpg [boxWidth boxHeight [quality]]   (default 90)
//
// The picture is reduced by the largest of the decoder's four sizes (1, 1/2,
// 1/4, 1/8) that fits the box, or by 1/8 when none does. Only the library's
// public functions are used: a stream over the file, the baseline or the
// progressive decoder context (whichever the file needs), a bitmap scan
// target over our pixels, and the decoder object stepped until it is done.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "qvb/base/dtbitmap/dtbitmap.h"
#include "qvb/base/dtstream/dtstream.h"
#include "qvb/base/qvbcrt.h"
#include "qvb/codecs/jpeg/qvbjpeg/encoder/lojpeg_encoder.h"
#include "qvb/codecs/jpeg/qvbjpeg/header/qvbjpeg_header.h"
#include "qvb/codecs/jpeg/qvbjpeg/progressive/jprog.h"
#include "qvb/codecs/jpeg/qvbjpeg/seqdec/qvbseqdec.h"
#include "qvb/codecs/jpeg/qvbjpeg/seqdec/seqdec_jpeg_baseline.h"
#include "qvb/ipl/pixconv/scanline/qvbscanproc.h"
#include "qvf/base/qvberror.h"
#include "qvf/osil/oslmem.h"

namespace {

constexpr int32_t kRgba8888 = 0x1004;

uint32_t fitScale(uint32_t w, uint32_t h, uint32_t boxW, uint32_t boxH) {
  for (uint32_t s : {1u, 2u, 4u, 8u})
    if ((w + s - 1) / s <= boxW && (h + s - 1) / s <= boxH) return s;
  return 8;
}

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

bool endsWith(const char* s, const char* tail) {
  const size_t n = std::strlen(s), t = std::strlen(tail);
  return n >= t && std::strcmp(s + n - t, tail) == 0;
}

// Encodes RGBA pixels as a baseline JPEG through the library's encoder: ARGB
// tiles one MCU row high, into a memory stream written out at the end.
bool writeJpeg(const char* path, const std::vector<uint8_t>& rgba, uint32_t w, uint32_t h, int32_t quality) {
  std::vector<uint8_t> argb(rgba.size());
  for (size_t i = 0; i < rgba.size(); i += 4) {
    argb[i] = rgba[i + 3];
    std::memcpy(&argb[i + 1], &rgba[i], 3);
  }
  DTBuffer out{0, nullptr};
  DTStream* stream = nullptr;
  qvbcrt* crt = nullptr;
  LojpegEncoder* e = nullptr;
  DRESULT r = dtstream_createBufferStream(&out, 0, &stream);
  if (r == QVB_OK) r = qvbcrt_create(&crt);
  if (r == QVB_OK) r = lojpeg_createSwEncoder(stream, &e);
  if (r == QVB_OK) r = lojpeg_setEncoderDefaultConfig(e, w, h, quality, LOJPEG_SAMPLING_420);
  if (r == QVB_OK) lojpeg_setEncoderInputColorMode(e, LOJPEG_INPUT_ARGB8888);
  if (r == QVB_OK) r = lojpeg_beginEncoding(crt, e);
  const uint32_t mh = r == QVB_OK ? lojpeg_getEncoderMcuHeight(e) : 0;
  for (uint32_t y = 0; r == QVB_OK && y < h; y += mh) {
    const LojpegEncoderTile tile = {LOJPEG_INPUT_ARGB8888, w, h - y < mh ? h - y : mh,
                                    {{w * 4, &argb[size_t(y) * w * 4]}, {0, nullptr}, {0, nullptr}}};
    r = lojpeg_addIPLFilterBlock(crt, e, &tile, w);
  }
  if (r == QVB_OK) r = lojpeg_endEncoding(crt, e);
  uint32_t size = 0;
  if (r == QVB_OK) r = dtstream_tell(stream, &size);
  bool ok = r == QVB_OK;
  if (ok) {
    FILE* f = std::fopen(path, "wb");
    ok = f && std::fwrite(out.data, 1, size, f) == size;
    if (f) ok = std::fclose(f) == 0 && ok;
  } else {
    std::fprintf(stderr, "encoding failed (%d)\n", r);
  }
  lojpeg_destroyEncoder(e);
  qvbcrt_destroy(crt);
  dtstream_destroy(stream);
  oslmem_free(out.data);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  const bool toJpeg = argc >= 3 && (endsWith(argv[2], ".jpg") || endsWith(argv[2], ".jpeg"));
  if (argc != 3 && argc != 5 && !(argc == 6 && toJpeg)) {
    std::fprintf(stderr, "usage: %s input.jpg output.ppm|output.pam [boxWidth boxHeight]\n", argv[0]);
    std::fprintf(stderr, "       %s input.jpg output.jpg [boxWidth boxHeight [quality]]\n", argv[0]);
    return 2;
  }
  const int32_t quality = argc == 6 ? int32_t(std::strtol(argv[5], nullptr, 10)) : 90;
  if (quality < 1 || quality > 100) {
    std::fprintf(stderr, "the quality must lie in 1..100\n");
    return 2;
  }
  const uint32_t boxW = argc == 5 ? uint32_t(std::strtoul(argv[3], nullptr, 10)) : 1024;
  const uint32_t boxH = argc == 5 ? uint32_t(std::strtoul(argv[4], nullptr, 10)) : 768;
  if (boxW == 0 || boxH == 0) {
    std::fprintf(stderr, "the box must not be empty\n");
    return 2;
  }

  DTStream* stream = nullptr;
  DRESULT r = dtstream_createMemFileOrFileStream(argv[1], 32768, &stream);
  if (r != QVB_OK) {
    std::fprintf(stderr, "%s: cannot open (%d)\n", argv[1], r);
    return 1;
  }
  // The baseline context refuses a progressive frame (14); the progressive
  // context then reads the file from its start again.
  SeqdecJpegContext* context = nullptr;
  SeqdecJpegProgressiveContext* progressive = nullptr;
  r = seqdec_jpeg_baseline_create(stream, nullptr, &context);
  if (r == QVB_E_UNSUPPORTED_CODING) {
    r = dtstream_seek(stream, 0);
    if (r == QVB_OK) r = seqdec_jpeg_progressive_create(stream, nullptr, &progressive);
  }
  if (r != QVB_OK) {
    std::fprintf(stderr, "%s: not a JPEG this decoder takes (%d)\n", argv[1], r);
    dtstream_destroy(stream);
    return 1;
  }
  void* jpegContext = progressive ? static_cast<void*>(progressive) : static_cast<void*>(context);
  qvbjpegHeader* header = progressive ? progressive->header : context->header;
  const uint32_t w = qvbjpeg_getHeaderWidth(header), h = qvbjpeg_getHeaderHeight(header);
  const uint32_t scale = fitScale(w, h, boxW, boxH);
  const uint32_t ow = (w + scale - 1) / scale, oh = (h + scale - 1) / scale;

  std::vector<uint8_t> pixels(size_t(ow) * oh * 4);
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
  if (!done) std::fprintf(stderr, "%s: decoding failed (%d)\n", argv[1], r);
  qvbseqdec_destroy(decoder);
  qvbscanproc_destroy(proc);
  seqdec_jpeg_baseline_destroy(context);
  seqdec_jpeg_progressive_destroy(progressive);
  dtstream_destroy(stream);
  if (!done) return 1;
  if (toJpeg ? !writeJpeg(argv[2], pixels, ow, oh, quality) : !writePicture(argv[2], pixels, ow, oh)) {
    std::fprintf(stderr, "%s: cannot write\n", argv[2]);
    return 1;
  }
  std::printf("%s: %ux%u decoded at 1/%u into %ux%u -> %s\n", argv[1], w, h, scale, ow, oh, argv[2]);
  return 0;
}
