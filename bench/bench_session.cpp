// Opening and destroying sessions in bulk, as a thumbnail grid does: a
// 640 x 480 JPEG held in memory, a lojpeg session source over a buffer
// stream, the session with its fixed pipeline, then its destruction. The
// peer is what a thumbnail costs libjpeg-turbo at least: jpeg_read_header
// and a 1/8 decode of the same bytes. No goal: this is the baseline of the
// grid. Also printed: the oslmem blocks an open session holds.
//
// live_effect_12mp: the display object's point. The 12 MP picture (4000 x
// 3000, q90) on a 1080 x 810 ARGB screen with a quarter-turn effect applied
// live (xmif_insertFilter(..., 1)); one parameter change (the turn's code)
// re-rendered from the snapshot, against the same change in a session
// where the effect is not live, which renders through the whole pipeline.
// Both sessions are warm (index built, first screen rendered). Expected far
// below 1.0x.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <vector>

#include "bench/bench_support.h"
#include "qvb/api/duvo_open.h"
#include "qvb/api/duvo_screen.h"
#include "qvb/api/duvo_session_internal.h"
#include "qvb/api/xmif.h"
#include "qvb/ipl/filters/iplfrotate.h"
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

// ---- A live effect's parameter change ---------------------------------------------------------

constexpr int kBigW = 4000, kBigH = 3000, kScreenW = 1080, kScreenH = 810;

struct LiveRig {
  DTBuffer buffer{};
  DTSession* s = nullptr;
  DTScreen* sc = nullptr;
  MhaFilter* turn = nullptr;
  uint8_t code = IPLFROTATE90_NONE;
  bool open(const std::vector<uint8_t>& jpeg, int32_t activate) {
    buffer = DTBuffer{uint32_t(jpeg.size()), const_cast<uint8_t*>(jpeg.data())};
    DRESULT r = duvo_newSessionWithBuffer(&buffer, DTIMAGEFORMAT_JPEG, &s);
    if (r == QVB_OK) r = duvo_createScreen(s, kScreenW, kScreenH, 0x4, nullptr, &sc);
    if (r == QVB_OK) r = xmif_beginRevertableAction(s);
    if (r == QVB_OK) r = xmif_createFilter(s, IPLFRotate90_Construct, &turn);
    IPLFRotate90Params p{code};
    if (r == QVB_OK) r = mha_setParams(turn, &p);
    if (r == QVB_OK) r = xmif_insertFilter(s, turn, activate);
    if (r == QVB_OK) r = duvo_renderScreen(sc, nullptr);
    return r == QVB_OK;
  }
  // One change of the effect and the screen render that shows it.
  bool change() {
    code = code == IPLFROTATE90_NONE ? IPLFROTATE90_90 : IPLFROTATE90_NONE;
    IPLFRotate90Params p{code};
    DRESULT r = xmif_setFilterParams(s, turn, &p, 0);
    if (r == QVB_OK) r = duvo_renderScreen(sc, nullptr);
    return r == QVB_OK;
  }
  ~LiveRig() {
    duvo_destroyScreen(sc);
    duvo_destroySession(s);
  }
};

void reportLiveEffect() {
  const std::vector<uint8_t> jpeg = qvbench::libjpegEncode(qvbench::photoRgb(kBigW, kBigH), kBigW, kBigH, 90, false);
  LiveRig live, plain;
  if (!live.open(jpeg, 1) || !plain.open(jpeg, 0)) {
    std::fprintf(stderr, "live effect set-up failed\n");
    return;
  }
  bool ok = true;
  const double ours = qvbench::bestOf([&] { ok = live.change() && live.change() && ok; }, 7) / 2;
  const double full = qvbench::bestOf([&] { ok = plain.change() && plain.change() && ok; }, 7) / 2;
  if (!ok) std::fprintf(stderr, "live effect render failed\n");
  qvbench::printRatio("live_effect_12mp", ours, full);
}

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
  reportLiveEffect();
  return 0;
}
