// Opening and destroying sessions in bulk, as a thumbnail grid does: a
// 640 x 480 JPEG held in memory, a lojpeg session source over a buffer
// stream, the session with its fixed pipeline, then its destruction. The
// peer is what a thumbnail costs libjpeg-turbo at least: jpeg_read_header
// and a 1/8 decode of the same bytes. No goal: this is the baseline of the
// grid. Also printed: the oslmem blocks an open session holds.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <vector>

#include "bench/bench_support.h"
#include "qvb/api/duvo.h"
#include "qvb/api/duvo_session_internal.h"
#include "qvb/base/dtstream/dtstream.h"
#include "qvf/base/qvberror.h"
#include "qvf/osil/oslmem_testhook.h"

namespace {

constexpr int kW = 640, kH = 480;

const std::vector<uint8_t>& picture() {
  static const std::vector<uint8_t> jpeg = qvbench::libjpegEncode(qvbench::photoRgb(kW, kH), kW, kH, 85, false);
  return jpeg;
}

void destroySource(void* s) { dtsessionsource_destroy(static_cast<DTSessionSource*>(s)); }

// Opens a session on the bytes (the stream is owned by the session).
DTSession* openSession(DTBuffer* buffer) {
  using namespace qv::api;
  DTStream* stream = nullptr;
  if (dtstream_createBufferStream(buffer, buffer->size, &stream) != QVB_OK) return nullptr;
  DTSessionSource* source = nullptr;
  if (dtsessionsourcelojpeg_create(stream, &source) != QVB_OK) {
    dtstream_destroy(stream);
    return nullptr;
  }
  DTSession* s = _allocSession();
  if (!s) {
    dtsessionsource_destroy(source);
    dtstream_destroy(stream);
    return nullptr;
  }
  s->source = source;
  s->sourceStream = stream;
  s->ownsSourceStream = 1;
  DRESULT r = baseapi_cleanupInsertFirst(&s->cleanup, destroySource, source);
  if (r == QVB_OK) r = _genericSessionConstruct(s);
  if (r != QVB_OK) {
    duvo_destroySession(s);
    return nullptr;
  }
  return s;
}

void peerThumbnail(const std::vector<uint8_t>& jpeg, std::vector<uint8_t>& rows) {
  jpeg_decompress_struct cinfo;
  jpeg_error_mgr err;
  cinfo.err = jpeg_std_error(&err);
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, jpeg.data(), static_cast<unsigned long>(jpeg.size()));
  jpeg_read_header(&cinfo, TRUE);
  cinfo.scale_num = 1;
  cinfo.scale_denom = 8;
  jpeg_start_decompress(&cinfo);
  rows.resize(size_t(cinfo.output_width) * cinfo.output_components);
  JSAMPROW row = rows.data();
  while (cinfo.output_scanline < cinfo.output_height) jpeg_read_scanlines(&cinfo, &row, 1);
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
}

constexpr int kBulk = 100;

void BM_SessionOpenDestroy(benchmark::State& state) {
  DTBuffer buffer{uint32_t(picture().size()), const_cast<uint8_t*>(picture().data())};
  for (auto _ : state) {
    for (int i = 0; i < kBulk; ++i) {
      DTSession* s = openSession(&buffer);
      if (!s) {
        state.SkipWithError("session open failed");
        return;
      }
      benchmark::DoNotOptimize(s);
      duvo_destroySession(s);
    }
  }
}
BENCHMARK(BM_SessionOpenDestroy);

void BM_PeerHeaderAndEighth(benchmark::State& state) {
  std::vector<uint8_t> rows;
  for (auto _ : state)
    for (int i = 0; i < kBulk; ++i) {
      peerThumbnail(picture(), rows);
      benchmark::DoNotOptimize(rows.data());
    }
}
BENCHMARK(BM_PeerHeaderAndEighth);

// ---- One effect application plus its undo ------------------------------------
// effect_and_undo (reported, no goal): the gallery's crop and its undo on
// the 12 MP picture (4000 x 3000, q90, 4:2:0) shown on a 1080 x 810 ARGB
// screen with its index built: duvo_doCrop of the centre 2000 x 1500, the
// screen rendered, duvo_undo, the screen rendered again. The peer shows the
// same two pictures with libjpeg-turbo: the crop's window at full scale and
// the whole picture at 1/2, each resized bilinearly to the screen.

namespace effect_and_undo {

constexpr int kPhotoW = 4000, kPhotoH = 3000, kScreenW = 1080, kScreenH = 810;
constexpr int kCropX = 1000, kCropY = 750, kCropW = 2000, kCropH = 1500;

void effectAndUndo() {
  std::vector<uint8_t> jpeg = qvbench::libjpegEncode(qvbench::photoRgb(kPhotoW, kPhotoH), kPhotoW, kPhotoH, 90);
  DTBuffer buffer{uint32_t(jpeg.size()), jpeg.data()};
  DTSession* s = nullptr;
  DTScreen* sc = nullptr;
  if (duvo_newSessionWithBuffer(&buffer, DTIMAGEFORMAT_JPEG, &s) != QVB_OK ||
      duvo_createScreen(s, kScreenW, kScreenH, 0x4, nullptr, &sc) != QVB_OK) {
    std::fprintf(stderr, "effect_and_undo: no session\n");
    duvo_destroySession(s);
    return;
  }
  bool ok = duvo_renderScreen(sc, nullptr) == QVB_OK;  // builds the index
  const double ours = qvbench::bestOf([&] {
    ok = ok && duvo_doCrop(s, kCropX, kCropY, kCropW, kCropH) == QVB_OK;
    ok = ok && duvo_renderScreen(sc, nullptr) == QVB_OK;
    ok = ok && duvo_undo(s) == QVB_OK;
    ok = ok && duvo_renderScreen(sc, nullptr) == QVB_OK;
  });
  duvo_destroyScreen(sc);
  duvo_destroySession(s);
  if (!ok) std::fprintf(stderr, "effect_and_undo: a call failed\n");

  std::vector<uint8_t> window, screen(size_t(kScreenW) * kScreenH * 4);
  const double peer = qvbench::bestOf([&] {
    qvbench::libjpegWindow(jpeg, kCropX, kCropY, kCropW, kCropH, 1, window);
    qvbench::bilinear4(window.data(), kCropW, kCropH, screen.data(), kScreenW, kScreenH);
    qvbench::libjpegWindow(jpeg, 0, 0, kPhotoW / 2, kPhotoH / 2, 2, window);
    qvbench::bilinear4(window.data(), kPhotoW / 2, kPhotoH / 2, screen.data(), kScreenW, kScreenH);
  });
  qvbench::printRatio("effect_and_undo", ours, peer);
}

}  // namespace effect_and_undo

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  qvbench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  DTBuffer buffer{uint32_t(picture().size()), const_cast<uint8_t*>(picture().data())};
  const auto before = qv::testhook::liveBlocks();
  DTSession* s = openSession(&buffer);
  std::printf("blocks held by an open session: %td\n", qv::testhook::liveBlocks() - before);
  duvo_destroySession(s);
  const double ours = reporter.seconds["BM_SessionOpenDestroy"] / kBulk;
  const double peer = reporter.seconds["BM_PeerHeaderAndEighth"] / kBulk;
  qvbench::printRatio("session_open_destroy_640x480", ours, peer);
  effect_and_undo::effectAndUndo();
  return 0;
}
