// Shared helpers of the progressive decoder tests: a context over bytes in
// memory (or a chunk stream), the walk of the scan store, the row decoder
// run over every MCU row, and a description of a store to compare runs.
#ifndef JPROG_TEST_UTIL_H
#define JPROG_TEST_UTIL_H

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "qvb/base/dtstream/dtstream.h"
#include "qvb/codecs/jpeg/qvbjpeg/progressive/jprog.h"
#include "qvb/ipl/pixconv/scanline/qvbscanline.h"
#include "qvf/base/qvberror.h"
#include "support/paths.h"

namespace jprogtest {

inline std::vector<uint8_t> fixture(const std::string& name) { return qvtest::readFile(qvtest::fixturePath(name)); }

// A progressive context over a buffer stream of `bytes` (kept alive here).
struct Decoder {
  std::vector<uint8_t> bytes;
  DTBuffer buffer{};
  DTStream* stream = nullptr;
  SeqdecJpegProgressiveContext* ctx = nullptr;
  DRESULT created = QVB_E_BAD_ARG;

  explicit Decoder(std::vector<uint8_t> b) : bytes(std::move(b)) {
    buffer.size = static_cast<uint32_t>(bytes.size());
    buffer.data = bytes.data();
    created = dtstream_createBufferStream(&buffer, 0, &stream);
    if (created != QVB_OK) return;
    created = seqdec_jpeg_progressive_create(stream, nullptr, &ctx);
  }
  ~Decoder() {
    seqdec_jpeg_progressive_destroy(ctx);
    dtstream_destroy(stream);
  }
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;
  DRESULT prepare() { return seqdec_jpeg_progressive_prepare(ctx, nullptr); }
};

// Every scan's description and the stored bytes: equal stores compare equal.
struct StoreImage {
  std::vector<std::vector<uint32_t>> scans;  // start, Ns, ids..., Ss, Se, Ah, Al, restart
  std::vector<uint8_t> data;
  uint32_t checksum = 0;
  bool operator==(const StoreImage& o) const {
    return scans == o.scans && data == o.data && checksum == o.checksum;
  }
};

inline StoreImage describe(const JprogState& st) {
  StoreImage d;
  for (const JprogScan* s = st.firstScan; s; s = s->next) {
    const qvbjpegScanHeader& h = s->header;
    std::vector<uint32_t> v{s->start, h.componentCount};
    for (uint32_t j = 0; j < h.componentCount; ++j) v.push_back(h.componentIds[j]);
    v.insert(v.end(), {h.ss, h.se, h.ah, h.al, h.restartInterval});
    d.scans.push_back(v);
  }
  for (const JprogDataBlock* b = st.firstBlock; b; b = b->next) d.data.insert(d.data.end(), b->data, b->data + b->size);
  uint32_t sum = 0;
  jprog_calculateChecksum(&st, JPROG_CHECKSUM_BYTES, &sum);
  d.checksum = sum;
  return d;
}

// The coefficients of every block after decoding every row at scale 1,
// natural order, per component in block-row order (blocks of the grid only).
struct Coefficients {
  std::vector<std::vector<int32_t>> comps;
};

inline DRESULT decodeCoefficients(SeqdecJpegProgressiveContext* ctx, Coefficients* out) {
  static constexpr uint8_t kNat[64] = {0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,
                                       12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13, 6,  7,  14, 21, 28,
                                       35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51,
                                       58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};
  JprogState& st = ctx->state;
  const uint32_t n = ctx->header->componentCount;
  out->comps.assign(n, {});
  for (uint32_t c = 0; c < n; ++c)
    out->comps[c].assign(size_t(st.widthBlocks[c]) * st.heightBlocks[c] * 64, 0);
  for (uint32_t row = 0; row < ctx->mcuRows; ++row) {
    const DRESULT r = jprog_decodeMcuRow(&st, row, 1, ctx);
    if (r != QVB_OK) return r;
    for (uint32_t c = 0; c < n; ++c) {
      const uint32_t H = ctx->hSampling[c], V = ctx->vSampling[c];
      for (uint32_t v = 0; v < V; ++v) {
        const uint32_t by = row * V + v;
        if (by >= st.heightBlocks[c]) break;
        for (uint32_t bx = 0; bx < st.widthBlocks[c]; ++bx) {
          const int32_t* blk = st.rows[c] + size_t(((bx / H) * V + v) * H + bx % H) * 64;
          int32_t* dst = &out->comps[c][(size_t(by) * st.widthBlocks[c] + bx) * 64];
          for (int k = 0; k < 64; ++k) dst[kNat[k]] = blk[k];
        }
      }
    }
  }
  return QVB_OK;
}

// Planes at a scale: plane c holds widthBlocks x 8 / scale columns and
// heightBlocks x 8 / scale rows (the whole block grid).
struct Planes {
  std::vector<std::vector<uint8_t>> p;
  std::vector<uint32_t> w, h;
};

inline DRESULT decodePlanes(SeqdecJpegProgressiveContext* ctx, uint32_t scale, Planes* out) {
  JprogState& st = ctx->state;
  DRESULT r = jprog_reInitialiseDecoder(&st);
  if (r != QVB_OK) return r;
  const qvbjpegHeader* h = ctx->header;
  QvbScanline* col = nullptr;
  const uint32_t band = jprog_collectorHeight(ctx, scale);
  r = qvbscanline_createYuvPlanar(h->samplingId, (h->width + scale - 1) / scale, band, 0, &col);
  if (r != QVB_OK) return r;
  const uint32_t n = h->componentCount;
  out->p.assign(n, {});
  out->w.assign(n, 0);
  out->h.assign(n, 0);
  for (uint32_t c = 0; c < n; ++c) {
    out->w[c] = st.widthBlocks[c] * 8 / scale;
    out->h[c] = st.heightBlocks[c] * 8 / scale;
    out->p[c].assign(size_t(out->w[c]) * out->h[c], 0);
  }
  uint32_t perBand = band * scale / ctx->mcuHeight;
  if (!perBand) perBand = 1;
  for (uint32_t row = 0; row < ctx->mcuRows && r == QVB_OK; row += perBand) {
    uint32_t y = 0;
    for (uint32_t i = 0; i < perBand && row + i < ctx->mcuRows; ++i, y += ctx->mcuHeight / scale) {
      r = jprog_decodeMcuRow(&st, row + i, scale, ctx);
      if (r == QVB_OK) r = jprog_doIdct(&st, ctx, col, scale, row + i, y);
      if (r != QVB_OK) break;
    }
    for (uint32_t c = 0; c < n; ++c) {
      const uint32_t vr = ctx->mcuHeight / 8 / ctx->vSampling[c];
      const uint32_t top = row * ctx->mcuHeight / scale / vr, rows = band / vr;
      for (uint32_t yy = 0; yy < rows && top + yy < out->h[c]; ++yy)
        std::memcpy(&out->p[c][size_t(top + yy) * out->w[c]],
                    col->planes.plane[c].data + size_t(yy) * col->planes.plane[c].stride, out->w[c]);
    }
  }
  qvbscanline_destroy(col);
  return r;
}

}  // namespace jprogtest

#endif
