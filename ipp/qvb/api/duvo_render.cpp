/* Output rendering and the render iterator.
 *
 * A render occupies its session from set-up until its iterator finishes,
 * is aborted or destroyed, and only that iterator (the session's current
 * render) touches the session's busy flag and undo block. The iterator owns
 * what the render writes through (encoder, stream, the buffer whose size
 * word gets the length, the temporary file of a file render) and releases
 * it in the step that finishes (the output is then complete, a file moved
 * over its target) or when aborted or destroyed (a file's temporary
 * removed). A finished iterator lets go of the session at once, so that a
 * late destroy cannot reach into a newer render.
 *
 * Steps first prepare the source (the lojpeg index step by step, or the
 * region decoder's preparation), then begin the engine's render, then
 * render one tile per step. Errors are sticky; a step after an abort does
 * no work and answers 8; an iterator whose session went first answers 5.
 *
 * The fast path decodes a baseline JPEG at its own size sequentially
 * straight into the caller's image, through the same iterator record. */
#include "qvb/api/duvo_render.h"

#include <algorithm>
#include <cstring>

#include "qvb/api/dtsessionsource.h"
#include "qvb/api/duvo_iterator.h"
#include "qvb/api/duvo_open.h"
#include "qvb/api/duvo_screen_internal.h"
#include "qvb/base/qvbiterator.h"
#include "qvb/codecs/jpeg/qvbjpeg/header/qvbjpeg_header.h"
#include "qvb/codecs/jpeg/qvbjpeg/huffman/seqdec_jpeg_context.h"
#include "qvb/codecs/jpeg/randomaccess/lojpeg_decoder.h"
#include "qvb/codecs/jpeg/randomaccess/lojpeg_index.h"
#include "qvb/ipl/filters/iplfadjust.h"
#include "qvb/ipl/pixconv/scanline/qvbscanproc.h"
#include "qvb/ipl/sinks/iplsinkencoder.h"
#include "qvf/base/qvberror.h"
#include "qvf/base/qvblimits.h"
#include "qvf/osil/oslmem.h"
#include "qvf/osil/oslsafewrite.h"

namespace qv::api {

namespace {

constexpr int32_t kPrepareNone = 0;
constexpr int32_t kPrepareRegion = 1;
constexpr int32_t kPrepareLojpeg = 2;
// The engine's smallest tile side is 2^3.
constexpr int32_t kMinTileSide = 8;
constexpr int32_t kEncoderPlanarMode = 0x1118;
constexpr int32_t kEncoderPackedMode = 0x40;

// What a render writes through; released by the iterator that made it.
struct RenderOutputs {
  DTEncoder* encoder = nullptr;  // owned
  DTStream* stream = nullptr;    // owned
  DTBuffer* sizeOut = nullptr;   // gets the stream's length
  qv::osl::SafeWrite* file = nullptr;
};

// The encoder before the stream it writes; at a finish the stream is
// flushed and a file committed, otherwise a file's temporary goes.
DRESULT releaseOutputs(RenderOutputs& o, bool finished) {
  DRESULT r = QVB_OK;
  dtencoder_destroy(o.encoder);
  uint32_t written = 0;
  const bool haveLength = o.stream && dtstream_tell(o.stream, &written) == QVB_OK;
  if (finished && o.stream && o.file) r = dtstream_writeFlush(o.stream);
  dtstream_destroy(o.stream);
  if (o.sizeOut && haveLength) o.sizeOut->size = written;
  if (o.file) {
    if (finished && r == QVB_OK) r = qv::osl::safeWriteCommit(o.file);
    else qv::osl::safeWriteDiscard(o.file);
  }
  o = RenderOutputs{};
  return r;
}

struct RenderIter {
  int32_t mode;
  int32_t prepare;
  DTSession* session;  // while this is the session's current render
  uint32_t blockCount;
  DRESULT lastResult;
  int32_t ended;       // finished, aborted or detached
  uintptr_t data;
  DTIterator* prepareIterator;
  MhaStream* stream;   // the stream this render renders
  bool begun;          // the engine's render began
  bool failed;         // lastResult is a sticky error
  bool detached;       // the session was destroyed first
  bool undoWasBlocked; // a live edit blocked undo before the render began
  RenderOutputs outputs;
  // The fast path.
  QvbScanProc* scanProc;
  DTSeqDecoder* seqDecoder;
  DTIterator* decodeIterator;
};

void detachRender(void* object);

void occupy(DTSession* s, RenderIter* c) {
  c->session = s;
  c->undoWasBlocked = _checkSessionFlag(s, DTSESSION_UNDO_BLOCKED) != 0;
  _blockUndo(s, 1);
  _setSessionFlag(s, DTSESSION_RENDERING);
  s->renderIterator = DTSessionOwnedRecord{c, detachRender};
  _onSessionRenderBegin(s);
}

// Lets go of the session: only the current render gets here.
void vacate(RenderIter* c) {
  DTSession* s = c->session;
  if (!s) return;
  _blockUndo(s, c->undoWasBlocked ? 1 : 0);  // a live edit keeps undo blocked
  _clearSessionFlag(s, DTSESSION_RENDERING);
  if (s->renderIterator.object == c) s->renderIterator = DTSessionOwnedRecord{};
  c->session = nullptr;
}

void releaseFastPath(RenderIter* c) {
  qvbiterator_destroy(c->decodeIterator);
  dtseqdec_destroy(c->seqDecoder);
  qvbscanproc_destroy(c->scanProc);
  c->decodeIterator = nullptr;
  c->seqDecoder = nullptr;
  c->scanProc = nullptr;
}

DRESULT fail(RenderIter* c, DRESULT r) {
  c->failed = true;
  c->lastResult = r;
  return r;
}

DRESULT finish(RenderIter* c) {
  DTSession* s = c->session;
  c->ended = 1;
  if (!c->decodeIterator && !c->scanProc) {
    _onSessionRender(s);
    _endRender(s);
    if (!baseapi_getLojpegSource(s)) s->sourceRenderResult = _getSourceRenderResult(s);
  }
  releaseFastPath(c);
  vacate(c);
  const DRESULT r = releaseOutputs(c->outputs, true);
  if (r != QVB_OK) return fail(c, r);
  c->lastResult = QVB_DONE;
  return QVB_DONE;
}

// One preparation step.
DRESULT prepareStep(RenderIter* c) {
  DTSession* s = c->session;
  DRESULT v;
  if (c->prepare == kPrepareLojpeg) {
    DTSessionSourceLojpeg* lj = baseapi_getLojpegSource(s);
    if (!lj || dtsessionsourcelojpeg_isPrepared(lj)) {
      c->prepare = kPrepareNone;
      return c->lastResult = QVB_OK;
    }
    v = dtsessionsourcelojpeg_iteratePrepare(lj);
  } else {
    v = qvbiterator_iterate(c->prepareIterator);
  }
  if (v == QVB_OK) return QVB_OK;
  // A stream still waiting for bytes: step again once they came.
  if (v == QVB_E_STREAM_MORE_DATA) return v;
  qvbiterator_destroy(c->prepareIterator);
  c->prepareIterator = nullptr;
  c->prepare = kPrepareNone;
  s->sourceRenderResult = v == QVB_DONE ? QVB_OK : v;
  // A cut picture renders what its data holds.
  if (v == QVB_DONE || v == QVB_E_UNEXPECTED_END) return c->lastResult = QVB_OK;
  return fail(c, v);
}

DRESULT stepCB(void* context) {
  auto* c = static_cast<RenderIter*>(context);
  if (!c) return QVB_E_BAD_ARG;
  if (c->lastResult == QVB_DONE) return QVB_DONE;
  if (c->failed) return c->lastResult;
  if (c->detached) return QVB_E_NOT_READY;
  if (c->ended || !c->session) return QVB_E_WRONG_STATE;
  if (c->mode == kRenderModeFinish) return finish(c);
  if (c->mode != kRenderModeRender) return c->lastResult = QVB_OK;

  if (c->decodeIterator) {
    const DRESULT r = qvbiterator_iterate(c->decodeIterator);
    if (r == QVB_OK) return QVB_OK;
    if (r == QVB_DONE || r == QVB_E_UNEXPECTED_END) {
      if (r == QVB_E_UNEXPECTED_END) c->session->sourceRenderResult = r;
      return finish(c);
    }
    return fail(c, r);
  }
  if (c->prepare != kPrepareNone) return prepareStep(c);
  if (!c->begun) {
    const DRESULT r = _beginRender(c->session, c->stream);
    if (r != QVB_OK) return fail(c, r);
    c->begun = true;
  }
  const DRESULT r = mha_renderBlock(c->stream);
  if (r == QVB_IPL_MORE_BLOCKS) return c->lastResult = QVB_OK;
  if (r == QVB_OK) return finish(c);
  return fail(c, r);
}

DRESULT estimateCB(void* context, uint32_t* out) {
  auto* c = static_cast<RenderIter*>(context);
  if (!c || !out) return QVB_E_BAD_ARG;
  *out = c->blockCount;
  return QVB_OK;
}

DRESULT dataCB(void* context, uintptr_t* out) {
  auto* c = static_cast<RenderIter*>(context);
  if (!c || !out) return QVB_E_BAD_ARG;
  *out = c->data;
  return QVB_OK;
}

DRESULT abortCB(void* context) {
  auto* c = static_cast<RenderIter*>(context);
  if (!c) return QVB_E_BAD_ARG;
  if (c->detached) return QVB_E_NOT_READY;
  if (c->ended) return QVB_OK;
  DRESULT result = QVB_OK;
  if (c->mode == kRenderModeRender) {
    if (c->begun) mha_renderAbort(c->stream);
  } else if (c->mode != kRenderModeFinish) {
    result = QVB_E_NOT_READY;
  }
  c->ended = 1;
  releaseFastPath(c);
  qvbiterator_destroy(c->prepareIterator);
  c->prepareIterator = nullptr;
  vacate(c);
  releaseOutputs(c->outputs, false);
  return result;
}

void destroyCB(void* context) {
  auto* c = static_cast<RenderIter*>(context);
  if (!c) return;
  abortCB(c);
  oslmem_free(c);
}

// The session is destroyed while this render lives: abort it now, while
// the nodes and the source still exist.
void detachRender(void* object) {
  auto* c = static_cast<RenderIter*>(object);
  abortCB(c);
  c->detached = true;
}

DRESULT newRenderIter(MhaStream* stream, int32_t mode, uint32_t count, RenderIter** out) {
  auto* c = static_cast<RenderIter*>(oslmem_alloc(sizeof(RenderIter)));
  if (!c) return QVB_E_NO_MEMORY;
  std::memset(static_cast<void*>(c), 0, sizeof *c);
  c->mode = mode;
  c->blockCount = count;
  c->lastResult = QVB_OK;
  c->stream = stream;
  *out = c;
  return QVB_OK;
}

// _createIterator: the record, its preparation, the public iterator.
DRESULT createIterator(uint32_t count, DTSession* s, MhaStream* stream, int32_t mode, RenderIter** ctxOut,
                       DTIterator** out) {
  RenderIter* c = nullptr;
  DRESULT r = newRenderIter(stream, mode, count, &c);
  if (r != QVB_OK) return r;
  if (mode == kRenderModeRender) {
    DTSessionSourceLojpeg* lj = baseapi_getLojpegSource(s);
    if (!lj) {
      DTRegionDecoder* rd = nullptr;
      if (dtsessionsource_getRegionDec(s->source, &rd) == QVB_OK && rd) {
        r = dtregiondec_prepare(rd, &c->prepareIterator);
        if (r == QVB_OK && c->prepareIterator) c->prepare = kPrepareRegion;
        else if (r == QVB_E_NOT_IMPLEMENTED) r = QVB_OK;
      }
    } else if (!_checkSessionFlag(s, DTSESSION_KIVO_PREVIEW)) {
      r = dtsessionsourcelojpeg_startPreparing(lj);
      c->prepare = kPrepareLojpeg;
    }
  }
  if (r == QVB_OK) r = qvbiterator_create(out, stepCB, estimateCB, dataCB, abortCB, destroyCB, c);
  if (r != QVB_OK) {
    qvbiterator_destroy(c->prepareIterator);
    oslmem_free(c);
    return r;
  }
  *ctxOut = c;
  return QVB_OK;
}

// Hands the iterator out, or runs it to the end and destroys it.
DRESULT deliver(DTIterator* it, DTIterator** out) {
  if (out) {
    *out = it;
    return QVB_OK;
  }
  DRESULT r;
  do r = duvo_doNextIteration(it);
  while (r == QVB_OK);
  duvo_destroyIterator(it);
  return r == QVB_DONE ? QVB_OK : r;
}

bool validSide(int32_t v) { return v >= 1 && v <= DUVO_OUTPUT_SIDE_LIMIT; }

DRESULT checkOutputArgs(DTSession* s, const void* target, int32_t w, int32_t h, int32_t option, int32_t type) {
  if (!s || !target || !validSide(w) || !validSide(h) || type != DUVO_OUTPUT_JPEG || !isValidOutputOption(option))
    return QVB_E_BAD_ARG;
  return _sessionBusy(s) ? QVB_E_WRONG_STATE : QVB_OK;
}

// The common set-up of the encoding renders; the outputs are the iterator's
// from here on, released on any failure.
DRESULT beginEncoderRender(DTSession* s, DTEncoder* encoder, int32_t w, int32_t h, int32_t option,
                           RenderOutputs outputs, DTIterator** out) {
  if (out) *out = nullptr;
  DRESULT r = switchOutputConfigStandard(s);
  if (r == QVB_OK) r = setupQiplaForEncoder(s, encoder, w, h);
  if (r == QVB_OK) r = updateAdjustConfig(s, option);
  uint32_t count = 0;
  if (r == QVB_OK) r = _estimateBlockCount(s, &count);
  RenderIter* c = nullptr;
  DTIterator* it = nullptr;
  if (r == QVB_OK) r = createIterator(count, s, s->renderStream, kRenderModeRender, &c, &it);
  if (r != QVB_OK) {
    releaseOutputs(outputs, false);
    return r;
  }
  c->outputs = outputs;
  occupy(s, c);
  return deliver(it, out);
}

// A lojpeg encoder from the session's settings over `stream`, then the
// render; the stream (when owned) and the encoder go with the iterator.
DRESULT encodeInto(DTSession* s, DTStream* stream, RenderOutputs outputs, int32_t w, int32_t h,
                   int32_t option, DTIterator** out) {
  const DRESULT r = qv::encoder::createLojpegEncoder(stream, &s->encoderSettings, &outputs.encoder);
  if (r != QVB_OK) {
    releaseOutputs(outputs, false);
    return r;
  }
  return beginEncoderRender(s, outputs.encoder, w, h, option, outputs, out);
}

// The renders through a stream of their own: `open` fills the outputs (the
// stream, and what goes with it); on its failure they are released.
template <class Open>
DRESULT renderThroughOwnStream(DTSession* s, const void* target, int32_t w, int32_t h, int32_t option,
                               int32_t type, DTIterator** out, Open open) {
  if (out) *out = nullptr;
  DRESULT r = checkOutputArgs(s, target, w, h, option, type);
  if (r != QVB_OK) return r;
  RenderOutputs outputs;
  r = open(outputs);
  if (r != QVB_OK) {
    releaseOutputs(outputs, false);
    return r;
  }
  return encodeInto(s, outputs.stream, outputs, w, h, option, out);
}

// The tile side for an encoder's limits: the session's side when it fits,
// else the nearest power of two inside them; 0 when there is none.
int32_t fitTileSide(int32_t side, int32_t minimum, int32_t maximum) {
  if (side >= minimum && side <= maximum) return side;
  int32_t p = kMinTileSide;
  if (side > maximum) {
    while (p <= maximum / 2) p *= 2;
    return p <= maximum && p >= minimum ? p : 0;
  }
  while (p < minimum && p <= (1 << 29)) p *= 2;
  return p >= minimum && p <= maximum ? p : 0;
}

int32_t log2Of(int32_t v) {
  int32_t n = 0;
  while ((1 << (n + 1)) <= v) ++n;
  return n;
}

DRESULT ensureEncoderSink(DTSession* s) {
  if (s->sinkEncoder) return QVB_OK;
  MhaFilter* f = nullptr;
  DRESULT r = _createFilter(s, IPLSinkEncoder_Construct, &f);
  if (r != QVB_OK) return r;
  r = util_stackPush(s->userFilters, f);
  if (r != QVB_OK) {
    mha_destroyFilter(f);
    return r;
  }
  s->sinkEncoder = f;
  return QVB_OK;
}

DRESULT useSink(DTSession* s, MhaFilter* sink, const void* block) {
  s->currentSink = sink;
  MhaFilter* end = mha_getEndFilter(s->outputStream);
  if (end != sink && (!end || mha_getTypeID(end) != mha_getTypeID(sink))) {
    const DRESULT r = mha_replaceEndFilter(s->outputStream, sink);
    if (r != QVB_OK) return r;
  }
  return mha_setParams(sink, block);
}

// The fast path: a baseline JPEG at its own size, no effects, a mode the
// scan processors write. 1 taken (*out the iterator, or the error in *r),
// 0 take the pipeline.
// Steps of the fast path: the decoder's bounded slices of MCUs, then the end.
uint32_t fastPathSteps(const qvbjpegHeader* h) {
  const uint32_t id = h->samplingId;
  const bool grey = qvbjpeg_getNumberOfComponents(id) == 1;
  const uint32_t mw = grey ? 8u : 8u * std::max(1u, (id >> 20) & 15u);
  const uint32_t mh = grey ? 8u : 8u * std::max(1u, (id >> 16) & 15u);
  const uint64_t mcus = uint64_t((h->width + mw - 1) / mw) * ((h->height + mh - 1) / mh);
  return static_cast<uint32_t>((mcus + SEQDEC_MCUS_PER_ITERATOR_STEP - 1) / SEQDEC_MCUS_PER_ITERATOR_STEP + 1);
}

bool fastPathApplies(DTSession* s, const DTImage* image) {
  switch (image->mode) {
    case 0x40: case 0x4: case 35: case 0x1004: case 0x111f: break;
    default: return false;
  }
  DTSize size{};
  if (duvo_getSourceImageSize(s, &size) != QVB_OK || size.width != image->width || size.height != image->height)
    return false;
  if (!baseapi_userStreamIsUnmodified(s)) return false;
  void* header = nullptr;
  if (dtsessionsource_interfaceContext(s->source, LOJPEG_HEADER_IID, &header) != QVB_OK || !header)
    return false;
  return static_cast<const qvbjpegHeader*>(header)->progressive == 0;
}

// -255 with the iterator in *it, a pipeline fallback (*it null), or an error.
DRESULT startFastPath(DTSession* s, DTImage* image, DTIterator** it) {
  *it = nullptr;
  RenderIter* c = nullptr;
  DRESULT r = newRenderIter(nullptr, kRenderModeRender, 0, &c);
  if (r != QVB_OK) return r;
  r = qvbimagescanproc_create(image, &c->scanProc);
  if (r == QVB_OK) {
    r = dtsessionsource_getSeqDec(s->source, c->scanProc, &c->seqDecoder);
    if (r == QVB_E_NOT_IMPLEMENTED || r == QVB_E_WRONG_STATE || r == QVB_E_UNSUPPORTED_CODING)
      r = QVB_E_PLANAR_SAMPLING;  // fall back
  }
  if (r == QVB_OK) r = dtseqdec_prepare(c->seqDecoder);
  if (r == QVB_OK) r = dtseqdec_decode(c->seqDecoder, &c->decodeIterator);
  if (r == QVB_OK) {
    void* header = nullptr;
    c->blockCount = dtsessionsource_interfaceContext(s->source, LOJPEG_HEADER_IID, &header) == QVB_OK && header
                        ? fastPathSteps(static_cast<const qvbjpegHeader*>(header))
                        : static_cast<uint32_t>(image->height);
    r = qvbiterator_create(it, stepCB, estimateCB, dataCB, abortCB, destroyCB, c);
  }
  if (r != QVB_OK) {
    releaseFastPath(c);
    oslmem_free(c);
    return r == QVB_E_PLANAR_SAMPLING ? QVB_OK : r;
  }
  s->sourceRenderResult = QVB_OK;
  occupy(s, c);
  return QVB_OK;
}

uint32_t rawSinkFlags(int32_t mode) {
  if (mode == 35) return IPLSINK_FLAG_DIFFUSION | IPLSINK_FLAG_ORDERED;
  if (mode == 33 || mode == 0x1401) return IPLSINK_FLAG_DIFFUSION;
  return 0;
}

// The pipeline render into a bitmap region block.
DRESULT renderIntoBitmap(DTSession* s, const IPLSinkBitmapParams* block, int32_t option, DTIterator** out) {
  if (out) *out = nullptr;
  DRESULT r = switchOutputConfigStandard(s);
  if (r == QVB_OK) r = setupQiplaForRaw(s, block);
  if (r == QVB_OK) r = updateAdjustConfig(s, option);
  uint32_t count = 0;
  if (r == QVB_OK) r = _estimateBlockCount(s, &count);
  RenderIter* c = nullptr;
  DTIterator* it = nullptr;
  if (r == QVB_OK) r = createIterator(count, s, s->renderStream, kRenderModeRender, &c, &it);
  if (r != QVB_OK) return r;
  occupy(s, c);
  return deliver(it, out);
}

}  // namespace

DRESULT switchOutputConfigStandard(DTSession* s) {
  if (!s || !s->mainStream || !s->outputStream) return QVB_E_BAD_ARG;
  // A current screen lets go of the main stream (stopping its display
  // object, which holds an effect of the main stream while it runs).
  if (s->currentScreen) {
    const DRESULT r = _screenDisconnect(static_cast<DTScreen*>(s->currentScreen));
    if (r != QVB_OK) return r;
  }
  s->currentScreen = nullptr;
  if (!(mha_getStreamConnectionCount(s->outputStream) > 0 &&
        mha_getInputStream(s->outputStream, 0) == s->mainStream)) {
    if (mha_streamIsConnected(s->mainStream)) {
      const DRESULT r = mha_disconnectStream(s->mainStream);
      if (r != QVB_OK) return r;
    }
    const DRESULT r = mha_appendStream(s->mainStream, s->outputStream);
    if (r != QVB_OK) return r;
  }
  s->renderStream = s->outputStream;
  _onSessionChanged(s);
  return QVB_OK;
}

DRESULT setupQiplaForRaw(DTSession* s, const IPLSinkBitmapParams* block) {
  return useSink(s, s->sinkBitmap, block);
}

DRESULT setupQiplaForEncoder(DTSession* s, DTEncoder* encoder, int32_t width, int32_t height) {
  IPLSinkEncoderParams block{static_cast<uint32_t>(width), static_cast<uint32_t>(height), 0, encoder};
  DTTileSpec spec = gDefaultTileSpec;
  spec.colorMode = kEncoderPlanarMode;
  DRESULT r = dtencoder_negotiateTileSpec(encoder, width, height, &spec);
  if (r != QVB_OK) return r;
  block.colorMode |= static_cast<uint32_t>(spec.colorMode);
  spec.colorMode = kEncoderPackedMode;
  r = dtencoder_negotiateTileSpec(encoder, width, height, &spec);
  if (r != QVB_OK) return r;
  block.colorMode |= static_cast<uint32_t>(spec.colorMode);

  const int32_t tw = fitTileSide(1 << s->log2BlockWidth, spec.minWidth, spec.maxWidth);
  const int32_t th = fitTileSide(1 << s->log2BlockHeight, spec.minHeight, spec.maxHeight);
  if (tw == 0 || th == 0) return QVB_E_NOT_SUPPORTED;
  s->log2BlockWidth = log2Of(tw);
  s->log2BlockHeight = log2Of(th);

  r = ensureEncoderSink(s);
  if (r != QVB_OK) return r;
  return useSink(s, s->sinkEncoder, &block);
}

DRESULT updateAdjustConfig(DTSession* s, int32_t option) {
  auto* block = static_cast<IPLFAdjustParams*>(oslmem_alloc(sizeof(IPLFAdjustParams)));
  if (!block) return QVB_E_NO_MEMORY;
  const int32_t fit = option == 0 ? 1 : 0;
  *block = IPLFAdjustParams{fit, fit, s->outputZoom, s->outputPanX, s->outputPanY, s->samplingMode};
  const DRESULT r = mha_setParams(s->outputAdjust, block);
  if (r != QVB_OK) {
    oslmem_free(block);
    return r;
  }
  oslmem_free(s->outputAdjustParams);
  s->outputAdjustParams = block;
  return QVB_OK;
}

DRESULT _estimateBlockCount(DTSession* s, uint32_t* count) {
  if (!s || !count) return QVB_E_BAD_ARG;
  uint32_t n = 0;
  const DRESULT r = mha_getRenderBlockCount(s->renderStream, &n);
  if (r != QVB_OK) return r;
  LojpegDecoder* decoder = baseapi_getLojpegDecoder(s);
  if (decoder && !_checkSessionFlag(s, DTSESSION_KIVO_PREVIEW) && !lojpeg_isDecoderPrepared(decoder))
    n += lojpeg_getPrepareDecoderIterCount(decoder);
  *count = n;
  return QVB_OK;
}

DRESULT _getSourceRenderResult(DTSession* s) {
  MhaFilter* source = _getSessionSource(s);
  DRESULT r = source ? mha_getSourceRenderResult(source) : QVB_OK;
  if (r != QVB_OK) return r;
  if (s->dsoActiveFilter) {
    r = mha_getSourceRenderResult(s->dsoActiveFilter);
    if (r != QVB_OK) return r;
  }
  for (MhaFilter* f = s->mainStream ? mha_getStartFilter(s->mainStream) : nullptr; f; f = mha_getNextFilter(f)) {
    r = mha_getSourceRenderResult(f);
    if (r != QVB_OK) return r;
  }
  return QVB_OK;
}

namespace {
void prepareStreamForRender(DTSession* s, MhaStream* stream) {
  MhaFilter* source = _getSessionSource(s);
  if (source && mha_getFilterType(source) == IPL_KIND_SOURCE) mha_setBackgroundColor(source, s->background);
  mha_setRenderOptions(stream, s->log2BlockWidth, s->log2BlockHeight, s->renderQuality);
}
}  // namespace

DRESULT _beginRender(DTSession* s, MhaStream* stream) {
  prepareStreamForRender(s, stream);
  return mha_renderBegin(stream);
}

DRESULT _render(DTSession* s, MhaStream* stream) {
  prepareStreamForRender(s, stream);
  return mha_render(stream);
}

void _endRender(DTSession* s) {
  if (!s->analysisCallbacks) return;
  const int32_t n = util_stackSize(s->analysisCallbacks);
  for (int32_t i = 0; i < n; ++i) {
    auto* e = static_cast<DTSessionAnalysisEntry*>(util_stackGetAt(s->analysisCallbacks, i));
    if (e && e->node) e->node->OnAnalyze = nullptr;
  }
}

DRESULT _startRenderIterator(DTSession* s, MhaStream* stream, int32_t mode, DTIterator** out) {
  if (!out) return QVB_E_BAD_ARG;
  *out = nullptr;
  if (!s || !stream) return QVB_E_BAD_ARG;
  if (_sessionBusy(s)) return QVB_E_WRONG_STATE;
  uint32_t count = 0;
  if (mode == kRenderModeRender) {
    const DRESULT r = _estimateBlockCount(s, &count);
    if (r != QVB_OK) return r;
  }
  RenderIter* c = nullptr;
  const DRESULT r = createIterator(count, s, stream, mode, &c, out);
  if (r != QVB_OK) return r;
  occupy(s, c);
  return QVB_OK;
}

}  // namespace qv::api

using namespace qv::api;

extern "C" {

DRESULT duvo_render(DTSession* session, DTStream* stream, int32_t width, int32_t height, int32_t option,
                    int32_t type, DTIterator** iterator) {
  if (iterator) *iterator = nullptr;
  const DRESULT r = checkOutputArgs(session, stream, width, height, option, type);
  if (r != QVB_OK) return r;
  return encodeInto(session, stream, RenderOutputs{}, width, height, option, iterator);
}

DRESULT duvo_renderToBuffer(DTSession* session, DTBuffer* buffer, uint32_t size, int32_t width, int32_t height,
                            int32_t option, int32_t type, DTIterator** iterator) {
  return renderThroughOwnStream(session, buffer, width, height, option, type, iterator, [&](RenderOutputs& o) {
    const DRESULT r = dtstream_createBufferStream(buffer, size, &o.stream);
    if (r == QVB_OK) o.sizeOut = buffer;
    return r;
  });
}

DRESULT duvo_renderToFileHandle(DTSession* session, oslfile* handle, int32_t width, int32_t height,
                                int32_t option, int32_t type, DTIterator** iterator) {
  return renderThroughOwnStream(session, handle, width, height, option, type, iterator, [&](RenderOutputs& o) {
    return dtstream_createFileStream(handle, DUVO_FILE_WINDOW, &o.stream);
  });
}

DRESULT duvo_renderToFile(DTSession* session, const char* path, int32_t width, int32_t height, int32_t option,
                          int32_t type, DTIterator** iterator) {
  return renderThroughOwnStream(session, path, width, height, option, type, iterator, [&](RenderOutputs& o) {
    const DRESULT r = qv::osl::safeWriteBegin(path, &o.file);
    if (r != QVB_OK) return r;
    return dtstream_createFileStream(qv::osl::safeWriteFile(o.file), DUVO_FILE_WINDOW, &o.stream);
  });
}

DRESULT duvo_renderToEncoder(DTSession* session, DTEncoder* encoder, int32_t width, int32_t height,
                             int32_t option, DTIterator** iterator) {
  if (iterator) *iterator = nullptr;
  const DRESULT r = checkOutputArgs(session, encoder, width, height, option, DUVO_OUTPUT_JPEG);
  if (r != QVB_OK) return r;
  return beginEncoderRender(session, encoder, width, height, option, RenderOutputs{}, iterator);
}

DRESULT duvo_renderToBitmap(DTSession* session, DTBitmap* bitmap, uint32_t flags) {
  if (!session || !bitmap) return QVB_E_BAD_ARG;
  const DTSize dims = dtbitmap_getDims(bitmap);
  if (!validSide(dims.width) || !validSide(dims.height) || !isValidOutputColorMode(dtbitmap_getColorMode(bitmap)))
    return QVB_E_BAD_ARG;
  if (_sessionBusy(session)) return QVB_E_WRONG_STATE;
  const IPLSinkBitmapParams block{*bitmap, 0, 0, dims.width, dims.height, flags};
  return renderIntoBitmap(session, &block, static_cast<int32_t>(flags & 1u), nullptr);
}

DRESULT duvo_renderAsRawToBuffer(DTSession* session, DTImage* image, int32_t option, DTIterator** iterator) {
  if (iterator) *iterator = nullptr;
  if (!image || !isValidOutputOption(option)) return QVB_E_BAD_ARG;
  if (!session || !validSide(image->width) || !validSide(image->height) ||
      !isValidOutputColorMode(image->mode))
    return QVB_E_BAD_ARG;
  if (_sessionBusy(session)) return QVB_E_WRONG_STATE;

  // An image without pixels gets them now; it keeps them only on success.
  DTBuffer* made = nullptr;
  if (!image->buffer) {
    const uint64_t bytes = static_cast<uint64_t>(image->scanline) * static_cast<uint64_t>(image->height);
    if (image->scanline < util_getSimpleScanline(image->mode, image->width) || bytes == 0 ||
        bytes > QVB_DECODE_BUFFER_LIMIT)
      return QVB_E_BAD_ARG;
    const DRESULT r = util_createBuffer(static_cast<uint32_t>(bytes), &made);
    if (r != QVB_OK) return r;
    image->buffer = made;
  }
  auto dropMade = [&](DRESULT r) {
    if (made && r != QVB_OK) {
      util_destroyBuffer(made);
      image->buffer = nullptr;
    }
    return r;
  };
  if (!util_isValidImage(image)) return dropMade(QVB_E_BAD_ARG);

  if (fastPathApplies(session, image)) {
    DTIterator* it = nullptr;
    const DRESULT r = startFastPath(session, image, &it);
    if (r != QVB_OK) return dropMade(r);
    if (it) return dropMade(deliver(it, iterator));
  }

  DTBitmap* bitmap = nullptr;
  DRESULT r = dtbitmap_createFromImage(image, &bitmap);
  if (r != QVB_OK) return dropMade(r);
  const IPLSinkBitmapParams block{*bitmap, 0, 0, image->width, image->height, rawSinkFlags(image->mode)};
  r = renderIntoBitmap(session, &block, option, iterator);
  dtbitmap_destroy(bitmap);
  return dropMade(r);
}

}  // extern "C"
