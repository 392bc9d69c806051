// libFuzzer target over the GIF codec: creation, then every frame started,
// decoded and deinterlaced, whole or fed through the starving stream. Any
// input must give result codes, never a crash, a hang, a leak, a write past
// the frame or an allocation sized from the file without a check.
// fuzz-modules: gif
// fuzz-seeds: *.gif
// fuzz-max-len: 16384
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "qvb/codecs/gif/qvbgif.h"
#include "qvf/base/qvberror.h"

namespace {

// The caller's buffers: at most this many pixels a frame (larger frames
// are only started).
constexpr uint64_t kMaxFramePixels = uint64_t(1) << 18;
constexpr uint8_t kGuard = 0xC7;

}  // namespace

QV_FUZZ_TARGET(in) {
  qvbcrt* crt = nullptr;
  if (qvbcrt_create(&crt) != QVB_OK) return;
  QvbGifDecoder* d = nullptr;
  const DRESULT created = in.run([&](DTStream* s) { return qvbgif_createDecoder(crt, s, &d); });
  if ((created == QVB_OK) != (d != nullptr)) qvfuzz::Input::finding("decoder record and result disagree");
  const uint32_t frames = qvbgif_getNumberOfFrames(d);
  if (d && (frames == 0 || frames > QVBGIF_MAX_FRAMES)) qvfuzz::Input::finding("frame count out of range");
  std::vector<uint8_t> px;
  for (uint32_t i = 0; i < frames; ++i) {
    const uint64_t n = uint64_t(qvbgif_getFrameWidth(d, i)) * qvbgif_getFrameHeight(d, i);
    const uint32_t step = qvbgif_getInternalColorMode(d, i) == QVBGIF_MODE_ARGB8888 ? 4 : 1;
    (void)qvbgif_getColorMap(d, i);
    (void)qvbgif_getTransparencyIndex(d, i);
    const DRESULT start = in.run([&](DTStream*) { return qvbgif_startLzwDecoding(crt, d, i); });
    if (n > kMaxFramePixels || (start != QVB_OK && start != QVB_E_EMBEDDED_DATA)) continue;
    px.assign(size_t(n * step) + 1, 0x11);
    px.back() = kGuard;
    uint32_t remaining = uint32_t(n);
    const DRESULT r = in.run([&](DTStream*) { return qvbgif_lzwDecode(crt, d, px.data(), &remaining); });
    if (px.back() != kGuard) qvfuzz::Input::finding("LZW output past the frame");
    if (remaining > n) qvfuzz::Input::finding("remaining pixels grew");
    if (remaining && px[size_t(n - remaining) * step] != 0) qvfuzz::Input::finding("pixels left not zeroed");
    (void)r;
    if (qvbgif_getImageType(d, i)) (void)qvbgif_deinterlaceImage(d, i, px.data());
    if (px.back() != kGuard) qvfuzz::Input::finding("deinterlacing past the frame");
  }
  qvbgif_destroyDecoder(d);
  qvbcrt_destroy(crt);
}
