// libFuzzer target over the random-access decoder's index: creation with a
// header parsed whole, the stepped preparation (fed whole or through the
// starving stream, with or without prefetch, or from a data-unit length
// stream that is the file itself: hostile lengths), then seeks to MCUs taken
// from the input and Huffman skips of their data units. Every input must
// end with a result code: never a crash, a hang, a bad access or a leak.
//
// Size cap: pictures of more than 2^16 MCUs are left after the header.
// fuzz-modules: lojpeg
// fuzz-seeds: idx_*.jpg
// fuzz-max-len: 65536
#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_jpeg.h"
#include "fuzz/fuzz_support.h"
#include "qvb/base/dtstream/dtstream.h"
#include "qvb/codecs/jpeg/qvbjpeg/header/qvbjpeg_header.h"
#include "qvb/codecs/jpeg/randomaccess/lojpeg_decoder.h"
#include "qvb/codecs/jpeg/randomaccess/lojpeg_index.h"
#include "qvf/base/qvberror.h"

namespace {

constexpr uint64_t kMaxMcus = uint64_t(1) << 16;

}  // namespace

QV_FUZZ_TARGET(in) {
  const std::vector<uint8_t>& file = in.bytes();
  if (file.empty()) return;
  qvbjpegHeader* header = qvfuzz::parseWholeHeader(file, false);
  if (!header) return;
  const uint8_t pick = file.back();
  LojpegDecoder* d = nullptr;
  if (lojpeg_createDecoder(in.stream(), header, pick & 1, &d) == QVB_OK) {
    const uint64_t mcus = uint64_t(d->base.mcusPerRow) * d->base.mcuRows;
    DRESULT r = QVB_E_NOT_SUPPORTED;
    if (mcus <= kMaxMcus && (pick & 2) && !in.fed()) {
      // The file as its own length stream.
      DTBuffer lb{uint32_t(file.size()), const_cast<uint8_t*>(file.data())};
      DTStream* ls = nullptr;
      if (dtstream_createBufferStream(&lb, lb.size, &ls) == QVB_OK) r = lojpeg_prepareDecoder(d, ls);
      dtstream_destroy(ls);
    } else if (mcus <= kMaxMcus) {
      bool started = false;
      r = in.run([&](DTStream*) {
        DRESULT s = QVB_OK;
        if (!started) {
          s = lojpeg_startPrepareDecoder(d);
          started = s == QVB_OK;
        }
        while (s == QVB_OK) s = lojpeg_iterPrepareDecoder(d, nullptr);
        return s;
      });
    }
    if ((r == QVB_DONE || r == QVB_E_UNEXPECTED_END || r == QVB_OK) && lojpeg_isDecoderPrepared(d) && !in.fed()) {
      for (std::size_t i = 0; i + 1 < file.size() && i < 64; i += 2) {
        const uint32_t m = (uint32_t(file[i]) << 8 | file[i + 1]) % (d->mcuCount + 1);
        if (lojpeg_seekToMcu(d, m) != QVB_OK) continue;
        for (uint32_t u = 0; u < d->base.blocksPerMcu; ++u)
          lojpeg_skipDataUnit(&d->base.reader, d->dataUnitComponents[u]);
      }
    }
  }
  lojpeg_destroyDecoder(d);
  qvbjpeg_destroyHeader(header);
}
