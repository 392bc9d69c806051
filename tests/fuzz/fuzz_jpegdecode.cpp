// libFuzzer target over the whole JPEG decode through the public path: the
// header parse, the baseline or progressive context, qvbseqdec_jpegCreate at
// one of the four scales, and the decode steps to the end, fed whole or in
// chunks. Every input must end with a result code:
// never a crash, a hang (the steps are capped), a bad access, an unchecked
// allocation or a leak. The rows handed to the scanline processor are read
// whole, so a plane shorter than its description is found.
//
// Size cap: pictures of more than 2^22 output samples at the chosen scale
// are left after the header (their decoding is legal but slow; the bound on
// work per byte of data is the progressive tests' business).
// fuzz-modules: seqdec jpegprog
// fuzz-seeds: *.jpg
// fuzz-max-len: 65536
#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_support.h"
#include "support/chunk_feed.h"
#include "qvb/base/dtstream/dtstream.h"
#include "qvb/codecs/jpeg/qvbjpeg/header/qvbjpeg_header.h"
#include "qvb/codecs/jpeg/qvbjpeg/progressive/jprog.h"
#include "qvb/codecs/jpeg/qvbjpeg/seqdec/qvbseqdec.h"
#include "qvb/codecs/jpeg/qvbjpeg/seqdec/seqdec_jpeg_baseline.h"
#include "qvb/ipl/pixconv/scanline/qvbscanline.h"
#include "qvb/ipl/pixconv/scanline/qvbscanproc.h"
#include "qvf/base/qvberror.h"

namespace {

constexpr uint64_t kMaxOutputSamples = uint64_t(1) << 22;

struct Sink {
  uint32_t scale = 1;
  uint32_t sum = 0;
};

DRESULT sinkStart(void* ctx, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t* scaleOut) {
  *scaleOut = static_cast<Sink*>(ctx)->scale;
  return QVB_OK;
}

// Reads every sample of every delivered row of every plane.
DRESULT sinkProcess(void* ctx, QvbScanline* col) {
  auto* s = static_cast<Sink*>(ctx);
  const QvbScanlineComponents& comp = *col->components;
  for (uint32_t i = 0; i < comp.count && i < 4; ++i) {
    const uint32_t vr = comp.vRatio[i] ? comp.vRatio[i] : 1, hr = comp.hRatio[i] ? comp.hRatio[i] : 1;
    const uint32_t rows = (uint32_t(col->planes.height) + vr - 1) / vr;
    const uint32_t cols = (uint32_t(col->planes.width) + hr - 1) / hr;
    const uint8_t* p = col->planes.plane[i].data;
    for (uint32_t y = 0; y < rows; ++y)
      for (uint32_t x = 0; x < cols; ++x) s->sum += p[size_t(y) * col->planes.plane[i].stride + x];
  }
  return QVB_OK;
}

DRESULT sinkFinish(void*) { return QVB_OK; }
void sinkDestroy(void*) {}

// Steps an object until it finishes, fails or waits for data (1537, which
// the driver answers with more of the file). A step delivers at least one
// band of 16 output rows or waits for a piece of the file, so more steps
// than bands and pieces together is a hang.
DRESULT stepToEnd(QvbSeqDecoder* o, uint64_t* steps, uint64_t maxSteps) {
  uint32_t status = QVBSEQDEC_STATUS_AGAIN;
  DRESULT r = QVB_OK;
  while (status == QVBSEQDEC_STATUS_AGAIN) {
    if (++*steps > maxSteps) qvfuzz::Input::finding("the decode steps did not end");
    r = o->decode(o, &status);
    if (r != QVB_OK) return r;
  }
  return r;
}

// Whole input: the scaffold's driver. Fed input: a chunk stream in pieces
// of 1 to 64 bytes (by the file's size), which keeps what was added until
// it is consumed, as the library's streaming sources do. The starving
// stream of the scaffold hands out one piece per lock and drops it at the
// release; the JPEG readers ask for whole segments and 8 KiB refills and
// wait until they get them, so over that stream they never end.
void drive(qvfuzz::Input& in, const qvtest::StreamStep& step) {
  if (!in.fed()) {
    in.run(step);
    return;
  }
  qvtest::FeedOptions opt;
  opt.pieceSize = 1 + uint32_t(in.bytes().size() % 64);
  if (qvtest::feedChunks(in.bytes(), opt, step).stalled) qvfuzz::Input::finding("the fed decode stalled");
}

}  // namespace

QV_FUZZ_TARGET(in) {
  const std::vector<uint8_t>& file = in.bytes();
  if (file.empty()) return;
  // The header, whole, decides the path and the size cap.
  qvbjpegHeader* header = nullptr;
  if (qvbjpeg_createHeader(&header) != QVB_OK) return;
  {
    DTBuffer buf{uint32_t(file.size()), const_cast<uint8_t*>(file.data())};
    DTStream* hs = nullptr;
    if (dtstream_createBufferStream(&buf, buf.size, &hs) != QVB_OK) {
      qvbjpeg_destroyHeader(header);
      return;
    }
    const DRESULT r = qvbjpeg_parseHeader(hs, header, 0);
    dtstream_destroy(hs);
    if (r != QVB_OK) {
      qvbjpeg_destroyHeader(header);
      return;
    }
  }
  Sink sink;
  sink.scale = 1u << ((file.back() + file.size()) & 3);
  const uint64_t w = (uint64_t(header->width) + sink.scale - 1) / sink.scale;
  const uint64_t h = (uint64_t(header->height) + sink.scale - 1) / sink.scale;
  if (w * h > kMaxOutputSamples) {
    qvbjpeg_destroyHeader(header);
    return;
  }
  QvbScanProc* proc = nullptr;
  if (qvbscanproc_create(&sink, sinkDestroy, sinkProcess, sinkStart, sinkFinish, &proc) != QVB_OK) {
    qvbjpeg_destroyHeader(header);
    return;
  }
  QvbSeqDecoder* o = nullptr;
  uint64_t steps = 0;
  const uint64_t maxSteps = h / 16 + 2 * uint64_t(file.size()) + 4096;
  if (qvbjpeg_isProgressive(header)) {
    // The context parses its own header at creation, which is not
    // resumable: it is created over the whole file, and its stream is then
    // the input's (whole or fed) for the scan walk and the decode.
    DTBuffer buf{uint32_t(file.size()), const_cast<uint8_t*>(file.data())};
    DTStream* whole = nullptr;
    SeqdecJpegProgressiveContext* ctx = nullptr;
    if (dtstream_createBufferStream(&buf, buf.size, &whole) == QVB_OK &&
        seqdec_jpeg_progressive_create(whole, header, &ctx) == QVB_OK) {
      drive(in, [&](DTStream* s) -> DRESULT {
        if (!o) {
          ctx->stream = s;
          const DRESULT r = qvbseqdec_jpegCreate(proc, ctx, ctx->header, 1, 0, &o);
          if (r != QVB_OK) return r;
        }
        return stepToEnd(o, &steps, maxSteps);
      });
    }
    qvbseqdec_destroy(o);
    seqdec_jpeg_progressive_destroy(ctx);
    dtstream_destroy(whole);
  } else {
    SeqdecJpegContext* ctx = nullptr;
    drive(in, [&](DTStream* s) -> DRESULT {
      if (!ctx) {
        DRESULT r = seqdec_jpeg_baseline_create(s, header, &ctx);
        if (r != QVB_OK) return r;
        r = qvbseqdec_jpegCreate(proc, ctx, header, 1, 0, &o);
        if (r != QVB_OK) return r;
      }
      return o ? stepToEnd(o, &steps, maxSteps) : QVB_E_WRONG_STATE;
    });
    qvbseqdec_destroy(o);
    seqdec_jpeg_baseline_destroy(ctx);
  }
  qvbscanproc_destroy(proc);
  qvbjpeg_destroyHeader(header);
}
