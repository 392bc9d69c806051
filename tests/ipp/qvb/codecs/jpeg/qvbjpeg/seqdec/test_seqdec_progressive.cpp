// Progressive pictures through the JPEG constructor: the object it makes
// over a progressive context and what it refuses, progressive twins of
// baseline files (same coefficients) delivering the same planes at every
// scale, RGB / CMYK / YCCK twins converted like their baseline twins by the
// shared row delivery, and a progressive file fed one byte at a time.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "qvb/base/dtstream/dtstream.h"
#include "qvb/codecs/jpeg/qvbjpeg/header/qvbjpeg_header.h"
#include "qvb/codecs/jpeg/qvbjpeg/progressive/jprog.h"
#include "qvb/codecs/jpeg/qvbjpeg/seqdec/qvbseqdec.h"
#include "qvb/codecs/jpeg/qvbjpeg/seqdec/seqdec_jpeg_baseline.h"
#include "qvf/base/qvberror.h"
#include "seqdec_test_util.h"
#include "support/alloc_sweep.h"
#include "support/paths.h"

namespace {

using seqdectest::Capture;
using seqdectest::Decoded;

std::vector<uint8_t> fixture(const std::string& name) { return qvtest::readFile(qvtest::fixturePath(name)); }

struct StreamDeleter {
  void operator()(DTStream* s) const { dtstream_destroy(s); }
};
using StreamPtr = std::unique_ptr<DTStream, StreamDeleter>;

StreamPtr bufferStream(const std::vector<uint8_t>& bytes, DTBuffer* buf) {
  *buf = DTBuffer{uint32_t(bytes.size()), const_cast<uint8_t*>(bytes.data())};
  DTStream* s = nullptr;
  EXPECT_EQ(dtstream_createBufferStream(buf, buf->size, &s), QVB_OK);
  return StreamPtr(s);
}

// Steps an object until it is finished or fails.
void run(QvbSeqDecoder* obj, Decoded* d) {
  d->status = QVBSEQDEC_STATUS_AGAIN;
  while (d->status == QVBSEQDEC_STATUS_AGAIN && d->calls < 1000000) {
    ++d->calls;
    d->result = obj->decode(obj, &d->status);
    if (d->result != QVB_OK) break;
  }
}

// A progressive file through a buffer stream: progressive context,
// qvbseqdec_jpegCreate, steps until done.
Decoded decodeProgressive(const std::vector<uint8_t>& jpeg, uint32_t scale, uint32_t* truncated = nullptr) {
  Decoded d;
  d.cap.scale = scale;
  DTBuffer buf;
  StreamPtr st = bufferStream(jpeg, &buf);
  SeqdecJpegProgressiveContext* ctx = nullptr;
  d.result = seqdec_jpeg_progressive_create(st.get(), nullptr, &ctx);
  if (d.result != QVB_OK) return d;
  QvbScanProc* proc = seqdectest::makeCaptureProc(&d.cap);
  QvbSeqDecoder* obj = nullptr;
  d.result = qvbseqdec_jpegCreate(proc, ctx, ctx->header, 1, 0, &obj);
  if (d.result == QVB_OK) run(obj, &d);
  if (truncated) *truncated = ctx->truncated;
  qvbseqdec_destroy(obj);
  qvbscanproc_destroy(proc);
  seqdec_jpeg_progressive_destroy(ctx);
  return d;
}

// The same through a chunk stream: the marker segments up to the frame come
// as one piece (the context parses them when it is created), then the scans
// in pieces of pieceSize bytes, each freed and overwritten as soon as the
// next one is added.
Decoded decodeProgressiveFed(const std::vector<uint8_t>& jpeg, uint32_t scale, uint32_t pieceSize) {
  Decoded d;
  d.cap.scale = scale;
  uint32_t head = 0;
  {
    DTBuffer buf;
    StreamPtr st = bufferStream(jpeg, &buf);
    qvbjpegHeader* h = nullptr;
    EXPECT_EQ(qvbjpeg_createHeader(&h), QVB_OK);
    EXPECT_EQ(qvbjpeg_parseHeader(st.get(), h, 0), QVB_OK);
    head = qvbjpeg_getFirstMCUPos(h);
    qvbjpeg_destroyHeader(h);
  }
  DTStream* raw = nullptr;
  EXPECT_EQ(dtstream_createChunkStream(&raw), QVB_OK);
  StreamPtr st(raw);
  std::unique_ptr<std::vector<uint8_t>> piece;
  size_t offset = 0;
  auto add = [&](size_t n) {
    auto next = std::make_unique<std::vector<uint8_t>>(jpeg.begin() + long(offset), jpeg.begin() + long(offset + n));
    DTBuffer b{uint32_t(n), next->data()};
    EXPECT_EQ(dtstream_addChunk(st.get(), &b), QVB_OK);
    if (piece) std::fill(piece->begin(), piece->end(), uint8_t(0xA5));
    piece = std::move(next);
    offset += n;
  };
  add(head);
  SeqdecJpegProgressiveContext* ctx = nullptr;
  d.result = seqdec_jpeg_progressive_create(st.get(), nullptr, &ctx);
  if (d.result != QVB_OK) return d;
  QvbScanProc* proc = seqdectest::makeCaptureProc(&d.cap);
  QvbSeqDecoder* obj = nullptr;
  d.result = qvbseqdec_jpegCreate(proc, ctx, ctx->header, 1, 0, &obj);
  bool ended = false;
  while (d.result == QVB_OK || d.result == QVB_E_STREAM_MORE_DATA) {
    ++d.calls;
    d.result = obj->decode(obj, &d.status);
    if (d.result == QVB_E_STREAM_MORE_DATA) {
      EXPECT_EQ(d.status, QVBSEQDEC_STATUS_AGAIN);
      if (offset < jpeg.size()) {
        add(std::min<size_t>(pieceSize, jpeg.size() - offset));
      } else {
        if (ended) {
          ADD_FAILURE() << "asked for more after the end";
          break;
        }
        dtstream_endData(st.get());
        ended = true;
      }
    } else if (d.result != QVB_OK || d.status != QVBSEQDEC_STATUS_AGAIN) {
      break;
    }
  }
  qvbseqdec_destroy(obj);
  qvbscanproc_destroy(proc);
  seqdec_jpeg_progressive_destroy(ctx);
  return d;
}

// planes: how many to compare (0: all). A converted band carries Y, Cb and
// Cr in planes 0 to 2; its fourth plane holds nothing.
void expectSamePlanes(const Capture& a, const Capture& b, uint32_t planes = 0) {
  ASSERT_EQ(a.components, b.components);
  const uint32_t n = planes ? planes : a.components;
  for (uint32_t c = 0; c < n; ++c) {
    ASSERT_EQ(a.planeW[c], b.planeW[c]) << "plane " << c;
    ASSERT_EQ(a.planeH[c], b.planeH[c]) << "plane " << c;
    size_t differ = 0;
    for (size_t i = 0; i < a.planes[c].size(); ++i) differ += a.planes[c][i] != b.planes[c][i];
    EXPECT_EQ(differ, 0u) << "plane " << c << ": samples that differ";
  }
}

// Removes the APP14 segment (plain CMYK) or sets its transform byte.
std::vector<uint8_t> withAdobe(std::vector<uint8_t> f, int transform) {
  for (size_t i = 2; i + 15 < f.size(); ++i) {
    if (f[i] != 0xFF || f[i + 1] != 0xEE || f[i + 4] != 'A') continue;
    const size_t len = size_t(f[i + 2]) << 8 | f[i + 3];
    if (transform < 0)
      f.erase(f.begin() + long(i), f.begin() + long(i + 2 + len));
    else
      f[i + 15] = uint8_t(transform);
    return f;
  }
  ADD_FAILURE() << "no Adobe segment";
  return f;
}

uint32_t colourType(const std::vector<uint8_t>& f) {
  DTBuffer buf;
  StreamPtr st = bufferStream(f, &buf);
  qvbjpegHeader* h = nullptr;
  EXPECT_EQ(qvbjpeg_createHeader(&h), QVB_OK);
  EXPECT_EQ(qvbjpeg_parseHeader(st.get(), h, 0), QVB_OK);
  const uint32_t t = qvbjpeg_getJPGColorType(h);
  qvbjpeg_destroyHeader(h);
  return t;
}

// A progressive twin made by lossless transcoding carries the baseline
// file's coefficients, so the planes must be the same at every scale.
TEST(SeqdecProgressive, TwinsGiveTheBaselinePlanesAtEveryScale) {
  const struct {
    const char* progressive;
    const char* baseline;
  } twins[] = {{"prog420.jpg", "base420.jpg"},      {"prog444.jpg", "base444.jpg"},
               {"prog422.jpg", "base422.jpg"},      {"prog_grey.jpg", "grey.jpg"},
               {"prog_refine.jpg", "base420.jpg"},  {"prog_single.jpg", "base444.jpg"},
               {"prog_restart.jpg", "base420.jpg"}};
  for (const auto& t : twins) {
    const std::vector<uint8_t> p = fixture(t.progressive), b = fixture(t.baseline);
    ASSERT_FALSE(p.empty() || b.empty()) << t.progressive;
    for (uint32_t scale : {1u, 2u, 4u, 8u}) {
      SCOPED_TRACE(std::string(t.progressive) + " at 1/" + std::to_string(scale));
      const Decoded dp = decodeProgressive(p, scale), db = seqdectest::decodeBuffer(b, scale);
      ASSERT_EQ(dp.result, QVB_OK);
      ASSERT_EQ(db.result, QVB_OK);
      EXPECT_EQ(dp.status, QVBSEQDEC_STATUS_DONE);
      EXPECT_EQ(dp.cap.finishCalls, 1);
      EXPECT_EQ(dp.cap.maxScale, 8u);
      EXPECT_EQ(dp.cap.sampling, db.cap.sampling);
      expectSamePlanes(dp.cap, db.cap);
    }
  }
}

// Colour types 2 to 5: the progressive step must convert through the same
// delivery as the baseline decoder (without it, the raw RGB / CMYK samples
// would reach the processor).
TEST(SeqdecProgressive, ColourConvertedTwinsGiveTheBaselinePixels) {
  const struct {
    const char* progressive;
    const char* baseline;
    int adobe;  // -1 keep, -2 remove the segment, else the transform byte
    uint32_t type;
  } cases[] = {{"prog_rgb.jpg", "hdr_rgb.jpg", -1, QVBJPEG_COLOR_RGB},
               {"prog_rgb420.jpg", "rgb420.jpg", -1, QVBJPEG_COLOR_RGB},
               {"prog_ycck.jpg", "hdr_cmyk.jpg", -1, QVBJPEG_COLOR_YCCK},
               {"prog_ycck420.jpg", "ycck420.jpg", -1, QVBJPEG_COLOR_YCCK},
               {"prog_ycck.jpg", "hdr_cmyk.jpg", 0, QVBJPEG_COLOR_CMYK},
               {"prog_ycck420.jpg", "ycck420.jpg", -2, QVBJPEG_COLOR_FOUR}};
  for (const auto& k : cases) {
    std::vector<uint8_t> p = fixture(k.progressive), b = fixture(k.baseline);
    ASSERT_FALSE(p.empty() || b.empty()) << k.progressive;
    if (k.adobe != -1) {
      p = withAdobe(p, k.adobe == -2 ? -1 : k.adobe);
      b = withAdobe(b, k.adobe == -2 ? -1 : k.adobe);
    }
    ASSERT_EQ(colourType(p), k.type) << k.progressive;
    ASSERT_EQ(colourType(b), k.type) << k.baseline;
    for (uint32_t scale : {1u, 2u, 4u, 8u}) {
      SCOPED_TRACE(std::string(k.progressive) + " type " + std::to_string(k.type) + " at 1/" +
                   std::to_string(scale));
      const Decoded dp = decodeProgressive(p, scale), db = seqdectest::decodeBuffer(b, scale);
      ASSERT_EQ(dp.result, QVB_OK);
      ASSERT_EQ(db.result, QVB_OK);
      expectSamePlanes(dp.cap, db.cap, 3);
    }
  }
}

// A progressive file cut after its first scan decodes from the scans it
// holds, and its context says that the walk ended before EOI; the whole
// file (and the file with bytes after its EOI) does not.
TEST(SeqdecProgressive, CutFileDecodesAndIsMarkedTruncated) {
  const std::vector<uint8_t> f = fixture("prog420.jpg");
  ASSERT_FALSE(f.empty());
  uint32_t truncated = 7;
  ASSERT_EQ(decodeProgressive(f, 1, &truncated).result, QVB_OK);
  EXPECT_EQ(truncated, 0u);
  std::vector<uint8_t> trailing = f;
  trailing.insert(trailing.end(), {0x00, 0x12, 0x34});
  ASSERT_EQ(decodeProgressive(trailing, 1, &truncated).result, QVB_OK);
  EXPECT_EQ(truncated, 0u);
  for (size_t keep : {f.size() / 2, f.size() - 3, f.size() - 1}) {
    SCOPED_TRACE(keep);
    const std::vector<uint8_t> cut(f.begin(), f.begin() + long(keep));
    truncated = 0;
    const Decoded d = decodeProgressive(cut, 1, &truncated);
    EXPECT_EQ(d.result, QVB_OK);
    EXPECT_EQ(d.status, QVBSEQDEC_STATUS_DONE);
    EXPECT_EQ(truncated, 1u);
  }
}

// Fed one byte (and 7, and 4,096 bytes) at a time, a progressive decode
// gives what the whole file gives.
TEST(SeqdecProgressive, FedInPiecesEqualsTheWholeDecode) {
  for (const char* name : {"prog420.jpg", "prog_restart.jpg", "prog_ycck420.jpg"}) {
    const std::vector<uint8_t> f = fixture(name);
    ASSERT_FALSE(f.empty()) << name;
    for (uint32_t scale : {1u, 4u}) {
      const Decoded whole = decodeProgressive(f, scale);
      ASSERT_EQ(whole.result, QVB_OK) << name;
      for (uint32_t piece : {1u, 7u, 4096u}) {
        SCOPED_TRACE(std::string(name) + " at 1/" + std::to_string(scale) + ", pieces of " + std::to_string(piece));
        const Decoded fed = decodeProgressiveFed(f, scale, piece);
        ASSERT_EQ(fed.result, QVB_OK);
        EXPECT_EQ(fed.status, QVBSEQDEC_STATUS_DONE);
        EXPECT_EQ(fed.cap.finishCalls, 1);
        EXPECT_EQ(fed.cap.rowPositions, whole.cap.rowPositions);
        expectSamePlanes(fed.cap, whole.cap, 3);
      }
    }
  }
}

// What the constructors make of a progressive header, and what they refuse.
TEST(SeqdecProgressive, ConstructorFormsAndRefusals) {
  const std::vector<uint8_t> pf = fixture("prog420.jpg"), bf = fixture("base420.jpg");
  DTBuffer pb, bb;
  StreamPtr ps = bufferStream(pf, &pb), bs = bufferStream(bf, &bb);
  SeqdecJpegProgressiveContext* pctx = nullptr;
  SeqdecJpegContext* bctx = nullptr;
  ASSERT_EQ(seqdec_jpeg_progressive_create(ps.get(), nullptr, &pctx), QVB_OK);
  ASSERT_EQ(seqdec_jpeg_baseline_create(bs.get(), nullptr, &bctx), QVB_OK);
  Capture cap;
  QvbScanProc* proc = seqdectest::makeCaptureProc(&cap);
  QvbSeqDecoder* o = nullptr;

  ASSERT_EQ(qvbseqdec_jpegCreate(proc, pctx, pctx->header, 7, 0, &o), QVB_OK);
  EXPECT_EQ(o->decode, seqdec_jpeg_progressive_decode);
  EXPECT_EQ(o->destroy, nullptr);
  EXPECT_EQ(o->context, pctx);
  EXPECT_EQ(o->creatorValue, 7u);
  EXPECT_EQ(o->baseline, 0u);
  QvbSeqDecoderInfo info{};
  ASSERT_EQ(qvbseqdec_getImageInfo(o, &info), QVB_OK);
  EXPECT_EQ(info.width, 227u);
  EXPECT_EQ(info.height, 149u);
  EXPECT_EQ(info.colorMode, 0);
  qvbjpegHeader* h = nullptr;
  ASSERT_EQ(qvbseqdec_getJpegHeader(o, &h), QVB_OK);
  EXPECT_EQ(h, pctx->header);
  SeqdecJpegSettings* settings = nullptr;
  EXPECT_EQ(qvbseqdec_getJpegSettings(o, &settings), QVB_E_BAD_ARG) << "no settings block in a progressive context";
  EXPECT_EQ(settings, nullptr);
  qvbseqdec_destroy(o);
  o = nullptr;

  // The scale the processor asks for, and a processor that refuses.
  for (uint32_t bad : {0u, 3u, 16u}) {
    cap.scale = bad;
    EXPECT_EQ(qvbseqdec_jpegCreate(proc, pctx, pctx->header, 1, 0, &o), QVB_E_BAD_ARG) << bad;
    EXPECT_EQ(o, nullptr);
  }
  cap.scale = 2;
  cap.startResult = QVB_E_NOT_SUPPORTED;
  EXPECT_EQ(qvbseqdec_jpegCreate(proc, pctx, pctx->header, 1, 0, &o), QVB_E_NOT_SUPPORTED);
  EXPECT_EQ(o, nullptr);
  cap.startResult = QVB_OK;

  // Slices are baseline only; a context of the other kind than its header
  // is refused before it is used as either.
  EXPECT_EQ(qvbseqdec_jpegCreate_slice(proc, bctx, pctx->header, 0, 0, 1, &o), QVB_E_NOT_IMPLEMENTED);
  EXPECT_EQ(o, nullptr);
  EXPECT_EQ(qvbseqdec_jpegCreate(proc, bctx, pctx->header, 1, 0, &o), QVB_E_BAD_ARG);
  EXPECT_EQ(qvbseqdec_jpegCreate(proc, pctx, bctx->header, 1, 0, &o), QVB_E_BAD_ARG);
  EXPECT_EQ(o, nullptr);

  // The baseline form still works next to it.
  ASSERT_EQ(qvbseqdec_jpegCreate(proc, bctx, bctx->header, 1, 0, &o), QVB_OK);
  EXPECT_EQ(o->decode, seqdec_jpeg_baseline_decode);
  ASSERT_EQ(qvbseqdec_getJpegSettings(o, &settings), QVB_OK);
  EXPECT_EQ(settings, &bctx->settings);
  qvbseqdec_destroy(o);

  // Allocation failures while creating a progressive context and its
  // object over the same stream.
  cap.scale = 4;
  qvtest::allocFailSweep([&]() -> DRESULT {
    SeqdecJpegProgressiveContext* c = nullptr;
    QvbSeqDecoder* obj = nullptr;
    DRESULT r = seqdec_jpeg_progressive_create(ps.get(), pctx->header, &c);
    if (r == QVB_OK) r = qvbseqdec_jpegCreate(proc, c, c->header, 1, 0, &obj);
    if (r != QVB_OK) EXPECT_EQ(obj, nullptr);
    qvbseqdec_destroy(obj);
    seqdec_jpeg_progressive_destroy(c);
    return r;
  });

  qvbscanproc_destroy(proc);
  seqdec_jpeg_baseline_destroy(bctx);
  seqdec_jpeg_progressive_destroy(pctx);
}

}  // namespace
