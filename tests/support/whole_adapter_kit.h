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

// A decoder of one format over a buffer stream of its own copy of the file,
// made through the format's factory; freed at the end of the scope.
struct OpenDecoder {
  AdapterBytes bytes;
  DTBuffer buf{};
  DTStream* stream = nullptr;
  DTDecoderFactory* factory = nullptr;
  DTDecoder* decoder = nullptr;
  DRESULT made = QVB_E_NO_MEMORY;  // the first failure of the three creations, or -255
  OpenDecoder(DTCreateDecoderFactoryFn create, AdapterBytes file) : bytes(std::move(file)) {
    buf = {std::uint32_t(bytes.size()), bytes.data()};
    made = dtstream_createBufferStream(&buf, buf.size, &stream);
    if (made == QVB_OK) made = create(&factory);
    if (made == QVB_OK) made = dtdecoderfactory_createDecoder(factory, stream, &decoder);
  }
  ~OpenDecoder() {
    dtdecoder_destroy(decoder);
    dtdecoderfactory_destroy(factory);
    dtstream_destroy(stream);
  }
  // The header iterator run to its end by the wrapper.
  DRESULT header() { return dtdecoder_parseHeader(decoder, nullptr, nullptr); }
  OpenDecoder(const OpenDecoder&) = delete;
  OpenDecoder& operator=(const OpenDecoder&) = delete;
};

// The codes before the header is parsed: size and region decoder 514,
// interfaces 8.
inline void expectHeaderNotParsed(DTDecoder* decoder) {
  DTSize got{};
  DTRegionDecoder* r = nullptr;
  void* p = nullptr;
  EXPECT_EQ(dtdecoder_getImageSize(decoder, &got), QVB_E_HEADER_NOT_PARSED);
  EXPECT_EQ(dtdecoder_getRegionDec(decoder, &r), QVB_E_HEADER_NOT_PARSED);
  EXPECT_EQ(r, nullptr);
  EXPECT_EQ(dtdecoder_interfaceContext(decoder, DTIMAGEPROPERTY_IID, &p), QVB_E_WRONG_STATE);
}

// A decoder failed for good (its header or its decode failed): a further
// parse answers 5, the size 5, region decoders and interfaces 8.
inline void expectDecoderFailed(DTDecoder* decoder) {
  DTSize size{};
  DTRegionDecoder* r = nullptr;
  void* p = nullptr;
  EXPECT_EQ(dtdecoder_parseHeader(decoder, nullptr, nullptr), QVB_E_NOT_READY);
  EXPECT_EQ(dtdecoder_getImageSize(decoder, &size), QVB_E_NOT_READY);
  EXPECT_EQ(dtdecoder_getRegionDec(decoder, &r), QVB_E_WRONG_STATE);
  EXPECT_EQ(dtdecoder_interfaceContext(decoder, DTIMAGEPROPERTY_IID, &p), QVB_E_WRONG_STATE);
}

// The codes before the header is parsed, the header parse, the size and the
// standard properties after it. The image-property record, or null.
inline DTImageProperty* expectHeaderAndProperties(OpenDecoder& o, DTSize size, DTStandardProperties props) {
  DTSize got{};
  void* p = nullptr;
  expectHeaderNotParsed(o.decoder);
  EXPECT_EQ(o.header(), QVB_OK);
  EXPECT_EQ(dtdecoder_getImageSize(o.decoder, &got), QVB_OK);
  EXPECT_EQ(got.width, size.width);
  EXPECT_EQ(got.height, size.height);
  if (dtdecoder_interfaceContext(o.decoder, DTIMAGEPROPERTY_IID, &p) != QVB_OK) {
    ADD_FAILURE() << "no image-property record";
    return nullptr;
  }
  auto* prop = static_cast<DTImageProperty*>(p);
  DTStandardProperties std{};
  EXPECT_EQ(dtimageproperty_getStandardProperties(prop, &std), QVB_OK);
  EXPECT_EQ(std.format, props.format);
  EXPECT_EQ(std.colorMode, props.colorMode);
  EXPECT_EQ(std.bitsPerPixel, props.bitsPerPixel);
  EXPECT_EQ(std.alpha, props.alpha);
  EXPECT_EQ(std.interlaced, props.interlaced);
  return prop;
}

// A header that failed with `code` fails the decoder for good: a second
// parse answers 5, the size 5, region decoders and interfaces 8.
inline void expectFailedForGood(OpenDecoder& o, DRESULT code) {
  EXPECT_EQ(o.header(), code);
  expectDecoderFailed(o.decoder);
}

// A region decoder of a decoder, freed at the end of the scope.
struct OpenRegion {
  DTRegionDecoder* r = nullptr;
  DRESULT made;
  explicit OpenRegion(DTDecoder* d) : made(dtdecoder_getRegionDec(d, &r)) {}
  ~OpenRegion() { dtregiondec_destroy(r); }
  // The preparation run to its end by the wrapper.
  DRESULT prepare() { return dtregiondec_prepare(r, nullptr); }
  DRESULT result() const {
    DRESULT v = 0;
    EXPECT_EQ(dtregiondec_getDecodeResult(r, &v), QVB_OK);
    return v;
  }
  OpenRegion(const OpenRegion&) = delete;
  OpenRegion& operator=(const OpenRegion&) = delete;
};

// The whole path of an allocation sweep: factory, decoder, header,
// `afterHeader` (its error ends the path), region decoder, preparation
// (`prepareFailed` is told when it fails), then the whole reduced picture at
// `factor` in 0x4 and 0x40. The first failure, or -255.
using PathHook = std::function<DRESULT(DTDecoder*)>;
using FailHook = std::function<void(DTDecoder*, DTRegionDecoder*)>;
inline DRESULT wholePath(DTCreateDecoderFactoryFn create, const AdapterBytes& file, std::int32_t width,
                         std::int32_t height, std::int32_t factor, const PathHook& afterHeader = {},
                         const FailHook& prepareFailed = {}) {
  OpenDecoder o(create, file);
  DRESULT res = o.made;
  if (res == QVB_OK) res = o.header();
  if (res == QVB_OK && afterHeader) res = afterHeader(o.decoder);
  if (res != QVB_OK) return res;
  OpenRegion region(o.decoder);
  res = region.made;
  if (res == QVB_OK) {
    res = region.prepare();
    if (res != QVB_OK && prepareFailed) prepareFailed(o.decoder, region.r);
  }
  const DTRect rc = {0, 0, (width + factor - 1) / factor, (height + factor - 1) / factor};
  for (std::int32_t mode : {0x4, 0x40}) {
    if (res != QVB_OK) break;
    TargetBitmap t(rc.width, rc.height, mode);
    res = dtregiondec_decodeRegion(region.r, &rc, factor, &t.bitmap);
  }
  return res;
}

}  // namespace qvtest

#endif
