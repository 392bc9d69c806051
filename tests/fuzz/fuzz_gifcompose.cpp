// libFuzzer target over the GIF adapter and its frame composition: the
// factory, the header iterator, frames selected out of order, preparations
// abandoned part way, the region decoder remade under a composition, and
// canvas reads at factors 1 and 2 into guarded bitmaps, whole or fed through
// the starving stream. Any input must give result codes, never a crash, a
// hang, a leak, a read of a half-drawn canvas or a write past a bitmap.
// fuzz-modules: gif dtdecoder
// fuzz-seeds: *.gif
// fuzz-max-len: 16384
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "qvb/base/qvbiterator.h"
#include "qvb/codecs/gif/dtgif.h"
#include "qvb/codecs/gif/dtgif_internal.h"
#include "qvf/base/qvberror.h"

namespace {

// Canvases above this are not composed (the cost of a frame is the canvas).
constexpr std::uint64_t kMaxCanvasBytes = std::uint64_t(1) << 22;
constexpr std::uint32_t kMaxFrames = 24;
constexpr std::uint8_t kGuard = 0xC7;

std::uint32_t le16(const std::vector<std::uint8_t>& b, std::size_t at) {
  return at + 1 < b.size() ? b[at] | (std::uint32_t(b[at + 1]) << 8) : 0;
}

// Steps an iterator to its end, or `limit` steps (then abandons it).
DRESULT step(qvfuzz::Input& in, DTIterator* it, std::uint32_t limit) {
  DRESULT r = QVB_OK;
  for (std::uint32_t i = 0; i < limit && r == QVB_OK; ++i)
    r = in.run([&](DTStream*) { return qvbiterator_iterate(it); });
  qvbiterator_destroy(it);
  return r;
}

void readCanvas(DTRegionDecoder* rd, std::uint32_t w, std::uint32_t h, std::int32_t factor, std::int32_t mode,
                bool mustWork) {
  const std::uint32_t rw = (w + std::uint32_t(factor) - 1) / std::uint32_t(factor);
  const std::uint32_t rh = (h + std::uint32_t(factor) - 1) / std::uint32_t(factor);
  std::vector<std::uint8_t> px(std::size_t(rw) * rh * 4 + 1, 0x11);
  px.back() = kGuard;
  DTBitmap bm{};
  bm.mode = mode;
  bm.width = std::int32_t(rw);
  bm.height = std::int32_t(rh);
  bm.plane[0] = {rw * 4, px.data()};
  const DTRect all{0, 0, std::int32_t(rw), std::int32_t(rh)};
  const DRESULT r = dtregiondec_decodeRegion(rd, &all, factor, &bm);
  if (mustWork && r != QVB_OK) qvfuzz::Input::finding("a prepared canvas could not be read");
  if (!mustWork && r == QVB_OK) qvfuzz::Input::finding("an unprepared canvas was read");
  if (px.back() != kGuard) qvfuzz::Input::finding("canvas read past the bitmap");
}

}  // namespace

QV_FUZZ_TARGET(in) {
  const std::vector<std::uint8_t>& b = in.bytes();
  // A screen of at most 1,024 x 1,024 stays within it (the screen fit grows
  // a side below 1,024 only); a side of 0 takes a frame's, which may be
  // anything.
  const std::uint32_t sw = le16(b, 6), sh = le16(b, 8);
  if (sw == 0 || sh == 0 || sw > 1024 || sh > 1024) return;
  const std::uint8_t knob = b.empty() ? 0 : b.back();

  DTDecoderFactory* f = nullptr;
  if (dtgif_createDecoderFactory(&f) != QVB_OK) return;
  DTDecoder* d = nullptr;
  DTRegionDecoder* rd = nullptr;
  std::uint32_t isGif = 0;
  if (in.run([&](DTStream* s) { return dtdecoderfactory_canParse(f, s, &isGif); }) != QVB_OK) goto done;
  if (dtdecoderfactory_createDecoder(f, in.stream(), &d) != QVB_OK) goto done;
  {
    DTIterator* it = nullptr;
    if (dtdecoder_parseHeader(d, &it, nullptr) != QVB_OK) goto done;
    if (step(in, it, 1u << 20) != QVB_DONE) goto done;
  }
  {
    DTSize size{};
    void* rec = nullptr;
    if (dtdecoder_getImageSize(d, &size) != QVB_OK || dtdecoder_interfaceContext(d, GIF_DECODER_IID, &rec) != QVB_OK)
      qvfuzz::Input::finding("parsed header without size or record");
    if (uint64_t(size.width) * uint64_t(size.height) * 4 > kMaxCanvasBytes) goto done;
    auto* gif = static_cast<DTGifDecoder*>(rec);
    if (dtdecoder_getRegionDec(d, &rd) != QVB_OK) goto done;
    const std::uint32_t frames = std::min(qvbgif_getNumberOfFrames(gif->composer.codec), kMaxFrames);
    // Last, first, middle, second, with one preparation abandoned and the
    // region decoder remade by the knob's bits.
    const std::uint32_t order[] = {frames - 1, 0, frames / 2, frames > 1 ? 1u : 0u, frames - 1};
    for (std::size_t i = 0; i < std::size(order); ++i) {
      if (dtgif_setFrame(gif, order[i], nullptr) != QVB_OK) qvfuzz::Input::finding("setFrame refused a frame");
      DTIterator* it = nullptr;
      if (dtregiondec_prepare(rd, &it) != QVB_OK) break;
      const bool abandon = (knob >> i) & 1;
      const DRESULT r = step(in, it, abandon ? 1u + (knob & 7) : 1u << 20);
      if (r == QVB_DONE) {
        readCanvas(rd, std::uint32_t(size.width), std::uint32_t(size.height), 1, 0x4, true);
        readCanvas(rd, std::uint32_t(size.width), std::uint32_t(size.height), 2, 0x40, true);
      } else if (r != QVB_OK) {
        readCanvas(rd, std::uint32_t(size.width), std::uint32_t(size.height), 1, 0x4, false);
      }
      if ((knob >> (i + 3)) & 1) {
        dtregiondec_destroy(rd);
        rd = nullptr;
        if (dtdecoder_getRegionDec(d, &rd) != QVB_OK) break;
      }
    }
  }
done:
  dtregiondec_destroy(rd);
  dtdecoder_destroy(d);
  dtdecoderfactory_destroy(f);
}
