// libFuzzer target over the whole-image decode for the Kivo object: creation
// (header step), the decode to its end, with the checksum and the compressed index asked for; a made
// index is then handed to a random-access decoder over the same bytes.
// Every input must end with a result code: never a crash, a hang, a bad
// access or a leak.
//
// Size cap: pictures of more than 2^14 MCUs are left after the header.
// fuzz-modules: lojpeg
// fuzz-seeds: idx_*_17.jpg prog*.jpg base4*.jpg
// fuzz-max-len: 65536
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "qvb/codecs/jpeg/randomaccess/lojpeg_decoder.h"
#include "qvb/codecs/jpeg/randomaccess/lojpeg_index.h"
#include "qvb/codecs/jpeg/randomaccess/lojpeg_kivo.h"
#include "qvb/ipl/pixconv/scanline/qvbscanproc.h"
#include "qvf/base/qvberror.h"
#include "qvf/osil/oslmem.h"

namespace {

constexpr uint64_t kMaxPixels = uint64_t(1) << 22;

struct Sink {
  uint32_t scale;
};
DRESULT sinkStart(void* ctx, uint32_t w, uint32_t h, uint32_t, uint32_t, uint32_t* scale) {
  // Large pictures at 1/8 only, small ones at the scale the input picks.
  *scale = uint64_t(w) * h > kMaxPixels ? 8u : static_cast<Sink*>(ctx)->scale;
  return uint64_t(w) * h > (kMaxPixels << 6) ? QVB_E_NOT_SUPPORTED : QVB_OK;
}
DRESULT sinkProcess(void*, QvbScanline*) { return QVB_OK; }
DRESULT sinkFinish(void*) { return QVB_OK; }
void sinkDestroy(void*) {}

}  // namespace

QV_FUZZ_TARGET(in) {
  const std::vector<uint8_t>& file = in.bytes();
  // The header step parses at creation and is not resumable: the starving
  // stream's pieces never make a header; fed decoding is tested with the
  // header in one piece (lojpeg_kivo_test).
  if (file.size() < 4 || in.fed()) return;
  Sink sink{1u << (file.back() & 3)};
  QvbScanProc* proc = nullptr;
  if (qvbscanproc_create(&sink, sinkDestroy, sinkProcess, sinkStart, sinkFinish, &proc) != QVB_OK) return;
  SeqdecJpegSettings settings{};
  settings.checksumWanted = 1;
  settings.compressIndex = (file.back() & 4) ? 0 : 1;
  QvbSeqDecoder* obj = nullptr;
  uint32_t status = QVBSEQDEC_STATUS_AGAIN;
  in.run([&](DTStream* s) {
    DRESULT r = QVB_OK;
    if (!obj) {
      r = qvbsseqdec_createJpegDecoder_kivo(proc, s, 8, &obj, &settings);
      if (r != QVB_OK) return r;
    }
    do r = obj->decode(obj, &status);
    while (r == QVB_OK && status == QVBSEQDEC_STATUS_AGAIN);
    return r;
  });
  SeqdecJpegSettings* out = nullptr;
  if (obj && qvbseqdec_getJpegSettings(obj, &out) == QVB_OK && out->compressedIndexData) {
    const DTBuffer index{out->compressedIndexSize, out->compressedIndexData};
    DTBuffer whole{uint32_t(file.size()), const_cast<uint8_t*>(file.data())};
    DTStream* s = nullptr;
    LojpegDecoder* d = nullptr;
    if (dtstream_createBufferStream(&whole, whole.size, &s) == QVB_OK &&
        lojpeg_createDecoder(s, nullptr, 0, &d) == QVB_OK) {
      lojpeg_setCompressedIndex(d, &index, out->checkWord);
      lojpeg_prepareDecoder(d, nullptr);
    }
    lojpeg_destroyDecoder(d);
    dtstream_destroy(s);
    oslmem_free(out->compressedIndexData);
    out->compressedIndexData = nullptr;
  }
  qvbseqdec_destroy(obj);
  qvbscanproc_destroy(proc);
}
