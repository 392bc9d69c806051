// libFuzzer target over the BMP codec: creation, the whole-picture decode,
// the reduced cuts in both output modes at several factors (with guard
// bytes around the caller's buffer), and for 24-bit pictures the on-demand
// regions from the stream (prefetch off), all in one driven call, whole or
// through the starving stream. Any input must give one of the codec's codes,
// never a crash, a hang, a bad access or an allocation sized by a claim.
// A picture too large for the scaffold's allocation ceiling (the codec
// takes up to 16,384 x 16,384, within the decode-buffer limit) skips the
// whole-picture decode; its header parse and its on-demand regions are
// still run.
// fuzz-modules: bmp
// fuzz-seeds: *.bmp
// fuzz-max-len: 70000
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "qvb/base/dtstream/dtstream.h"
#include "qvb/base/qvbcrt.h"
#include "qvb/codecs/bmp/qvbbmp.h"
#include "qvf/base/qvberror.h"

namespace {

constexpr std::uint8_t kGuard = 0xC3;
constexpr std::size_t kGuardBytes = 64;

// h rows of `stride` bytes between guard bytes, which must come back
// untouched.
struct Target {
  Target(std::int32_t h, std::int32_t stride) : bytes(kGuardBytes * 2 + std::size_t(stride) * std::size_t(h), kGuard) {}
  std::uint8_t* pixels() { return bytes.data() + kGuardBytes; }
  void check() const {
    for (std::size_t i = 0; i < kGuardBytes; ++i)
      if (bytes[i] != kGuard || bytes[bytes.size() - 1 - i] != kGuard)
        qvfuzz::Input::finding("a cut wrote outside the caller's buffer");
  }
  std::vector<std::uint8_t> bytes;
};

bool knownCode(DRESULT r) {
  return r == QVB_OK || r == QVB_E_NOT_SUPPORTED || r == QVB_E_CORRUPT || r == QVB_E_UNEXPECTED_END ||
         r == QVB_E_NO_MEMORY || r == QVB_E_STREAM_END || r == QVB_E_NOT_AVAILABLE;
}

// At least the bytes of the decoded picture (rows padded by up to 32).
std::uint64_t pictureBytes(const QvbBmpDecoder* d) {
  const std::uint64_t perPixel = d->bitDepth <= 8 ? 1 : d->bitDepth / 8;
  return perPixel * (std::uint64_t(d->width) + 32) * std::uint64_t(d->height);
}

}  // namespace

QV_FUZZ_TARGET(in) {
  qvbcrt* crt = nullptr;
  if (qvbcrt_create(&crt) != QVB_OK) return;
  QvbBmpDecoder* d = nullptr;
  int phase = 0;
  std::uint32_t region = 0;
  std::vector<Target> targets;
  const DRESULT r = in.run([&](DTStream* s) -> DRESULT {
    if (phase == 0) {
      const DRESULT c = qvbbmp_createDecoder(crt, s, &d);
      if (c != QVB_OK) return c;
      phase = 1;
    }
    if (phase == 1 && pictureBytes(d) > qvfuzz::kAllocationCeiling / 2) {
      phase = 2;
      if (d->bitDepth != 24) return QVB_OK;
      qvbbmp_setPrefetchFlag(d, 0);
    }
    if (phase == 1) {
      const DRESULT c = qvbbmp_decodeImage(crt, d);
      if (c == QVB_E_STREAM_MORE_DATA) return c;
      if (!knownCode(c)) qvfuzz::Input::finding("decode gave an unexpected code");
      phase = 2;
      for (std::uint32_t f : {1u, 2u, 3u, 8u}) {
        const std::int32_t w = (d->width + std::int32_t(f) - 1) / std::int32_t(f);
        const std::int32_t h = (d->height + std::int32_t(f) - 1) / std::int32_t(f);
        const std::int32_t cw = w < 40 ? w + 2 : 40, ch = h < 20 ? h + 2 : 20;
        for (std::int32_t mode : {QVBBMP_OUT_ARGB8888, QVBBMP_OUT_AYUV4444}) {
          Target t(ch, cw * 4);
          const DTRect rect = {w - cw + 1, h - ch + 1, cw, ch};  // reaches past the corner
          qvbbmp_getRegionScaled(d, &rect, f, mode, t.pixels(), cw * 4);
          t.check();
        }
      }
      if (d->bitDepth != 24) return QVB_OK;
      qvbbmp_setPrefetchFlag(d, 0);
    }
    // On-demand regions: the corners at factors 1 and 4.
    for (; region < 4; ++region) {
      const std::uint32_t f = region < 2 ? 1 : 4;
      const std::int32_t w = (d->width + std::int32_t(f) - 1) / std::int32_t(f);
      const std::int32_t h = (d->height + std::int32_t(f) - 1) / std::int32_t(f);
      const std::int32_t cw = w < 16 ? w + 1 : 16, ch = h < 8 ? h + 1 : 8;
      if (targets.size() <= region) targets.emplace_back(ch, cw * 4);
      const DTRect rect = region % 2 ? DTRect{w - cw + 1, h - ch + 1, cw, ch} : DTRect{-1, -1, cw, ch};
      const DRESULT c = qvbbmp_decodeRegionScaledClipped(crt, d, &rect, f, targets[region].pixels());
      if (c == QVB_E_STREAM_MORE_DATA) return c;
      targets[region].check();
      if (!knownCode(c)) qvfuzz::Input::finding("an on-demand region gave an unexpected code");
    }
    return QVB_OK;
  });
  if (!knownCode(r) && r != QVB_E_STREAM_MORE_DATA) qvfuzz::Input::finding("an unexpected code");
  qvbbmp_destroyDecoder(d);
  qvbcrt_destroy(crt);
}
