// libFuzzer target over the JPEG adapters of the decoder object model: the
// file opened through the format registry (JPEG or JPS, picked by the last
// byte), its header parsed in one call, a region decoder prepared by its
// iterator and asked for rectangles, factors and layouts taken from the
// input (refusals included), the JPEG properties read and freed, and the
// sequential decoder run to its end into a small image. Every input must end
// with a result code: never a crash, a hang, a bad access or a leak. The
// header step does not resume, so only whole streams are used.
//
// Size cap: pictures of more than 2^20 pixels are left after the header.
// fuzz-modules: dtdecoder
// fuzz-seeds: *.jpg
// fuzz-max-len: 65536
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "qvb/base/qvbiterator.h"
#include "qvb/codecs/decoder/dtlojpeg.h"
#include "qvf/base/qvberror.h"

namespace {

constexpr int64_t kMaxPixels = int64_t(1) << 20;
constexpr int32_t kModes[] = {argb8888, ayuv4444, bgra8888, rgba8888, rgb565, yuv422p, color256};

void regions(DTRegionDecoder* region, const std::vector<uint8_t>& file) {
  DRESULT prepared = QVB_OK;
  DTIterator* it = nullptr;
  if (dtregiondec_prepare(region, &it) != QVB_OK) return;
  uint32_t steps = 0;
  do prepared = qvbiterator_iterate(it);
  while (prepared == QVB_OK && ++steps < 1u << 20);
  qvbiterator_destroy(it);
  std::vector<uint8_t> px(64 * 64 * 4);
  for (std::size_t i = 0; i + 6 <= file.size() && i < 96; i += 6) {
    const int32_t f = 1 << (file[i] & 7);
    const int32_t mode = kModes[file[i + 1] % 7];
    const DTRect rc = {int32_t(file[i + 2]) - 8, int32_t(file[i + 3]), 1 + (file[i + 4] & 63), 1 + (file[i + 5] & 63)};
    DTBitmap b{};
    b.mode = mode;
    b.width = 64;
    b.height = 64;
    b.plane[0] = {256, px.data()};
    if (mode == yuv422p) {
      b.plane[0].stride = 64;
      b.plane[1] = {32, px.data() + 64 * 64};
      b.plane[2] = {32, px.data() + 64 * 64 + 32 * 64};
    }
    dtregiondec_decodeRegion(region, &rc, f, &b);
  }
}

}  // namespace

QV_FUZZ_TARGET(in) {
  const std::vector<uint8_t>& file = in.bytes();
  if (file.empty() || in.fed()) return;
  const int32_t format = (file.back() & 1) ? DTIMAGEFORMAT_JPS : DTIMAGEFORMAT_JPEG;
  DTDecoderFactory* factory = nullptr;
  if ((format == DTIMAGEFORMAT_JPS ? dtlojpeg_createJpsDecoderFactory(&factory)
                                   : dtlojpeg_createDecoderFactory(&factory)) != QVB_OK)
    return;
  DTDecoder* decoder = nullptr;
  DRESULT r = dtdecoderfactory_createDecoder(factory, in.stream(), &decoder);
  dtdecoderfactory_destroy(factory);
  if (r == QVB_OK) r = dtdecoder_parseHeader(decoder, nullptr, nullptr);
  DTSize size{};
  if (r == QVB_OK) r = dtdecoder_getImageSize(decoder, &size);
  if (r == QVB_OK && int64_t(size.width) * size.height <= kMaxPixels) {
    void* iface = nullptr;
    if (dtdecoder_interfaceContext(decoder, DTIMAGEPROPERTY_IID, &iface) == QVB_OK) {
      DTJpegImageProperties jp{};
      dtimageproperty_getJpegProperties(static_cast<DTImageProperty*>(iface), &jp);
      dtjpegimageproperties_deinit(&jp);
    }
    DTRegionDecoder* region = nullptr;
    if (dtdecoder_getRegionDec(decoder, &region) == QVB_OK) regions(region, file);
    dtregiondec_destroy(region);
    DTImage* image = nullptr;
    DTSeqDecoder* seq = nullptr;
    if (util_createImage(nullptr, 32, 32, 0, argb8888, &image) == QVB_OK &&
        dtdecoder_getSeqDec(decoder, image, &seq) == QVB_OK && dtseqdec_prepare(seq) == QVB_OK)
      dtseqdec_decode(seq, nullptr);
    dtseqdec_destroy(seq);
    util_destroyImage(image);
  }
  dtdecoder_destroy(decoder);
}
