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
//
// The Kivo first screen: the 12 MP picture (4000 x 3000, q90, 4:2:0) with
// an object made for a 1080 x 1920 box (index mode 5), opened from its path
// as the gallery does (type, has, get, duvo_kivoNewSessionWithFile), a
// 1080 x 1920 ARGB screen rendered to the end, nothing kept between runs;
// the peer is TurboJPEG's 1/2 decode of the file plus a bilinear resize to
// 1080 x 810. Goal <= 0.2x. Also: the same file without the object, a
// 320 x 480 object on a 320 x 480 screen, the time to the full index after
// the preview (rebuild against the plain scan, goal <= 0.5x), a 4x zoom
// right after opening, the preview screen's PSNR against the peer frame,
// the longest render step, the object bytes and the peak heap.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include <unistd.h>

#include "bench/bench_support.h"
#include "qvb/api/duvo.h"
#include "qvb/api/duvo_open.h"
#include "qvb/api/duvo_screen.h"
#include "qvb/api/duvo_session_internal.h"
#include "qvb/api/xmif.h"
#include "qvb/codecs/jpeg/randomaccess/lojpeg_index.h"
#include "qvb/base/dtstream/dtstream.h"
#include "qvb/ipl/filters/iplfrotate.h"
#include "qvf/base/qvberror.h"
#include "qvf/osil/oslmem_testhook.h"

#ifdef QV_HAVE_TURBOJPEG
#include <turbojpeg.h>
#endif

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
// ---- A live effect's parameter change ---------------------------------------------------------

constexpr int kBigW = 4000, kBigH = 3000, kLiveScreenW = 1080, kLiveScreenH = 810;

struct LiveRig {
  DTBuffer buffer{};
  DTSession* s = nullptr;
  DTScreen* sc = nullptr;
  MhaFilter* turn = nullptr;
  uint8_t code = IPLFROTATE90_NONE;
  bool open(const std::vector<uint8_t>& jpeg, int32_t activate) {
    buffer = DTBuffer{uint32_t(jpeg.size()), const_cast<uint8_t*>(jpeg.data())};
    DRESULT r = duvo_newSessionWithBuffer(&buffer, DTIMAGEFORMAT_JPEG, &s);
    if (r == QVB_OK) r = duvo_createScreen(s, kLiveScreenW, kLiveScreenH, 0x4, nullptr, &sc);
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
  qvbench::printOwnRatio("live_effect_12mp", ours, full);
}

// ---- Kivo first screen -------------------------------------------------------

constexpr int kPhotoW = 4000, kPhotoH = 3000;
constexpr int kScreenW = 1080, kScreenH = 1920, kFitH = 810;

std::string benchPath(const char* name) {
  return "/tmp/qv_bench_session_" + std::to_string(long(getpid())) + "_" + name;
}

// The object of a picture file for a box, written into a copy of the file.
bool writeWithObject(const std::string& in, const std::string& out, uint32_t boxW, uint32_t boxH,
                     uint32_t* objectBytes) {
  DTKivoOptions* o = nullptr;
  DTKivo* k = nullptr;
  bool ok = duvo_kivoCreateOptions(&o) == QVB_OK && duvo_kivoOptionsSetMode(o, 5) == QVB_OK &&
            duvo_createKivoFromFile(in.c_str(), 1, boxW, boxH, o, &k, nullptr) == QVB_OK &&
            duvo_addKivoToJpegFile(in.c_str(), out.c_str(), k) == QVB_OK;
  if (ok) *objectBytes = k->size;
  duvo_destroyKivo(k);
  duvo_kivoDestroyOptions(o);
  return ok;
}

// The gallery's road: type, has, get, the Kivo session (or the plain one).
DTSession* openAsGallery(const std::string& path) {
  int32_t type = 0;
  uint32_t has = 0;
  DTSession* s = nullptr;
  if (duvo_getImageTypeFromHdrFile(path.c_str(), &type) != QVB_OK) return nullptr;
  if (duvo_hasKivoFromFile(path.c_str(), &has) == QVB_OK && has) {
    DTKivo* k = nullptr;
    if (duvo_getKivoFromFile(path.c_str(), &k) == QVB_OK &&
        duvo_kivoNewSessionWithFile(path.c_str(), type, k, 1, &s) != QVB_OK)
      s = nullptr;
    duvo_destroyKivo(k);
    if (s) return s;
  }
  if (duvo_newSessionWithFile(path.c_str(), type, &s) != QVB_OK) return nullptr;
  return s;
}

struct ScreenRun {
  double longestStep = 0;
  std::vector<uint8_t> rgba;  // the screen's bytes when kept
};

// A screen rendered to the end through its iterator.
ScreenRun renderScreenSteps(DTSession* s, int w, int h, float zoom, bool keep) {
  using Clock = std::chrono::steady_clock;
  ScreenRun run;
  DTScreen* sc = nullptr;
  if (!s || duvo_createScreen(s, w, h, 0x4, nullptr, &sc) != QVB_OK) return run;
  if (zoom != 1) duvo_setZoom(sc, zoom);
  DTIterator* it = nullptr;
  if (duvo_renderScreen(sc, &it) == QVB_OK && it) {
    DRESULT r;
    do {
      const auto t0 = Clock::now();
      r = duvo_doNextIteration(it);
      run.longestStep = std::max(run.longestStep, std::chrono::duration<double>(Clock::now() - t0).count());
    } while (r == QVB_OK);
    duvo_destroyIterator(it);
  }
  if (keep) {
    DTImage img{};
    duvo_getScreenImage(sc, &img);
    run.rgba.assign(img.buffer->data, img.buffer->data + size_t(img.scanline) * img.height);
  }
  duvo_destroyScreen(sc);
  return run;
}

// Opens, renders one screen, destroys: the longest step of the best run.
double galleryFirstScreen(const std::string& path, int w, int h, double* longest) {
  double worst = 0;
  const double t = qvbench::bestOf([&] {
    DTSession* s = openAsGallery(path);
    worst = std::max(worst, renderScreenSteps(s, w, h, 1, false).longestStep);
    duvo_destroySession(s);
  }, 3);
  if (longest) *longest = worst;
  return t;
}

// Time to the full main index once the session is open: the rebuild from
// the object's compressed index, or the plain scan.
double timeToFullIndex(const std::string& path) {
  return qvbench::bestOf([&] {
    DTSession* s = openAsGallery(path);
    lojpeg_prepareDecoder(baseapi_getLojpegDecoder(s), nullptr);
    duvo_destroySession(s);
  }, 3) - qvbench::bestOf([&] { duvo_destroySession(openAsGallery(path)); }, 3);
}

void kivoFirstScreenCases() {
  const std::string plain = benchPath("12mp.jpg"), withObject = benchPath("12mp_kivo.jpg");
  const std::string small = benchPath("12mp_kivo320.jpg");
  const std::vector<uint8_t> jpeg = qvbench::libjpegEncode(qvbench::photoRgb(kPhotoW, kPhotoH), kPhotoW, kPhotoH, 90);
  qvbench::writeAll(plain, jpeg);
  uint32_t objectBytes = 0, smallBytes = 0;
  if (!writeWithObject(plain, withObject, kScreenW, kScreenH, &objectBytes) ||
      !writeWithObject(plain, small, 320, 480, &smallBytes)) {
    std::printf("kivo: object creation failed\n");
    return;
  }

  double longest = 0;
  qv::testhook::resetPeakBytes();
  const size_t base = qv::testhook::liveBytes();
  const double kivo = galleryFirstScreen(withObject, kScreenW, kScreenH, &longest);
  const size_t peak = qv::testhook::peakBytes() - base;
  const double noObject = galleryFirstScreen(plain, kScreenW, kScreenH, nullptr);
  const double kivoSmall = galleryFirstScreen(small, 320, 480, nullptr);
  const double rebuild = timeToFullIndex(withObject), scan = timeToFullIndex(plain);
  double zoomStep = 0;
  const double zoom4 = qvbench::bestOf([&] {
    DTSession* s = openAsGallery(withObject);
    zoomStep = renderScreenSteps(s, kScreenW, kScreenH, 4, false).longestStep;
    duvo_destroySession(s);
  }, 3);
  std::printf("kivo first screen %.1f ms (longest step %.2f ms, object %u bytes, peak heap %zu bytes)\n",
              kivo * 1e3, longest * 1e3, objectBytes, peak);
  std::printf("kivo 320 x 480 object on a 320 x 480 screen %.2f ms (object %u bytes)\n", kivoSmall * 1e3,
              smallBytes);
  std::printf("kivo open and 4x zoom %.1f ms (its longest step %.1f ms); full index: rebuild %.1f ms, scan %.1f ms\n",
              zoom4 * 1e3, zoomStep * 1e3, rebuild * 1e3, scan * 1e3);
#ifdef QV_HAVE_TURBOJPEG
  tjhandle d = tjInitDecompress();
  std::vector<uint8_t> half(size_t(kPhotoW / 2) * (kPhotoH / 2) * 4), frame(size_t(kScreenW) * kFitH * 4);
  const double peer = qvbench::bestOf([&] {
    std::vector<uint8_t> file(jpeg.size());
    FILE* f = std::fopen(plain.c_str(), "rb");
    if (!f || std::fread(file.data(), 1, file.size(), f) != file.size()) std::exit(1);
    std::fclose(f);
    tjDecompress2(d, file.data(), (unsigned long)file.size(), half.data(), kPhotoW / 2, 0, kPhotoH / 2, TJPF_RGBA, 0);
    qvbench::resizeRgba(half.data(), kPhotoW / 2, kPhotoH / 2, frame.data(), kScreenW, kFitH);
  }, 3);
  tjDestroy(d);
  // The preview screen against the peer frame: the fitted band of the
  // screen (ARGB) against the frame (RGBA), colour bytes only.
  DTSession* s = openAsGallery(withObject);
  const ScreenRun shown = renderScreenSteps(s, kScreenW, kScreenH, 1, true);
  duvo_destroySession(s);
  double se = 0;
  size_t n = 0;
  const int top = (kScreenH - kFitH) / 2;
  for (int y = 0; y < kFitH && !shown.rgba.empty(); ++y)
    for (int x = 0; x < kScreenW; ++x)
      for (int c = 0; c < 3; ++c, ++n) {
        const double e = double(shown.rgba[(size_t(y + top) * kScreenW + x) * 4 + 1 + c]) -
                         frame[(size_t(y) * kScreenW + x) * 4 + c];
        se += e * e;
      }
  std::printf("kivo preview screen PSNR against the peer frame: %.2f dB\n",
              n ? 10 * std::log10(255.0 * 255.0 / (se / double(n))) : 0.0);
  qvbench::printRatio("kivo_first_screen_12mp", kivo, peer);
  qvbench::printRatio("plain_first_screen_12mp", noObject, peer);
#endif
  qvbench::printOwnRatio("kivo_vs_plain_first_screen", kivo, noObject);
  qvbench::printOwnRatio("kivo_full_index_rebuild_vs_scan", rebuild, scan);
  std::remove(plain.c_str());
  std::remove(withObject.c_str());
  std::remove(small.c_str());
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
  effect_and_undo::effectAndUndo();
  reportLiveEffect();
  kivoFirstScreenCases();
  return 0;
}
