/* Sessions opened from a Kivo object. The object's preview JPEG is rebuilt
 * from its stored entropy data and the fixed header template, loaded with
 * its stored full index (no scan), and either becomes the session's picture
 * or is handed, with the main picture's compressed index, to the session's
 * random-access JPEG source, which serves the first screens from it and
 * rebuilds the main index from the compressed one when a view needs the
 * full picture.
 *
 * What is hard:
 * - Objects come from files. Every field patched into the template or used
 *   for sizes is checked first (16), and the session keeps nothing of the
 *   DTKivo: the preview, its index and the main index are copies.
 * - Ownership at failure. Until the hand-over the preview's buffer, stream
 *   and decoder are ours and go in reverse order (decoder, stream,
 *   buffer) after any session made here that reads them. Once the preview
 *   is a session's own picture, its buffer and stream belong to that
 *   session's source at once, so a later failure leaves the session
 *   readable.
 * - Checks first, the session flag last: a refused object leaves an
 *   existing session as it was (no flag 0x40, nothing handed over). */
#include "qvb/api/duvo_kivo.h"

#include <cstring>
#include <initializer_list>

#include "qvb/api/duvo_open.h"
#include "qvb/api/duvo_session_internal.h"
#include "qvb/codecs/jpeg/qvbjpeg/header/qvbjpeg_header.h"
#include "qvb/codecs/jpeg/randomaccess/lojpeg_decoder.h"
#include "qvb/codecs/jpeg/randomaccess/lojpeg_fullindex.h"
#include "qvb/metadata/kivo/kivo_io.h"
#include "qvb/metadata/kivo/kivo_object.h"
#include "qvb/metadata/kivo/kivo_preview.h"
#include "qvb/metadata/kivo/qvbcontainer.h"
#include "qvf/base/qvberror.h"
#include "qvf/base/qvblimits.h"

namespace qv::api {

namespace {

using qv::kivo::kRecordBytes;
using qv::kivo::tag;

constexpr uint32_t kMaxPreviewSide = 65535;
// The tuning a Kivo session gets (render quality, sampling, decode mode).
constexpr int32_t kKivoRenderQuality = 1;
constexpr int32_t kKivoSamplingMode = IPLFADJUST_METHOD_AVERAGE4;
constexpr uint32_t kKivoDecodeMode = 1;

// The object's bytes as a stream and its container's headers.
struct ObjectReader {
  DTBuffer view{};
  DTStream* stream = nullptr;
  QvbContainerReader* reader = nullptr;

  DRESULT open(const DTKivo* kivo) {
    view = DTBuffer{kivo->size, kivo->data};
    DRESULT r = dtstream_createBufferStream(&view, 0, &stream);
    if (r == QVB_OK) r = qvbcontainer_createContainerReader(stream, &reader);
    return r;
  }
  DRESULT attribute(const char (&parent)[5], const char (&name)[5], uint32_t* out) const {
    return qvbcontainer_getAttribute(reader, tag(parent), tag(name), 0, out);
  }
  DRESULT subChunk(const char (&parent)[5], const char (&name)[5], DTBuffer** out) const {
    return qvbcontainer_getSubChunk(reader, tag(parent), tag(name), 0, out);
  }
  ~ObjectReader() {
    qvbcontainer_destroyContainerReader(reader);
    dtstream_destroy(stream);
  }
};

// What the object says about its preview.
struct Preview {
  uint32_t width = 0, height = 0, quality = 0, sampling = 0;
  uint32_t dimensionCheck = 0;
  uint32_t mainChecksum = 0;
  uint32_t checksumLength = DUVO_KIVO_CHECKSUM_BYTES;
  const uint8_t* data = nullptr;  // entropy-coded data, in one of the chunks
  uint32_t dataSize = 0;
  DTBuffer index{};               // the full index blob, in one of the chunks
  DTBuffer* chunks[2] = {nullptr, nullptr};

  Preview() = default;
  Preview(const Preview&) = delete;
  Preview& operator=(const Preview&) = delete;
  ~Preview() {
    util_destroyBuffer(chunks[0]);
    util_destroyBuffer(chunks[1]);
  }
};

// Current layout: QVX1 holds the preview, QVI0 its index, MAIN the checksum.
DRESULT readCurrent(const ObjectReader& o, Preview* p) {
  DRESULT r = o.subChunk("QVX1", "DATA", &p->chunks[0]);
  if (r != QVB_OK) return r;
  uint32_t checkHigh = 0, checkLow = 0, sumHigh = 0, sumLow = 0;
  for (const DRESULT a : {o.attribute("QVX1", "WDTH", &p->width), o.attribute("QVX1", "HGHT", &p->height),
                          o.attribute("QVX1", "QUAL", &p->quality), o.attribute("QVX1", "CSPC", &p->sampling)})
    if (a != QVB_OK) return a;
  r = o.subChunk("QVI0", "DATA", &p->chunks[1]);
  if (r != QVB_OK) return r;
  for (const DRESULT a : {o.attribute("QVI0", "CHKH", &checkHigh), o.attribute("QVI0", "CHKL", &checkLow),
                          o.attribute("MAIN", "CHKH", &sumHigh), o.attribute("MAIN", "CHKL", &sumLow),
                          o.attribute("MAIN", "CLEN", &p->checksumLength)})
    if (a != QVB_OK) return a;
  p->dimensionCheck = checkLow | (checkHigh << 16);
  p->mainChecksum = sumLow | (sumHigh << 16);
  p->data = p->chunks[0]->data;
  p->dataSize = p->chunks[0]->size;
  p->index = *p->chunks[1];
  return QVB_OK;
}

// Earlier layout: KIVO's QVX0 holds the 18-byte record, the preview data
// and the index, back to back.
DRESULT readEarlier(const ObjectReader& o, Preview* p) {
  const DRESULT r = o.subChunk("KIVO", "QVX0", &p->chunks[0]);
  if (r != QVB_OK) return r;
  const DTBuffer& chunk = *p->chunks[0];
  // The size test comes first: "size - 18" must not wrap.
  if (chunk.size < kRecordBytes) return QVB_E_CORRUPT;
  const uint8_t* rec = chunk.data;
  using qv::kivo::getBE16;
  p->width = getBE16(rec);
  p->height = getBE16(rec + 2);
  p->mainChecksum = qv::kivo::getBE32(rec + 4);
  p->dimensionCheck = getBE16(rec + 8);
  p->quality = rec[10];
  p->sampling = (uint32_t(rec[12]) << 16) | (uint32_t(rec[13]) << 8) | rec[14];
  p->dataSize = (uint32_t(rec[15]) << 16) | (uint32_t(rec[16]) << 8) | rec[17];
  if (p->dataSize >= chunk.size - kRecordBytes) return QVB_E_CORRUPT;
  p->data = rec + kRecordBytes;
  p->index = DTBuffer{chunk.size - kRecordBytes - p->dataSize, const_cast<uint8_t*>(p->data) + p->dataSize};
  return QVB_OK;
}

DRESULT readPreview(const ObjectReader& o, Preview* p) {
  uint32_t current = 0;
  qvbcontainer_hasChunk(o.reader, tag("QVX1"), tag("DATA"), 0, &current);
  DRESULT r = current ? readCurrent(o, p) : readEarlier(o, p);
  if (r != QVB_OK) return r;
  // Every value that reaches the template or the MCU geometry.
  if (p->width == 0 || p->width > kMaxPreviewSide || p->height == 0 || p->height > kMaxPreviewSide)
    return QVB_E_CORRUPT;
  if (!qv::kivo::isPreviewSampling(p->sampling)) return QVB_E_CORRUPT;
  if (p->dimensionCheck != 0 && p->dimensionCheck != qv::kivo::dimensionCheck(p->width, p->height))
    return QVB_E_CORRUPT;
  return QVB_OK;
}

// What the set-up made; whatever is still here when it ends is destroyed,
// the decoder before the stream it reads, the stream before its buffer.
struct PreviewObjects {
  DTBuffer* buffer = nullptr;  // the rebuilt preview JPEG
  DTStream* stream = nullptr;
  LojpegDecoder* decoder = nullptr;
  DTBuffer* mainIndex = nullptr;

  PreviewObjects() = default;
  PreviewObjects(const PreviewObjects&) = delete;
  PreviewObjects& operator=(const PreviewObjects&) = delete;
  void handedOver() {
    buffer = nullptr;
    stream = nullptr;
    decoder = nullptr;
    mainIndex = nullptr;
  }
  ~PreviewObjects() {
    lojpeg_destroyDecoder(decoder);
    dtstream_destroy(stream);
    util_destroyBuffer(buffer);
    util_destroyBuffer(mainIndex);
  }
};

// The preview JPEG: the template for its size, quality and sampling, the
// stored data, EOI; and a stream over it.
DRESULT rebuildPreview(const Preview& p, PreviewObjects* made) {
  const uint64_t total = uint64_t(p.dataSize) + DUVO_KIVO_PREVIEW_OVERHEAD;
  if (total > QVB_DECODE_BUFFER_LIMIT) return QVB_E_NO_MEMORY;
  DRESULT r = util_createBuffer(uint32_t(total), &made->buffer);
  if (r != QVB_OK) return r;
  uint8_t* jpeg = made->buffer->data;
  qv::kivo::buildPreviewHeader(p.width, p.height, p.quality, p.sampling, jpeg);
  std::memcpy(jpeg + DUVO_KIVO_PREVIEW_HEADER_BYTES, p.data, p.dataSize);
  jpeg[total - 2] = qv::kivo::kMarker;
  jpeg[total - 1] = qv::kivo::kEoi;
  return dtstream_createBufferStream(made->buffer, 0, &made->stream);
}

DTKivoHandover previewHandover(const Preview& p, const PreviewObjects& made) {
  DTKivoHandover k{};
  k.previewWidth = p.width;
  k.previewHeight = p.height;
  k.usePreview = 1;
  k.reserved8 = 1;
  k.previewBuffer = made.buffer;
  k.previewStream = made.stream;
  return k;
}

// Hands the record to the source; what the source took is no longer ours.
DRESULT handOver(DTSessionSourceLojpeg* source, const DTKivoHandover& k, PreviewObjects* made) {
  const DRESULT r = dtsessionsourcelojpeg_setInternalKivoObject(source, &k);
  const DTKivoHandover* now = dtsessionsourcelojpeg_getInternalKivoHandle(source);
  if (now && now->previewStream == made->stream) made->handedOver();
  return r;
}

// The last step of a successful set-up: the Kivo tuning, then the flag.
void finishKivoSession(DTSession* s, LojpegDecoder* main) {
  lojpeg_setDecodeMode(main, kKivoDecodeMode);
  duvo_uthSetRenderQuality(s, kKivoRenderQuality);
  duvo_uthSetSamplingMode(s, kKivoSamplingMode);
  _setSessionFlag(s, DTSESSION_KIVO_PREVIEW);
  _onSessionChanged(s);
}

// Whether the object belongs to the main picture: MAIN's size where
// present, and for a baseline picture the Adler-32 of its first entropy
// bytes. 9 when it does not.
DRESULT verifyMain(LojpegDecoder* main, const Preview& p, const uint32_t* mainWidth, const uint32_t* mainHeight) {
  qvbjpegHeader* header = nullptr;
  DRESULT r = lojpeg_getDecoderHeader(main, &header);
  if (r != QVB_OK) return r;
  if ((mainWidth && *mainWidth != header->width) || (mainHeight && *mainHeight != header->height))
    return QVB_E_EMBEDDED_DATA;
  if (qvbjpeg_isProgressive(header)) return QVB_OK;
  uint32_t sum = 0;
  r = lojpeg_getAdler32(main, p.checksumLength, &sum);
  if (r != QVB_OK) return r;
  return sum == p.mainChecksum ? QVB_OK : QVB_E_EMBEDDED_DATA;
}

// Mode 0 on a session: a separate preview decoder beside the main one.
DRESULT installBesideMain(DTSession* s, const ObjectReader& o, const Preview& p, PreviewObjects* made,
                          uint32_t verify) {
  DTSessionSourceLojpeg* source = baseapi_getLojpegSource(s);
  LojpegDecoder* main = nullptr;
  DRESULT r = dtsessionsourcelojpeg_getMainDecoder(source, &main);
  if (r != QVB_OK) return r;
  r = lojpeg_createDecoder(made->stream, nullptr, 0, &made->decoder);
  if (r != QVB_OK) return r;
  // The main picture's parts: each may be absent.
  r = o.subChunk("QVI1", "DATA", &made->mainIndex);
  if (r != QVB_OK && r != QVB_E_NOT_FOUND) return r;
  uint32_t checkHigh = 0, checkLow = 0, mainWidth = 0, mainHeight = 0;
  o.attribute("QVI1", "CHKH", &checkHigh);
  o.attribute("QVI1", "CHKL", &checkLow);
  const bool hasWidth = o.attribute("MAIN", "WDTH", &mainWidth) == QVB_OK;
  const bool hasHeight = o.attribute("MAIN", "HGHT", &mainHeight) == QVB_OK;
  if (verify == 1) {
    r = verifyMain(main, p, hasWidth ? &mainWidth : nullptr, hasHeight ? &mainHeight : nullptr);
    if (r != QVB_OK) return r;
  }
  lojpeg_setDecodeMode(made->decoder, kKivoDecodeMode);
  r = lojpeg_setFullIndex(made->decoder, &p.index);
  if (r != QVB_OK) return r;

  DTKivoHandover k = previewHandover(p, *made);
  k.mainWidth = mainWidth;
  k.mainHeight = mainHeight;
  k.mainIndex = made->mainIndex;
  k.previewDecoder = made->decoder;
  k.checkWord = checkLow | (checkHigh << 16);
  r = handOver(source, k, made);
  if (r != QVB_OK) return r;
  finishKivoSession(s, main);
  return QVB_OK;
}

// Mode 1, or no session: the preview is the session's picture.
DRESULT installAsSource(DTSession** slot, const Preview& p, PreviewObjects* made) {
  DTSession* s = *slot;
  const bool fresh = s == nullptr;
  DRESULT r = fresh ? duvo_createSession(made->stream, DTIMAGEFORMAT_JPEG, &s)
                    : duvo_setSourceImage(s, made->stream, DTIMAGEFORMAT_JPEG);
  if (r != QVB_OK) return r;
  // The session reads the preview now: its source owns buffer and stream
  // from here on, whatever happens next. A new source holds no earlier
  // hand-over, so it always takes them.
  DTSessionSourceLojpeg* source = baseapi_getLojpegSource(s);
  r = source ? handOver(source, previewHandover(p, *made), made) : QVB_E_NOT_READY;
  LojpegDecoder* decoder = baseapi_getLojpegDecoder(s);
  if (r == QVB_OK) r = duvo_uthSetPrefetchFlag(s, 0);
  if (r == QVB_OK) {
    lojpeg_setDecodeMode(decoder, kKivoDecodeMode);
    r = lojpeg_setFullIndex(decoder, &p.index);
  }
  if (r != QVB_OK) {
    // A session made here goes before what it reads; an existing one
    // keeps its new picture, which is then indexed by the ordinary scan.
    if (fresh) duvo_destroySession(s);
    return r;
  }
  finishKivoSession(s, decoder);
  *slot = s;
  return QVB_OK;
}

}  // namespace

DRESULT kivoSetupSessionSource(DTSession** slot, const DTKivo* kivo, uint32_t verify, uint32_t mode) {
  if (!slot || !kivo || !kivo->data || kivo->size == 0 || mode > kKivoAsSource) return QVB_E_BAD_ARG;
  if (verify > 1) return QVB_E_NOT_IMPLEMENTED;
  DTSession* s = *slot;
  const bool besideMain = s && mode == kKivoBesideMain;
  if (s && _sessionBusy(s)) return QVB_E_WRONG_STATE;
  if (besideMain && !baseapi_getLojpegSource(s)) return QVB_E_NOT_READY;

  ObjectReader object;
  DRESULT r = object.open(kivo);
  if (r != QVB_OK) return r;
  Preview preview;
  r = readPreview(object, &preview);
  if (r != QVB_OK) return r;
  PreviewObjects made;
  r = rebuildPreview(preview, &made);
  if (r != QVB_OK) return r;
  return besideMain ? installBesideMain(s, object, preview, &made, verify) : installAsSource(slot, preview, &made);
}

}  // namespace qv::api

using namespace qv::api;

namespace {

DRESULT checkOpenArgs(int32_t type, const DTKivo* kivo, uint32_t verify, DTSession** out) {
  if (!out) return QVB_E_BAD_ARG;
  *out = nullptr;
  if (!kivo) return QVB_E_BAD_ARG;
  if (type != DTIMAGEFORMAT_JPEG) return QVB_E_NOT_SUPPORTED;
  if (verify > 1) return QVB_E_NOT_IMPLEMENTED;
  return QVB_OK;
}

// The openers over a stream they make: a null main gives the preview-only
// session; else the stream goes with a failed session, and belongs to the
// session that succeeds.
template <typename Open>
DRESULT openWithKivo(bool hasMain, int32_t type, const DTKivo* kivo, uint32_t verify, int32_t prefetch,
                     DTSession** out, Open open) {
  DRESULT r = checkOpenArgs(type, kivo, verify, out);
  if (r != QVB_OK) return r;
  if (!hasMain) return duvo_createSessionWithKivo(nullptr, type, kivo, verify, out);
  return _sessionOnOpenedStream(prefetch, out, open, [&](DTStream* stream, DTSession** s) {
    return duvo_createSessionWithKivo(stream, type, kivo, verify, s);
  });
}

}  // namespace

extern "C" {

DRESULT duvo_createSessionWithKivo(DTStream* stream, int32_t type, const DTKivo* kivo, uint32_t verify,
                                   DTSession** out) {
  DRESULT r = checkOpenArgs(type, kivo, verify, out);
  if (r != QVB_OK) return r;
  if (!stream) return kivoSetupSessionSource(out, kivo, verify, kKivoBesideMain);
  DTSession* s = nullptr;
  r = duvo_createSession(stream, DTIMAGEFORMAT_JPEG, &s);
  if (r != QVB_OK) return r;
  r = kivoSetupSessionSource(&s, kivo, verify, kKivoBesideMain);
  if (r != QVB_OK) {
    duvo_destroySession(s);
    return r;
  }
  *out = s;
  return QVB_OK;
}

DRESULT duvo_setSourceImageWithKivo(DTSession* session, DTStream* image, int32_t type, const DTKivo* kivo,
                                    uint32_t verify) {
  if (!session || !kivo) return QVB_E_BAD_ARG;
  if (verify > 1) return QVB_E_NOT_IMPLEMENTED;
  if (_sessionBusy(session)) return QVB_E_WRONG_STATE;
  if (!image) return kivoSetupSessionSource(&session, kivo, 0, kKivoAsSource);
  const DRESULT r = duvo_setSourceImage(session, image, type);
  if (r != QVB_OK) return r;
  return kivoSetupSessionSource(&session, kivo, verify, kKivoBesideMain);
}

DRESULT duvo_kivoNewSessionWithBuffer(DTBuffer* buffer, int32_t type, const DTKivo* kivo, uint32_t verify,
                                      DTSession** out) {
  if (buffer && buffer->size == 0) {
    if (out) *out = nullptr;
    return QVB_E_BAD_ARG;
  }
  return openWithKivo(buffer != nullptr, type, kivo, verify, 0, out,
                      [&](DTStream** st) { return dtstream_createBufferStream(buffer, 0, st); });
}

DRESULT duvo_kivoNewSessionWithFileHandle(oslfile* handle, int32_t type, const DTKivo* kivo, uint32_t verify,
                                          DTSession** out) {
  return openWithKivo(handle != nullptr, type, kivo, verify, 1, out,
                      [&](DTStream** st) { return dtstream_createFileStream(handle, DUVO_FILE_WINDOW, st); });
}

DRESULT duvo_kivoNewSessionWithFile(const char* path, int32_t type, const DTKivo* kivo, uint32_t verify,
                                    DTSession** out) {
  return openWithKivo(path != nullptr, type, kivo, verify, 1, out, [&](DTStream** st) {
    return dtstream_createMemFileOrFileStream(path, DUVO_FILE_WINDOW, st);
  });
}

}  // extern "C"
