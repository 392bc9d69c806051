// A baseline context used for one picture and then re-initialised for
// another: every pair either decodes exactly as a fresh context does or is
// refused with a code, and nothing of the first picture (Huffman decoders,
// tables folded with its quantisers, layout, collector, index compressor)
// leaks into the second or out of the process. The scale and the index
// settings set more than once free what they replace.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qvb/base/dtstream/dtstream.h"
#include "qvb/codecs/jpeg/qvbjpeg/seqdec/qvbseqdec.h"
#include "qvb/codecs/jpeg/qvbjpeg/seqdec/seqdec_jpeg_baseline.h"
#include "qvb/ipl/pixconv/scanline/qvbscanproc.h"
#include "qvf/base/qvberror.h"
#include "seqdec_test_util.h"
#include "support/alloc_sweep.h"
#include "support/paths.h"
#include "support/program_runner.h"

namespace {

using seqdectest::Capture;
using seqdectest::Decoded;

struct Stream {
  std::vector<uint8_t> bytes;
  DTBuffer buf{};
  DTStream* s = nullptr;
  explicit Stream(std::vector<uint8_t> b) : bytes(std::move(b)) {
    buf = DTBuffer{uint32_t(bytes.size()), bytes.data()};
    EXPECT_EQ(dtstream_createBufferStream(&buf, buf.size, &s), QVB_OK);
  }
  ~Stream() { dtstream_destroy(s); }
};

// Runs an object to its end.
DRESULT run(QvbSeqDecoder* o) {
  uint32_t status = QVBSEQDEC_STATUS_AGAIN;
  DRESULT r = QVB_OK;
  for (int calls = 0; status == QVBSEQDEC_STATUS_AGAIN && calls < 100000; ++calls) r = o->decode(o, &status);
  return r;
}

void expectSamePlanes(const Capture& got, const Capture& want, const std::string& what) {
  ASSERT_EQ(got.components, want.components) << what;
  for (uint32_t c = 0; c < want.components; ++c) {
    EXPECT_EQ(got.planeW[c], want.planeW[c]) << what << " component " << c;
    EXPECT_EQ(got.planeH[c], want.planeH[c]) << what << " component " << c;
    EXPECT_TRUE(got.planes[c] == want.planes[c]) << what << " component " << c;
  }
}

std::vector<uint8_t> fixture(const char* name) { return qvtest::readFile(qvtest::fixturePath(name)); }

struct Pair {
  const char* first;
  const char* second;
  bool refused;  // the second picture cannot be decoded by a baseline context
};

// Layout changes (more or fewer components, other sampling), other tables
// (another quality, optimised Huffman codes), the same picture again, and a
// progressive picture, which the baseline context refuses.
const Pair kPairs[] = {
    {"grey.jpg", "base420.jpg", false},     {"base420.jpg", "hdr_cmyk.jpg", false},
    {"base444.jpg", "base422.jpg", false},  {"base420.jpg", "optimized.jpg", false},
    {"hdr_q5.jpg", "base420.jpg", false}, {"hdr_cmyk.jpg", "grey.jpg", false},
    {"restart.jpg", "ycck420.jpg", false},  {"base420.jpg", "base420.jpg", false},
    {"base420.jpg", "prog420.jpg", true},
};

TEST(SeqDecoderReuse, ReinitForAnotherPictureDecodesLikeAFreshContext) {
  for (const uint32_t scale : {1u, 2u, 8u}) {
    for (const Pair& p : kPairs) {
      const std::string what = std::string(p.first) + " -> " + p.second + " at 1/" + std::to_string(scale);
      std::vector<uint8_t> a = fixture(p.first), b = fixture(p.second);
      if (a.empty() || b.empty()) QV_MISSING_ORACLE("fixture " << what << " missing (cjpeg, ImageMagick)");
      qvtest::LeakCheck leaks;
      const Decoded fresh = seqdectest::decodeBuffer(b, scale);
      Stream sa(a), sb(b);
      SeqdecJpegContext* ctx = nullptr;
      ASSERT_EQ(seqdec_jpeg_baseline_create(sa.s, nullptr, &ctx), QVB_OK) << what;
      ctx->settings.compressIndex = 1;  // the compressor is rebuilt for the new layout too
      Capture first, second;
      first.scale = second.scale = scale;
      QvbScanProc* proc1 = seqdectest::makeCaptureProc(&first);
      QvbSeqDecoder* o = nullptr;
      ASSERT_EQ(qvbseqdec_jpegCreate(proc1, ctx, ctx->header, 1, 0, &o), QVB_OK) << what;
      EXPECT_EQ(run(o), QVB_OK) << what;
      qvbseqdec_destroy(o);
      qvbscanproc_destroy(proc1);

      const DRESULT r = seqdec_jpeg_baseline_reinit(ctx, sb.s);
      if (p.refused) {
        EXPECT_NE(r, QVB_OK) << what;
        // A refused context cannot be driven on.
        QvbScanProc* proc2 = seqdectest::makeCaptureProc(&second);
        if (qvbseqdec_create_fromReinited(proc2, ctx, &o) == QVB_OK) {
          uint32_t status = 0;
          EXPECT_NE(o->decode(o, &status), QVB_OK) << what;
          EXPECT_EQ(status, QVBSEQDEC_STATUS_ERROR) << what;
          qvbseqdec_destroy(o);
        }
        qvbscanproc_destroy(proc2);
      } else {
        ASSERT_EQ(r, QVB_OK) << what;
        ASSERT_EQ(fresh.result, QVB_OK) << what;
        QvbScanProc* proc2 = seqdectest::makeCaptureProc(&second);
        ASSERT_EQ(qvbseqdec_create_fromReinited(proc2, ctx, &o), QVB_OK) << what;
        EXPECT_EQ(run(o), QVB_OK) << what;
        qvbseqdec_destroy(o);
        qvbscanproc_destroy(proc2);
        expectSamePlanes(second, fresh.cap, what);
      }
      seqdec_jpeg_baseline_destroy(ctx);
    }
  }
}

// The constructor sets the scale every time: with index compression on, a
// second set-up (and a second decode of the same context) frees the
// compressor of the first. The own index buffer is not allocated before
// anything records into it.
TEST(SeqDecoderReuse, ScaleSetTwiceAndSecondDecodeLeakNothing) {
  std::vector<uint8_t> j = fixture("base420.jpg");
  if (j.empty()) QV_MISSING_ORACLE("fixture base420.jpg missing (cjpeg)");
  qvtest::LeakCheck leaks;
  Stream st(j);
  SeqdecJpegContext* ctx = nullptr;
  ASSERT_EQ(seqdec_jpeg_baseline_create(st.s, nullptr, &ctx), QVB_OK);
  ctx->settings.compressIndex = 1;
  ASSERT_EQ(seqdec_jpeg_baseline_set_scale(ctx, 1), QVB_OK);
  ASSERT_NE(ctx->indexCompressor, nullptr);
  EXPECT_EQ(ctx->indexBuffer.data, nullptr);
  EXPECT_EQ(ctx->indexBuffer.size, ctx->mcusPerRow * ctx->mcuRows * ctx->blocksPerMcu * 2u);
  ASSERT_EQ(seqdec_jpeg_baseline_set_scale(ctx, 2), QVB_OK);
  ASSERT_NE(ctx->indexCompressor, nullptr);
  for (int pass = 0; pass < 2; ++pass) {
    Capture cap;
    cap.scale = 4;
    QvbScanProc* proc = seqdectest::makeCaptureProc(&cap);
    QvbSeqDecoder* o = nullptr;
    dtstream_seek(st.s, 0);
    ASSERT_EQ(qvbseqdec_jpegCreate(proc, ctx, ctx->header, 1, 0, &o), QVB_OK);
    EXPECT_EQ(run(o), QVB_OK);
    qvbseqdec_destroy(o);
    qvbscanproc_destroy(proc);
  }
  seqdec_jpeg_baseline_destroy(ctx);
}

}  // namespace
