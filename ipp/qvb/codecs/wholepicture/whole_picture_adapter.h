// The adapter design shared by the whole-picture codecs (BMP, WBMP): the
// decoder, region-decoder and factory slots of the decoder object model
// written once over a traits class that names the codec's calls. Internal
// C++ header, included by each adapter's source; the exported tables stay
// in those sources.
//
// What is hard: the state word. The decoder and every region decoder made
// from it share one adapter record, its state and its stored result, so a
// second region decoder finds the picture decoded and still reports how the
// decode ended (18 for a picture cut short); the result is reset only while
// the picture has not been decoded. Header and decode steps are retried
// after the stream's 1537, and any other codec failure fails the decoder
// for good (state 0), after which every slot answers 5 or 8. What each
// decode result does (keep it, the next state, the step's answer) is a table
// per format, not code.
#ifndef QV_WHOLE_PICTURE_ADAPTER_H
#define QV_WHOLE_PICTURE_ADAPTER_H

#include <cstdint>

#include "qvb/base/dtstream/dtstream.h"
#include "qvb/base/qvbcrt.h"
#include "qvb/base/qvbiterator.h"
#include "qvb/codecs/decoder/dtdecoder_registry.h"
#include "qvf/base/qvberror.h"

namespace qv::adapter {

// The adapter's state word.
enum State : std::int32_t {
  kFailed = 0,
  kCreated = 1,
  kParsingHeader = 2,
  kHeaderParsed = 3,
  kDecoding = 4,
  kDecoded = 5,
};

// What the decode step does with one class of codec result: keep it for
// getDecodeResult, move to a state (kKeepState: stay), answer (kPassResult:
// the codec's own result).
inline constexpr std::int32_t kKeepState = -1;
inline constexpr DRESULT kPassResult = 0;
struct DecodeOutcome {
  bool store;
  std::int32_t state;
  DRESULT answer;
};
struct DecodeTable {
  DecodeOutcome ok;       // -255
  DecodeOutcome end;      // 18
  DecodeOutcome corrupt;  // 16
  DecodeOutcome more;     // 1537
  DecodeOutcome other;
};

// The adapter private record: its first five fields are common, `Fields`
// holds the format's own.
template <class Codec, class Fields>
struct Record {
  std::int32_t state;
  DTStream* stream;  // not owned
  Codec* codec;      // owned
  qvbcrt* registry;  // owned; every codec call's resume context
  DRESULT result;    // how the last whole-picture decode ended
  Fields fields;
  DTImageProperty property;
};

// Traits T provides:
//   using Codec, Fields;
//   static constexpr bool kRegistryAtCreate;  // else made by the first parseHeader
//   static constexpr DecodeTable kDecode;
//   static const DTDecoderOps* decoderTable();
//   static const DTRegionDecoderOps* regionTable();
//   static const char* ownInterface();
//   static DRESULT check(DTStream*, uint32_t* flag);
//   static DRESULT createCodec(qvbcrt*, DTStream*, Codec**);
//   static DRESULT headerParsed(Record*);        // after the codec's header: -255 or an error
//   static DRESULT decodeCodec(Record*);
//   static DTSize size(const Record*);
//   static void fillProperty(Record*, DTImageProperty*);
//   static DRESULT moreInterfaces(Record*, const char* id, void** out);  // 3 when unknown
//   static void destroyCodec(Record*);
template <class T>
struct WholePicture {
  using Rec = Record<typename T::Codec, typename T::Fields>;

  static Rec* of(DTDecoder* d) { return static_cast<Rec*>(dtdecoder_context(d)); }
  static Rec* of(DTRegionDecoder* r) {
    Rec** slot = static_cast<Rec**>(dtregiondec_context(r));
    return slot ? *slot : nullptr;
  }

  // ---- factory ----

  // The canParse slot: the codec's check on the stream (the factory is not
  // looked at).
  static DRESULT canParse(DTDecoderFactory*, DTStream* stream, std::uint32_t* flagOut) {
    return T::check(stream, flagOut);
  }

  static void destroyFactory(DTDecoderFactory*) {}

  static DRESULT createDecoder(DTDecoderFactory*, DTStream* stream, DTDecoder** decoderOut) {
    if (!stream || !decoderOut) return QVB_E_BAD_ARG;
    DTDecoder* d = nullptr;
    if (const DRESULT r = dtdecoder_create(T::decoderTable(), sizeof(Rec), &d); r != QVB_OK) return r;
    Rec* rec = of(d);
    rec->state = kCreated;
    rec->stream = stream;
    rec->codec = nullptr;
    rec->result = QVB_OK;
    if constexpr (T::kRegistryAtCreate) {
      if (const DRESULT r = qvbcrt_create(&rec->registry); r != QVB_OK) {
        dtdecoder_destroy(d);
        *decoderOut = nullptr;
        return r;
      }
    }
    *decoderOut = d;
    return QVB_OK;
  }

  // ---- decoder ----

  static void destroy(DTDecoder* d) {
    Rec* rec = of(d);
    if (!rec) return;
    qvbcrt_destroy(rec->registry);
    rec->registry = nullptr;
    if (rec->codec) T::destroyCodec(rec);
    rec->codec = nullptr;
  }

  static DRESULT headerStep(void* p) {
    Rec* rec = static_cast<Rec*>(p);
    if (rec->state > kParsingHeader) return QVB_DONE;
    if (rec->state == kFailed) return QVB_E_NOT_READY;
    const DRESULT r = T::createCodec(rec->registry, rec->stream, &rec->codec);
    if (r == QVB_E_STREAM_MORE_DATA) return r;
    if (r != QVB_OK) {
      rec->state = kFailed;
      return r;
    }
    if (const DRESULT h = T::headerParsed(rec); h != QVB_OK) {
      rec->state = kFailed;
      return h;
    }
    rec->state = kHeaderParsed;
    return QVB_DONE;
  }

  static DRESULT parseHeader(DTDecoder* d, DTIterator** iteratorOut, void*) {
    Rec* rec = of(d);
    if (!rec || !iteratorOut) return QVB_E_BAD_ARG;
    *iteratorOut = nullptr;
    if (rec->state == kFailed) return QVB_E_NOT_READY;
    if (!rec->registry) {
      if (const DRESULT r = qvbcrt_create(&rec->registry); r != QVB_OK) return r;
    }
    if (const DRESULT r = qvbiterator_create(iteratorOut, headerStep, nullptr, nullptr, nullptr, nullptr, rec);
        r != QVB_OK)
      return r;
    if (rec->state == kCreated) rec->state = kParsingHeader;
    return QVB_OK;
  }

  static DRESULT getRegionDec(DTDecoder* d, DTRegionDecoder** out) {
    Rec* rec = of(d);
    if (!rec || !out) return QVB_E_BAD_ARG;
    *out = nullptr;
    if (rec->state == kCreated || rec->state == kParsingHeader) return QVB_E_HEADER_NOT_PARSED;
    if (rec->state == kFailed) return QVB_E_WRONG_STATE;
    const DTSize size = T::size(rec);
    DTRegionDecoder* r = nullptr;
    if (const DRESULT e = dtregiondec_create(T::regionTable(), size.width, size.height, sizeof(Rec*), &r);
        e != QVB_OK)
      return e;
    *static_cast<Rec**>(dtregiondec_context(r)) = rec;
    // Once the picture is decoded its result stays: a truncated picture keeps
    // reporting 18 to every region decoder.
    if (rec->state == kHeaderParsed) rec->result = QVB_OK;
    *out = r;
    return QVB_OK;
  }

  static DRESULT interfaceContext(DTDecoder* d, const char* id, void** out) {
    Rec* rec = of(d);
    if (!rec || !id || !out) return QVB_E_BAD_ARG;
    if (rec->state == kFailed || rec->state == kCreated || rec->state == kParsingHeader) return QVB_E_WRONG_STATE;
    if (dtinterfaceid_equals(id, T::ownInterface())) {
      *out = rec->codec;
      return QVB_OK;
    }
    if (dtinterfaceid_equals(id, DTIMAGEPROPERTY_IID)) {
      T::fillProperty(rec, &rec->property);
      *out = &rec->property;
      return QVB_OK;
    }
    return T::moreInterfaces(rec, id, out);
  }

  static DRESULT getImageSize(DTDecoder* d, DTSize* sizeOut) {
    Rec* rec = of(d);
    if (!rec || !sizeOut) return QVB_E_BAD_ARG;
    if (rec->state == kFailed) return QVB_E_NOT_READY;
    if (rec->state == kCreated || rec->state == kParsingHeader) return QVB_E_HEADER_NOT_PARSED;
    *sizeOut = T::size(rec);
    return QVB_OK;
  }

  // ---- region decoder ----

  static DRESULT outcome(Rec* rec, const DecodeOutcome& o, DRESULT r) {
    if (o.store) rec->result = r;
    if (o.state != kKeepState) rec->state = o.state;
    return o.answer == kPassResult ? r : o.answer;
  }

  static DRESULT decodeStep(void* p) {
    Rec* rec = static_cast<Rec*>(p);
    if (rec->state == kFailed) return QVB_E_NOT_READY;
    if (rec->state == kDecoded) return QVB_DONE;
    const DRESULT r = T::decodeCodec(rec);
    switch (r) {
      case QVB_OK: return outcome(rec, T::kDecode.ok, r);
      case QVB_E_UNEXPECTED_END: return outcome(rec, T::kDecode.end, r);
      case QVB_E_CORRUPT: return outcome(rec, T::kDecode.corrupt, r);
      case QVB_E_STREAM_MORE_DATA: return outcome(rec, T::kDecode.more, r);
      default: return outcome(rec, T::kDecode.other, r);
    }
  }

  static DRESULT prepare(DTRegionDecoder* region, DTIterator** iteratorOut) {
    Rec* rec = of(region);
    if (!rec || !iteratorOut) return QVB_E_BAD_ARG;
    *iteratorOut = nullptr;
    if (rec->state == kFailed) return QVB_E_NOT_READY;
    if (const DRESULT r = qvbiterator_create(iteratorOut, decodeStep, nullptr, nullptr, nullptr, nullptr, rec);
        r != QVB_OK)
      return r;
    if (rec->state == kHeaderParsed) rec->state = kDecoding;
    return QVB_OK;
  }

  static void destroyRegion(DTRegionDecoder*) {}

  static DRESULT decodeResult(DTRegionDecoder* region) {
    const Rec* rec = of(region);
    return rec ? rec->result : QVB_E_BAD_ARG;
  }

  static std::int32_t canDecodeColorModeDirect(DTRegionDecoder*, std::int32_t mode) {
    return mode == argb8888 || mode == ayuv4444;
  }
};

// The checks every region slot makes on its own (it does not rely on the
// wrapper's): a 0x4 or 0x40 target with pixels, at least as large as the
// rectangle, rows of at least 4 x width bytes, and a rectangle with a
// non-negative origin and a positive size. -255 or 3.
inline DRESULT checkWorkingTarget(const DTRect* rect, const DTBitmap* bitmap) {
  if (!rect || !bitmap || !bitmap->plane[0].data) return QVB_E_BAD_ARG;
  if (bitmap->mode != argb8888 && bitmap->mode != ayuv4444) return QVB_E_BAD_ARG;
  if (rect->x < 0 || rect->y < 0 || rect->width <= 0 || rect->height <= 0) return QVB_E_BAD_ARG;
  if (rect->width > bitmap->width || rect->height > bitmap->height) return QVB_E_BAD_ARG;
  if (std::uint64_t(bitmap->plane[0].stride) < std::uint64_t(rect->width) * 4) return QVB_E_BAD_ARG;
  return QVB_OK;
}

}  // namespace qv::adapter

// The exported tables and slot functions of one adapter, each function
// forwarding to the shared design: format##FactoryInterface,
// format##DecoderInterface, format##RegionDecoderInterface, and
// prefix##_createDecoderFactory, _createDecoder, _destroy, _parseHeader,
// _getRegionDec, _interfaceContext, _getImageSize, _prepare. The format's
// source writes prefix##_decodeRegion; `adapterType` is its WholePicture
// instance. Used at global scope, after the public header.
#define QV_WHOLE_PICTURE_ADAPTER(format, prefix, adapterType)                                            \
  extern "C" {                                                                                           \
  const DTDecoderFactoryOps format##FactoryInterface = {                                           \
      adapterType::canParse, prefix##_createDecoder, adapterType::destroyFactory};                       \
  const DTDecoderOps format##DecoderInterface = {prefix##_destroy,          prefix##_parseHeader,  \
                                                       nullptr,                   prefix##_getRegionDec, \
                                                       prefix##_interfaceContext, prefix##_getImageSize}; \
  const DTRegionDecoderOps format##RegionDecoderInterface = {                                      \
      adapterType::destroyRegion, prefix##_prepare, prefix##_decodeRegion, adapterType::decodeResult,    \
      adapterType::canDecodeColorModeDirect};                                                            \
  }                                                                                                      \
  DRESULT prefix##_createDecoderFactory(DTDecoderFactory** factoryOut) {                                 \
    return dtdecoderfactory_create(&format##FactoryInterface, 0, factoryOut);                            \
  }                                                                                                      \
  DRESULT prefix##_createDecoder(DTDecoderFactory* factory, DTStream* stream, DTDecoder** decoderOut) {  \
    return adapterType::createDecoder(factory, stream, decoderOut);                                      \
  }                                                                                                      \
  void prefix##_destroy(DTDecoder* decoder) { adapterType::destroy(decoder); }                           \
  DRESULT prefix##_parseHeader(DTDecoder* decoder, DTIterator** iteratorOut, void* argument) {           \
    return adapterType::parseHeader(decoder, iteratorOut, argument);                                     \
  }                                                                                                      \
  DRESULT prefix##_getRegionDec(DTDecoder* decoder, DTRegionDecoder** regionDecoderOut) {                \
    return adapterType::getRegionDec(decoder, regionDecoderOut);                                         \
  }                                                                                                      \
  DRESULT prefix##_interfaceContext(DTDecoder* decoder, const char* interfaceId, void** out) {           \
    return adapterType::interfaceContext(decoder, interfaceId, out);                                     \
  }                                                                                                      \
  DRESULT prefix##_getImageSize(DTDecoder* decoder, DTSize* sizeOut) {                                   \
    return adapterType::getImageSize(decoder, sizeOut);                                                  \
  }                                                                                                      \
  DRESULT prefix##_prepare(DTRegionDecoder* regionDecoder, DTIterator** iteratorOut) {                   \
    return adapterType::prepare(regionDecoder, iteratorOut);                                             \
  }

#endif
