// libFuzzer target of the PNG codec: header parse, decode and region copies
// of any input, whole or fed in starving pieces. Every input must end in a
// result code without a fault, a leak or a hang; a header that parses gives
// sizes the region copy can rely on.
//
// After the feed byte, one byte chooses the region copy's factor (1, 2, 4,
// 8) and output mode; the rest is the file. Pictures whose buffer is over
// 16 MiB are parsed but not decoded (the codec's own limit is 1 GiB; the
// fuzzer's allocation ceiling is lower).
// fuzz-modules: png
// fuzz-seeds: png_seed_*.png
// fuzz-max-len: 65536
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "qvb/base/qvbcrt.h"
#include "qvb/codecs/png/qvbpng.h"
#include "qvf/base/qvberror.h"

namespace {
constexpr std::uint64_t kDecodeCap = std::uint64_t(16) << 20;
constexpr std::int32_t kFactors[4] = {1, 2, 4, 8};
}  // namespace

QV_FUZZ_TARGET(in) {
  qvbcrt* crt = nullptr;
  if (qvbcrt_create(&crt) != QVB_OK) return;
  QvbPngDecoder* dec = nullptr;
  bool parsed = false;
  std::uint8_t choice = 0;
  bool haveChoice = false;
  in.run([&](DTStream* s) -> DRESULT {
    if (!haveChoice) {
      std::uint32_t got = 0;
      const DRESULT r = dtstream_readBytes(s, &choice, 1, &got);
      if (r != QVB_OK) return r;
      haveChoice = true;
    }
    if (!parsed) {
      const DRESULT r = qvbpng_createDecoder(crt, s, &dec);
      if (r != QVB_OK) return r;
      parsed = true;
    }
    std::int32_t w = 0, h = 0;
    qvbpng_getImageDimension(dec, &w, &h);
    if (std::uint64_t(w) * std::uint64_t(h) * 8 > kDecodeCap) return QVB_OK;
    return qvbpng_decodeImage(crt, dec);
  });
  if (dec) {
    std::int32_t w = 0, h = 0;
    qvbpng_getImageDimension(dec, &w, &h);
    if (w < 1 || h < 1) qvfuzz::Input::finding("a parsed header without a size");
    const std::int32_t f = kFactors[choice & 3];
    const std::uint32_t mode = (choice & 4) ? 0x40 : 0x4;
    const std::int32_t rw = (w + f - 1) / f, rh = (h + f - 1) / f;
    if (std::uint64_t(rw) * std::uint64_t(rh) * 4 <= kDecodeCap) {
      std::vector<std::uint8_t> out(std::size_t(rw) * std::size_t(rh) * 4 + 4);
      const DTRect all{0, 0, rw, rh};
      const DRESULT r = qvbpng_getRegionScaled(dec, out.data(), rw * 4, &all, f, mode);
      if (r != QVB_OK && r != QVB_E_WRONG_STATE) qvfuzz::Input::finding("the whole reduced picture was refused");
      const DTRect outside{rw, 0, 1, 1};
      if (qvbpng_getRegionScaled(dec, out.data(), 4, &outside, f, mode) == QVB_OK)
        qvfuzz::Input::finding("a rectangle outside the picture was accepted");
    }
  }
  qvbpng_destroyDecoder(dec);
  qvbcrt_destroy(crt);
}
