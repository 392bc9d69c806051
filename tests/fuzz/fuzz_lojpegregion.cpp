// libFuzzer target over the random-access decoder's whole file path:
// creation (over a header parsed whole, or parsed by the decoder for a
// progressive file), preparation (the scan, or the
// transcode of a progressive file), then regions at every scale and decode
// mode, placed by bytes of the input. Every input must end with a result
// code: never a crash, a hang, a bad access or a leak.
//
// Size cap: pictures of more than 2^14 MCUs are left after the header.
// fuzz-modules: lojpeg
// fuzz-seeds: idx_*_17.jpg prog*.jpg base4*.jpg
// fuzz-max-len: 65536
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz/fuzz_jpeg.h"
#include "fuzz/fuzz_support.h"
#include "qvb/codecs/jpeg/qvbjpeg/header/qvbjpeg_header.h"
#include "qvb/codecs/jpeg/randomaccess/lojpeg_decoder.h"
#include "qvb/codecs/jpeg/randomaccess/lojpeg_index.h"
#include "qvb/codecs/jpeg/randomaccess/lojpeg_region.h"
#include "qvf/base/qvberror.h"

namespace {
constexpr uint64_t kMaxMcus = uint64_t(1) << 14;
constexpr int32_t kMaxSide = 64;  // pixels of a region at its scale
}  // namespace

QV_FUZZ_TARGET(in) {
  const std::vector<uint8_t>& file = in.bytes();
  if (file.size() < 4) return;
  qvbjpegHeader* header = qvfuzz::parseWholeHeader(file, true);
  if (!header) return;
  // A progressive file is read again from its start by the transcode (its
  // header too): fed through the starving stream only as a baseline file.
  const bool progressive = header->progressive != 0;
  if (progressive && in.fed()) {
    qvbjpeg_destroyHeader(header);
    return;
  }
  LojpegDecoder* d = nullptr;
  DRESULT r = lojpeg_createDecoder(in.stream(), progressive ? nullptr : header, file.back() & 1, &d);
  if (r == QVB_OK) r = in.run([&](DTStream*) { return lojpeg_prepareDecoder(d, nullptr); });
  const qvbjpegHeader* h = d ? d->base.header : nullptr;
  const bool small = h && uint64_t((h->width + 15u) / 16u) * ((h->height + 15u) / 16u) <= kMaxMcus;
  if (d && small && (r == QVB_OK || r == QVB_E_UNEXPECTED_END) && lojpeg_isDecoderPrepared(d)) {
    std::vector<uint8_t> pixels(std::size_t(kMaxSide) * kMaxSide * 4);
    std::size_t k = 0;
    for (uint32_t mode = 0; mode <= LOJPEG_MAX_DECODE_MODE; ++mode) {
      lojpeg_setDecodeMode(d, mode);
      for (uint32_t scale : {1u, 2u, 4u, 8u}) {
        const uint8_t a = file[k++ % file.size()], b = file[k++ % file.size()];
        const int32_t w = int32_t((h->width + scale - 1) / scale), ht = int32_t((h->height + scale - 1) / scale);
        const DTRect rect{w ? int32_t(a) % (w + 1) - 8 : 0, ht ? int32_t(b) % (ht + 1) - 8 : 0, 1 + a % kMaxSide,
                          1 + b % kMaxSide};
        lojpeg_getRegionScaled(d, pixels.data(), &rect, scale);
      }
    }
  }
  lojpeg_destroyDecoder(d);
  qvbjpeg_destroyHeader(header);
}
