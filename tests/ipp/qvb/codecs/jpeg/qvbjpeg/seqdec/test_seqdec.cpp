// Sequential decoder object, baseline decoding and the JPEG constructors:
// object protocol, geometry and refusals, decoding of the shared test
// pictures, truncation, slices, restart twins with fill bytes, resumable
// decoding through a chunk stream, the scale check, allocation failures and
// the index compressor's life cycle.
#include <gtest/gtest.h>

#include <algorithm>

#include <cstring>
#include <vector>

#include "qvb/base/dtstream/dtstream.h"
#include "qvb/codecs/jpeg/qvbjpeg/header/qvbjpeg_header.h"
#include "qvb/codecs/jpeg/qvbjpeg/seqdec/qvbseqdec.h"
#include "qvb/codecs/jpeg/qvbjpeg/seqdec/seqdec_jpeg_baseline.h"
#include "qvb/codecs/jpeg/randomaccess/lojpeg_compressor.h"
#include "qvf/base/qvberror.h"
#include "seqdec_test_util.h"
#include "support/alloc_sweep.h"
#include "support/chunk_feed.h"
#include "support/paths.h"

namespace {

using seqdectest::Capture;
using seqdectest::Decoded;

std::vector<uint8_t> peer(const char* name) { return qvtest::readFile(qvtest::testdataPath(std::string("jpeg-peer/") + name)); }

// Offsets of the SOF0 segment's component bytes (after FF C0, length, P,
// Y, X, Nf): component i's H/V byte at sof + 9 + 3i + 1.
size_t sofOffset(const std::vector<uint8_t>& j) {
  for (size_t i = 2; i + 1 < j.size(); ++i)
    if (j[i] == 0xFF && (j[i + 1] == 0xC0 || j[i + 1] == 0xC1)) return i;
  return 0;
}

TEST(SeqDecoderObject, CreateDestroyAndInfo) {
  qvbseqdec_destroy(nullptr);
  static int destroyed = 0;
  QvbSeqDecoder* o = nullptr;
  int token = 0;
  ASSERT_EQ(qvbseqdec_create(&token, [](void* c) { destroyed += c != nullptr; },
                             [](QvbSeqDecoder*) {}, seqdec_jpeg_baseline_decode, nullptr, 7, &o),
            QVB_OK);
  EXPECT_EQ(o->context, &token);
  EXPECT_EQ(o->preStep, nullptr);  // the hook is not stored
  EXPECT_EQ(o->state, 1u);
  EXPECT_EQ(o->creatorValue, 7u);
  QvbSeqDecoderInfo info{};
  EXPECT_EQ(qvbseqdec_getImageInfo(o, &info), QVB_E_NOT_READY);  // size not known yet
  o->width = 3;
  o->height = 4;
  EXPECT_EQ(qvbseqdec_getImageInfo(o, &info), QVB_OK);
  EXPECT_EQ(info.width, 3u);
  EXPECT_EQ(info.colorMode, 0);
  qvbseqdec_destroy(o);
  EXPECT_EQ(destroyed, 1);
}


// A whole decode of the shared 4:2:0 picture at every scale, through a
// buffer stream: geometry of the groups and the pictures' size.
TEST(SeqDecoderBaseline, PeerPictureAtEveryScale) {
  const std::vector<uint8_t> j = peer("testorig.jpg");
  ASSERT_FALSE(j.empty());
  for (uint32_t scale : {1u, 2u, 4u, 8u}) {
    SCOPED_TRACE(scale);
    const Decoded d = seqdectest::decodeBuffer(j, scale);
    EXPECT_EQ(d.result, QVB_OK);
    EXPECT_EQ(d.status, QVBSEQDEC_STATUS_DONE);
    EXPECT_EQ(d.cap.width, 227u);
    EXPECT_EQ(d.cap.maxScale, 8u);
    EXPECT_EQ(d.cap.sampling, 0x221111u);
    EXPECT_EQ(d.cap.finishCalls, 0);
    // 149 rows: groups of 16 output rows, the last one partial.
    const uint32_t rows = (149 + scale - 1) / scale;
    ASSERT_FALSE(d.cap.rowPositions.empty());
    int32_t expect = 0;
    for (size_t g = 0; g < d.cap.rowPositions.size(); ++g) {
      EXPECT_EQ(d.cap.rowPositions[g], expect);
      expect += d.cap.groupHeights[g];
    }
    EXPECT_GE(uint32_t(expect), rows);
    EXPECT_LT(uint32_t(expect), rows + 16);
  }
}

TEST(SeqDecoderBaseline, RefusesArithmeticAnd12Bit) {
  for (const char* name : {"testimgari.jpg", "monkey12.jpg"}) {
    SCOPED_TRACE(name);
    const std::vector<uint8_t> j = peer(name);
    ASSERT_FALSE(j.empty());
    EXPECT_EQ(seqdectest::decodeBuffer(j, 1).result, QVB_E_UNSUPPORTED_CODING);
  }
}

// Hostile sampling factors patched into a real frame header: more than 16
// blocks per MCU is refused; V = 4 and H = 4 frames decode whatever the
// entropy data says, inside the collector, and end.
TEST(SeqDecoderBaseline, HostileSamplingFactors) {
  const std::vector<uint8_t> base = peer("testorig.jpg");
  const size_t sof = sofOffset(base);
  ASSERT_GT(sof, 0u);
  struct Case {
    uint8_t f0, f1, f2;
    DRESULT expect;  // QVB_OK: any result but no fault
  } cases[] = {
      {0x42, 0x42, 0x11, QVB_E_NOT_SUPPORTED},  // 8 + 8 + 1 = 17 blocks
      {0x44, 0x11, 0x11, QVB_E_NOT_SUPPORTED},  // 18 blocks
      {0x14, 0x11, 0x11, QVB_OK},
      {0x41, 0x11, 0x11, QVB_OK},
      {0x24, 0x11, 0x11, QVB_OK},
      {0x42, 0x12, 0x11, QVB_OK},
      {0x44, 0x00, 0x11, QVB_OK},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> j = base;
    j[sof + 11] = c.f0;
    j[sof + 14] = c.f1;
    j[sof + 17] = c.f2;
    for (uint32_t scale : {1u, 8u}) {
      SCOPED_TRACE(::testing::Message() << std::hex << int(c.f0) << " " << int(c.f1) << " scale " << scale);
      const Decoded d = seqdectest::decodeBuffer(j, scale);
      if (c.expect != QVB_OK) EXPECT_EQ(d.result, c.expect);
      EXPECT_LE(d.cap.finishCalls, 1);
    }
  }
}

TEST(SeqDecoderBaseline, TruncatedDataStopsWithFinishOnce) {
  const std::vector<uint8_t> j = peer("testorig.jpg");
  for (size_t keep : {j.size() / 2, j.size() - 200, size_t(700)}) {
    SCOPED_TRACE(keep);
    const std::vector<uint8_t> t(j.begin(), j.begin() + long(keep));
    for (uint32_t scale : {1u, 4u}) {
      const Decoded d = seqdectest::decodeBuffer(t, scale);
      EXPECT_EQ(d.result, QVB_E_UNEXPECTED_END);
      EXPECT_EQ(d.status, QVBSEQDEC_STATUS_ERROR);
      EXPECT_EQ(d.cap.finishCalls, 1);
    }
  }
}

// A file cut anywhere in its entropy data: every row delivered equals the
// whole file's row (an MCU that took made-up bits past the cut is never
// delivered), the complete MCU rows of the last group are delivered, and
// the cut, even one byte before the end, is reported (18). Whole and fed
// one byte at a time alike.
TEST(SeqDecoderBaseline, CutFileDeliversOnlyRowsOfTheWholeFile) {
  const std::vector<uint8_t> j = peer("testorig.jpg");
  size_t sos = 0;
  for (size_t i = 2; i + 3 < j.size() && !sos; ++i)
    if (j[i] == 0xFF && j[i + 1] == 0xDA) sos = i + 2 + (size_t(j[i + 2]) << 8 | j[i + 3]);
  ASSERT_GT(sos, 0u);
  for (uint32_t scale : {1u, 8u}) {
    const Decoded whole = seqdectest::decodeBuffer(j, scale);
    ASSERT_EQ(whole.result, QVB_OK);
    const uint32_t mcuRowHeight = 16 / scale;
    for (size_t keep = sos + 1; keep + 2 < j.size(); keep += keep + 64 < j.size() ? 61 : 1) {
      SCOPED_TRACE(::testing::Message() << "cut at " << keep << " scale 1/" << scale);
      const std::vector<uint8_t> t(j.begin(), j.begin() + long(keep));
      for (uint32_t piece : {0u, 1u}) {
        if (piece && keep % 7 != 0) continue;
        const Decoded d = piece ? seqdectest::decodeChunks(t, scale, piece) : seqdectest::decodeBuffer(t, scale);
        ASSERT_EQ(d.result, QVB_E_UNEXPECTED_END);
        uint32_t delivered = 0;
        for (size_t g = 0; g < d.cap.rowPositions.size(); ++g)
          delivered = std::max(delivered, uint32_t(d.cap.rowPositions[g] + d.cap.groupHeights[g]));
        if (d.cap.components == 0) continue;
        // Only whole MCU rows, and never rows the cut data cannot hold.
        EXPECT_EQ(delivered % mcuRowHeight, 0u);
        for (uint32_t c = 0; c < 3; ++c) {
          const uint32_t rows = std::min(d.cap.planeH[c], (delivered + (c ? 1u : 0u)) >> (c ? 1 : 0));
          const size_t n = size_t(rows) * d.cap.planeW[c];
          ASSERT_TRUE(std::equal(d.cap.planes[c].begin(), d.cap.planes[c].begin() + long(n),
                                 whole.cap.planes[c].begin()))
              << "component " << c << ", " << delivered << " rows delivered";
        }
      }
    }
  }
}

// Fed one byte at a time (and in odd pieces) through a chunk stream, the
// decode gives exactly what the whole data gives.
TEST(SeqDecoderBaseline, ResumableThroughChunkStream) {
  const std::vector<uint8_t> j = peer("testorig.jpg");
  for (uint32_t scale : {1u, 8u}) {
    const Decoded whole = seqdectest::decodeChunks(j, scale, qvtest::kWhole);
    ASSERT_EQ(whole.result, QVB_OK);
    EXPECT_EQ(whole.calls, 1u);
    for (uint32_t piece : {1u, 777u}) {
      SCOPED_TRACE(::testing::Message() << "scale " << scale << " piece " << piece);
      const Decoded fed = seqdectest::decodeChunks(j, scale, piece);
      EXPECT_EQ(fed.result, QVB_OK);
      EXPECT_EQ(fed.status, QVBSEQDEC_STATUS_DONE);
      EXPECT_GT(fed.calls, 1u);
      EXPECT_EQ(fed.cap.rowPositions, whole.cap.rowPositions);
      for (int c = 0; c < 3; ++c) EXPECT_EQ(fed.cap.planes[c], whole.cap.planes[c]) << "component " << c;
    }
  }
}

// The scale the processor answers must be one the decoders offer; a
// refusing start callback leaves no object behind.
TEST(SeqDecoderConstructors, StartCallbackScaleAndRefusal) {
  const std::vector<uint8_t> j = peer("testorig.jpg");
  DTBuffer buf{uint32_t(j.size()), const_cast<uint8_t*>(j.data())};
  DTStream* s = nullptr;
  ASSERT_EQ(dtstream_createBufferStream(&buf, buf.size, &s), QVB_OK);
  SeqdecJpegContext* ctx = nullptr;
  ASSERT_EQ(seqdec_jpeg_baseline_create(s, nullptr, &ctx), QVB_OK);
  Capture cap;
  QvbScanProc* proc = seqdectest::makeCaptureProc(&cap);
  for (uint32_t bad : {0u, 3u, 16u}) {
    cap.scale = bad;
    QvbSeqDecoder* o = reinterpret_cast<QvbSeqDecoder*>(1);
    EXPECT_EQ(qvbseqdec_jpegCreate(proc, ctx, ctx->header, 1, 0, &o), QVB_E_BAD_ARG) << bad;
    EXPECT_EQ(o, nullptr);
  }
  cap.scale = 2;
  cap.startResult = QVB_E_NOT_SUPPORTED;
  QvbSeqDecoder* o = nullptr;
  EXPECT_EQ(qvbseqdec_jpegCreate(proc, ctx, ctx->header, 1, 0, &o), QVB_E_NOT_SUPPORTED);
  EXPECT_EQ(o, nullptr);
  EXPECT_EQ(seqdec_jpeg_baseline_set_scale(ctx, 16), QVB_E_BAD_ARG);

  cap.startResult = QVB_OK;
  ASSERT_EQ(qvbseqdec_jpegCreate(proc, ctx, ctx->header, 1, 0, &o), QVB_OK);
  QvbSeqDecoderInfo info{};
  EXPECT_EQ(qvbseqdec_getImageInfo(o, &info), QVB_OK);
  EXPECT_EQ(info.width, 227u);
  EXPECT_EQ(info.height, 149u);
  EXPECT_EQ(info.colorMode, 0);
  EXPECT_EQ(o->destroy, nullptr);
  qvbjpegHeader* h = nullptr;
  EXPECT_EQ(qvbseqdec_getJpegHeader(o, &h), QVB_OK);
  EXPECT_EQ(h, ctx->header);
  SeqdecJpegSettings* settings = nullptr;
  EXPECT_EQ(qvbseqdec_getJpegSettings(o, &settings), QVB_OK);
  EXPECT_EQ(settings, &ctx->settings);
  EXPECT_EQ(qvbseqdec_getJpegSettings(nullptr, &settings), QVB_E_BAD_ARG);
  EXPECT_EQ(ctx->scale, 2u);
  qvbseqdec_destroy(o);

  // A reinited context keeps its scale whatever the callback asks.
  dtstream_seek(s, 0);
  ASSERT_EQ(seqdec_jpeg_baseline_reinit(ctx, s), QVB_OK);
  cap.scale = 8;
  ASSERT_EQ(qvbseqdec_create_fromReinited(proc, ctx, &o), QVB_OK);
  EXPECT_EQ(ctx->scale, 2u);
  uint32_t status = 0;
  EXPECT_EQ(o->decode(o, &status), QVB_OK);
  EXPECT_EQ(status, QVBSEQDEC_STATUS_DONE);
  // 149 / 2 rows rounded up to whole MCU rows of 8.
  EXPECT_EQ(cap.groupHeights.back() + cap.rowPositions.back(), 80);
  qvbseqdec_destroy(o);
  qvbscanproc_destroy(proc);
  seqdec_jpeg_baseline_destroy(ctx);
  dtstream_destroy(s);
}

TEST(SeqDecoderConstructors, AllocationFailures) {
  const std::vector<uint8_t> j = peer("testorig.jpg");
  const uint32_t allocations = qvtest::allocFailSweep([&]() -> DRESULT {
    DTBuffer buf{uint32_t(j.size()), const_cast<uint8_t*>(j.data())};
    DTStream* s = nullptr;
    DRESULT r = dtstream_createBufferStream(&buf, buf.size, &s);
    if (r != QVB_OK) return r;
    SeqdecJpegContext* ctx = nullptr;
    Capture cap;
    cap.scale = 4;
    QvbScanProc* proc = nullptr;
    QvbSeqDecoder* o = nullptr;
    r = seqdec_jpeg_baseline_create(s, nullptr, &ctx);
    if (r == QVB_OK) {
      ctx->settings.compressIndex = 1;
      r = qvbscanproc_create(&cap, [](void*) {}, nullptr, nullptr, nullptr, &proc);
    }
    if (r == QVB_OK) r = qvbseqdec_jpegCreate(proc, ctx, ctx->header, 1, 0, &o);
    qvbseqdec_destroy(o);
    qvbscanproc_destroy(proc);
    seqdec_jpeg_baseline_destroy(ctx);
    dtstream_destroy(s);
    return r;
  });
  EXPECT_GE(allocations, 8u);  // stream, context, header, decoders, collector, index buffer, compressor...
}

// Compressed-index set-up while decoding: an own buffer of two bytes per
// data unit, or the caller's buffer marked as full.
TEST(SeqDecoderBaseline, IndexCompressorSetUp) {
  const std::vector<uint8_t> j = peer("testorig.jpg");
  DTBuffer buf{uint32_t(j.size()), const_cast<uint8_t*>(j.data())};
  DTStream* s = nullptr;
  ASSERT_EQ(dtstream_createBufferStream(&buf, buf.size, &s), QVB_OK);
  SeqdecJpegContext* ctx = nullptr;
  ASSERT_EQ(seqdec_jpeg_baseline_create(s, nullptr, &ctx), QVB_OK);
  ctx->settings.compressIndex = 1;
  ASSERT_EQ(seqdec_jpeg_baseline_set_scale(ctx, 1), QVB_OK);
  ASSERT_NE(ctx->indexCompressor, nullptr);
  const uint32_t mcus = ctx->mcusPerRow * ctx->mcuRows;
  EXPECT_EQ(mcus, 15u * 10u);
  EXPECT_EQ(ctx->indexBuffer.size, mcus * 6u * 2u);
  EXPECT_EQ(ctx->indexCompressor->table, ctx->indexBuffer.data);
  EXPECT_EQ(ctx->indexCompressor->position, 0u);
  EXPECT_EQ(ctx->indexCompressor->groupCount, 3u);
  EXPECT_EQ(ctx->indexCompressor->groups[0].unitsPerMcu, 4u);
  EXPECT_EQ(ctx->indexCompressor->groups[0].longestRun, 1023u);
  EXPECT_EQ(ctx->indexCompressor->mcuCount, mcus);
  seqdec_jpeg_baseline_destroy(ctx);

  // A caller's table shorter than two bytes per data unit is refused; a
  // whole one is taken as complete and never recorded into.
  std::vector<uint8_t> mine(mcus * 6u * 2u);
  for (uint32_t size : {mcus * 6u * 2u - 1u, mcus * 6u * 2u}) {
    dtstream_seek(s, 0);
    ASSERT_EQ(seqdec_jpeg_baseline_create(s, nullptr, &ctx), QVB_OK);
    ctx->settings.compressIndex = 1;
    ctx->settings.callerBuffer = mine.data();
    ctx->settings.callerBufferSize = size;
    if (size < mine.size()) {
      EXPECT_EQ(seqdec_jpeg_baseline_set_scale(ctx, 8), QVB_E_BAD_ARG);
      seqdec_jpeg_baseline_destroy(ctx);
      continue;
    }
    ASSERT_EQ(seqdec_jpeg_baseline_set_scale(ctx, 8), QVB_OK);
    ASSERT_NE(ctx->indexCompressor, nullptr);
    EXPECT_EQ(ctx->ownIndexBuffer, 0u);
    EXPECT_EQ(ctx->settings.recordLengths, 0u);
    EXPECT_EQ(ctx->indexCompressor->table, mine.data());
    EXPECT_EQ(ctx->indexCompressor->position, size);
    seqdec_jpeg_baseline_destroy(ctx);
  }
  dtstream_destroy(s);

  LojpegIndexCompressor* c = reinterpret_cast<LojpegIndexCompressor*>(1);
  qvbjpegHeader empty{};
  DTBuffer d{0, nullptr};
  EXPECT_EQ(lojpegCreateIndexCompressor(&empty, &d, 0, &c), QVB_E_NOT_SUPPORTED);
  EXPECT_EQ(c, nullptr);
  lojpegDestroyIndexCompressor(nullptr);
}

// A light copy over a second stream decodes on its own, sharing the
// header and decoders of the original.
TEST(SeqDecoderBaseline, DuplicateOverAnotherStream) {
  const std::vector<uint8_t> j = peer("testorig.jpg");
  const Decoded ref = seqdectest::decodeBuffer(j, 2);
  ASSERT_EQ(ref.result, QVB_OK);
  DTBuffer buf{uint32_t(j.size()), const_cast<uint8_t*>(j.data())};
  DTStream *s1 = nullptr, *s2 = nullptr;
  ASSERT_EQ(dtstream_createBufferStream(&buf, buf.size, &s1), QVB_OK);
  ASSERT_EQ(dtstream_createBufferStream(&buf, buf.size, &s2), QVB_OK);
  SeqdecJpegContext *ctx = nullptr, *dup = nullptr;
  ASSERT_EQ(seqdec_jpeg_baseline_create(s1, nullptr, &ctx), QVB_OK);
  ASSERT_EQ(seqdec_jpeg_baseline_dup(ctx, s2, &dup), QVB_OK);
  EXPECT_EQ(dup->header, ctx->header);
  EXPECT_EQ(dup->collector, nullptr);
  EXPECT_EQ(dup->components[0].unit.reader, &dup->reader);
  ASSERT_EQ(seqdec_jpeg_baseline_set_scale(dup, 2), QVB_OK);
  Capture cap;
  cap.scale = 2;
  cap.width = 227;
  cap.height = 149;
  QvbScanProc* proc = seqdectest::makeCaptureProc(&cap);
  QvbSeqDecoder* o = nullptr;
  ASSERT_EQ(qvbseqdec_create(dup, nullptr, nullptr, seqdec_jpeg_baseline_decode, proc, 1, &o), QVB_OK);
  uint32_t status = 0;
  EXPECT_EQ(o->decode(o, &status), QVB_OK);
  EXPECT_EQ(status, QVBSEQDEC_STATUS_DONE);
  for (int c = 0; c < 3; ++c) EXPECT_EQ(cap.planes[c], ref.cap.planes[c]) << "component " << c;
  qvbseqdec_destroy(o);
  qvbscanproc_destroy(proc);
  seqdec_jpeg_baseline_destroy_dup(dup);
  seqdec_jpeg_baseline_destroy(ctx);
  dtstream_destroy(s1);
  dtstream_destroy(s2);
}

TEST(SeqDecoderBaseline, RestartSearchWithoutMarkersIsANoOp) {
  inputStream r;
  inputStreamInit(&r, 1);
  SeqdecJpegContext ctx{};
  ctx.components[0].dcPredictor = 5;
  EXPECT_EQ(searchRestartMarkers(&r, nullptr, &ctx, 0), QVB_OK);
  EXPECT_EQ(ctx.components[0].dcPredictor, 5);
}

}  // namespace
