// The Kivo preview encoder: a scanline processor that takes the rows of the
// main picture's whole-image decode, reduces them by a power of two and
// codes them as a 4:2:0 baseline JPEG whose first 607 bytes are the fixed
// template that the object leaves out; also the template itself and the
// placeholder picture.
//
// What is hard:
// - The reduction is split: the decoder reduces by up to 8 itself, a box
//   average here does the rest (row sums kept across deliveries, so the
//   groups the decoder delivers need not line up with the reduction).
// - Every MCU of the preview must be coded, also where the width or height
//   is not a multiple of 16: a band is padded by repeating its last column
//   and row, and the final partial band is coded at the finish.
// - A decode that stops early (a truncated picture) must not be reported
//   by the finish as the encoder's own failure: the decoder's code stands.
#include "qvb/metadata/kivo/kivo_preview.h"

#include <cstring>
#include <initializer_list>

#include "qvb/base/qvbcrt.h"
#include "qvb/codecs/jpeg/qvbjpeg/encoder/lojpeg_encoder.h"
#include "qvb/codecs/jpeg/qvbjpeg/encoder/qvbjpeg_writer.h"
#include "qvb/codecs/jpeg/qvbjpeg/header/qvbjpeg_header_internal.h"
#include "qvb/ipl/pixconv/scanline/qvbscanline.h"
#include "qvb/ipl/pixconv/scanline/qvbscanproc.h"
#include "qvb/metadata/kivo/kivo_io.h"
#include "qvb/metadata/kivo/kivo_object.h"
#include "qvf/base/qvberror.h"
#include "qvf/osil/oslmem.h"

void kivoScaleQuantTable(std::uint8_t out[64], const std::uint8_t base[64], std::uint32_t scale) {
  for (int k = 0; k < 64; ++k) {
    const std::uint64_t v = (std::uint64_t(base[k]) * scale + 50) / 100;
    out[k] = std::uint8_t(v == 0 ? 1 : v > 255 ? 255 : v);
  }
}

namespace qv::kivo {

namespace {

constexpr std::uint32_t kBand = 16;        // luma rows of one MCU row of the preview
constexpr std::uint32_t kChromaBand = 8;   // chroma rows of it
constexpr std::uint32_t kYuv420Mode = 0x111f;
constexpr std::uint32_t kDefaultQuality = 85;

// SOI, APP0 JFIF 1.1 (no units, density 1 x 1, no thumbnail).
constexpr std::uint8_t kJfif[20] = {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10, 'J',  'F',  'I',  'F',
                                    0x00, 0x01, 0x01, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00};
constexpr std::uint8_t kSosSegment[14] = {0xFF, 0xDA, 0x00, 0x0C, 0x03, 0x01, 0x00,
                                   0x02, 0x11, 0x03, 0x11, 0x00, 0x3F, 0x00};

}  // namespace

std::uint32_t previewQuantScale(std::uint32_t quality) {
  if (quality == 0) quality = kDefaultQuality;
  if (quality < 50) return 5000 / quality;
  if (quality <= 100) return 200 - 2 * quality;
  return 0;
}

bool isPreviewSampling(std::uint32_t id) {
  return id == LOJPEG_SAMPLING_420 || id == LOJPEG_SAMPLING_422 || id == LOJPEG_SAMPLING_444;
}

void buildPreviewHeader(std::uint32_t width, std::uint32_t height, std::uint32_t quality, std::uint32_t samplingId,
                        std::uint8_t out[607]) {
  std::uint8_t* p = out;
  std::memcpy(p, kJfif, sizeof kJfif);
  p += sizeof kJfif;
  // DQT: tables 0 and 1, 8-bit, zigzag order.
  const std::uint32_t scale = previewQuantScale(quality);
  *p++ = 0xFF, *p++ = 0xDB, *p++ = 0x00, *p++ = 0x84;
  const std::uint8_t* bases[2] = {qvbjpeg_luminanceQuantBase, qvbjpeg_chrominanceQuantBase};
  for (std::uint8_t t = 0; t < 2; ++t) {
    std::uint8_t scaled[64];
    kivoScaleQuantTable(scaled, bases[t], scale);
    *p++ = t;
    for (int n = 0; n < 64; ++n) p[qvbjpeg_detail::kZigzagOfNatural[n]] = scaled[n];
    p += 64;
  }
  // SOF0.
  const std::uint8_t sof[19] = {0xFF, 0xC0, 0x00, 0x11, 0x08, std::uint8_t(height >> 8), std::uint8_t(height),
                                std::uint8_t(width >> 8), std::uint8_t(width), 0x03,
                                0x01, std::uint8_t(samplingId >> 16), 0x00,
                                0x02, std::uint8_t(samplingId >> 8), 0x01,
                                0x03, std::uint8_t(samplingId), 0x01};
  std::memcpy(p, sof, sizeof sof);
  p += sizeof sof;
  // DHT: DC 0, AC 0, DC 1, AC 1 (length 418).
  *p++ = 0xFF, *p++ = 0xC4, *p++ = 0x01, *p++ = 0xA2;
  const struct {
    std::uint8_t tcth;
    const std::uint8_t* table;
    std::uint32_t size;
  } tables[4] = {{0x00, huffman_dc_luminance, sizeof huffman_dc_luminance},
                 {0x10, huffman_ac_luminance, sizeof huffman_ac_luminance},
                 {0x01, huffman_dc_chrominance, sizeof huffman_dc_chrominance},
                 {0x11, huffman_ac_chrominance, sizeof huffman_ac_chrominance}};
  for (const auto& t : tables) {
    *p++ = t.tcth;
    std::memcpy(p, t.table, t.size);
    p += t.size;
  }
  std::memcpy(p, kSosSegment, sizeof kSosSegment);
}

std::uint32_t reductionShift(std::uint64_t side, std::uint64_t box) {
  if (box == 0) return 0;
  std::uint32_t s = 0;
  // box x 2^(s+1) stays below 2^63 while it can still be at most side.
  while (s < 62 && (box << (s + 1)) >> (s + 1) == box && side >= (box << (s + 1))) ++s;
  return s;
}

}  // namespace qv::kivo

namespace {

using namespace qv::kivo;

// Box reduction of one plane by r in both directions, row by row: sums of
// r source rows are kept until the preview row is complete.
struct PlaneReducer {
  std::uint32_t srcWidth;
  std::uint32_t width;  // reduced
  std::uint32_t ratio;
  std::uint32_t rows;   // source rows summed so far
  std::uint32_t* sums;  // width entries (part of the context's block)
  const std::uint8_t* row;  // ratio 1: the row itself, copied by emit

  // Adds a source row; true when a reduced row is ready for emit.
  bool add(const std::uint8_t* __restrict src) {
    const std::uint32_t r = ratio;
    if (r == 1) {
      row = src;
      rows = 1;
      return true;
    }
    std::uint32_t* __restrict s = sums;
    for (std::uint32_t x = 0, at = 0; x < width; ++x, at += r) {
      const std::uint32_t end = at + r < srcWidth ? at + r : srcWidth;
      std::uint32_t v = 0;
      for (std::uint32_t i = at; i < end; ++i) v += src[i];
      s[x] += v;
    }
    return ++rows == r;
  }
  // Writes the mean of what was summed and starts the next row.
  void emit(std::uint8_t* __restrict dst) {
    const std::uint32_t r = ratio;
    if (r == 1) {
      std::memcpy(dst, row, width);
      rows = 0;
      return;
    }
    for (std::uint32_t x = 0; x < width; ++x) {
      const std::uint32_t at = x * r;
      const std::uint32_t cols = at + r < srcWidth ? r : srcWidth - at;
      const std::uint32_t n = cols * rows;
      dst[x] = std::uint8_t((sums[x] + n / 2) / n);
      sums[x] = 0;
    }
    rows = 0;
  }
};

struct PreviewProc {
  DTStream* stream;  // not owned
  std::uint32_t quality;
  std::uint32_t boxWidth, boxHeight;
  std::uint32_t width, height;  // of the preview
  std::uint32_t ratio;          // reduction done here
  std::uint32_t srcWidth, srcHeight;  // the picture at the decoder's scale
  std::uint32_t rowsSeen;             // source luma rows taken
  std::uint32_t paddedWidth;          // multiple of 16
  std::uint32_t yRows, cRows;         // rows of the current band
  std::uint32_t finished;
  QvbScanline* yuv;  // 4:2:0 conversion target
  LojpegEncoder* encoder;
  qvbcrt* crt;
  std::uint8_t* band;  // Y (paddedWidth x 16), then U and V (paddedWidth / 2 x 8)
  std::uint32_t* sums;
  PlaneReducer planes[3];
};

std::uint8_t* bandPlane(PreviewProc* c, std::uint32_t k) {
  const std::size_t y = std::size_t(c->paddedWidth) * kBand;
  const std::size_t chroma = std::size_t(c->paddedWidth / 2) * kChromaBand;
  return c->band + (k == 0 ? 0 : y + (k - 1) * chroma);
}

void releaseCoding(PreviewProc* c) {
  qvbcrt_destroy(c->crt);
  c->crt = nullptr;
  lojpeg_destroyEncoder(c->encoder);
  c->encoder = nullptr;
  qvbscanline_destroy(c->yuv);
  c->yuv = nullptr;
  oslmem_free(c->band);
  c->band = nullptr;
  oslmem_free(c->sums);
  c->sums = nullptr;
}

void previewDestroy(void* context) {
  auto* c = static_cast<PreviewProc*>(context);
  if (!c) return;
  releaseCoding(c);
  oslmem_free(c);
}

// Pads the band (last column and row repeated) and codes its MCU row.
DRESULT encodeBand(PreviewProc* c) {
  const std::uint32_t widths[3] = {c->width, (c->width + 1) / 2, (c->width + 1) / 2};
  const std::uint32_t strides[3] = {c->paddedWidth, c->paddedWidth / 2, c->paddedWidth / 2};
  const std::uint32_t filled[3] = {c->yRows, c->cRows, c->cRows};
  const std::uint32_t heights[3] = {kBand, kChromaBand, kChromaBand};
  for (std::uint32_t k = 0; k < 3; ++k) {
    std::uint8_t* p = bandPlane(c, k);
    const std::size_t st = strides[k];
    const std::uint32_t w = widths[k];
    if (filled[k] == 0) {
      std::memset(p, 128, st * heights[k]);
      continue;
    }
    for (std::uint32_t y = 0; y < filled[k]; ++y)
      if (w < st) std::memset(p + y * st + w, p[y * st + w - 1], st - w);
    for (std::uint32_t y = filled[k]; y < heights[k]; ++y) std::memcpy(p + y * st, p + (filled[k] - 1) * st, st);
  }
  LojpegEncoder* e = c->encoder;
  std::uint32_t saved[3];
  for (std::uint32_t k = 0; k < 3; ++k) {
    saved[k] = e->coders[k].rowPitch;
    e->coders[k].rowPitch = strides[k];
  }
  LojpegMcuEncoder* m = e->mcuEncoder;
  const DRESULT r = m->encodeRows(m->state, bandPlane(c, 0), bandPlane(c, 1), bandPlane(c, 2), c->paddedWidth / 16);
  for (std::uint32_t k = 0; k < 3; ++k) e->coders[k].rowPitch = saved[k];
  c->yRows = 0;
  c->cRows = 0;
  return r;
}

DRESULT previewStart(void* context, std::uint32_t width, std::uint32_t height, std::uint32_t maxScale,
                     std::uint32_t samplingCode, std::uint32_t* scaleOut) {
  auto* c = static_cast<PreviewProc*>(context);
  if (!c || !scaleOut || width == 0 || height == 0) return QVB_E_BAD_ARG;
  if (c->encoder) return QVB_E_WRONG_STATE;
  const std::uint64_t side = width > height ? width : height;
  const std::uint64_t box = c->boxWidth > c->boxHeight ? c->boxWidth : c->boxHeight;
  const std::uint32_t s = reductionShift(side, box);
  const std::uint64_t p = std::uint64_t(1) << s;
  c->width = std::uint32_t((width + p - 1) >> s);
  c->height = std::uint32_t((height + p - 1) >> s);
  const std::uint64_t top = maxScale ? maxScale : 1;
  const std::uint64_t scale = p >= 2 * top ? top : p;
  c->ratio = std::uint32_t(p / scale);
  c->srcWidth = std::uint32_t((width + scale - 1) / scale);
  c->srcHeight = std::uint32_t((height + scale - 1) / scale);
  c->rowsSeen = 0;
  c->yRows = c->cRows = 0;
  c->finished = 0;
  c->paddedWidth = (c->width + 15) & ~15u;

  std::uint32_t vmax = 1;
  for (const std::uint32_t shift : {16u, 8u, 0u, 24u}) {
    const std::uint32_t v = (samplingCode >> shift) & 15;
    if (v > vmax) vmax = v;
  }
  std::uint32_t bandRows = std::uint32_t(8 * vmax / scale);
  if (bandRows < kBand) bandRows = kBand;

  const std::uint32_t cw = (c->width + 1) / 2, srcCw = (c->srcWidth + 1) / 2;
  const std::size_t bandBytes = std::size_t(c->paddedWidth) * kBand + std::size_t(c->paddedWidth) * kChromaBand;
  DRESULT r = qvbscanline_createYuvPlanar(kPreviewSampling, c->srcWidth, bandRows, 0, &c->yuv);
  if (r == QVB_OK && !(c->band = static_cast<std::uint8_t*>(oslmem_alloc(bandBytes)))) r = QVB_E_NO_MEMORY;
  if (r == QVB_OK &&
      (oslmem_allocReset((std::size_t(c->width) + 2 * cw) * sizeof(std::uint32_t), reinterpret_cast<void**>(&c->sums)) !=
           QVB_OK ||
       !c->sums))
    r = QVB_E_NO_MEMORY;
  if (r == QVB_OK) {
    c->planes[0] = PlaneReducer{c->srcWidth, c->width, c->ratio, 0, c->sums, nullptr};
    c->planes[1] = PlaneReducer{srcCw, cw, c->ratio, 0, c->sums + c->width, nullptr};
    c->planes[2] = PlaneReducer{srcCw, cw, c->ratio, 0, c->sums + c->width + cw, nullptr};
  }
  LojpegMcuEncoder* m = nullptr;
  if (r == QVB_OK) r = lojpeg_createSwMcuEncoder(&m);
  if (r == QVB_OK) {
    r = lojpeg_createEncoder(c->stream, m, &c->encoder);
    if (r != QVB_OK) lojpeg_destroyMcuEncoder(m);
  }
  if (r == QVB_OK)
    r = lojpeg_setEncoderDefaultConfig(c->encoder, c->width, c->height, std::int32_t(c->quality), kPreviewSampling);
  if (r == QVB_OK) r = qvbcrt_create(&c->crt);
  if (r == QVB_OK) r = lojpeg_beginEncoding(c->crt, c->encoder);
  if (r != QVB_OK) {
    releaseCoding(c);
    return r;
  }
  *scaleOut = std::uint32_t(scale);
  return QVB_OK;
}

// Takes one reduced luma row into the band.
DRESULT emitLuma(PreviewProc* c) {
  if (c->yRows >= kBand) return QVB_E_WRONG_STATE;
  c->planes[0].emit(bandPlane(c, 0) + std::size_t(c->yRows) * c->paddedWidth);
  ++c->yRows;
  return QVB_OK;
}

// Takes one reduced row of each chroma plane into the band.
DRESULT emitChroma(PreviewProc* c) {
  if (c->cRows >= kChromaBand) return QVB_E_WRONG_STATE;
  const std::size_t at = std::size_t(c->cRows) * (c->paddedWidth / 2);
  c->planes[1].emit(bandPlane(c, 1) + at);
  c->planes[2].emit(bandPlane(c, 2) + at);
  ++c->cRows;
  return QVB_OK;
}

DRESULT takeChroma(PreviewProc* c, const std::uint8_t* u, const std::uint8_t* v) {
  const bool ready = c->planes[1].add(u);
  c->planes[2].add(v);
  return ready ? emitChroma(c) : QVB_OK;
}

DRESULT previewProcess(void* context, QvbScanline* collector) {
  auto* c = static_cast<PreviewProc*>(context);
  if (!c || !collector) return QVB_E_BAD_ARG;
  if (!c->encoder || c->finished) return QVB_E_WRONG_STATE;
  const std::int64_t at = collector->rowPosition;
  if (at < 0 || at >= std::int64_t(c->srcHeight) || collector->planes.height <= 0) return QVB_OK;
  std::uint32_t rows = std::uint32_t(collector->planes.height);
  if (rows > c->srcHeight - std::uint32_t(at)) rows = c->srcHeight - std::uint32_t(at);
  const DTBitmap* view = &collector->planes;
  if (std::uint32_t(view->mode) != kYuv420Mode) {
    qvbscanline_convert(collector, c->yuv);
    view = &c->yuv->planes;
    if (view->height > 0 && rows > std::uint32_t(view->height)) rows = std::uint32_t(view->height);
  }
  if (std::uint32_t(view->width) < c->srcWidth) return QVB_E_CORRUPT;
  const std::uint8_t* y = view->plane[0].data;
  const std::uint8_t* u = view->plane[1].data;
  const std::uint8_t* v = view->plane[2].data;
  const std::size_t ys = view->plane[0].stride, us = view->plane[1].stride, vs = view->plane[2].stride;
  for (std::uint32_t i = 0; i < rows; ++i) {
    if (((std::uint32_t(at) + i) & 1) == 0) {
      const std::size_t ci = i / 2;
      const DRESULT r = takeChroma(c, u + ci * us, v + ci * vs);
      if (r != QVB_OK) return r;
    }
    if (c->planes[0].add(y + i * ys)) {
      DRESULT r = emitLuma(c);
      if (r == QVB_OK && c->yRows == kBand && c->cRows == kChromaBand) r = encodeBand(c);
      if (r != QVB_OK) return r;
    }
  }
  c->rowsSeen = std::uint32_t(at) + rows;
  return QVB_OK;
}

DRESULT previewFinish(void* context) {
  auto* c = static_cast<PreviewProc*>(context);
  if (!c) return QVB_E_BAD_ARG;
  if (!c->encoder || c->finished) return QVB_OK;
  c->finished = 1;
  // A decode that stopped early leaves the preview unfinished: its own
  // code stands, the encoding is dropped.
  if (c->rowsSeen < c->srcHeight) return QVB_OK;
  DRESULT r = QVB_OK;
  if (c->planes[1].rows) r = emitChroma(c);
  if (r == QVB_OK && c->planes[0].rows) r = emitLuma(c);
  if (r == QVB_OK && c->yRows) r = encodeBand(c);
  if (r == QVB_OK) r = lojpeg_endEncoding(c->crt, c->encoder);
  lojpeg_destroyEncoder(c->encoder);
  c->encoder = nullptr;
  return r;
}

}  // namespace

DRESULT kivo_scanlineproc_create(DTStream* stream, std::uint32_t boxWidth, std::uint32_t boxHeight,
                                 std::uint32_t quality, QvbScanProc** out) {
  if (!out) return QVB_E_BAD_ARG;
  *out = nullptr;
  if (!stream || boxWidth == 0 || boxHeight == 0) return QVB_E_BAD_ARG;
  PreviewProc* c = nullptr;
  if (oslmem_allocReset(sizeof *c, reinterpret_cast<void**>(&c)) != QVB_OK || !c) return QVB_E_NO_MEMORY;
  c->stream = stream;
  c->quality = quality;
  c->boxWidth = boxWidth;
  c->boxHeight = boxHeight;
  const DRESULT r = qvbscanproc_create(c, previewDestroy, previewProcess, previewStart, previewFinish, out);
  if (r != QVB_OK) {
    previewDestroy(c);
    *out = nullptr;
  }
  return r;
}

namespace qv::kivo {

DRESULT makePlaceholder(std::uint32_t quality, DTBuffer** out) {
  if (!out) return QVB_E_BAD_ARG;
  *out = nullptr;
  DTBuffer* buffer = nullptr;
  DRESULT r = util_createBuffer(0, &buffer);
  if (r != QVB_OK) return r;
  DTStream* stream = nullptr;
  QvbScanProc* proc = nullptr;
  QvbScanline* pixel = nullptr;
  r = dtstream_createBufferStream(buffer, 0, &stream);
  if (r == QVB_OK) r = kivo_scanlineproc_create(stream, 1, 1, quality, &proc);
  std::uint32_t scale = 0;
  if (r == QVB_OK) r = proc->start(proc->context, 1, 1, 1, kPreviewSampling, &scale);
  if (r == QVB_OK) r = qvbscanline_createYuvPlanar(kPreviewSampling, 1, kBand, 0, &pixel);
  if (r == QVB_OK) {
    std::memset(pixel->planes.plane[0].data, 255, pixel->planes.plane[0].stride);
    pixel->rowPosition = 0;
    r = proc->process(proc->context, pixel);
  }
  if (r == QVB_OK) r = proc->finish(proc->context);
  std::uint32_t written = 0;
  if (r == QVB_OK) r = dtstream_tell(stream, &written);
  qvbscanline_destroy(pixel);
  qvbscanproc_destroy(proc);
  dtstream_destroy(stream);
  if (r == QVB_OK && written != DUVO_KIVO_PLACEHOLDER_BYTES) r = QVB_E_WRONG_STATE;
  if (r != QVB_OK) {
    util_destroyBuffer(buffer);
    return r;
  }
  buffer->size = written;
  *out = buffer;
  return QVB_OK;
}

}  // namespace qv::kivo
