// The checking wrappers of the decoder object model, the interface
// identifiers and the iterator rule.
//
// What is delicate here is the contract, not the code: every result code and
// every ownership rule is relied upon. A wrapper never calls an empty slot;
// a refused region request leaves the target untouched; an iterator made by
// a slot is either handed out or destroyed, on every path; a scanline
// processor handed to a sequential decoder lives as long as the decoder that
// made it. The context accessors read the context at the offset shared by
// each family of objects, which the static_asserts below pin down.
#include "qvb/codecs/decoder/dtdecoder.h"

#include <cstddef>
#include <cstring>

#include "qvb/base/qvbiterator.h"
#include "qvb/base/util/qvbstr.h"
#include "qvb/ipl/pixconv/pixconv_rows.h"
#include "qvf/base/qvberror.h"
#include "qvf/osil/oslmem.h"

// Builds decoder objects from tables of function slots and checks each call before passing it on.
// A factory tests a stream and makes a decoder; the decoder parses its header and hands out either
// a sequential decoder, which works with a scanline processor, or a region decoder, which fills a
// bitmap. Head and private data share one allocation made by allocateObject and released by
// destroyObject. Work that can be done in steps goes through byIteratorRule, which lets the caller
// drive an iterator or runs it to the end. QVB_OK is negative, and results of zero or above are
// failures.
static_assert(offsetof(DTDecoder, context) == DT_SIXSLOT_CONTEXT_OFFSET,
              "a decoder's context follows its six slots");
static_assert(offsetof(DTDecoderFactory, context) == DT_THREESLOT_CONTEXT_OFFSET,
              "a factory's context follows its three slots");
static_assert(offsetof(DTSeqDecoder, context) == DT_THREESLOT_CONTEXT_OFFSET,
              "a sequential decoder's context stands where a factory's does");
// Adding or removing a slot changes the place of the context that contextAt reads, so the build
// stops here until the table and the offset constants agree again.
static_assert(sizeof(DTDecoderOps) == 6 * sizeof(DTObjectSlot), "six slots");
static_assert(sizeof(DTDecoderFactoryOps) == 3 * sizeof(DTObjectSlot), "three slots");
static_assert(sizeof(DTSeqDecoderOps) == 3 * sizeof(DTObjectSlot), "three slots");

// Each identifier's text is its own name, and dtinterfaceid_equals compares text, so renaming one
// changes the value that callers must match.
#define QV_DEFINE_IID(name) const char* const name = #name
QV_DEFINE_IID(DTIMAGEPROPERTY_IID);
QV_DEFINE_IID(DTDECODERSETTINGS_PREFETCH_IID);
QV_DEFINE_IID(LOJPEG_HEADER_IID);
QV_DEFINE_IID(LOJPEG_DECODER_IID);
QV_DEFINE_IID(LOJPEG_ENCODER_IID);
QV_DEFINE_IID(DTSESSIONSOURCELOJPEG_IID);
QV_DEFINE_IID(GIF_DECODER_IID);
QV_DEFINE_IID(GIF_QVBDECODER_IID);
QV_DEFINE_IID(BMP_DECODER_IID);
QV_DEFINE_IID(WBMP_DECODER_IID);
QV_DEFINE_IID(TIFF_DECODER_IID);
QV_DEFINE_IID(PNG_DECODER_IID);
#undef QV_DEFINE_IID

namespace {

// The private data starts at the first suitably aligned byte after the head.
constexpr size_t kPrivateAlign = alignof(std::max_align_t);
// Rounds the head size up to the next multiple of the alignment. With an alignment of 16, a
// 72-byte head gives (72 + 15) / 16 * 16 = 80, and an 80-byte head stays at 80.
template <class Object>
constexpr size_t privateOffset() {
  return (sizeof(Object) + kPrivateAlign - 1) / kPrivateAlign * kPrivateAlign;
}

// One block: head, then zeroed private data; the context points at the
// private data when there is any. The table is copied, never referenced.
template <class Object, class Ops>
DRESULT allocateObject(const Ops* table, uint32_t privateSize, Object** out) {
  // The memory arrives zeroed, so fields not set here start as null or 0; a decoder's list of scan
  // processors starts empty that way. On failure the code is passed on and *out is not written.
  void* block = nullptr;
  const DRESULT r = oslmem_allocReset(privateOffset<Object>() + privateSize, &block);
  if (r != QVB_OK) return r;
  Object* object = static_cast<Object*>(block);
  object->ops = *table;
  object->context = privateSize ? static_cast<char*>(block) + privateOffset<Object>() : nullptr;
  *out = object;
  return QVB_OK;
}

// The body of every destroy wrapper: the slot releases what the private data
// holds (when the table has one), then the block goes.
template <class Object>
void destroyObject(Object* object) {
  // The context lies inside the object's own block, so a destroy slot may release what the private
  // data refers to but must not free the context or the object itself.
  if (!object) return;
  if (object->ops.destroy) object->ops.destroy(object);
  oslmem_free(object);
}

// Takes an untyped pointer because objects of different types share one offset. Copying the bytes
// avoids reading the object through a type it does not have.
void* contextAt(const void* object, size_t offset) {
  if (!object) return nullptr;
  void* context = nullptr;
  std::memcpy(&context, static_cast<const char*>(object) + offset, sizeof context);
  return context;
}

// The iterator rule. `makeIterator` calls the slot with a local iterator
// handle and returns its result.
template <class MakeIterator>
DRESULT byIteratorRule(DTIterator** iteratorOut, MakeIterator&& makeIterator) {
  // The slot gets a local handle, so the caller's pointer is null until the slot has succeeded and
  // never shows an iterator that is destroyed here.
  DTIterator* iterator = nullptr;
  if (iteratorOut) *iteratorOut = nullptr;
  const DRESULT made = makeIterator(&iterator);
  // Zero or above is a failure. The slot may have made an iterator before failing, so it is
  // destroyed here and the caller gets only the code.
  if (made >= 0) {
    qvbiterator_destroy(iterator);
    return made;
  }
  // From here on the caller owns the iterator and has to run and destroy it; none of its steps
  // have run yet.
  if (iteratorOut) {
    *iteratorOut = iterator;
    return QVB_OK;
  }
  // Without a place for the iterator the work is finished before returning. QVB_OK from a step
  // means that more remains; a different negative code ends the loop as success, and a code of
  // zero or above ends it as the error to return. If the slot itself answered a negative code
  // other than QVB_OK, no step is run.
  DRESULT last = made;
  if (made == QVB_OK) {
    do last = qvbiterator_iterate(iterator);
    while (last == QVB_OK);
  }
  qvbiterator_destroy(iterator);
  return last >= 0 ? last : QVB_OK;
}

// Detaches the list from the decoder first, then reads each next pointer before its link is freed.
void destroyScanProcessors(DTDecoder* decoder) {
  DTDecoderScanProcLink* link = decoder->scanProcessors;
  decoder->scanProcessors = nullptr;
  while (link) {
    DTDecoderScanProcLink* next = link->next;
    qvbscanproc_destroy(link->processor);
    oslmem_free(link);
    link = next;
  }
}

// Accepts 1, 2, 4 and so on up to 128. A power of two has a single bit set, so 8 & 7 is 0 while 6
// & 5 is 4. The lower bound comes first because 0 would pass the bit test.
bool isPowerOfTwoFactor(int32_t factor) {
  return factor >= 1 && factor <= 128 && (factor & (factor - 1)) == 0;
}

// The mask works only when the alignment is itself a power of two; the callers here pass 4 and 2.
bool isAligned(const void* p, uintptr_t to) { return (reinterpret_cast<uintptr_t>(p) & (to - 1)) == 0; }

// The layout checks of dtregiondec_decodeRegion for the target's mode.
bool targetLayoutFits(const DTBitmap* bitmap, int32_t w) {
  // In 64 bits, 4 * width cannot wrap. A width of 100 needs a stride of at least 400 in the
  // four-byte modes and 200 in rgb565.
  const uint64_t width = static_cast<uint64_t>(w);
  switch (bitmap->mode) {
    case argb8888:
    case ayuv4444:
    case rgba8888:
    case bgra8888: {
      const DTBitmapPlaneSlot& p = bitmap->plane[0];
      return p.data && p.stride >= 4 * width && p.stride % 4 == 0 && isAligned(p.data, 4);
    }
    case rgb565: {
      const DTBitmapPlaneSlot& p = bitmap->plane[0];
      return p.data && p.stride >= 2 * width && p.stride % 2 == 0 && isAligned(p.data, 2);
    }
    case yuv422p: {
      const DTBitmapPlaneSlot* p = bitmap->plane;
      // Two pixels share a chroma sample, and an odd last pixel still needs one: width 5 needs 3
      // bytes in each chroma row.
      const uint64_t chroma = (width + 1) / 2;
      return p[0].data && p[1].data && p[2].data && p[0].stride >= width && p[1].stride >= chroma &&
             p[2].stride >= chroma;
    }
    default:
      return false;
  }
}

// The converters from the AYUV4444 temporary into each target mode that a
// region decoder may not write itself; null for a mode without one.
struct WorkingConverter {
  int32_t mode;
  PixconvRowFunc convert;
};
// yuv422p has no entry although targetLayoutFits accepts it, so such a target works only with a
// region decoder that writes it directly. ayuv4444 does have one, for a decoder that does not
// report that mode as direct.
constexpr WorkingConverter kFromWorking[] = {
    {argb8888, pixconv_AYUV4444ToARGB8888}, {ayuv4444, pixconv_AYUV4444ToAYUV4444},
    {bgra8888, pixconv_AYUV4444ToBGRA8888}, {rgba8888, pixconv_AYUV4444ToRGBA8888},
    {rgb565, pixconv_AYUV4444ToRGB565FD},
};

PixconvRowFunc converterFromWorking(int32_t mode) {
  for (const WorkingConverter& c : kFromWorking)
    if (c.mode == mode) return c.convert;
  return nullptr;
}

}  // namespace

// Compares the text, so equal identifiers at different addresses match. A null matches nothing,
// not even another null.
int32_t dtinterfaceid_equals(const char* a, const char* b) {
  if (!a || !b) return 0;
  return qvbstr_compare(a, b) == 0 ? 1 : 0;
}

// --- Decoder ---------------------------------------------------------------

DRESULT dtdecoder_create(const DTDecoderOps* table, uint32_t privateSize, DTDecoder** decoderOut) {
  if (!table || !decoderOut) return QVB_E_BAD_ARG;
  // These three slots are mandatory and have their own error code. The wrappers for parseHeader
  // and getImageSize rely on this check and call their slots without testing them; the other slots
  // may be empty and are tested at each call.
  if (!table->destroy || !table->parseHeader || !table->getImageSize) return QVB_E_BAD_OPS;
  *decoderOut = nullptr;
  return allocateObject(table, privateSize, decoderOut);
}

void dtdecoder_destroy(DTDecoder* decoder) {
  if (!decoder) return;
  // The scan processors go before the destroy slot runs, so that slot must not use them. A
  // sequential decoder obtained through dtdecoder_getSeqDec must not decode after this point,
  // because its processor is gone.
  destroyScanProcessors(decoder);
  destroyObject(decoder);
}

DRESULT dtdecoder_parseHeader(DTDecoder* decoder, DTIterator** iteratorOut, void* argument) {
  if (!decoder) return QVB_E_BAD_ARG;
  // With a null iteratorOut the header is parsed to the end before this returns; otherwise the
  // caller steps through it.
  return byIteratorRule(iteratorOut, [&](DTIterator** it) { return decoder->ops.parseHeader(decoder, it, argument); });
}

DRESULT dtdecoder_getSeqDec(DTDecoder* decoder, DTImage* image, DTSeqDecoder** seqDecoderOut) {
  if (!decoder || !image || !seqDecoderOut) return QVB_E_BAD_ARG;
  if (!decoder->ops.getSeqDec) return QVB_E_NOT_IMPLEMENTED;
  // The link is allocated first, so that nothing can fail once the sequential decoder exists.
  // Otherwise a finished decoder would have to be taken down again for want of a list entry.
  DTDecoderScanProcLink* link = static_cast<DTDecoderScanProcLink*>(oslmem_alloc(sizeof *link));
  if (!link) return QVB_E_NO_MEMORY;
  QvbScanProc* processor = nullptr;
  DRESULT r = qvbimagescanproc_create(image, &processor);
  DTSeqDecoder* seq = nullptr;
  if (r == QVB_OK) r = dtdecoder_getSeqDecWithScanProc(decoder, processor, &seq);
  // Anything but QVB_OK counts as failure here, other negative codes included. The sequential
  // decoder goes before the processor it may refer to, and the caller's pointer is left as it was.
  if (r != QVB_OK) {
    dtseqdec_destroy(seq);
    qvbscanproc_destroy(processor);
    oslmem_free(link);
    return r;
  }
  // The decoder now owns the processor and keeps it until dtdecoder_destroy; destroying the
  // sequential decoder alone does not release it.
  link->processor = processor;
  link->next = decoder->scanProcessors;
  decoder->scanProcessors = link;
  *seqDecoderOut = seq;
  return QVB_OK;
}

DRESULT dtdecoder_getSeqDecWithScanProc(DTDecoder* decoder, QvbScanProc* scanProcessor,
                                        DTSeqDecoder** seqDecoderOut) {
  if (!decoder || !scanProcessor || !seqDecoderOut) return QVB_E_BAD_ARG;
  if (!decoder->ops.getSeqDec) return QVB_E_NOT_IMPLEMENTED;
  // The processor is not entered in the decoder's list, so the decoder does not release it and it
  // must outlive its use by the sequential decoder.
  return decoder->ops.getSeqDec(decoder, scanProcessor, seqDecoderOut);
}

DRESULT dtdecoder_getRegionDec(DTDecoder* decoder, DTRegionDecoder** regionDecoderOut) {
  if (!decoder || !regionDecoderOut) return QVB_E_BAD_ARG;
  if (!decoder->ops.getRegionDec) return QVB_E_NOT_IMPLEMENTED;
  return decoder->ops.getRegionDec(decoder, regionDecoderOut);
}

DRESULT dtdecoder_interfaceContext(DTDecoder* decoder, const char* interfaceId, void** out) {
  if (!decoder || !interfaceId || !out) return QVB_E_BAD_ARG;
  if (!decoder->ops.interfaceContext) return QVB_E_NOT_IMPLEMENTED;
  return decoder->ops.interfaceContext(decoder, interfaceId, out);
}

DRESULT dtdecoder_getImageSize(DTDecoder* decoder, DTSize* sizeOut) {
  if (!decoder || !sizeOut) return QVB_E_BAD_ARG;
  // No test for an empty slot is needed, since dtdecoder_create refuses a table without it.
  return decoder->ops.getImageSize(decoder, sizeOut);
}

void* dtdecoder_context(const void* object) { return contextAt(object, DT_SIXSLOT_CONTEXT_OFFSET); }

// The answer is the private size alone; the head and the padding after it are not counted, and the
// table is ignored.
uint32_t dtdecoder_sizeOf(const DTDecoderOps*, uint32_t privateSize) { return privateSize; }

// --- Factory ---------------------------------------------------------------

DRESULT dtdecoderfactory_create(const DTDecoderFactoryOps* table, uint32_t privateSize,
                                DTDecoderFactory** factoryOut) {
  // No slot is mandatory for a factory. An empty canParse or createDecoder is answered with
  // QVB_E_NOT_IMPLEMENTED when called, and an empty destroy is skipped.
  if (!table || !factoryOut) return QVB_E_BAD_ARG;
  *factoryOut = nullptr;
  return allocateObject(table, privateSize, factoryOut);
}

DRESULT dtdecoderfactory_canParse(DTDecoderFactory* factory, DTStream* stream, uint32_t* flagOut) {
  if (!factory || !stream || !flagOut) return QVB_E_BAD_ARG;
  if (!factory->ops.canParse) return QVB_E_NOT_IMPLEMENTED;
  return factory->ops.canParse(factory, stream, flagOut);
}

DRESULT dtdecoderfactory_createDecoder(DTDecoderFactory* factory, DTStream* stream, DTDecoder** decoderOut) {
  if (!factory || !stream || !decoderOut) return QVB_E_BAD_ARG;
  if (!factory->ops.createDecoder) return QVB_E_NOT_IMPLEMENTED;
  *decoderOut = nullptr;
  return factory->ops.createDecoder(factory, stream, decoderOut);
}

void dtdecoderfactory_destroy(DTDecoderFactory* factory) { destroyObject(factory); }

void* dtdecoderfactory_context(const void* object) { return contextAt(object, DT_THREESLOT_CONTEXT_OFFSET); }

// --- Region decoder --------------------------------------------------------

DRESULT dtregiondec_create(const DTRegionDecoderOps* table, int32_t width, int32_t height,
                           uint32_t privateSize, DTRegionDecoder** regionDecoderOut) {
  // Unlike dtdecoder_create, a missing mandatory slot is reported as a bad argument. The prepare
  // and getDecodeResult slots may stay empty.
  if (!table || !regionDecoderOut || !table->destroy || !table->decodeRegion ||
      !table->canDecodeColorModeDirect)
    return QVB_E_BAD_ARG;
  *regionDecoderOut = nullptr;
  DTRegionDecoder* object = nullptr;
  const DRESULT r = allocateObject(table, privateSize, &object);
  if (r != QVB_OK) return r;
  // The full, unreduced picture size; dtregiondec_decodeRegion derives its bounds from it for each
  // factor.
  object->width = width;
  object->height = height;
  *regionDecoderOut = object;
  return QVB_OK;
}

void dtregiondec_destroy(DTRegionDecoder* regionDecoder) { destroyObject(regionDecoder); }

DRESULT dtregiondec_prepare(DTRegionDecoder* regionDecoder, DTIterator** iteratorOut) {
  if (!regionDecoder) return QVB_E_BAD_ARG;
  if (!regionDecoder->ops.prepare) {
    // This path does not reach byIteratorRule, so the pointer is cleared here to give the caller
    // the same null on failure.
    if (iteratorOut) *iteratorOut = nullptr;
    return QVB_E_NOT_IMPLEMENTED;
  }
  return byIteratorRule(iteratorOut,
                        [&](DTIterator** it) { return regionDecoder->ops.prepare(regionDecoder, it); });
}

DRESULT dtregiondec_decodeRegion(DTRegionDecoder* regionDecoder, const DTRect* rect, int32_t scaleFactor,
                                 DTBitmap* bitmap) {
  if (!regionDecoder || !rect || !bitmap) return QVB_E_BAD_ARG;
  if (rect->x < 0 || rect->y < 0 || rect->width <= 0 || rect->height <= 0) return QVB_E_BAD_ARG;
  if (!isPowerOfTwoFactor(scaleFactor)) return QVB_E_BAD_ARG;
  // The region is placed at the target's top left corner, so only its size is compared with the
  // bitmap; x and y refer to the reduced picture.
  if (rect->width > bitmap->width || rect->height > bitmap->height) return QVB_E_BAD_ARG;
  // The picture reduced by the factor, rounded up; in 64 bits, so that no
  // sum of a hostile rectangle wraps.
  const int64_t f = scaleFactor;
  // Rounding up keeps the partly filled last column and row. A width of 101 at factor 4 gives (101
  // + 3) / 4 = 26, so x 20 with width 6 is accepted and width 7 is refused.
  const int64_t reducedW = (static_cast<int64_t>(regionDecoder->width) + f - 1) / f;
  const int64_t reducedH = (static_cast<int64_t>(regionDecoder->height) + f - 1) / f;
  if (int64_t{rect->x} + rect->width > reducedW || int64_t{rect->y} + rect->height > reducedH)
    return QVB_E_BAD_ARG;
  if (!targetLayoutFits(bitmap, rect->width)) return QVB_E_BAD_ARG;

  // The decoder is asked about the exact target mode; if it can write it, it works straight into
  // the caller's bitmap without a temporary.
  if (regionDecoder->ops.canDecodeColorModeDirect(regionDecoder, bitmap->mode))
    return regionDecoder->ops.decodeRegion(regionDecoder, rect, scaleFactor, bitmap);
  // Looked up before anything is allocated or decoded. Modes unknown to targetLayoutFits were
  // already refused as bad arguments, so only yuv422p can end here.
  const PixconvRowFunc convert = converterFromWorking(bitmap->mode);
  if (!convert) return QVB_E_NOT_SUPPORTED;

  DTBitmap* working = nullptr;
  DRESULT r = dtbitmap_create(rect->width, rect->height, ayuv4444, &working);
  if (r != QVB_OK) return r;
  // The decoder is handed an ayuv4444 bitmap without being asked whether it can write that mode,
  // so every decodeRegion slot has to support it.
  r = regionDecoder->ops.decodeRegion(regionDecoder, rect, scaleFactor, working);
  // Converting only after a successful decode leaves the caller's pixels untouched when the decode
  // fails. The temporary is released either way.
  if (r == QVB_OK) convert(working, 0, 0, rect->width, rect->height, bitmap);
  dtbitmap_destroy(working);
  return r;
}

DRESULT dtregiondec_getDecodeResult(DTRegionDecoder* regionDecoder, DRESULT* resultOut) {
  if (!regionDecoder || !resultOut) return QVB_E_BAD_ARG;
  *resultOut = QVB_OK;
  // The return value speaks only of the arguments; the outcome of the decode is in *resultOut. A
  // decoder without the slot reports QVB_OK.
  if (regionDecoder->ops.getDecodeResult) *resultOut = regionDecoder->ops.getDecodeResult(regionDecoder);
  return QVB_OK;
}

DRESULT dtregiondec_getImageSize(DTRegionDecoder* regionDecoder, DTSize* sizeOut) {
  if (!regionDecoder || !sizeOut) return QVB_E_BAD_ARG;
  sizeOut->width = regionDecoder->width;
  sizeOut->height = regionDecoder->height;
  return QVB_OK;
}

void* dtregiondec_context(const DTRegionDecoder* regionDecoder) {
  return regionDecoder ? regionDecoder->context : nullptr;
}

// --- Sequential decoder ----------------------------------------------------

DRESULT dtseqdec_create(const DTSeqDecoderOps* table, uint32_t privateSize, QvbScanProc* scanProcessor,
                        DTSeqDecoder** seqDecoderOut) {
  if (!table || !scanProcessor || !seqDecoderOut || !table->destroy || !table->decode)
    return QVB_E_BAD_ARG;
  *seqDecoderOut = nullptr;
  DTSeqDecoder* object = nullptr;
  const DRESULT r = allocateObject(table, privateSize, &object);
  if (r != QVB_OK) return r;
  // The processor is borrowed: dtseqdec_destroy does not release it, and it has to stay valid for
  // as long as dtseqdec_decode may be called.
  object->scanProcessor = scanProcessor;
  *seqDecoderOut = object;
  return QVB_OK;
}

void dtseqdec_destroy(DTSeqDecoder* seqDecoder) { destroyObject(seqDecoder); }

DRESULT dtseqdec_decode(DTSeqDecoder* seqDecoder, DTIterator** iteratorOut) {
  if (!seqDecoder) return QVB_E_BAD_ARG;
  return byIteratorRule(iteratorOut, [&](DTIterator** it) {
    // The processor stored at creation is passed on each call, so the slot need not keep its own
    // copy.
    return seqDecoder->ops.decode(seqDecoder, seqDecoder->scanProcessor, it);
  });
}

DRESULT dtseqdec_prepare(DTSeqDecoder* seqDecoder) {
  if (!seqDecoder) return QVB_E_BAD_ARG;
  if (!seqDecoder->ops.prepare) return QVB_E_NOT_IMPLEMENTED;
  const DRESULT r = seqDecoder->ops.prepare(seqDecoder);
  // Every negative code is folded into QVB_OK, so callers can compare with that one value; zero
  // and above pass through as errors.
  return r < 0 ? QVB_OK : r;
}

// Sequential decoders and factories both have three slots, so the factory accessor finds the
// context here too; the assertion on DTSeqDecoder's offset guards this.
void* dtseqdec_context(const DTSeqDecoder* seqDecoder) { return dtdecoderfactory_context(seqDecoder); }

// --- Image property and prefetch records -----------------------------------

DRESULT dtimageproperty_getStandardProperties(const DTImageProperty* property, DTStandardProperties* standardOut) {
  if (!property || !standardOut) return QVB_E_BAD_ARG;
  if (!property->getStandardProperties) return QVB_E_NOT_IMPLEMENTED;
  return property->getStandardProperties(property->context, standardOut);
}

int32_t dtimageproperty_hasPalette(const DTImageProperty* property) {
  // A null record or an empty slot means no palette, not an error, so this can be asked without
  // checks beforehand.
  if (!property || !property->hasPalette) return 0;
  return property->hasPalette(property->context);
}

DRESULT dtimageproperty_getPalette(const DTImageProperty* property, DTBuffer** bufferOut) {
  if (!property || !bufferOut) return QVB_E_BAD_ARG;
  if (!property->getPalette) return QVB_E_NOT_IMPLEMENTED;
  return property->getPalette(property->context, bufferOut);
}

int32_t dtimageproperty_hasJpegProperties(const DTImageProperty* property) {
  // The presence of the slot is the whole answer and it is not called, so
  // dtimageproperty_getJpegProperties may still return an error afterwards.
  return property && property->getJpegProperties ? 1 : 0;
}

DRESULT dtimageproperty_getJpegProperties(const DTImageProperty* property, DTJpegImageProperties* out) {
  if (!property || !out) return QVB_E_BAD_ARG;
  if (!property->getJpegProperties) return QVB_E_NOT_IMPLEMENTED;
  return property->getJpegProperties(property->context, out);
}

int32_t dtimageproperty_isAnimated(const DTImageProperty* property) {
  // A record that fills this slot counts as animated whatever frame count it would report, so one
  // for a still picture has to leave it null.
  return property && property->getAnimationProperties ? 1 : 0;
}

DRESULT dtimageproperty_getAnimationProperties(const DTImageProperty* property, uint32_t* totalTimeOut,
                                               uint32_t* frameCountOut) {
  if (!property || !totalTimeOut || !frameCountOut) return QVB_E_BAD_ARG;
  if (!property->getAnimationProperties) return QVB_E_NOT_IMPLEMENTED;
  return property->getAnimationProperties(property->context, totalTimeOut, frameCountOut);
}

void dtjpegimageproperties_deinit(DTJpegImageProperties* p) {
  if (!p) return;
  // Takes the array and its count by reference so that both are reset together. The buffers go
  // before the array that lists them, and a null array skips the loop even if its count is not 0.
  auto release = [](DTBuffer**& array, uint32_t& count) {
    if (array)
      for (uint32_t i = 0; i < count; ++i) util_destroyBuffer(array[i]);
    oslmem_free(array);
    array = nullptr;
    count = 0;
  };
  // Only the two lists are released; the record itself stays with the caller, who can fill it
  // again.
  release(p->huffmanBuffers, p->huffmanBufferCount);
  release(p->quantBuffers, p->quantBufferCount);
}

DRESULT dtdecodersettingsprefetch_enable(const DTDecoderSettingsPrefetch* prefetch, int32_t flag) {
  if (!prefetch) return QVB_E_BAD_ARG;
  if (!prefetch->enable) return QVB_E_NOT_IMPLEMENTED;
  // The flag is passed on unchanged, and the result is whatever the provider of the record
  // answers.
  return prefetch->enable(prefetch->context, flag);
}
