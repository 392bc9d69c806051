// The whole road of a picture through the decoder objects, for the format
// adapters' tests: the factory from the format registry, canParse, the
// decoder, its header iterator, a region decoder, its preparation, and
// regions cut through dtregiondec_decodeRegion into bitmaps.
//
// Two ways of driving the iterators, which must give the same results:
// - whole: the wrappers without an iterator out-parameter (they step to the
//   end themselves), over a buffer stream of the whole file;
// - fed: the iterators handed out and stepped here, over a stream that
//   answers 1537 until it is given more bytes (a chunk stream or the
//   seekable starving stream); a step that answers 1537 is stepped again
//   once the feeder has added data.
//
// Header-only (links with the dtdecoder module).
#ifndef QV_TESTS_DECODER_PATH_H
#define QV_TESTS_DECODER_PATH_H

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <vector>

#include "qvb/base/dtbitmap/dtbitmap.h"
#include "qvb/base/dtbuffer.h"
#include "qvb/base/dtstream/dtstream.h"
#include "qvb/base/qvbiterator.h"
#include "qvb/codecs/decoder/dtdecoder.h"
#include "qvb/codecs/decoder/dtdecoder_registry.h"
#include "qvf/base/qvberror.h"
#include "support/chunk_feed.h"
#include "support/whole_adapter_kit.h"

namespace qvtest {

// The factory of a format number from the registry (15 when absent).
inline DRESULT factoryOfFormat(int32_t format, DTDecoderFactory** out) {
  *out = nullptr;
  const DTCreateDecoderFactoryFn create = registryCreator(format);
  return create ? create(out) : QVB_E_NOT_SUPPORTED;
}

// A region cut: its result and the bytes of rect width x height pixels of
// 4 bytes (the bitmap's rows, without padding).
struct Cut {
  DRESULT result = QVB_OK;
  std::vector<std::uint8_t> pixels;
};

// The objects of one picture and the results of each stage.
class DecoderPath {
 public:
  DecoderPath() = default;
  DecoderPath(const DecoderPath&) = delete;
  DecoderPath& operator=(const DecoderPath&) = delete;
  ~DecoderPath() {
    release();
    dtstream_destroy(stream_);
  }

  void release() {
    qvbiterator_destroy(headerIt_);
    qvbiterator_destroy(prepareIt_);
    headerIt_ = prepareIt_ = nullptr;
    dtregiondec_destroy(region);
    region = nullptr;
    dtdecoder_destroy(decoder);
    decoder = nullptr;
    dtdecoderfactory_destroy(factory);
    factory = nullptr;
  }

  // Results of the stages (3 until a stage has run).
  DRESULT factoryResult = QVB_E_BAD_ARG;
  DRESULT canParse = QVB_E_BAD_ARG;
  uint32_t flag = 0;
  DRESULT create = QVB_E_BAD_ARG;
  DRESULT header = QVB_E_BAD_ARG;
  DRESULT regionDec = QVB_E_BAD_ARG;
  DRESULT prepare = QVB_E_BAD_ARG;
  DRESULT decodeResult = QVB_E_BAD_ARG;  // dtregiondec_getDecodeResult after the preparation

  DTDecoderFactory* factory = nullptr;
  DTDecoder* decoder = nullptr;
  DTRegionDecoder* region = nullptr;

  // One call of the whole road over `stream`, from where the last call
  // stopped: 1537 when the stream needs more data, else the first failure
  // (or -255 when everything is ready). `stepped`: hand the iterators out
  // and step them here.
  DRESULT advance(int32_t format, DTStream* stream, bool stepped) {
    if (!factory) {
      factoryResult = factoryOfFormat(format, &factory);
      if (factoryResult != QVB_OK) return factoryResult;
    }
    if (!decoder) {
      if (canParse == QVB_E_BAD_ARG || canParse == QVB_E_STREAM_MORE_DATA) {
        canParse = dtdecoderfactory_canParse(factory, stream, &flag);
        if (canParse == QVB_E_STREAM_MORE_DATA) return canParse;
      }
      create = dtdecoderfactory_createDecoder(factory, stream, &decoder);
      if (create != QVB_OK) return create;
    }
    if (header != QVB_OK) {
      header = runStage(stepped, &headerIt_, [&](DTIterator** it) { return dtdecoder_parseHeader(decoder, it, nullptr); });
      if (header != QVB_OK) return header;
    }
    if (!region) {
      regionDec = dtdecoder_getRegionDec(decoder, &region);
      if (regionDec != QVB_OK) return regionDec;
    }
    if (prepare == QVB_E_BAD_ARG || prepare == QVB_E_STREAM_MORE_DATA) {
      prepare = runStage(stepped, &prepareIt_, [&](DTIterator** it) { return dtregiondec_prepare(region, it); });
      if (prepare == QVB_E_STREAM_MORE_DATA) return prepare;
      dtregiondec_getDecodeResult(region, &decodeResult);
    }
    return prepare;
  }

  // The whole road over a buffer stream of the file.
  DRESULT openWhole(int32_t format, const std::vector<std::uint8_t>& file) {
    if (const DRESULT r = makeStream(file); r != QVB_OK) return r;
    return advance(format, stream_, false);
  }

  // Only the factory and the decoder over a buffer stream of the file (the
  // header not parsed): the creation's result.
  DRESULT createOnly(int32_t format, const std::vector<std::uint8_t>& file) {
    if (const DRESULT r = makeStream(file); r != QVB_OK) return r;
    if ((factoryResult = factoryOfFormat(format, &factory)) != QVB_OK) return factoryResult;
    return create = dtdecoderfactory_createDecoder(factory, stream_, &decoder);
  }

  // Expectations of the adapter kit, on this path's decoder.
  void expectHeaderNotParsed() const { qvtest::expectHeaderNotParsed(decoder); }
  void expectFailed() const { expectDecoderFailed(decoder); }
  // After a failed decode: nothing stored, no regions, no second preparation.
  void expectDecodeFailed() const {
    EXPECT_EQ(decodeResult, QVB_OK);
    EXPECT_EQ(cut(DTRect{0, 0, 1, 1}, 1, 0x4).result, QVB_E_WRONG_STATE);
    EXPECT_EQ(dtregiondec_prepare(region, nullptr), QVB_E_NOT_READY);
  }
  // The adapters write the two working modes themselves, nothing else.
  static void expectDirectModes(DTRegionDecoder* rd) {
    EXPECT_EQ(rd->ops.canDecodeColorModeDirect(rd, 0x4), 1);
    EXPECT_EQ(rd->ops.canDecodeColorModeDirect(rd, 0x40), 1);
    EXPECT_EQ(rd->ops.canDecodeColorModeDirect(rd, 0x100), 0);
    EXPECT_EQ(rd->ops.canDecodeColorModeDirect(rd, 0x20), 0);
  }

  // The body of the allocation sweeps: the whole road, the image-property
  // record and its palette, and one reduced AYUV region; the first failure.
  static DRESULT wholeRoadResult(int32_t format, const std::vector<std::uint8_t>& file) {
    DecoderPath path;
    if (const DRESULT r = path.openWhole(format, file); r != QVB_OK) return r;
    void* p = nullptr;
    if (const DRESULT r = dtdecoder_interfaceContext(path.decoder, DTIMAGEPROPERTY_IID, &p); r != QVB_OK) return r;
    DTBuffer* palette = nullptr;
    const DRESULT r = dtimageproperty_getPalette(static_cast<DTImageProperty*>(p), &palette);
    util_destroyBuffer(palette);
    if (r != QVB_OK && r != QVB_E_NOT_FOUND) return r;
    return path.cut(DTRect{0, 0, 3, 2}, 2, 0x40).result;
  }

  // A region through the checked wrapper into a new bitmap of the rectangle's
  // size in `mode` (0x4 or 0x40).
  Cut cut(DTRect rect, std::int32_t factor, std::int32_t mode) const { return cutWith(region, rect, factor, mode, false); }
  // The same through the region decoder's own slot, past the wrapper's checks.
  Cut cutSlot(DTRect rect, std::int32_t factor, std::int32_t mode) const {
    return cutWith(region, rect, factor, mode, true);
  }

  static Cut cutWith(DTRegionDecoder* rd, DTRect rect, std::int32_t factor, std::int32_t mode, bool slot) {
    Cut c;
    DTBitmap* bm = nullptr;
    c.result = dtbitmap_create(rect.width > 0 ? rect.width : 1, rect.height > 0 ? rect.height : 1, mode, &bm);
    if (c.result != QVB_OK) return c;
    std::memset(bm->plane[0].data, 0xEE, std::size_t(bm->plane[0].stride) * bm->height);
    c.result = slot ? rd->ops.decodeRegion(rd, &rect, factor, bm) : dtregiondec_decodeRegion(rd, &rect, factor, bm);
    for (std::int32_t y = 0; y < bm->height; ++y) {
      const std::uint8_t* row = bm->plane[0].data + std::size_t(y) * bm->plane[0].stride;
      c.pixels.insert(c.pixels.end(), row, row + std::size_t(bm->width) * 4);
    }
    dtbitmap_destroy(bm);
    return c;
  }

  // The standard properties through DTIMAGEPROPERTY_IID.
  DRESULT standard(DTStandardProperties* out) const {
    void* p = nullptr;
    if (const DRESULT r = dtdecoder_interfaceContext(decoder, DTIMAGEPROPERTY_IID, &p); r != QVB_OK) return r;
    return dtimageproperty_getStandardProperties(static_cast<DTImageProperty*>(p), out);
  }

 private:
  DRESULT makeStream(const std::vector<std::uint8_t>& file) {
    file_ = file;
    buffer_ = DTBuffer{std::uint32_t(file_.size()), file_.empty() ? nullptr : file_.data()};
    return dtstream_createBufferStream(&buffer_, buffer_.size, &stream_);
  }

  template <class Start>
  static DRESULT runStage(bool stepped, DTIterator** held, Start&& start) {
    if (!stepped) return start(nullptr);
    if (!*held) {
      if (const DRESULT r = start(held); r != QVB_OK) return r;
    }
    const DRESULT r = stepIterator(*held);  // kept on 1537: stepped again once data came
    return r == QVB_DONE ? QVB_OK : r;
  }

  std::vector<std::uint8_t> file_;
  DTBuffer buffer_{};
  DTStream* stream_ = nullptr;
  DTIterator* headerIt_ = nullptr;
  DTIterator* prepareIt_ = nullptr;
};

}  // namespace qvtest

#endif
