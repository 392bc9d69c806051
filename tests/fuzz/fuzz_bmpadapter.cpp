// libFuzzer target over the BMP and WBMP adapters through the decoder
// objects: the factory of the file's kind ("BM": BMP, else WBMP), its
// check, the header iterator, a region decoder and its preparation, stepped
// whole or through the starving stream; then regions of the reduced picture
// at several factors in both working modes through the checked wrapper, and
// rectangles reaching past the picture given to the slot itself, into
// targets between guard bytes. A 24-bit BMP is read with prefetch off when
// the file's size is odd (and when its picture is too large to decode
// whole). Any input must give a code, never a crash, a hang, a bad access or
// an allocation sized by a claim.
// fuzz-modules: bmp wbmp
// fuzz-seeds: *.bmp *.wbmp
// fuzz-max-len: 70000
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "qvb/base/qvbiterator.h"
#include "qvb/codecs/bmp/dtbmp.h"
#include "qvb/codecs/wbmp/dtwbmp.h"
#include "qvf/base/qvberror.h"

namespace {

constexpr std::uint8_t kGuard = 0xC3;
constexpr std::size_t kGuardBytes = 64;
constexpr std::int32_t kMostSide = 300;  // region sides, to bound the work per input

// A w x h working-mode bitmap whose rows (stride 4w + 8) sit between guard bytes.
struct Target {
  Target(std::int32_t w, std::int32_t h, std::int32_t mode)
      : stride(std::uint32_t(w) * 4 + 8), bytes(2 * kGuardBytes + std::size_t(stride) * std::size_t(h), kGuard) {
    dtbitmaputil_initFromData(bytes.data() + kGuardBytes, w, h, stride, mode, &bitmap);
  }
  void check() const {
    for (std::size_t i = 0; i < kGuardBytes; ++i)
      if (bytes[i] != kGuard || bytes[bytes.size() - 1 - i] != kGuard)
        qvfuzz::Input::finding("a region wrote outside its bitmap");
  }
  std::uint32_t stride;
  std::vector<std::uint8_t> bytes;
  DTBitmap bitmap{};
};

DRESULT stepToEnd(DTIterator*& it) {
  for (;;) {
    const DRESULT r = qvbiterator_iterate(it);
    if (r == QVB_OK) continue;
    if (r != QVB_E_STREAM_MORE_DATA) {
      qvbiterator_destroy(it);
      it = nullptr;
    }
    return r;
  }
}

}  // namespace

QV_FUZZ_TARGET(in) {
  const std::vector<std::uint8_t>& file = in.bytes();
  const bool bmp = file.size() >= 2 && file[0] == 'B' && file[1] == 'M';
  DTDecoderFactory* factory = nullptr;
  if ((bmp ? dtbmp_createDecoderFactory : dtwbmp_createDecoderFactory)(&factory) != QVB_OK) return;
  DTDecoder* decoder = nullptr;
  DTRegionDecoder* region = nullptr;
  DTIterator* it = nullptr;
  DTSize size{};
  int phase = 0;
  std::uint32_t next = 0;  // regions done
  // The target of the region under way, kept while an on-demand region asks
  // for data a byte at a time (a new one per call made the fed run quadratic).
  std::unique_ptr<Target> target;
  std::uint32_t targetFor = UINT32_MAX;
  in.run([&](DTStream* s) -> DRESULT {
    if (phase == 0) {
      std::uint32_t flag = 0;
      if (const DRESULT r = dtdecoderfactory_canParse(factory, s, &flag); r != QVB_OK) return r;
      if (const DRESULT r = dtdecoderfactory_createDecoder(factory, s, &decoder); r != QVB_OK) return r;
      if (const DRESULT r = dtdecoder_parseHeader(decoder, &it, nullptr); r != QVB_OK) return r;
      phase = 1;
    }
    if (phase == 1) {
      const DRESULT r = stepToEnd(it);
      if (r != QVB_DONE) return r;
      dtdecoder_getImageSize(decoder, &size);
      void* p = nullptr;
      DTStandardProperties props{};
      if (bmp && dtdecoder_interfaceContext(decoder, DTIMAGEPROPERTY_IID, &p) == QVB_OK &&
          dtimageproperty_getStandardProperties(static_cast<DTImageProperty*>(p), &props) == QVB_OK) {
        const std::uint64_t bytes = std::uint64_t(props.bitsPerPixel <= 8 ? 1 : props.bitsPerPixel / 8) *
                                    (std::uint64_t(size.width) + 32) * std::uint64_t(size.height);
        const bool tooLarge = bytes > qvfuzz::kAllocationCeiling / 2;
        if ((tooLarge || file.size() % 2) &&
            dtdecoder_interfaceContext(decoder, DTDECODERSETTINGS_PREFETCH_IID, &p) == QVB_OK &&
            dtdecodersettingsprefetch_enable(static_cast<DTDecoderSettingsPrefetch*>(p), 0) != QVB_OK && tooLarge)
          return QVB_OK;  // not 24-bit: too large to decode here
      }
      if (const DRESULT e = dtdecoder_getRegionDec(decoder, &region); e != QVB_OK) return e;
      if (const DRESULT e = dtregiondec_prepare(region, &it); e != QVB_OK) return e;
      phase = 2;
    }
    if (phase == 2) {
      const DRESULT r = stepToEnd(it);
      if (r != QVB_DONE) return r;
      phase = 3;
    }
    // Regions; an on-demand one may ask for data (1537) and is then called again.
    constexpr std::int32_t kFactors[] = {1, 2, 8, 32};
    for (; next < 2 * std::size(kFactors) + 2; ++next) {
      const std::int32_t f = next < 2 * std::size(kFactors) ? kFactors[next / 2] : 4;
      const std::int32_t mode = next % 2 ? 0x40 : 0x4;
      const std::int32_t W = std::int32_t((std::int64_t(size.width) + f - 1) / f);
      const std::int32_t H = std::int32_t((std::int64_t(size.height) + f - 1) / f);
      const bool past = next >= 2 * std::size(kFactors);
      const DTRect rc = past ? DTRect{W - 1, H - 1, 3, 2}
                             : DTRect{0, 0, W < kMostSide ? W : kMostSide, H < kMostSide ? H : kMostSide};
      if (!target || targetFor != next) {
        target = std::make_unique<Target>(rc.width, rc.height, mode);
        targetFor = next;
      }
      Target& t = *target;
      const DRESULT r = past ? region->ops.decodeRegion(region, &rc, f, &t.bitmap)
                             : dtregiondec_decodeRegion(region, &rc, f, &t.bitmap);
      t.check();
      if (r == QVB_E_STREAM_MORE_DATA) return r;
    }
    return QVB_OK;
  });
  qvbiterator_destroy(it);
  dtregiondec_destroy(region);
  dtdecoder_destroy(decoder);
  dtdecoderfactory_destroy(factory);
}
