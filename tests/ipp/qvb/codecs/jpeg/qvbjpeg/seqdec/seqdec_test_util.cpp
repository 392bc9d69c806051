// Capturing processor, decode drivers and the test encoder of the
// sequential decoder tests.
#include "seqdec_test_util.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <random>

#include "qvb/base/dtstream/dtstream.h"
#include "qvb/codecs/jpeg/qvbjpeg/header/qvbjpeg_header.h"
#include "qvf/base/qvberror.h"
#include "support/chunk_feed.h"

#include <csetjmp>
#include <jpeglib.h>

namespace seqdectest {
namespace {

// Records what the decoder reports about the picture, then hands back the scale and result code
// the test put into the Capture beforehand. Setting startResult to an error lets a test see how
// the decoder handles a refused start.
DRESULT capStart(void* ctx, uint32_t w, uint32_t h, uint32_t maxScale, uint32_t sampling, uint32_t* scaleOut) {
  auto* c = static_cast<Capture*>(ctx);
  ++c->startCalls;
  c->width = w;
  c->height = h;
  c->maxScale = maxScale;
  c->sampling = sampling;
  *scaleOut = c->scale;
  return c->startResult;
}

// Copies each group of rows into whole planes, so a test can compare a finished picture however
// the rows were grouped on arrival.
DRESULT capProcess(void* ctx, QvbScanline* col) {
  auto* c = static_cast<Capture*>(ctx);
  c->rowPositions.push_back(col->rowPosition);
  c->groupHeights.push_back(col->planes.height);
  c->mode = col->planes.mode;
  const QvbScanlineComponents& comp = *col->components;
  // The first group sizes the planes, because the component ratios arrive only with the rows. Both
  // divisions round up: width 17 at scale 2 gives 9, and a horizontal ratio of 2 then gives a
  // plane 5 wide. A scale of 0 counts as 1.
  if (c->components == 0) {
    const uint32_t s = c->scale == 0 ? 1 : c->scale;
    const uint32_t sw = (c->width + s - 1) / s, sh = (c->height + s - 1) / s;
    c->components = comp.count;
    for (uint32_t i = 0; i < comp.count; ++i) {
      c->planeW[i] = (sw + comp.hRatio[i] - 1) / comp.hRatio[i];
      c->planeH[i] = (sh + comp.vRatio[i] - 1) / comp.vRatio[i];
      c->planes[i].assign(size_t(c->planeW[i]) * c->planeH[i], 0);
    }
  }
  // Row position and height are in scaled picture rows, so both are divided by the vertical ratio.
  // Position 16 with height 16 and ratio 2 fills plane rows 8 to 15. Rows past the plane's end are
  // dropped, and only planeW bytes of each stride are kept.
  for (uint32_t i = 0; i < c->components; ++i) {
    const uint32_t vr = comp.vRatio[i];
    const uint32_t y0 = uint32_t(col->rowPosition) / vr;
    const uint32_t rows = (uint32_t(col->planes.height) + vr - 1) / vr;
    for (uint32_t r = 0; r < rows && y0 + r < c->planeH[i]; ++r)
      std::memcpy(&c->planes[i][size_t(y0 + r) * c->planeW[i]],
                  col->planes.plane[i].data + size_t(r) * col->planes.plane[i].stride, c->planeW[i]);
  }
  return QVB_OK;
}

DRESULT capFinish(void* ctx) {
  ++static_cast<Capture*>(ctx)->finishCalls;
  return QVB_OK;
}

// Nothing to free: the Capture belongs to the caller and must outlive the processor.
void capDestroy(void*) {}

// Destroys the stream on early returns too.
struct StreamHolder {
  DTStream* s = nullptr;
  ~StreamHolder() { dtstream_destroy(s); }
};

}  // namespace

QvbScanProc* makeCaptureProc(Capture* cap) {
  QvbScanProc* p = nullptr;
  EXPECT_EQ(qvbscanproc_create(cap, capDestroy, capProcess, capStart, capFinish, &p), QVB_OK);
  return p;
}

Decoded decodeBuffer(const std::vector<uint8_t>& jpeg, uint32_t scale) {
  Decoded d;
  d.cap.scale = scale;
  DTBuffer buf{uint32_t(jpeg.size()), const_cast<uint8_t*>(jpeg.data())};
  StreamHolder st;
  EXPECT_EQ(dtstream_createBufferStream(&buf, buf.size, &st.s), QVB_OK);
  SeqdecJpegContext* ctx = nullptr;
  d.result = seqdec_jpeg_baseline_create(st.s, nullptr, &ctx);
  if (d.result != QVB_OK) return d;
  QvbScanProc* proc = makeCaptureProc(&d.cap);
  QvbSeqDecoder* obj = nullptr;
  d.result = qvbseqdec_jpegCreate(proc, ctx, ctx->header, 1, 0, &obj);
  if (d.result == QVB_OK) {
    // The loop follows the status, not the result. The call limit turns a decoder that never
    // finishes into a failing test instead of a hang.
    do {
      ++d.calls;
      d.result = obj->decode(obj, &d.status);
    } while (d.status == QVBSEQDEC_STATUS_AGAIN && d.calls < 1000000);
  }
  // The decoder goes first, since it was built on both the processor and the context.
  qvbseqdec_destroy(obj);
  qvbscanproc_destroy(proc);
  seqdec_jpeg_baseline_destroy(ctx);
  return d;
}

// Parses the header from the complete buffer first, then decodes the same bytes delivered in
// pieces of pieceSize.
Decoded decodeChunks(const std::vector<uint8_t>& jpeg, uint32_t scale, uint32_t pieceSize) {
  Decoded d;
  d.cap.scale = scale;
  qvbjpegHeader* header = nullptr;
  {
    DTBuffer buf{uint32_t(jpeg.size()), const_cast<uint8_t*>(jpeg.data())};
    StreamHolder st;
    EXPECT_EQ(dtstream_createBufferStream(&buf, buf.size, &st.s), QVB_OK);
    EXPECT_EQ(qvbjpeg_createHeader(&header), QVB_OK);
    d.result = qvbjpeg_parseHeader(st.s, header, 0);
    if (d.result != QVB_OK) {
      qvbjpeg_destroyHeader(header);
      return d;
    }
  }
  QvbScanProc* proc = makeCaptureProc(&d.cap);
  SeqdecJpegContext* ctx = nullptr;
  QvbSeqDecoder* obj = nullptr;
  qvtest::FeedOptions opt;
  opt.pieceSize = pieceSize;
  const qvtest::FeedResult fed = qvtest::feedChunks(jpeg, opt, [&](DTStream* s) -> DRESULT {
    // Context and decoder are built on the first callback, because the stream comes from
    // feedChunks. Later callbacks resume the same decoder.
    if (!ctx) {
      DRESULT r = seqdec_jpeg_baseline_create(s, header, &ctx);
      if (r != QVB_OK) return r;
      r = qvbseqdec_jpegCreate(proc, ctx, header, 1, 0, &obj);
      if (r != QVB_OK) return r;
    }
    ++d.calls;
    return obj->decode(obj, &d.status);
  });
  EXPECT_FALSE(fed.stalled);
  d.result = fed.result;
  qvbseqdec_destroy(obj);
  seqdec_jpeg_baseline_destroy(ctx);
  qvbscanproc_destroy(proc);
  // Destroyed last because the context and decoder were both created with this header.
  qvbjpeg_destroyHeader(header);
  return d;
}

std::vector<uint8_t> testPicture(int width, int height, int components, uint32_t seed) {
  std::vector<uint8_t> px(size_t(width) * height * components);
  std::mt19937 rng(seed);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      for (int c = 0; c < components; ++c) {
        // A gradient with a different slope per channel, wrapping at 256: x = 90 in channel 0 with
        // y and seed 0 gives 270, stored as 14 before noise.
        const int base = (x * (3 + c) + y * (5 - c) + int(seed) * 7) & 255;
        // Noise from -20 to 20, repeatable for a given seed; the sum is clamped to a byte below.
        const int noise = int(rng() % 41) - 20;
        const int v = base + noise;
        px[(size_t(y) * width + x) * components + c] = uint8_t(v < 0 ? 0 : v > 255 ? 255 : v);
      }
  return px;
}

// Fills 16x16 tiles with one random colour each, so 8x8 blocks stay flat even with 2:1
// subsampling. Tile counts round up: width 17 needs two columns.
std::vector<uint8_t> tilePicture(int width, int height, int components, uint32_t seed) {
  std::vector<uint8_t> px(size_t(width) * height * components);
  std::mt19937 rng(seed);
  const int tw = (width + 15) / 16, th = (height + 15) / 16;
  std::vector<uint8_t> colours(size_t(tw) * th * components);
  for (auto& c : colours) c = uint8_t(rng());
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      for (int c = 0; c < components; ++c)
        px[(size_t(y) * width + x) * components + c] = colours[(size_t(y / 16) * tw + x / 16) * components + c];
  return px;
}

namespace {
// pub must stay the first member, since onError casts the libjpeg pointer back to ErrorMgr.
struct ErrorMgr {
  jpeg_error_mgr pub;
  jmp_buf jump;
};
// libjpeg requires error_exit not to return, and its default ends the process. Jumping back into
// encode keeps the test run alive.
void onError(j_common_ptr cinfo) { longjmp(reinterpret_cast<ErrorMgr*>(cinfo->err)->jump, 1); }
}  // namespace

std::vector<uint8_t> encode(const std::vector<uint8_t>& pixels, const EncodeSpec& spec) {
  jpeg_compress_struct cinfo;
  ErrorMgr err;
  cinfo.err = jpeg_std_error(&err.pub);
  err.pub.error_exit = onError;
  unsigned char* out = nullptr;
  unsigned long outSize = 0;
  std::vector<uint8_t> result;
  if (setjmp(err.jump)) {
    jpeg_destroy_compress(&cinfo);
    free(out);
    return {};
  }
  jpeg_create_compress(&cinfo);
  jpeg_mem_dest(&cinfo, &out, &outSize);
  cinfo.image_width = JDIMENSION(spec.width);
  cinfo.image_height = JDIMENSION(spec.height);
  cinfo.input_components = spec.inComponents;
  cinfo.in_color_space = spec.inComponents == 1 ? JCS_GRAYSCALE : spec.inComponents == 4 ? JCS_CMYK : JCS_RGB;
  jpeg_set_defaults(&cinfo);
  // Must precede the loop over comp_info, because choosing the colour space resets the sampling
  // factors.
  jpeg_set_colorspace(&cinfo, J_COLOR_SPACE(spec.jpegSpace));
  jpeg_set_quality(&cinfo, spec.quality, TRUE);
  cinfo.dct_method = JDCT_ISLOW;
  for (int i = 0; i < cinfo.num_components; ++i) {
    cinfo.comp_info[i].h_samp_factor = spec.h[i];
    cinfo.comp_info[i].v_samp_factor = spec.v[i];
  }
  cinfo.restart_interval = unsigned(spec.restartInterval);
  // A value above zero makes libjpeg compute the restart interval from MCU rows, overriding
  // restart_interval.
  cinfo.restart_in_rows = spec.restartRows;
  jpeg_start_compress(&cinfo, TRUE);
  const int rowBytes = spec.width * spec.inComponents;
  while (cinfo.next_scanline < cinfo.image_height) {
    JSAMPROW row = const_cast<JSAMPROW>(&pixels[size_t(cinfo.next_scanline) * rowBytes]);
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  // jpeg_mem_dest sets the final pointer and size when compression finishes, so the copy comes
  // after that and before the free.
  result.assign(out, out + outSize);
  jpeg_destroy_compress(&cinfo);
  free(out);
  return result;
}

}  // namespace seqdectest
