// The decoder objects of a whole-picture codec (PNG, TIFF): one adapter
// written once over a small description of the codec, instantiated by each
// format's own source file, which exports the named slots and the tables.
//
// The codec parses its header from the stream and decodes the picture into
// memory; the adapter runs both as iterator steps and cuts regions out of
// the decoded picture. What is delicate:
// - The state word is shared by the decoder and every region decoder made
//   from it: 1 created, 2 header being parsed, 3 header parsed, 4 picture
//   being decoded, 5 decoded, 0 failed. A failure anywhere leaves every
//   slot answering 5 or 8, while the results a format keeps usable (a
//   truncated picture's 18) still decode regions.
// - The codec calls are resumable over one owned-resource registry: a 1537
//   from the stream is handed back and the next step retries at the same
//   byte, so the registry lives as long as the decoder.
// - The stored decode result survives later region decoders: it is reset
//   only while the picture has not been decoded, so a truncated picture
//   keeps reporting 18 to a second region decoder.
// - Each format ends its decode step in its own way (which results are
//   kept, what the step answers); that is one table per format below.
#ifndef QV_DTWHOLEPICTURE_H
#define QV_DTWHOLEPICTURE_H

#include <cstdint>
#include <cstring>

#include "qvb/base/dtbuffer.h"
#include "qvb/base/qvbcrt.h"
#include "qvb/base/qvbiterator.h"
#include "qvb/codecs/decoder/dtdecoder.h"
#include "qvb/codecs/decoder/dtdecoder_registry.h"
#include "qvf/base/qvberror.h"

namespace qv::wholepicture {

// Adapter states.
enum State : int32_t {
  kFailed = 0,
  kCreated = 1,
  kParsingHeader = 2,
  kHeaderParsed = 3,
  kDecoding = 4,
  kDecoded = 5,
};

inline constexpr uint32_t kModeArgb8888 = 0x4;
inline constexpr uint32_t kModeAyuv4444 = 0x40;

// How a decode step ends for one codec result. `result` kRowOther stands
// for every result the table does not name.
inline constexpr DRESULT kRowOther = 0;
struct DecodeEnd {
  DRESULT result;  // the codec's result (or kRowOther)
  bool store;      // kept for getDecodeResult
  int32_t state;   // the adapter's next state; -1 keeps it (a suspension)
  DRESULT answer;  // what the step returns; kRowOther returns the codec's result
};

// The row of `table` for result r (the last row is the kRowOther row).
template <size_t N>
constexpr const DecodeEnd& decodeEndFor(const DecodeEnd (&table)[N], DRESULT r) {
  for (size_t i = 0; i + 1 < N; ++i)
    if (table[i].result == r) return table[i];
  return table[N - 1];
}

// The decoder's private record, fields in the Part's order.
template <class Codec>
struct Record {
  int32_t state;
  DTStream* stream;        // not owned
  Codec* codec;            // owned; made by the header parse
  qvbcrt* registry;        // owned; handed to every codec call
  DRESULT result;          // of the last whole-picture decode, -255 until one ends
  DTImageProperty property;  // refilled on every request
};

// The adapter over a codec description C, which provides:
//   using Codec;                       the codec's decoder record
//   static constexpr bool kRegistryAtCreate;
//   static constexpr int32_t kFormat;  the DTImageFormat number
//   static const char* const* decoderIid();   the format's own identifier
//   static const DecodeEnd kDecodeEnds[];
//   static const DTDecoderOps* decoderTable();
//   static const DTRegionDecoderOps* regionTable();
//   check(stream, flag), create(registry, stream, codec out), decode(registry, codec),
//   region(codec, bitmap, rect, factor), size(codec, out), destroyCodec(codec),
//   standard(codec, out), hasPalette(codec), palette(codec, bytes out, size out).
template <class C>
struct Adapter {
  using Codec = typename C::Codec;
  using Rec = Record<Codec>;

  static Rec* recordOf(DTDecoder* decoder) { return static_cast<Rec*>(dtdecoder_context(decoder)); }
  static Rec* recordOf(DTRegionDecoder* rd) {
    Rec** slot = static_cast<Rec**>(dtregiondec_context(rd));
    return slot ? *slot : nullptr;
  }

  // ---- factory

  // The codec's check takes (stream, flag); the factory is not needed.
  static DRESULT canParse(DTDecoderFactory*, DTStream* stream, uint32_t* flagOut) {
    if (!flagOut) return QVB_E_BAD_ARG;
    int32_t flag = 0;
    const DRESULT r = C::check(stream, &flag);
    *flagOut = flag ? 1 : 0;
    return r;
  }
  static void destroyFactory(DTDecoderFactory*) {}

  static DRESULT createDecoder(DTDecoderFactory*, DTStream* stream, DTDecoder** out) {
    if (!out) return QVB_E_BAD_ARG;
    *out = nullptr;
    if (!stream) return QVB_E_BAD_ARG;
    DTDecoder* decoder = nullptr;
    if (const DRESULT r = dtdecoder_create(C::decoderTable(), sizeof(Rec), &decoder); r != QVB_OK) return r;
    Rec* rec = recordOf(decoder);
    rec->state = kCreated;
    rec->stream = stream;
    rec->result = QVB_OK;
    if (C::kRegistryAtCreate) {
      if (const DRESULT r = qvbcrt_create(&rec->registry); r != QVB_OK) {
        dtdecoder_destroy(decoder);
        return r;
      }
    }
    *out = decoder;
    return QVB_OK;
  }

  // ---- decoder slots

  static void destroy(DTDecoder* decoder) {
    Rec* rec = recordOf(decoder);
    if (!rec) return;
    qvbcrt_destroy(rec->registry);  // frees a header parse or decode left midway
    rec->registry = nullptr;
    C::destroyCodec(rec->codec);
    rec->codec = nullptr;
  }

  static DRESULT headerStep(void* context) {
    Rec* rec = static_cast<Rec*>(context);
    if (rec->state > kParsingHeader) return QVB_DONE;
    if (rec->state == kFailed) return QVB_E_NOT_READY;
    const DRESULT r = C::create(rec->registry, rec->stream, &rec->codec);
    if (r == QVB_E_STREAM_MORE_DATA) return r;
    if (r != QVB_OK) {
      rec->state = kFailed;
      return r;
    }
    rec->state = kHeaderParsed;
    return QVB_DONE;
  }

  static DRESULT parseHeader(DTDecoder* decoder, DTIterator** iteratorOut, void*) {
    Rec* rec = recordOf(decoder);
    if (!rec || !iteratorOut) return QVB_E_BAD_ARG;
    if (rec->state == kFailed) return QVB_E_NOT_READY;
    if (!rec->registry)
      if (const DRESULT r = qvbcrt_create(&rec->registry); r != QVB_OK) return r;
    const DRESULT r = qvbiterator_create(iteratorOut, headerStep, nullptr, nullptr, nullptr, nullptr, rec);
    if (r == QVB_OK && rec->state == kCreated) rec->state = kParsingHeader;
    return r;
  }

  static DRESULT getRegionDec(DTDecoder* decoder, DTRegionDecoder** out) {
    if (!out) return QVB_E_BAD_ARG;
    *out = nullptr;
    Rec* rec = recordOf(decoder);
    if (!rec) return QVB_E_BAD_ARG;
    if (rec->state == kCreated || rec->state == kParsingHeader) return QVB_E_HEADER_NOT_PARSED;
    if (rec->state == kFailed) return QVB_E_WRONG_STATE;
    DTSize size{};
    C::size(rec->codec, &size);
    DTRegionDecoder* rd = nullptr;
    if (const DRESULT r = dtregiondec_create(C::regionTable(), size.width, size.height, sizeof(Rec*), &rd);
        r != QVB_OK)
      return r;
    *static_cast<Rec**>(dtregiondec_context(rd)) = rec;
    if (rec->state == kHeaderParsed) rec->result = QVB_OK;
    *out = rd;
    return QVB_OK;
  }

  static DRESULT interfaceContext(DTDecoder* decoder, const char* id, void** out) {
    Rec* rec = recordOf(decoder);
    if (!rec || !id || !out) return QVB_E_BAD_ARG;
    if (rec->state < kHeaderParsed) return QVB_E_WRONG_STATE;
    if (dtinterfaceid_equals(id, *C::decoderIid())) {
      *out = rec->codec;
      return QVB_OK;
    }
    if (dtinterfaceid_equals(id, DTIMAGEPROPERTY_IID)) {
      rec->property = DTImageProperty{getStandardProperties, hasPalette, getPalette, nullptr, nullptr, rec};
      *out = &rec->property;
      return QVB_OK;
    }
    return QVB_E_BAD_ARG;
  }

  static DRESULT getImageSize(DTDecoder* decoder, DTSize* out) {
    Rec* rec = recordOf(decoder);
    if (!rec || !out) return QVB_E_BAD_ARG;
    if (rec->state == kFailed) return QVB_E_NOT_READY;
    if (rec->state == kCreated || rec->state == kParsingHeader) return QVB_E_HEADER_NOT_PARSED;
    return C::size(rec->codec, out);
  }

  // ---- image property

  static DRESULT getStandardProperties(void* context, DTStandardProperties* out) {
    if (!context || !out) return QVB_E_BAD_ARG;
    C::standard(static_cast<Rec*>(context)->codec, out);
    return QVB_OK;
  }
  static int32_t hasPalette(void* context) {
    return context && C::hasPalette(static_cast<Rec*>(context)->codec) ? 1 : 0;
  }
  static DRESULT getPalette(void* context, DTBuffer** out) {
    if (!context || !out) return QVB_E_BAD_ARG;
    *out = nullptr;
    const uint8_t* bytes = nullptr;
    uint32_t n = 0;
    C::palette(static_cast<Rec*>(context)->codec, &bytes, &n);
    if (!bytes || n == 0) return QVB_E_NOT_FOUND;
    DTBuffer* buffer = nullptr;
    if (const DRESULT r = util_createBuffer(n, &buffer); r != QVB_OK) return r;
    std::memcpy(buffer->data, bytes, n);
    *out = buffer;
    return QVB_OK;
  }

  // ---- region decoder slots

  static void destroyRegion(DTRegionDecoder*) {}

  static DRESULT decodeStep(void* context) {
    Rec* rec = static_cast<Rec*>(context);
    if (rec->state == kFailed) return QVB_E_NOT_READY;
    if (rec->state == kDecoded) return QVB_DONE;
    const DRESULT r = C::decode(rec->registry, rec->codec);
    const DecodeEnd& end = decodeEndFor(C::kDecodeEnds, r);
    if (end.store) rec->result = r;
    if (end.state >= 0) rec->state = end.state;
    return end.answer == kRowOther ? r : end.answer;
  }

  static DRESULT prepare(DTRegionDecoder* rd, DTIterator** iteratorOut) {
    Rec* rec = recordOf(rd);
    if (!rec || !iteratorOut) return QVB_E_BAD_ARG;
    *iteratorOut = nullptr;
    if (rec->state == kFailed) return QVB_E_NOT_READY;
    DTIterator* it = nullptr;
    const DRESULT r = qvbiterator_create(&it, decodeStep, nullptr, nullptr, nullptr, nullptr, rec);
    if (r != QVB_OK) return r;
    if (rec->state == kHeaderParsed) rec->state = kDecoding;
    *iteratorOut = it;
    return QVB_OK;
  }

  static DRESULT decodeRegion(DTRegionDecoder* rd, const DTRect* rect, int32_t factor, DTBitmap* bitmap) {
    Rec* rec = recordOf(rd);
    if (!rec || !rect || !bitmap) return QVB_E_BAD_ARG;
    if (rec->state != kDecoded) return QVB_E_WRONG_STATE;
    // The codec writes only the two working modes, into one plane.
    if (!canDecodeColorModeDirect(rd, bitmap->mode) || !bitmap->plane[0].data) return QVB_E_BAD_ARG;
    return C::region(rec->codec, bitmap, rect, factor);
  }

  static DRESULT getDecodeResult(DTRegionDecoder* rd) {
    const Rec* rec = recordOf(rd);
    return rec ? rec->result : QVB_E_BAD_ARG;
  }

  static int32_t canDecodeColorModeDirect(DTRegionDecoder*, int32_t mode) {
    return mode == int32_t(kModeArgb8888) || mode == int32_t(kModeAyuv4444) ? 1 : 0;
  }
};

}  // namespace qv::wholepicture

// The exported side of a format `fmt` over its adapter A, at the global
// scope of the format's source file: the three tables (<fmt>FactoryInterface,
// <fmt>DecoderInterface with no sequential decoder, <fmt>RegionDecoderInterface)
// and the named slots dt<fmt>_..., each forwarding to A. The unnamed slots
// (canParse, the do-nothing destroys, the stored result, the direct modes)
// stay A's own.
#define QV_WHOLEPICTURE_EXPORTS(fmt, A)                                                                     \
  extern "C" {                                                                                              \
  const DTDecoderFactoryOps fmt##FactoryInterface = {A::canParse, dt##fmt##_createDecoder, A::destroyFactory}; \
  const DTDecoderOps fmt##DecoderInterface = {dt##fmt##_destroy,          dt##fmt##_parseHeader, nullptr,     \
                                              dt##fmt##_getRegionDec,     dt##fmt##_interfaceContext,         \
                                              dt##fmt##_getImageSize};                                        \
  const DTRegionDecoderOps fmt##RegionDecoderInterface = {A::destroyRegion, dt##fmt##_prepare,               \
                                                          dt##fmt##_decodeRegion, A::getDecodeResult,        \
                                                          A::canDecodeColorModeDirect};                      \
  DRESULT dt##fmt##_createDecoderFactory(DTDecoderFactory** factoryOut) {                                   \
    return dtdecoderfactory_create(&fmt##FactoryInterface, 0, factoryOut);                                  \
  }                                                                                                         \
  DRESULT dt##fmt##_createDecoder(DTDecoderFactory* factory, DTStream* stream, DTDecoder** decoderOut) {    \
    return A::createDecoder(factory, stream, decoderOut);                                                   \
  }                                                                                                         \
  void dt##fmt##_destroy(DTDecoder* decoder) { A::destroy(decoder); }                                       \
  DRESULT dt##fmt##_parseHeader(DTDecoder* decoder, DTIterator** iteratorOut, void* argument) {            \
    return A::parseHeader(decoder, iteratorOut, argument);                                                  \
  }                                                                                                         \
  DRESULT dt##fmt##_getRegionDec(DTDecoder* decoder, DTRegionDecoder** regionDecoderOut) {                  \
    return A::getRegionDec(decoder, regionDecoderOut);                                                      \
  }                                                                                                         \
  DRESULT dt##fmt##_interfaceContext(DTDecoder* decoder, const char* interfaceId, void** out) {            \
    return A::interfaceContext(decoder, interfaceId, out);                                                  \
  }                                                                                                         \
  DRESULT dt##fmt##_getImageSize(DTDecoder* decoder, DTSize* sizeOut) { return A::getImageSize(decoder, sizeOut); } \
  DRESULT dt##fmt##_prepare(DTRegionDecoder* regionDecoder, DTIterator** iteratorOut) {                     \
    return A::prepare(regionDecoder, iteratorOut);                                                          \
  }                                                                                                         \
  DRESULT dt##fmt##_decodeRegion(DTRegionDecoder* regionDecoder, const DTRect* rect, int32_t scaleFactor,   \
                                 DTBitmap* bitmap) {                                                        \
    return A::decodeRegion(regionDecoder, rect, scaleFactor, bitmap);                                       \
  }                                                                                                         \
  }

#endif
