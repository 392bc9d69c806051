/* Session sources: five kinds behind one six-slot table, and the lojpeg
 * kind's index preparation.
 *
 * What is hard: every constructor can fail half way (an allocation, a node's
 * SetParams, a decoder), and then the half-made object must come apart
 * through its own destroy slot, so each destroy copes with any field still
 * null. The lojpeg source also lends its stream to a sequential decoder:
 * the stream position is saved when the decoder is made and put back by its
 * release callback, and while it is out neither a second decoder nor the
 * index preparation may move the stream. The blocks handed to nodes hold
 * real pointers and are passed as structs, never as word arrays. */
#include "qvb/api/dtsessionsource.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>

#include "qvb/codecs/decoder/dtlojpeg.h"
#include "qvb/codecs/jpeg/randomaccess/lojpeg_decoder.h"
#include "qvb/codecs/jpeg/randomaccess/lojpeg_index.h"
#include "qvb/base/dtimage/dtcolormode.h"
#include "qvb/ipl/sources/iplsrc.h"
#include "qvf/base/qvberror.h"
#include "qvf/osil/oslmem.h"

namespace {

// Rounds the head's size up to the strictest fundamental alignment, so that a context of any
// ordinary type can follow the head in one allocation. With an alignment of 16, a head of 56 bytes
// gives (56 + 15) / 16 * 16 = 64.
constexpr size_t kContextOffset =
    (sizeof(DTSessionSource) + alignof(std::max_align_t) - 1) / alignof(std::max_align_t) *
    alignof(std::max_align_t);

// Moving or adding a field ahead of context stops the build here, before code that finds the
// context by the shared offset can read the wrong word.
static_assert(offsetof(DTSessionSource, context) == DT_SIXSLOT_CONTEXT_OFFSET,
              "the session source shares the decoders' object head");

// The cast is unchecked: T must be the context type whose size was given to dtsessionsource_create
// together with the source's table. Slots meet this because each table names functions written for
// one context type.
template <class T>
T* contextOf(DTSessionSource* source) {
  return static_cast<T*>(source->context);
}

// Runs a node's own destructor; null accepted.
void destroyNode(IPLFilter* node) {
  if (node && node->Destruct) node->Destruct(node);
}

// getFilter of every kind: its context's node.
template <class Context>
DRESULT kindGetFilter(DTSessionSource* source, IPLFilter** out) {
  // The node is lent. It stays the source's property and dies in the destroy slot.
  if (!out) return QVB_E_BAD_ARG;
  *out = contextOf<Context>(source)->node;
  return QVB_OK;
}

// destroy of the kinds that own nothing but their node.
template <class Context>
void kindDestroyNode(DTSessionSource* source) {
  // Works for a context whose node was never made too: the zeroed block leaves the pointer null
  // and destroyNode skips it.
  auto* c = contextOf<Context>(source);
  destroyNode(c->node);
  c->node = nullptr;
}

// A node without a SetParams slot takes no parameters, which counts as success, so constructors
// and setters need no special case for it.
DRESULT nodeSetParams(IPLFilter* node, const void* params) {
  return node->SetParams ? node->SetParams(node, params) : QVB_OK;
}

// ---- Decoder kind ----------------------------------------------------------

struct DecoderContext {
  // Has to outlive the source, since sequential decoders and interface queries are forwarded to it
  // for as long as the source exists.
  DTDecoder* decoder;               // not owned
  DTRegionDecoder* regionDecoder;   // owned
  IPLFilter* node;                  // owned
  // Kept after creation so that a blending change can alter one field and send the whole block
  // again.
  IPLSrcDTRegionDecParams params;
  // 1 only if the decoder's standard properties reported alpha; stays 0 when it offers no property
  // interface.
  uint32_t alpha;
};

// The borrowed decoder is left alone; only the node and the region decoder made from it go.
void decoderDestroy(DTSessionSource* s) {
  auto* c = contextOf<DecoderContext>(s);
  destroyNode(c->node);  // the node reads the region decoder: it goes first
  dtregiondec_destroy(c->regionDecoder);
  *c = DecoderContext{};
}

DRESULT decoderGetSeqDec(DTSessionSource* s, QvbScanProc* scanProcessor, DTSeqDecoder** out) {
  if (!scanProcessor || !out) return QVB_E_BAD_ARG;
  return dtdecoder_getSeqDecWithScanProc(contextOf<DecoderContext>(s)->decoder, scanProcessor, out);
}

// Lends the same region decoder that the node reads, so the caller must not destroy it. A null out
// has already been refused by dtsessionsource_getRegionDec.
DRESULT decoderGetRegionDec(DTSessionSource* s, DTRegionDecoder** out) {
  *out = contextOf<DecoderContext>(s)->regionDecoder;
  return QVB_OK;
}

DRESULT decoderSetBlending(DTSessionSource* s, int32_t mode) {
  auto* c = contextOf<DecoderContext>(s);
  // Blending needs both a request and an alpha channel: mode 2 with alpha 1 gives 1, mode 1 with
  // alpha 0 gives 0.
  c->params.blend = (mode != 0 && c->alpha != 0) ? 1u : 0u;
  return nodeSetParams(c->node, &c->params);
}

DRESULT decoderInterface(DTSessionSource* s, const char* id, void** out) {
  return dtdecoder_interfaceContext(contextOf<DecoderContext>(s)->decoder, id, out);
}

// The initialisers are positional: destroy, getFilter, getSeqDec, getRegionDec,
// setBackgroundBlendingMode, interfaceContext. A null in one of the last four is handled by the
// wrappers.
constexpr DTSessionSourceOps kDecoderOps = {decoderDestroy,      kindGetFilter<DecoderContext>,
                                            decoderGetSeqDec,    decoderGetRegionDec,
                                            decoderSetBlending,  decoderInterface};

// ---- Image and bitmap kinds -------------------------------------------------

struct ImageContext {
  int32_t colourMode;
  IPLFilter* node;  // owned
  DTImageProperty property;
  // Nothing records which member is in use. Only the constructor that filled the union touches it,
  // which is what lets both kinds share one table and one destroy.
  union {
    IPLSrcMemoryParams memory;
    IPLSrcBitmapParams bitmap;
  } params;
};

// Answers from the colour mode noted at creation, without going back to the image or bitmap.
// Fields not assigned below are left at zero.
DRESULT imageStandardProperties(void* context, DTStandardProperties* out) {
  if (!out) return QVB_E_BAD_ARG;
  const auto* c = static_cast<const ImageContext*>(context);
  *out = DTStandardProperties{};
  out->format = 8;
  out->colorMode = static_cast<uint32_t>(c->colourMode);
  out->bitsPerPixel = util_getPixelBitSize(c->colourMode);
  out->alpha = util_isAlphaColormode(c->colourMode) ? 1u : 0u;
  out->interlaced = 0;
  return QVB_OK;
}

int32_t imageHasPalette(void*) { return 0; }

// The property record lies inside the source's own block, so the pointer handed out is valid only
// until the source is destroyed.
DRESULT imageInterface(DTSessionSource* s, const char* id, void** out) {
  if (!out) return QVB_E_BAD_ARG;
  if (!dtinterfaceid_equals(id, DTIMAGEPROPERTY_IID)) return QVB_E_BAD_ARG;
  *out = &contextOf<ImageContext>(s)->property;
  return QVB_OK;
}

// The image and bitmap kinds' context before their node is made.
ImageContext* initImageContext(DTSessionSource* s, int32_t colourMode) {
  auto* c = contextOf<ImageContext>(s);
  c->colourMode = colourMode;
  c->property.getStandardProperties = imageStandardProperties;
  c->property.hasPalette = imageHasPalette;
  // Points the record back at the context that contains it. That holds because the block stays
  // where it was allocated for the source's whole life.
  c->property.context = c;
  return c;
}

// With these slots null, the wrappers answer QVB_E_NOT_IMPLEMENTED for either decoder, while a
// blending request succeeds without doing anything.
constexpr DTSessionSourceOps kImageOps = {kindDestroyNode<ImageContext>, kindGetFilter<ImageContext>, nullptr,
                                          nullptr,      nullptr,        imageInterface};

// ---- Filter kind ------------------------------------------------------------

struct FilterContext {
  IPLFilter* node;  // owned
};

// Here interfaceContext is null as well, so each interface query on this kind ends in
// QVB_E_NOT_IMPLEMENTED.
constexpr DTSessionSourceOps kFilterOps = {kindDestroyNode<FilterContext>, kindGetFilter<FilterContext>, nullptr,
                                           nullptr,       nullptr,         nullptr};

}  // namespace

// ---- Lojpeg kind --------------------------------------------------------------

struct DTSessionSourceLojpeg {
  DTStream* stream;  // not owned
  // Nonzero from a successful lojpegGetSeqDec until lojpegRelease; in between, the stream belongs
  // to that decoder.
  int32_t seqDecInUse;
  // Where the stream stood at creation, which is where the picture begins. It need not be 0, so
  // sequential decoders seek here and not to the start of the stream.
  uint32_t startPosition;
  // Where the stream goes back to on release; it has meaning only while a sequential decoder is
  // out.
  uint32_t savedPosition;
  IPLFilter* node;              // owned
  LojpegDecoder* mainDecoder;   // owned
  // The full set of node settings. Each setter changes its own fields and sends the whole block,
  // so settings made earlier survive.
  IPLSrcLojpegDecParams nodeParams;
  DTImageProperty propertyRecord;
  DTDecoderSettingsPrefetch prefetchRecord;
  DTKivoHandover kivo;          // its index, preview decoder, buffer and stream owned
  // Goes from CREATED through PREPARING to PREPARED, or straight to PREPARED if no scan is needed.
  // A scan that runs out of memory falls back to CREATED; other errors lead to FAILED, which no
  // function here leaves again.
  int32_t state;                // DTSESSIONSOURCELOJPEG_*
};

namespace {

using LojpegContext = DTSessionSourceLojpeg;

// Frees what a Kivo hand-over gave the source: the preview decoder before
// the stream it reads, the stream before the buffer under it.
void releaseKivo(LojpegContext* c) {
  lojpeg_destroyDecoder(c->kivo.previewDecoder);
  dtstream_destroy(c->kivo.previewStream);
  util_destroyBuffer(c->kivo.previewBuffer);
  util_destroyBuffer(c->kivo.mainIndex);
  // Clearing the record makes a second call harmless and also drops the usePreview flag.
  c->kivo = DTKivoHandover{};
}

// The node goes first because its parameters point at both decoders. The main decoder goes before
// releaseKivo because it keeps a pointer into the index freed there. A sequential decoder taken
// from this source must already be gone, as its release callback is given this context.
void lojpegDestroy(DTSessionSource* s) {
  auto* c = contextOf<LojpegContext>(s);
  destroyNode(c->node);
  lojpeg_destroyDecoder(c->mainDecoder);
  releaseKivo(c);
  std::memset(static_cast<void*>(c), 0, sizeof *c);
}

void lojpegRelease(void* context) {
  auto* c = static_cast<LojpegContext*>(context);
  // Only the first release moves the stream. A repeated call would otherwise drag it back from
  // wherever later readers had taken it.
  if (!c->seqDecInUse) return;
  dtstream_seek(c->stream, c->savedPosition);
  c->seqDecInUse = 0;
}

// Lends the stream to a new sequential decoder, which is possible only in CREATED or PREPARED and
// for one decoder at a time. If the picture starts at 100 and the stream stands at 5000, 5000 is
// saved, the decoder starts at 100, and lojpegRelease seeks back to 5000.
DRESULT lojpegGetSeqDec(DTSessionSource* s, QvbScanProc* scanProcessor, DTSeqDecoder** out) {
  if (!scanProcessor || !out) return QVB_E_BAD_ARG;
  auto* c = contextOf<LojpegContext>(s);
  if (c->state == DTSESSIONSOURCELOJPEG_FAILED || c->state == DTSESSIONSOURCELOJPEG_PREPARING ||
      c->seqDecInUse)
    return QVB_E_WRONG_STATE;
  // Comes before anything is moved, so a failure here can return at once with nothing to undo and
  // the state unchanged.
  DRESULT r = dtstream_tell(c->stream, &c->savedPosition);
  if (r != QVB_OK) return r;
  qvbjpegHeader* header = nullptr;
  r = dtstream_seek(c->stream, c->startPosition);
  if (r == QVB_OK) r = lojpeg_getDecoderHeader(c->mainDecoder, &header);
  // The in-use flag is still 0 during this call. Should the release callback run while creation
  // fails, it does nothing, and the seek below restores the position.
  if (r == QVB_OK) r = dtlojpegseqdec_create(out, scanProcessor, c->stream, header, lojpegRelease, c);
  if (r != QVB_OK) {
    dtstream_seek(c->stream, c->savedPosition);
    // Running out of memory here says nothing about the picture.
    if (r != QVB_E_NO_MEMORY) c->state = DTSESSIONSOURCELOJPEG_FAILED;
    return r;
  }
  c->seqDecInUse = 1;
  return QVB_OK;
}

// The pointers are lent and point into the source or its main decoder. The source's own id yields
// the context itself, the handle that the dtsessionsourcelojpeg_ functions take.
DRESULT lojpegInterface(DTSessionSource* s, const char* id, void** out) {
  if (!out) return QVB_E_BAD_ARG;
  auto* c = contextOf<LojpegContext>(s);
  if (dtinterfaceid_equals(id, DTIMAGEPROPERTY_IID)) {
    *out = &c->propertyRecord;
  } else if (dtinterfaceid_equals(id, DTSESSIONSOURCELOJPEG_IID)) {
    *out = c;
  } else if (dtinterfaceid_equals(id, DTDECODERSETTINGS_PREFETCH_IID)) {
    *out = &c->prefetchRecord;
  } else if (dtinterfaceid_equals(id, LOJPEG_HEADER_IID)) {
    qvbjpegHeader* header = nullptr;
    const DRESULT r = lojpeg_getDecoderHeader(c->mainDecoder, &header);
    // Passes on the decoder's own error, so the caller can tell an unreadable header from an
    // unknown id, which gives QVB_E_BAD_ARG.
    if (r != QVB_OK) return r;
    *out = header;
  } else {
    return QVB_E_BAD_ARG;
  }
  return QVB_OK;
}

// Asks the main decoder for the header on each call and keeps no copy, so a header error reaches
// the caller and out is then not filled here.
DRESULT lojpegStandardProperties(void* context, DTStandardProperties* out) {
  qvbjpegHeader* header = nullptr;
  const DRESULT r = lojpeg_getDecoderHeader(static_cast<LojpegContext*>(context)->mainDecoder, &header);
  return r != QVB_OK ? r : qvbjpeg_getStandardProperties(header, out);
}

DRESULT lojpegJpegProperties(void* context, DTJpegImageProperties* out) {
  qvbjpegHeader* header = nullptr;
  const DRESULT r = lojpeg_getDecoderHeader(static_cast<LojpegContext*>(context)->mainDecoder, &header);
  return r != QVB_OK ? r : qvbjpeg_getJpegProperties(header, out);
}

DRESULT lojpegEnablePrefetch(void* context, int32_t flag) {
  lojpeg_setPrefetchFlag(static_cast<LojpegContext*>(context)->mainDecoder, flag ? 1u : 0u);
  return QVB_OK;
}

constexpr DTSessionSourceOps kLojpegOps = {lojpegDestroy, kindGetFilter<LojpegContext>, lojpegGetSeqDec,
                                           nullptr,       nullptr,         lojpegInterface};

// Destroys a half-made source and passes its error on.
DRESULT fail(DTSessionSource* source, DRESULT r) {
  // Runs the kind's destroy slot over whatever was filled in so far. The constructors store the
  // source in their out parameter only as the last step, so the caller is left with null.
  dtsessionsource_destroy(source);
  return r;
}

}  // namespace

extern "C" {

// ---- Wrappers -------------------------------------------------------------------

DRESULT dtsessionsource_create(const DTSessionSourceOps* table, uint32_t contextSize,
                               DTSessionSource** out) {
  if (!out) return QVB_E_BAD_ARG;
  *out = nullptr;
  // getFilter is the one slot a table must have, because its wrapper calls it without a test.
  if (!table || !table->getFilter) return QVB_E_BAD_ARG;
  // Added in 64 bits so that the sum cannot wrap where size_t has 32. An offset of 64 plus
  // 4294967295 makes 4294967359, which the next line then refuses.
  const uint64_t total = kContextOffset + static_cast<uint64_t>(contextSize);
  if (total > SIZE_MAX) return QVB_E_NO_MEMORY;  // 32-bit targets
  void* block = oslmem_alloc(static_cast<size_t>(total));
  if (!block) return QVB_E_NO_MEMORY;
  // The zero fill is what lets a destroy slot run at any point of construction: fields not reached
  // yet read as null.
  std::memset(block, 0, static_cast<size_t>(total));
  auto* source = static_cast<DTSessionSource*>(block);
  // The table is copied, so the caller's need not outlive this call.
  source->ops = *table;
  source->context = contextSize ? static_cast<uint8_t*>(block) + kContextOffset : nullptr;
  *out = source;
  return QVB_OK;
}

void dtsessionsource_destroy(DTSessionSource* source) {
  if (!source) return;
  if (source->ops.destroy) source->ops.destroy(source);
  // Head and context are one block, so this frees both; a destroy slot must release only what the
  // context owns.
  oslmem_free(source);
}

DRESULT dtsessionsource_getFilter(DTSessionSource* source, IPLFilter** out) {
  if (!source) return QVB_E_BAD_ARG;
  return source->ops.getFilter(source, out);
}

// The result is nulled before the other checks, so a refusal by this wrapper never leaves an old
// pointer in it.
DRESULT dtsessionsource_getSeqDec(DTSessionSource* source, QvbScanProc* scanProcessor,
                                  DTSeqDecoder** out) {
  if (!out) return QVB_E_BAD_ARG;
  *out = nullptr;
  if (!source) return QVB_E_BAD_ARG;
  if (!source->ops.getSeqDec) return QVB_E_NOT_IMPLEMENTED;
  return source->ops.getSeqDec(source, scanProcessor, out);
}

DRESULT dtsessionsource_getRegionDec(DTSessionSource* source, DTRegionDecoder** out) {
  if (!out) return QVB_E_BAD_ARG;
  *out = nullptr;
  if (!source) return QVB_E_BAD_ARG;
  if (!source->ops.getRegionDec) return QVB_E_NOT_IMPLEMENTED;
  return source->ops.getRegionDec(source, out);
}

DRESULT dtsessionsource_setBackgroundBlendingMode(DTSessionSource* source, int32_t mode) {
  if (!source) return QVB_E_BAD_ARG;
  // Succeeds for kinds that have no blending, so callers can set the mode without knowing which
  // kind they hold.
  if (!source->ops.setBackgroundBlendingMode) return QVB_OK;
  return source->ops.setBackgroundBlendingMode(source, mode);
}

// Does not clear the result first, unlike the two decoder getters: read it only after QVB_OK.
DRESULT dtsessionsource_interfaceContext(DTSessionSource* source, const char* interfaceId,
                                         void** out) {
  if (!source) return QVB_E_BAD_ARG;
  if (!source->ops.interfaceContext) return QVB_E_NOT_IMPLEMENTED;
  return source->ops.interfaceContext(source, interfaceId, out);
}

// ---- Constructors ---------------------------------------------------------------

DRESULT dtsessionsourcedecoder_create(DTDecoder* decoder, DTSessionSource** out) {
  if (!out) return QVB_E_BAD_ARG;
  *out = nullptr;
  if (!decoder) return QVB_E_BAD_ARG;
  DTSessionSource* s = nullptr;
  DRESULT r = dtsessionsource_create(&kDecoderOps, sizeof(DecoderContext), &s);
  if (r != QVB_OK) return r;
  auto* c = contextOf<DecoderContext>(s);
  c->decoder = decoder;
  r = dtdecoder_parseHeader(decoder, nullptr, nullptr);
  // QVB_DONE is a success code as well, so both let construction go on to the region decoder.
  if (r != QVB_OK && r != QVB_DONE) return fail(s, r);
  r = dtdecoder_getRegionDec(decoder, &c->regionDecoder);
  if (r != QVB_OK) return fail(s, r);
  void* iface = nullptr;
  // A decoder without the property interface is accepted and treated as having no alpha. One that
  // offers it but cannot fill in the properties ends the construction.
  if (dtdecoder_interfaceContext(decoder, DTIMAGEPROPERTY_IID, &iface) == QVB_OK && iface) {
    DTStandardProperties props{};
    r = dtimageproperty_getStandardProperties(static_cast<const DTImageProperty*>(iface), &props);
    if (r != QVB_OK) return fail(s, r);
    c->alpha = props.alpha ? 1u : 0u;
  }
  c->node = IPLSrcDTRegionDec_Construct();
  if (!c->node) return fail(s, QVB_E_NO_MEMORY);
  c->params.decoder = c->regionDecoder;
  // Blending starts switched on for a picture with alpha, and stays so until a mode of 0 is set.
  c->params.blend = c->alpha;
  r = nodeSetParams(c->node, &c->params);
  if (r != QVB_OK) return fail(s, r);
  *out = s;
  return QVB_OK;
}

DRESULT dtsessionsourceimage_create(const DTImage* image, DTSessionSource** out) {
  if (!out) return QVB_E_BAD_ARG;
  *out = nullptr;
  // The buffer is tested on its own because its data pointer is read below.
  if (!image || !util_isValidImage(image) || !image->buffer) return QVB_E_BAD_ARG;
  DTSessionSource* s = nullptr;
  DRESULT r = dtsessionsource_create(&kImageOps, sizeof(ImageContext), &s);
  if (r != QVB_OK) return r;
  ImageContext* c = initImageContext(s, image->mode);
  c->node = IPLSrcMemory_Construct();
  if (!c->node) return fail(s, QVB_E_NO_MEMORY);
  // Carries the address of the image's pixels; nothing in this function copies them or takes a
  // share in the buffer.
  c->params.memory = IPLSrcMemoryParams{static_cast<uint32_t>(image->width),
                                        static_cast<uint32_t>(image->height), image->buffer->data,
                                        image->scanline, static_cast<uint32_t>(image->mode)};
  r = nodeSetParams(c->node, &c->params.memory);
  if (r != QVB_OK) return fail(s, r);
  *out = s;
  return QVB_OK;
}

DRESULT dtsessionsourcebitmap_create(DTBitmap* bitmap, DTSessionSource** out) {
  if (!out) return QVB_E_BAD_ARG;
  *out = nullptr;
  if (!bitmap) return QVB_E_BAD_ARG;
  DTSessionSource* s = nullptr;
  DRESULT r = dtsessionsource_create(&kImageOps, sizeof(ImageContext), &s);
  if (r != QVB_OK) return r;
  // The mode is read once, so the properties go on reporting the value the bitmap had at creation.
  ImageContext* c = initImageContext(s, bitmap->mode);
  c->node = IPLSrcBitmap_Construct();
  if (!c->node) return fail(s, QVB_E_NO_MEMORY);
  // The bitmap is passed on by pointer and stays the caller's: destroying the source removes only
  // the node.
  c->params.bitmap.bitmap = bitmap;
  r = nodeSetParams(c->node, &c->params.bitmap);
  if (r != QVB_OK) return fail(s, r);
  *out = s;
  return QVB_OK;
}

// Wraps a node of the caller's choice. The block is passed straight to SetParams and not kept, so
// this source cannot send it again. Null parameters are refused even for a node that would ignore
// them.
DRESULT dtsessionsourcefilter_create(IplConstructFn construct, const void* params,
                                     DTSessionSource** out) {
  if (!out) return QVB_E_BAD_ARG;
  *out = nullptr;
  if (!construct || !params) return QVB_E_BAD_ARG;
  DTSessionSource* s = nullptr;
  DRESULT r = dtsessionsource_create(&kFilterOps, sizeof(FilterContext), &s);
  if (r != QVB_OK) return r;
  auto* c = contextOf<FilterContext>(s);
  c->node = construct();
  if (!c->node) return fail(s, QVB_E_NO_MEMORY);
  r = nodeSetParams(c->node, params);
  if (r != QVB_OK) return fail(s, r);
  *out = s;
  return QVB_OK;
}

DRESULT dtsessionsourcelojpeg_create(DTStream* stream, DTSessionSource** out) {
  if (!out) return QVB_E_BAD_ARG;
  *out = nullptr;
  if (!stream) return QVB_E_BAD_ARG;
  DTSessionSource* s = nullptr;
  DRESULT r = dtsessionsource_create(&kLojpegOps, sizeof(LojpegContext), &s);
  if (r != QVB_OK) return r;
  auto* c = contextOf<LojpegContext>(s);
  c->state = DTSESSIONSOURCELOJPEG_CREATED;
  c->stream = stream;
  // Must come before the decoder is created, since the decoder may read from the stream and move
  // it.
  r = dtstream_tell(stream, &c->startPosition);
  if (r != QVB_OK) return fail(s, r);
  r = lojpeg_createDecoder(stream, nullptr, 1, &c->mainDecoder);
  if (r != QVB_OK) return fail(s, r);
  c->node = IPLSrcLojpegDec_Construct();
  if (!c->node) return fail(s, QVB_E_NO_MEMORY);
  // Starts with no preview decoder and no index; later setters fill those in and send the block
  // again.
  c->nodeParams = IPLSrcLojpegDecParams{};
  c->nodeParams.main = c->mainDecoder;
  c->nodeParams.cacheKiB = DTSESSIONSOURCELOJPEG_DEFAULT_CACHE;
  r = nodeSetParams(c->node, &c->nodeParams);
  if (r != QVB_OK) return fail(s, r);
  c->propertyRecord.getStandardProperties = lojpegStandardProperties;
  c->propertyRecord.getJpegProperties = lojpegJpegProperties;
  c->propertyRecord.context = c;
  c->prefetchRecord.enable = lojpegEnablePrefetch;
  c->prefetchRecord.context = c;
  *out = s;
  return QVB_OK;
}

// ---- Lojpeg context operations --------------------------------------------------

DRESULT dtsessionsourcelojpeg_getMainDecoder(DTSessionSourceLojpeg* c, LojpegDecoder** out) {
  if (!c || !out) return QVB_E_BAD_ARG;
  *out = c->mainDecoder;
  return QVB_OK;
}

// Gives direct access to the record inside the context. The address stays the same, but
// dtsessionsourcelojpeg_setInternalKivoObject frees and replaces what it holds.
DTKivoHandover* dtsessionsourcelojpeg_getInternalKivoHandle(DTSessionSourceLojpeg* c) {
  return c ? &c->kivo : nullptr;
}

DRESULT dtsessionsourcelojpeg_setBrevixIndex(DTSessionSourceLojpeg* c, DTStream* index) {
  if (!c) return QVB_E_BAD_ARG;
  // The stream is also handed to the main decoder at each step of the preparation, so it has to
  // stay alive until that ends. The source never destroys it, and null takes it away again.
  c->nodeParams.prepareArg = index;
  return nodeSetParams(c->node, &c->nodeParams);
}

DRESULT dtsessionsourcelojpeg_setCacheSize(DTSessionSourceLojpeg* c, uint32_t size) {
  if (!c) return QVB_E_BAD_ARG;
  c->nodeParams.cacheKiB = size;
  return nodeSetParams(c->node, &c->nodeParams);
}

DRESULT dtsessionsourcelojpeg_setUseThumbnail(DTSessionSourceLojpeg* c, int32_t use) {
  if (!c) return QVB_E_BAD_ARG;
  c->kivo.usePreview = use ? 1u : 0u;
  // Without a preview decoder the request is only recorded and the node gets null. A later
  // hand-over does not honour it, because its own usePreview replaces this one.
  c->nodeParams.preview = use ? c->kivo.previewDecoder : nullptr;
  return nodeSetParams(c->node, &c->nodeParams);
}

// Replaces the whole hand-over and takes ownership of the objects in it. The two early refusals
// leave them with the caller; past those they belong to the source, even if the last SetParams
// fails. The argument must not be the source's own record, which releaseKivo empties before the
// copy.
DRESULT dtsessionsourcelojpeg_setInternalKivoObject(DTSessionSourceLojpeg* c,
                                                    const DTKivoHandover* kivo) {
  if (!c || !kivo) return QVB_E_BAD_ARG;
  // The main decoder keeps a pointer into the compressed index it was
  // given, and cannot be told to forget it: an earlier index may only be
  // replaced by a new one.
  if (c->kivo.mainIndex && !kivo->mainIndex) return QVB_E_WRONG_STATE;
  // An earlier hand-over's objects would leak under a plain copy; the node
  // stops reading the old preview decoder before it goes.
  if (c->nodeParams.preview) {
    c->nodeParams.preview = nullptr;
    nodeSetParams(c->node, &c->nodeParams);
  }
  // This frees the old index while the main decoder still points into it, so nothing may use that
  // decoder before lojpeg_setCompressedIndex below gives it the new one.
  releaseKivo(c);
  c->kivo = *kivo;
  c->nodeParams.preview = c->kivo.usePreview ? c->kivo.previewDecoder : nullptr;
  if (c->kivo.mainIndex) {
    lojpeg_setCompressedIndex(c->mainDecoder, c->kivo.mainIndex, c->kivo.checkWord);
    c->nodeParams.callerWord = c->kivo.mainIndex;
    c->nodeParams.callerCheck = c->kivo.checkWord;
  } else {
    c->nodeParams.callerWord = nullptr;
    c->nodeParams.callerCheck = 0;
  }
  return nodeSetParams(c->node, &c->nodeParams);
}

int32_t dtsessionsourcelojpeg_isPrepared(DTSessionSourceLojpeg* c) {
  return c && c->state == DTSESSIONSOURCELOJPEG_PREPARED ? 1 : 0;
}

int32_t dtsessionsourcelojpeg_getState(DTSessionSourceLojpeg* c) { return c ? c->state : -1; }

const void* dtsessionsourcelojpeg_getNodeParams(DTSessionSourceLojpeg* c) {
  // A live view of the block, not a snapshot: later setter calls show through it.
  return c ? &c->nodeParams : nullptr;
}

// Moves a source out of CREATED. Calling it again while preparing or when prepared changes nothing
// and returns QVB_OK, so a caller may do so before each render.
DRESULT dtsessionsourcelojpeg_startPreparing(DTSessionSourceLojpeg* c) {
  // Relies on the numeric order of the state constants: a value above PREPARED is turned away
  // before the states are told apart.
  if (!c || c->state > DTSESSIONSOURCELOJPEG_PREPARED) return QVB_E_NOT_READY;
  if (c->state == DTSESSIONSOURCELOJPEG_FAILED) return QVB_E_WRONG_STATE;
  if (c->state != DTSESSIONSOURCELOJPEG_CREATED) return QVB_OK;
  // The scan reads the stream: not while a sequential decoder has it.
  if (c->seqDecInUse) return QVB_E_WRONG_STATE;
  if (lojpeg_isDecoderPrepared(c->mainDecoder)) {
    c->state = DTSESSIONSOURCELOJPEG_PREPARED;
    return QVB_OK;
  }
  const DRESULT r = lojpeg_startPrepareDecoder(c->mainDecoder);
  // Short of memory the decoder is left as it was, and the next render
  // starts the preparation again; other failures are the picture's.
  if (r == QVB_E_NO_MEMORY) return r;
  if (r != QVB_OK && r != QVB_DONE) {
    c->state = DTSESSIONSOURCELOJPEG_FAILED;
    return r;
  }
  // A successful start may already have finished the work, so the decoder is asked which state
  // applies.
  c->state = lojpeg_isDecoderPrepared(c->mainDecoder) ? DTSESSIONSOURCELOJPEG_PREPARED
                                                      : DTSESSIONSOURCELOJPEG_PREPARING;
  return QVB_OK;
}

// Does one step of the scan per call, and startPreparing must have come first. If the steps return
// QVB_OK, QVB_OK and QVB_DONE, the third sets PREPARED, and a fourth call returns QVB_DONE without
// touching the decoder.
DRESULT dtsessionsourcelojpeg_iteratePrepare(DTSessionSourceLojpeg* c) {
  if (!c || c->state > DTSESSIONSOURCELOJPEG_PREPARED) return QVB_E_NOT_READY;
  if (c->state == DTSESSIONSOURCELOJPEG_PREPARED) return QVB_DONE;
  if (c->state != DTSESSIONSOURCELOJPEG_PREPARING) return QVB_E_WRONG_STATE;
  const DRESULT r = lojpeg_iterPrepareDecoder(c->mainDecoder, c->nodeParams.prepareArg);
  // More to do, or a stream that will have more bytes later: call again.
  if (r == QVB_OK || r == QVB_E_STREAM_MORE_DATA) return r;
  // A stream that ends early still counts as prepared. The caller sees QVB_E_UNEXPECTED_END this
  // once, and QVB_DONE from then on.
  if (r == QVB_DONE || r == QVB_E_UNEXPECTED_END) {
    c->state = DTSESSIONSOURCELOJPEG_PREPARED;
    return r;
  }
  // Ends the scan inside the decoder before the state changes, so that a new start from CREATED
  // does not meet a half-finished one.
  lojpeg_abortPrepareDecoder(c->mainDecoder);
  // A step short of memory ends this scan only: the next render starts over.
  c->state = r == QVB_E_NO_MEMORY ? DTSESSIONSOURCELOJPEG_CREATED : DTSESSIONSOURCELOJPEG_FAILED;
  return r;
}

}  // extern "C"
