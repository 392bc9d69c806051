// The GIF adapter: the decoder objects over the GIF codec and the frame
// composition (dtgif_compose.cpp). A factory, a decoder whose header
// iterator runs the codec's creation walk and allocates the canvas, a region
// decoder whose preparation iterator composes up to the selected frame, and
// the interface records.
//
// What is hard: ownership across objects that callers make, abandon and
// remake in any order. The canvas and the codec belong to the decoder; a
// region decoder only points at the decoder's record, and losing it (or
// making another) frees the frame and save buffers and leaves the record so
// that the next preparation composes onto a sound canvas. Iterators are
// plain views of the record: destroying one mid-way leaves the composition
// where it stood, to be continued or restarted by the next preparation.
#include "qvb/codecs/gif/dtgif.h"

#include <cstring>

#include "qvb/base/dtbuffer.h"
#include "qvb/base/qvbiterator.h"
#include "qvb/codecs/gif/dtgif_internal.h"
#include "qvf/base/qvberror.h"

using qv::gif::GifComposer;

namespace {

// Binds the GIF codec and the composer to the generic decoder tables, with one DTGifDecoder record
// behind both the decoder and its region decoders. A caller creates a decoder, steps the header
// iterator to its end, takes a region decoder, may select a frame, steps the preparation iterator,
// and then reads regions. The calls that hand out iterators do no decoding themselves; that
// happens in the steps. The composer's state field, shared by all these objects, decides which
// calls are accepted.
constexpr std::uint32_t kPaletteBytes = 768;
// These two modes must stay the same as those composerReadCanvas accepts, because
// dtgif_canDecodeColorModeDirect answers from them.
constexpr std::int32_t kColorModeArgb = 0x4;
constexpr std::int32_t kColorModeAyuv = 0x40;

DTGifDecoder* recordOf(DTDecoder* decoder) { return static_cast<DTGifDecoder*>(dtdecoder_context(decoder)); }
DTGifDecoder* recordOf(DTRegionDecoder* rd) { return static_cast<DTGifDecoder*>(dtregiondec_context(rd)); }

// A failed header does not count as pending, so callers test that state separately. A step that
// waits for more stream data leaves the header pending.
bool headerPending(const GifComposer& c) {
  return c.state == qv::gif::kStateCreated || c.state == qv::gif::kStateHeaderIterator;
}

DRESULT headerStep(void* record) { return qv::gif::composerHeaderStep(&static_cast<DTGifDecoder*>(record)->composer); }
// QVB_OK means step again, QVB_DONE that the selected frame is shown. A non-empty frame 0 with all
// its data at hand takes four steps: set up, start data, draw, then done.
DRESULT composeStep(void* record) { return qv::gif::composerStep(&static_cast<DTGifDecoder*>(record)->composer); }

// The iterator gets the bare record pointer, so it must not be stepped once the decoder is gone.
DRESULT makeIterator(DTGifDecoder* g, qvbiterator_stepFn step, DTIterator** iteratorOut) {
  return qvbiterator_create(iteratorOut, step, nullptr, nullptr, nullptr, nullptr, g);
}

DRESULT getAnimationProperties(void* context, uint32_t* totalDelayOut, uint32_t* frameCountOut) {
  auto* g = static_cast<DTGifDecoder*>(context);
  if (!g || !totalDelayOut || !frameCountOut) return QVB_E_BAD_ARG;
  const uint32_t frames = qvbgif_getNumberOfFrames(g->composer.codec);
  uint32_t total = 0;
  // Without frames both results are 0 and the codec is not asked. The outputs are written only
  // after this query succeeds, so an error leaves the caller's values alone.
  if (frames) {
    if (const DRESULT r = qvbgif_getTotalDelayTime(g->composer.codec, &total); r != QVB_OK) return r;
  }
  *frameCountOut = frames;
  *totalDelayOut = total;
  return QVB_OK;
}

}  // namespace

extern "C" {

const DTDecoderFactoryOps gifFactoryInterface = {dtgif_canParse, dtgif_createDecoder, dtgif_destroyFactory};
// The entries are positional and must follow the field order of DTDecoderOps.
const DTDecoderOps gifDecoderInterface = {dtgif_destroy,          dtgif_parseHeader,     nullptr,
                                          dtgif_getRegionDec,     dtgif_interfaceContext, dtgif_getImageSize};
const DTRegionDecoderOps gifRegionDecoderInterface = {dtgif_regionDestroy, dtgif_prepare, dtgif_decodeRegion,
                                                      dtgif_getDecodeResult, dtgif_canDecodeColorModeDirect};

}  // extern "C"

DRESULT dtgif_createDecoderFactory(DTDecoderFactory** factoryOut) {
  return dtdecoderfactory_create(&gifFactoryInterface, 0, factoryOut);
}

DRESULT dtgif_canParse(DTDecoderFactory*, DTStream* stream, uint32_t* flagOut) {
  return qvbgif_checkIfGif(stream, flagOut);
}

void dtgif_destroyFactory(DTDecoderFactory*) {}

DRESULT dtgif_createDecoder(DTDecoderFactory*, DTStream* stream, DTDecoder** decoderOut) {
  if (!stream || !decoderOut) return QVB_E_BAD_ARG;
  *decoderOut = nullptr;
  DTDecoder* decoder = nullptr;
  if (const DRESULT r = dtdecoder_create(&gifDecoderInterface, sizeof(DTGifDecoder), &decoder); r != QVB_OK)
    return r;
  // composerInit clears the composer and sets its state before the one call that can fail, so the
  // record is well defined when the decoder is destroyed below.
  if (const DRESULT r = qv::gif::composerInit(&recordOf(decoder)->composer, stream); r != QVB_OK) {
    dtdecoder_destroy(decoder);
    return r;
  }
  *decoderOut = decoder;
  return QVB_OK;
}

// Region decoders point at this same record and their destroy hook uses it, so they have to be
// destroyed before the decoder.
void dtgif_destroy(DTDecoder* decoder) {
  if (DTGifDecoder* g = recordOf(decoder)) qv::gif::composerRelease(&g->composer);
}

DRESULT dtgif_parseHeader(DTDecoder* decoder, DTIterator** iteratorOut, void*) {
  DTGifDecoder* g = recordOf(decoder);
  if (!g || !iteratorOut) return QVB_E_BAD_ARG;
  if (g->composer.state == qv::gif::kStateHeaderFailed) return QVB_E_NOT_READY;
  // The iterator is made before the state moves, so a failed creation leaves the decoder as it
  // was.
  if (const DRESULT r = makeIterator(g, headerStep, iteratorOut); r != QVB_OK) return r;
  // Only a fresh decoder moves on; asking again later must not set a parsed header back to
  // pending.
  if (g->composer.state == qv::gif::kStateCreated) g->composer.state = qv::gif::kStateHeaderIterator;
  return QVB_OK;
}

DRESULT dtgif_getImageSize(DTDecoder* decoder, DTSize* sizeOut) {
  DTGifDecoder* g = recordOf(decoder);
  if (!g || !sizeOut) return QVB_E_BAD_ARG;
  if (headerPending(g->composer)) return QVB_E_HEADER_NOT_PARSED;
  if (g->composer.state == qv::gif::kStateHeaderFailed) return QVB_E_NOT_READY;
  *sizeOut = {int32_t(qvbgif_getGlobalImageWidth(g->composer.codec)),
              int32_t(qvbgif_getGlobalImageHeight(g->composer.codec))};
  return QVB_OK;
}

DRESULT dtgif_interfaceContext(DTDecoder* decoder, const char* interfaceId, void** out) {
  DTGifDecoder* g = recordOf(decoder);
  if (!g || !interfaceId || !out) return QVB_E_BAD_ARG;
  if (headerPending(g->composer) || g->composer.state == qv::gif::kStateHeaderFailed) return QVB_E_WRONG_STATE;
  if (dtinterfaceid_equals(interfaceId, GIF_QVBDECODER_IID)) {
    *out = g->composer.codec;
  } else if (dtinterfaceid_equals(interfaceId, DTIMAGEPROPERTY_IID)) {
    // The table is refilled inside the record on each request, so the pointer handed out is
    // borrowed and lasts only as long as the decoder.
    g->property = {dtgif_getStandardProperties, dtgif_hasPalette, dtgif_getPalette, nullptr,
                   getAnimationProperties, g};
    *out = &g->property;
  } else if (dtinterfaceid_equals(interfaceId, GIF_DECODER_IID)) {
    *out = g;
  } else {
    return QVB_E_BAD_ARG;
  }
  return QVB_OK;
}

DRESULT dtgif_getRegionDec(DTDecoder* decoder, DTRegionDecoder** regionDecoderOut) {
  DTGifDecoder* g = recordOf(decoder);
  if (!g || !regionDecoderOut) return QVB_E_BAD_ARG;
  *regionDecoderOut = nullptr;
  if (headerPending(g->composer)) return QVB_E_HEADER_NOT_PARSED;
  if (g->composer.state == qv::gif::kStateHeaderFailed) return QVB_E_WRONG_STATE;
  DTRegionDecoder* rd = nullptr;
  // The region decoder takes the size of the logical screen, not of a frame, since frames may
  // cover only part of it.
  const DRESULT r = dtregiondec_create(&gifRegionDecoderInterface, int32_t(qvbgif_getGlobalImageWidth(g->composer.codec)),
                                       int32_t(qvbgif_getGlobalImageHeight(g->composer.codec)), 0, &rd);
  if (r != QVB_OK) return r;
  rd->context = g;  // the region decoder works on the decoder's record
  // Done only after the creation succeeded, so a failure does not disturb a composition in
  // progress. A half-drawn canvas is given up here, and the next preparation starts from frame 0.
  qv::gif::composerDropBuffers(&g->composer);
  g->composer.decodeResult = QVB_OK;
  *regionDecoderOut = rd;
  return QVB_OK;
}

// Only records the choice; nothing is drawn until the preparation is stepped. Prepare again before
// reading, because composerReadCanvas takes the palette and transparent index of an index canvas
// from the selected frame.
DRESULT dtgif_setFrame(DTGifDecoder* g, uint32_t index, uint32_t* delayOut) {
  if (!g) return QVB_E_BAD_ARG;
  const uint32_t frames = qvbgif_getNumberOfFrames(g->composer.codec);
  if (frames == 0) return QVB_E_CORRUPT;
  if (index >= frames) return QVB_E_BAD_ARG;
  g->composer.selected = index;
  // Seeded with the caller's value because the codec may leave the delay unset: with 7 passed in
  // and no graphic control, 7 comes back.
  uint32_t delay = delayOut ? *delayOut : 0;
  const DRESULT r = qvbgif_getImageDelayTime(g->composer.codec, index, &delay);
  if (delayOut) *delayOut = delay;
  return r;
}

DRESULT dtgif_setBgColor(DTGifDecoder* g, uint32_t c1, uint32_t c2, uint32_t c3) {
  if (!g) return QVB_E_BAD_ARG;
  g->composer.bgColor[0] = c1;
  g->composer.bgColor[1] = c2;
  g->composer.bgColor[2] = c3;
  return QVB_OK;
}

DRESULT dtgif_getStandardProperties(void* context, DTStandardProperties* standardOut) {
  auto* g = static_cast<DTGifDecoder*>(context);
  if (!g || !standardOut) return QVB_E_BAD_ARG;
  const QvbGifDecoder* d = g->composer.codec;
  if (!d) return QVB_E_WRONG_STATE;
  // Read at call time, so the answer follows the latest dtgif_setFrame. Transparent index 0 is
  // valid, hence the test for >= 0 below.
  const uint32_t k = g->composer.selected;
  *standardOut = {DTIMAGEFORMAT_GIF, qvbgif_getColorMode(d, k), qvbgif_getDecoderBpp(d),
                  qvbgif_getTransparencyIndex(d, k) >= 0 ? 1u : 0u, qvbgif_getImageType(d, k)};
  return QVB_OK;
}

// Callers must still handle QVB_E_NOT_FOUND from dtgif_getPalette, which depends on the selected
// frame's table.
int32_t dtgif_hasPalette(void*) { return 1; }

DRESULT dtgif_getPalette(void* context, DTBuffer** bufferOut) {
  auto* g = static_cast<DTGifDecoder*>(context);
  if (!g || !bufferOut) return QVB_E_BAD_ARG;
  *bufferOut = nullptr;
  const uint8_t* map = qvbgif_getColorMap(g->composer.codec, g->composer.selected);
  if (!map) return QVB_E_NOT_FOUND;
  DTBuffer* buffer = nullptr;
  if (const DRESULT r = util_createBuffer(kPaletteBytes, &buffer); r != QVB_OK) return r;
  // The table is 256 entries of 3 bytes, 768 in all.
  std::memcpy(buffer->data, map, kPaletteBytes);
  *bufferOut = buffer;
  return QVB_OK;
}

DRESULT dtgif_prepare(DTRegionDecoder* regionDecoder, DTIterator** iteratorOut) {
  DTGifDecoder* g = recordOf(regionDecoder);
  if (!g || !iteratorOut) return QVB_E_BAD_ARG;
  if (g->composer.state == qv::gif::kStateHeaderFailed) return QVB_E_NOT_READY;
  // Made first because composerBeginPrepare may discard a partial composition; if no iterator can
  // be had, that work is kept.
  if (const DRESULT r = makeIterator(g, composeStep, iteratorOut); r != QVB_OK) return r;
  // With frame 2 shown, selecting 5 composes 3, 4 and 5, selecting 1 starts again from 0, and
  // selecting 2 finishes at the first step. A header still pending is refused here.
  if (const DRESULT r = qv::gif::composerBeginPrepare(&g->composer); r != QVB_OK) {
    // Takes the iterator back so that the caller never holds one for a preparation that did not
    // begin.
    qvbiterator_destroy(*iteratorOut);
    *iteratorOut = nullptr;
    return r;
  }
  return QVB_OK;
}

DRESULT dtgif_decodeRegion(DTRegionDecoder* regionDecoder, const DTRect* rect, int32_t scaleFactor,
                           DTBitmap* bitmap) {
  DTGifDecoder* g = recordOf(regionDecoder);
  if (!g) return QVB_E_BAD_ARG;
  // The rectangle is in reduced coordinates, rounded up: a screen 101 wide at factor 4 gives (101
  // + 3) / 4 = 26 columns. Reading leaves the canvas unchanged, so one preparation serves many
  // regions and factors.
  return qv::gif::composerReadCanvas(&g->composer, rect, scaleFactor, bitmap);
}

// Each frame whose data is started overwrites the result, so damage in frame 1 is no longer
// reported once frame 2 decodes in full. Errors that stop the composition come from the iterator's
// step instead.
DRESULT dtgif_getDecodeResult(DTRegionDecoder* regionDecoder) {
  DTGifDecoder* g = recordOf(regionDecoder);
  return g ? g->composer.decodeResult : QVB_E_BAD_ARG;
}

int32_t dtgif_canDecodeColorModeDirect(DTRegionDecoder*, int32_t colorMode) {
  return colorMode == kColorModeArgb || colorMode == kColorModeAyuv ? 1 : 0;
}

// Affects every region decoder of this decoder, as they share one composition. A finished frame 0
// with no save buffer stays shown; a later frame has to be composed again from the start.
void dtgif_regionDestroy(DTRegionDecoder* regionDecoder) {
  if (DTGifDecoder* g = recordOf(regionDecoder)) qv::gif::composerDropBuffers(&g->composer);
}
