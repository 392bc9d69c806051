// Stored indexes of the random-access decoder and the whole-image decode
// for the Kivo object, over the 24-megapixel 4:2:0 photograph of the
// decoder benchmarks (bench_support.h) and a preview-sized picture:
// - rebuild from the compressed index against the plain scan (goal
//   <= 0.5x), with the compressed index's bytes;
// - loading a preview's full index blob against scanning it;
// - the Kivo decode at 1/8 (rows, length recording, checksum, compressed
//   index) against libjpeg-turbo's tjDecompress2 at 1/8 (goal <= 1.0x),
//   with the share of recording and of the final compression.
// The peer case ends with: ratio <case> <ours_ms> <peer_ms> <ours/peer>;
// the two comparisons of our own ways with: own <case> <a_ms> <b_ms> <a/b>.
#include <cstdio>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "qvb/base/dtstream/dtstream.h"
#include "qvb/codecs/jpeg/randomaccess/lojpeg_brevix.h"
#include "qvb/codecs/jpeg/randomaccess/lojpeg_compressor.h"
#include "qvb/codecs/jpeg/randomaccess/lojpeg_decoder.h"
#include "qvb/codecs/jpeg/randomaccess/lojpeg_fullindex.h"
#include "qvb/codecs/jpeg/randomaccess/lojpeg_index.h"
#include "qvb/codecs/jpeg/randomaccess/lojpeg_kivo.h"
#include "qvb/ipl/pixconv/scanline/qvbscanproc.h"
#include "qvf/base/qvberror.h"
#include "qvf/osil/oslmem.h"

#ifdef QV_HAVE_TURBOJPEG
#include <turbojpeg.h>
#endif

namespace {

// A decoder over bytes, owning its stream.
struct Decoder {
  DTBuffer buffer{};
  DTStream* stream = nullptr;
  LojpegDecoder* d = nullptr;
  explicit Decoder(const std::vector<uint8_t>& j) {
    buffer = DTBuffer{uint32_t(j.size()), const_cast<uint8_t*>(j.data())};
    if (dtstream_createBufferStream(&buffer, buffer.size, &stream) == QVB_OK &&
        lojpeg_createDecoder(stream, nullptr, 0, &d) != QVB_OK)
      d = nullptr;
  }
  ~Decoder() {
    lojpeg_destroyDecoder(d);
    dtstream_destroy(stream);
  }
};

void fail(const char* what) {
  std::fprintf(stderr, "bench_lojpegstored: %s\n", what);
  std::exit(1);
}

DRESULT procStart(void* ctx, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t* scale) {
  *scale = *static_cast<uint32_t*>(ctx);
  return QVB_OK;
}
DRESULT procRows(void*, QvbScanline*) { return QVB_OK; }
DRESULT procFinish(void*) { return QVB_OK; }
void procDestroy(void*) {}

// One Kivo decode at a scale; the index (when asked for) is freed.
void kivoDecode(const std::vector<uint8_t>& j, uint32_t scale, bool wantIndex) {
  DTBuffer b{uint32_t(j.size()), const_cast<uint8_t*>(j.data())};
  DTStream* s = nullptr;
  QvbScanProc* proc = nullptr;
  QvbSeqDecoder* o = nullptr;
  SeqdecJpegSettings settings{};
  settings.checksumWanted = wantIndex ? 1 : 0;
  settings.compressIndex = wantIndex ? 1 : 0;
  if (dtstream_createBufferStream(&b, b.size, &s) != QVB_OK ||
      qvbscanproc_create(&scale, procDestroy, procRows, procStart, procFinish, &proc) != QVB_OK ||
      qvbsseqdec_createJpegDecoder_kivo(proc, s, 8, &o, &settings) != QVB_OK)
    fail("Kivo decoder");
  uint32_t status = QVBSEQDEC_STATUS_AGAIN;
  while (status == QVBSEQDEC_STATUS_AGAIN)
    if (o->decode(o, &status) != QVB_OK) fail("Kivo decode");
  SeqdecJpegSettings* out = nullptr;
  if (qvbseqdec_getJpegSettings(o, &out) == QVB_OK) {
    if (wantIndex && !out->compressedIndexData) fail("no compressed index");
    oslmem_free(out->compressedIndexData);
  }
  qvbseqdec_destroy(o);
  qvbscanproc_destroy(proc);
  dtstream_destroy(s);
}

}  // namespace

int main() {
  const std::vector<uint8_t>& photo = qvbench::photo24();
  std::printf("picture: %dx%d 4:2:0, %zu bytes\n", qvbench::kPhotoWidth, qvbench::kPhotoHeight, photo.size());

  // The compressed index of the photograph, from the measured lengths.
  std::vector<uint8_t> table;
  {
    Decoder d(photo);
    if (!d.d || lojpeg_prepareDecoder(d.d, nullptr) != QVB_OK) fail("scan");
    for (uint32_t m = 0; m < d.d->mcuCount; ++m) {
      if (lojpeg_seekToMcu(d.d, m) != QVB_OK) fail("seek");
      for (uint32_t u = 0; u < d.d->base.blocksPerMcu; ++u) {
        const uint32_t bits = lojpeg_skipDataUnit(&d.d->base.reader, d.d->dataUnitComponents[u]);
        table.push_back(uint8_t(bits));
        table.push_back(uint8_t(bits >> 8));
      }
    }
  }
  DTBuffer index{0, nullptr};
  uint32_t check = 0, sum = 0;
  double compressSeconds = 0;
  {
    DTBuffer b{uint32_t(photo.size()), const_cast<uint8_t*>(photo.data())};
    compressSeconds = qvbench::bestOf([&] {
      oslmem_free(index.data);
      index = DTBuffer{0, nullptr};
      DTStream* s = nullptr;
      DTBuffer lengths{uint32_t(table.size()), table.data()};
      DTSize size{};
      if (dtstream_createBufferStream(&b, b.size, &s) != QVB_OK ||
          lojpeg_compressBrevixIndex(s, &lengths, 0, &index, &check, &size, &sum) != QVB_OK)
        fail("compression");
      dtstream_destroy(s);
    });
  }
  std::printf("compressed index: %u bytes (%.1f %% of width x height / 4), length table %zu bytes\n", index.size,
              100.0 * index.size / (double(qvbench::kPhotoWidth) * qvbench::kPhotoHeight / 4), table.size());

  // Rebuild against the plain scan.
  bool kept = true;
  const double scan = qvbench::bestOf([&] {
    Decoder d(photo);
    if (!d.d || lojpeg_prepareDecoder(d.d, nullptr) != QVB_OK) fail("scan");
  });
  const double rebuild = qvbench::bestOf([&] {
    Decoder d(photo);
    lojpeg_setCompressedIndex(d.d, &index, check);
    if (!d.d || lojpeg_prepareDecoder(d.d, nullptr) != QVB_OK) fail("rebuild");
    kept = kept && d.d->compressedIndexPresent;
  });
  if (!kept) fail("the rebuild fell back to the scan");
  qvbench::printOwnRatio("rebuild_vs_scan", rebuild, scan);

  // A preview: about twice a 320 x 480 box.
  const int pw = 640, ph = 960;
  const std::vector<uint8_t> preview = qvbench::libjpegEncode(qvbench::photoRgb(pw, ph), pw, ph, 85);
  std::vector<uint8_t> blob;
  {
    Decoder d(preview);
    DTBuffer out{0, nullptr};
    if (!d.d || lojpeg_getFullIndex(d.d, &out) != QVB_OK) fail("blob");
    blob.assign(out.data, out.data + out.size);
    oslmem_free(out.data);
  }
  std::printf("preview %dx%d: %zu bytes, blob %zu bytes\n", pw, ph, preview.size(), blob.size());
  const double previewScan = qvbench::bestOf([&] {
    Decoder d(preview);
    if (!d.d || lojpeg_prepareDecoder(d.d, nullptr) != QVB_OK) fail("preview scan");
  }, 20);
  const double load = qvbench::bestOf([&] {
    Decoder d(preview);
    const DTBuffer b{uint32_t(blob.size()), blob.data()};
    if (!d.d || lojpeg_setFullIndex(d.d, &b) != QVB_OK) fail("blob load");
  }, 20);
  qvbench::printOwnRatio("blob_load_vs_scan", load, previewScan);

  // The Kivo decode at 1/8.
  const double kivo = qvbench::bestOf([&] { kivoDecode(photo, 8, true); }, 3);
  const double plain = qvbench::bestOf([&] { kivoDecode(photo, 8, false); }, 3);
  std::printf("Kivo decode 1/8: %.1f ms, of which recording and checksum %.1f ms (%.0f %%), compression of the "
              "index about %.1f ms (%.0f %%)\n",
              kivo * 1e3, (kivo - plain - compressSeconds) * 1e3, 100.0 * (kivo - plain - compressSeconds) / kivo,
              compressSeconds * 1e3, 100.0 * compressSeconds / kivo);
#ifdef QV_HAVE_TURBOJPEG
  tjhandle t = tjInitDecompress();
  const int sw = (qvbench::kPhotoWidth + 7) / 8, sh = (qvbench::kPhotoHeight + 7) / 8;
  std::vector<uint8_t> pixels(size_t(sw) * sh * 3);
  const double turbo = qvbench::bestOf([&] {
    if (tjDecompress2(t, photo.data(), photo.size(), pixels.data(), sw, sw * 3, sh, TJPF_RGB, 0) != 0)
      fail("tjDecompress2");
  }, 3);
  tjDestroy(t);
  qvbench::printRatio("kivo_decode_eighth", kivo, turbo);
#else
  std::printf("libjpeg-turbo's TurboJPEG missing: no peer for the Kivo decode\n");
#endif
  oslmem_free(index.data);
  return 0;
}
