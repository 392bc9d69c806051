// libFuzzer target over the PNG and TIFF adapters: the input is offered to
// the factories of formats 3 and 7 from the registry; the one that
// recognises it runs the header iterator, a region decoder's preparation
// and region cuts through dtregiondec_decodeRegion (both working modes, and
// BGRA8888 through the wrapper's AYUV temporary) at several factors, plus a
// rectangle past the picture given to the slot itself. Any input must give
// result codes, never a crash, a hang, a bad access or a leak; a failed
// header or decode must leave the slots answering 5 or 8. Pictures whose
// decode buffer would pass the scaffold's allocation ceiling are parsed but
// not prepared.
// fuzz-modules: png tiff dtdecoder
// fuzz-seeds: png_seed_*.png tiff_*.tif
// fuzz-max-len: 65536
#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_support.h"
#include "qvb/base/dtbitmap/dtbitmap.h"
#include "qvb/codecs/decoder/dtdecoder.h"
#include "qvb/codecs/decoder/dtdecoder_registry.h"
#include "qvf/base/qvberror.h"

namespace {

// Regions of the prepared picture: every answer must be a code, a rectangle
// inside the reduced picture must decode, one past it must be refused.
void cutRegions(DTRegionDecoder* rd, const DTSize& size) {
  for (int32_t factor : {1, 2, 8, 128}) {
    const int32_t w = int32_t((int64_t(size.width) + factor - 1) / factor);
    const int32_t h = int32_t((int64_t(size.height) + factor - 1) / factor);
    const int32_t bw = w < 48 ? w : 48, bh = h < 16 ? h : 16;
    for (int32_t mode : {0x4, 0x40, 0x100}) {
      DTBitmap* bm = nullptr;
      if (dtbitmap_create(bw + 1, bh, mode, &bm) != QVB_OK) return;
      const DTRect edge{w - bw, h - bh, bw, bh};
      const DRESULT r = dtregiondec_decodeRegion(rd, &edge, factor, bm);
      if (r != QVB_OK && r != QVB_E_NOT_SUPPORTED) qvfuzz::Input::finding("a rectangle inside the picture failed");
      const DTRect past{w - bw + 1, h - bh, bw, bh};
      if (mode != 0x100 && rd->ops.decodeRegion(rd, &past, factor, bm) == QVB_OK)
        qvfuzz::Input::finding("the slot cut a rectangle past the picture");
      dtbitmap_destroy(bm);
    }
  }
}

void expectFailed(DTDecoder* dec) {
  DTSize size{};
  DTRegionDecoder* rd = nullptr;
  void* p = nullptr;
  if (dtdecoder_getImageSize(dec, &size) != QVB_E_NOT_READY || dtdecoder_getRegionDec(dec, &rd) != QVB_E_WRONG_STATE ||
      dtdecoder_interfaceContext(dec, DTIMAGEPROPERTY_IID, &p) != QVB_E_WRONG_STATE)
    qvfuzz::Input::finding("a failed decoder still answers");
}

void openAs(qvfuzz::Input& in, DTCreateDecoderFactoryFn createFactory) {
  DTDecoderFactory* factory = nullptr;
  if (createFactory(&factory) != QVB_OK) return;
  uint32_t flag = 0;
  (void)in.run([&](DTStream* s) { return dtdecoderfactory_canParse(factory, s, &flag); });
  // The check peeks; a seek back to the start marks the move for the
  // starving stream's stall detector.
  DTDecoder* dec = nullptr;
  if (flag && dtstream_seek(in.stream(), 0) == QVB_OK &&
      dtdecoderfactory_createDecoder(factory, in.stream(), &dec) == QVB_OK) {
    const DRESULT header = in.run([&](DTStream*) { return dtdecoder_parseHeader(dec, nullptr, nullptr); });
    DTSize size{};
    DTRegionDecoder* rd = nullptr;
    if (header != QVB_OK) {
      expectFailed(dec);
    } else if (dtdecoder_getImageSize(dec, &size) == QVB_OK &&
               uint64_t(size.width) * uint64_t(size.height) * 8 < (uint64_t(48) << 20) &&
               dtdecoder_getRegionDec(dec, &rd) == QVB_OK) {
      const DRESULT prepared = in.run([&](DTStream*) { return dtregiondec_prepare(rd, nullptr); });
      if (prepared == QVB_OK || prepared == QVB_E_UNEXPECTED_END) {
        cutRegions(rd, size);
      } else {
        expectFailed(dec);
      }
      void* p = nullptr;
      if (dtdecoder_interfaceContext(dec, DTIMAGEPROPERTY_IID, &p) == QVB_OK) {
        DTStandardProperties sp{};
        (void)dtimageproperty_getStandardProperties(static_cast<DTImageProperty*>(p), &sp);
        DTBuffer* palette = nullptr;
        (void)dtimageproperty_getPalette(static_cast<DTImageProperty*>(p), &palette);
        util_destroyBuffer(palette);
      }
      dtregiondec_destroy(rd);
    }
  }
  dtdecoder_destroy(dec);
  dtdecoderfactory_destroy(factory);
}

}  // namespace

QV_FUZZ_TARGET(in) {
  openAs(in, dtpng_createDecoderFactory);
  if (dtstream_seek(in.stream(), 0) != QVB_OK) return;
  openAs(in, dttiff_createDecoderFactory);
}
