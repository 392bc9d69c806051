// Drives a picture through the decoder objects of one format as a session
// would: the registry's factory, canParse, createDecoder, the header
// iterator, a region decoder and its preparation, over a buffer stream or a
// chunk stream fed one byte at a time (the iterators are stepped and every
// 1537 answered with the next byte). Regions are decoded by a callback while
// the stream still lives, so runs over both streams compare with ==.
//
// Header-only (links with the dtdecoder module and its format adapters).
#ifndef QV_TESTS_WHOLE_ADAPTER_KIT_H
#define QV_TESTS_WHOLE_ADAPTER_KIT_H

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <vector>

#include "qvb/base/dtbitmap/dtbitmap.h"
#include "qvb/base/qvbiterator.h"
#include "qvb/codecs/decoder/dtdecoder_registry.h"
#include "qvf/base/qvberror.h"
#include "support/chunk_feed.h"

namespace qvtest {

using AdapterBytes = std::vector<std::uint8_t>;

// The factory creator the registry holds for a format; null when absent.
inline DTCreateDecoderFactoryFn registryCreator(std::int32_t format) {
  for (const DTFormatToDecoder& p : formatToDecoder)
    if (p.format == format) return p.createFactory;
  return nullptr;
}

enum class AdapterFeed { kBuffer, kChunk1 };

struct AdapterRun {
  DRESULT canParse = 0;
  std::uint32_t flag = 0;
  DRESULT create = 0;
  DRESULT header = 0;        // how the header iterator ended (-254 or an error)
  DRESULT prepare = 0;       // how the prepare iterator ended
  DRESULT decodeResult = 0;  // dtregiondec_getDecodeResult after it
  bool stalled = false;
  bool operator==(const AdapterRun&) const = default;
};

// Called once the header is parsed (before the region decoder is made).
using AfterHeader = std::function<void(DTDecoder*)>;
// Called with the prepared region decoder while the stream lives.
using WhenReady = std::function<void(DTDecoder*, DTRegionDecoder*)>;

// Steps an iterator until it ends or asks for data (1537, kept for the next
// call); destroys it when it ends.
inline DRESULT stepIterator(DTIterator*& it) {
  for (;;) {
    const DRESULT r = qvbiterator_iterate(it);
    if (r == QVB_OK) continue;
    if (r == QVB_E_STREAM_MORE_DATA) return r;
    qvbiterator_destroy(it);
    it = nullptr;
    return r;
  }
}

inline AdapterRun runAdapter(std::int32_t format, const AdapterBytes& file, AdapterFeed feed,
                             const AfterHeader& afterHeader, const WhenReady& ready) {
  AdapterRun out;
  DTDecoderFactory* factory = nullptr;
  DTDecoder* decoder = nullptr;
  DTRegionDecoder* region = nullptr;
  DTIterator* it = nullptr;
  int phase = 0;
  const DTCreateDecoderFactoryFn create = registryCreator(format);
  EXPECT_NE(create, nullptr) << "format " << format << " is not in the registry";
  if (!create || create(&factory) != QVB_OK) return out;
  auto step = [&](DTStream* s) -> DRESULT {
    if (phase == 0) {
      out.canParse = dtdecoderfactory_canParse(factory, s, &out.flag);
      if (out.canParse == QVB_E_STREAM_MORE_DATA) return out.canParse;
      out.create = dtdecoderfactory_createDecoder(factory, s, &decoder);
      if (out.create != QVB_OK) return out.create;
      if (const DRESULT r = dtdecoder_parseHeader(decoder, &it, nullptr); r != QVB_OK) return out.header = r;
      phase = 1;
    }
    if (phase == 1) {
      const DRESULT r = stepIterator(it);
      if (r == QVB_E_STREAM_MORE_DATA) return r;
      out.header = r;
      if (r != QVB_DONE) return r;
      if (afterHeader) afterHeader(decoder);
      if (const DRESULT e = dtdecoder_getRegionDec(decoder, &region); e != QVB_OK) return out.prepare = e;
      if (const DRESULT e = dtregiondec_prepare(region, &it); e != QVB_OK) return out.prepare = e;
      phase = 2;
    }
    const DRESULT r = stepIterator(it);
    if (r == QVB_E_STREAM_MORE_DATA) return r;
    out.prepare = r;
    dtregiondec_getDecodeResult(region, &out.decodeResult);
    if (ready) ready(decoder, region);
    return r;
  };
  const FeedResult fed = feed == AdapterFeed::kChunk1 ? feedChunks(file, {1}, step) : feedBuffer(file, step);
  out.stalled = fed.stalled;
  qvbiterator_destroy(it);
  dtregiondec_destroy(region);
  dtdecoder_destroy(decoder);
  dtdecoderfactory_destroy(factory);
  return out;
}

// A w x h bitmap of a working mode over its own memory, rows `stride`
// bytes apart (0: 4 x w), filled with `fill`.
struct TargetBitmap {
  std::vector<std::uint8_t> pixels;
  DTBitmap bitmap{};
  TargetBitmap(std::int32_t w, std::int32_t h, std::int32_t mode, std::uint32_t stride = 0,
               std::uint8_t fill = 0xEE) {
    if (stride == 0) stride = std::uint32_t(w) * 4;
    pixels.assign(std::size_t(stride) * std::size_t(h), fill);
    EXPECT_EQ(dtbitmaputil_initFromData(pixels.data(), w, h, stride, mode, &bitmap), QVB_OK);
  }
  // The w x h pixels without the row padding.
  std::vector<std::uint8_t> packed() const {
    std::vector<std::uint8_t> out;
    const std::size_t row = std::size_t(bitmap.width) * 4;
    for (std::int32_t y = 0; y < bitmap.height; ++y)
      out.insert(out.end(), pixels.begin() + std::ptrdiff_t(y * bitmap.plane[0].stride),
                 pixels.begin() + std::ptrdiff_t(y * bitmap.plane[0].stride + row));
    return out;
  }
};

// One region through the checked wrapper into a fresh w x h bitmap.
inline std::vector<std::uint8_t> regionOf(DTRegionDecoder* region, DTRect rect, std::uint32_t factor,
                                          std::int32_t mode, DRESULT* result = nullptr) {
  TargetBitmap t(rect.width, rect.height, mode);
  const DRESULT r = dtregiondec_decodeRegion(region, &rect, factor, &t.bitmap);
  if (result)
    *result = r;
  else
    EXPECT_EQ(r, QVB_OK);
  return t.pixels;
}

}  // namespace qvtest

#endif
