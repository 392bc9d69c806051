// libFuzzer target over the TIFF codec: the directory walk, the strip
// decode and region cuts at several factors in both working modes, whole or
// fed through the starving stream. Any input must give a result code, never
// a crash, a hang, a bad access or a leak. The decode buffer is sized from
// the directory up to the shared decode-buffer limit (1 GiB), far above the
// scaffold's allocation ceiling, so pictures whose buffer would pass the
// ceiling are parsed but not decoded.
// fuzz-modules: tiff
// fuzz-seeds: tiff_*.tif
// fuzz-max-len: 65536
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "qvb/base/qvbcrt.h"
#include "qvb/codecs/tiff/qvbtiff.h"
#include "qvf/base/qvberror.h"

QV_FUZZ_TARGET(in) {
  qvbcrt* crt = nullptr;
  if (qvbcrt_create(&crt) != QVB_OK) return;
  int32_t flag = 0;
  (void)in.run([&](DTStream* s) { return qvbtiff_checkIfTiff(s, &flag); });
  // The check peeks and consumes nothing; to the starving stream's stall
  // detector a next call that starts with 1537 would look as if the peeked
  // piece had been refused. A seek back to the start (where the stream is)
  // marks the move.
  if (dtstream_seek(in.stream(), 0) != QVB_OK) return qvbcrt_destroy(crt);
  QvbTiffDecoder* dec = nullptr;
  const DRESULT created = in.run([&](DTStream* s) { return qvbtiff_createDecoder(crt, s, &dec); });
  if (created == QVB_OK && !dec) qvfuzz::Input::finding("created without a decoder");
  if (created != QVB_OK && dec) qvfuzz::Input::finding("a failed create handed a decoder out");
  if (dec) {
    const QvbTiffHeader* h = dec->header;
    const uint64_t bytes = (uint64_t(h->width) * h->bitsPerPixel + 7) / 8 * h->height;
    if (bytes < (uint64_t(32) << 20)) {
      const DRESULT r = in.run([&](DTStream*) { return qvbtiff_decodeImage(crt, dec); });
      if (r == QVB_OK || r == QVB_E_UNEXPECTED_END) {
        if (qvbtiff_decodeImage(crt, dec) != r) qvfuzz::Input::finding("the stored result changed");
        for (uint32_t factor : {1u, 3u, 8u, 128u}) {
          const int32_t w = int32_t((uint64_t(h->width) + factor - 1) / factor);
          const int32_t hh = int32_t((uint64_t(h->height) + factor - 1) / factor);
          // A band of the right and bottom edges and one pixel past them.
          const int32_t bw = w < 64 ? w : 64, bh = hh < 16 ? hh : 16;
          std::vector<uint8_t> out(size_t(bw) * bh * 4);
          const DTRect edge = {w - bw, hh - bh, bw, bh};
          const DTRect past = {w - bw + 1, hh - bh, bw, bh};
          for (uint32_t mode : {0x4u, 0x40u}) {
            const DRESULT g = qvbtiff_getRegionScaled(dec, out.data(), 4 * bw, &edge, factor, mode);
            if (g != QVB_OK && g != QVB_E_NOT_SUPPORTED) qvfuzz::Input::finding("a rectangle inside failed");
            if (qvbtiff_getRegionScaled(dec, out.data(), 4 * bw, &past, factor, mode) == QVB_OK)
              qvfuzz::Input::finding("a rectangle past the picture was cut");
          }
        }
      }
    }
    (void)qvbtiff_getColorMode(dec);
    (void)qvbtiff_getDecoderBpp(dec);
    (void)qvbtiff_getColorMapSize(dec);
  }
  qvbtiff_destroyDecoder(dec);
  qvbcrt_destroy(crt);
}
