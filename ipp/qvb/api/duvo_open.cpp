/* Opening pictures as sessions, replacing a session's picture, and telling
 * a picture's type from its header or its name.
 *
 * What is hard is failure. Every opener builds the session source and what
 * it reads (a decoder, a decoded image) as one bundle, and a failure at any
 * allocation destroys exactly what was made. A replacement builds the new
 * source configuration and wires it in before anything of the old picture
 * goes, so that a failed replacement leaves the session showing the old
 * picture; only then does the old configuration, its cleanup list and an
 * owned old stream go (never the stream the new source reads). The header
 * probes only peek, so a probed stream still opens from its first byte. */
#include "qvb/api/duvo_open.h"

#include <new>

#include "qvb/api/duvo_screen_internal.h"
#include "qvb/codecs/bmp/qvbbmp.h"
#include "qvb/codecs/decoder/dtdecoder_registry.h"
#include "qvb/codecs/gif/qvbgif.h"
#include "qvb/codecs/jpeg/qvbjpeg/header/qvbjpeg_header.h"
#include "qvb/codecs/png/qvbpng.h"
#include "qvb/codecs/tiff/qvbtiff.h"
#include "qvb/codecs/wbmp/qvbwbmp.h"
#include "qvb/ipl/sources/iplsrc.h"
#include "qvf/base/qvberror.h"

namespace qv::api {

namespace {

// Read mode of dtstream_createFileStreamEx for the header probe.
constexpr uint32_t kProbeOpenFlags = 17;

void destroySourceEntry(void* source) { dtsessionsource_destroy(static_cast<DTSessionSource*>(source)); }
void destroyDecoderEntry(void* decoder) { dtdecoder_destroy(static_cast<DTDecoder*>(decoder)); }
void destroyImageEntry(void* image) { util_destroyImage(static_cast<DTImage*>(image)); }

// A session source with what it reads and what must go after it: the
// decoder of a registry format or the image the external hook decoded.
struct SourceBundle {
  DTSessionSource* source = nullptr;
  DTSessionCleanupEntry after{};

  void destroy() {
    dtsessionsource_destroy(source);
    if (after.destroy) after.destroy(after.object);
    *this = SourceBundle{};
  }
  // Into an empty cleanup list: the source first (destroyed first), then
  // what it reads. Two entries always fit an emptied list.
  void handTo(DTSession* s) {
    baseapi_cleanupInsertFirst(&s->cleanup, destroySourceEntry, source);
    if (after.destroy) baseapi_cleanupInsertFirst(&s->cleanup, after.destroy, after.object);
    *this = SourceBundle{};
  }
};

bool isRefusedType(int32_t type) { return type == 0 || type == DTIMAGEFORMAT_UNKNOWN || type == 12; }

DRESULT bundleFromDecoder(DTDecoder* decoder, bool ownDecoder, SourceBundle* out) {
  DRESULT r = dtsessionsourcedecoder_create(decoder, &out->source);
  if (r != QVB_OK) {
    if (ownDecoder) dtdecoder_destroy(decoder);
    return r;
  }
  if (ownDecoder) out->after = DTSessionCleanupEntry{decoder, destroyDecoderEntry};
  return QVB_OK;
}

DRESULT bundleFromImage(DTImage* image, bool ownImage, SourceBundle* out) {
  const DRESULT r = dtsessionsourceimage_create(image, &out->source);
  if (r != QVB_OK) {
    if (ownImage) util_destroyImage(image);
    return r;
  }
  if (ownImage) out->after = DTSessionCleanupEntry{image, destroyImageEntry};
  return QVB_OK;
}

// The source for a stream of `type`: lojpeg for JPEG, a registry decoder,
// or the external hook. `noDecoder` is the answer for a known type without
// a decoder (15 when opening, 3 when replacing).
DRESULT bundleFromStream(DTStream* stream, int32_t type, DRESULT noDecoder, SourceBundle* out) {
  if (type == DTIMAGEFORMAT_JPEG) return dtsessionsourcelojpeg_create(stream, &out->source);
  if (baseapi_canCreateDTDecoder(type)) {
    DTDecoder* decoder = nullptr;
    const DRESULT r = baseapi_createDTDecoder(stream, type, &decoder);
    if (r != QVB_OK) return r;
    if (!decoder) return QVB_E_BAD_ARG;
    return bundleFromDecoder(decoder, true, out);
  }
  if (type >= DTIMAGEFORMAT_JPS && type <= DTIMAGEFORMAT_UNKNOWN) return noDecoder;
  DTImage* image = nullptr;
  const DRESULT r = duvo_extDecode(stream, type, &image);
  if (r != QVB_OK) {
    util_destroyImage(image);
    return r;
  }
  if (!image || !util_isValidImage(image)) {
    util_destroyImage(image);
    return QVB_E_CORRUPT;
  }
  return bundleFromImage(image, true, out);
}

DRESULT bundleFromColor(uint32_t colour, int32_t width, int32_t height, SourceBundle* out) {
  const IPLSrcColorParams params{static_cast<uint32_t>(width), static_cast<uint32_t>(height),
                                 {static_cast<uint8_t>(colour >> 24), static_cast<uint8_t>(colour >> 16),
                                  static_cast<uint8_t>(colour >> 8), static_cast<uint8_t>(colour)}};
  return dtsessionsourcefilter_create(IPLSrcColor_Construct, &params, &out->source);
}

bool validRaw(const DTImage* image) {
  return image && util_isValidImage(image) && isValidInputColorMode(image->mode);
}
bool validBitmap(const DTBitmap* bitmap) {
  return bitmap && isValidInputColorMode(dtbitmap_getColorMode(bitmap));
}

// A session over the bundle; the bundle is used up either way.
DRESULT sessionFromBundle(SourceBundle& bundle, DTStream* stream, DTSession** out) {
  DTSession* s = nullptr;
  const DRESULT r = _newSessionFromSource(bundle.source, &s);
  if (r != QVB_OK) {
    bundle.destroy();
    return r;
  }
  bundle.handTo(s);
  s->sourceStream = stream;
  s->ownsSourceStream = 0;
  *out = s;
  return QVB_OK;
}

// Puts the bundle in place of the session's source. The new configuration
// is built and wired in first; a failure there restores the old wiring and
// destroys the bundle, the session unchanged. `stream` is what the new
// source reads (null for sources without one), `owns` whether the session
// takes it over.
DRESULT replaceSource(DTSession* s, SourceBundle& bundle, DTStream* stream, int32_t owns) {
  if (_sessionBusy(s)) {
    bundle.destroy();
    return QVB_E_WRONG_STATE;
  }
  DTSessionSource* const oldSource = s->source;
  DTSessionSourceConfig* const oldConfig = s->sourceConfig;
  s->source = bundle.source;
  DTSessionSourceConfig* config = nullptr;
  DRESULT r = baseapiCreateSourceConfig(s, &config);
  const bool wasConnected = oldConfig && mha_streamIsConnected(oldConfig->firstStream);
  if (r == QVB_OK && wasConnected) r = mha_disconnectStream(oldConfig->firstStream);
  if (r == QVB_OK) {
    r = mha_appendStream(config->firstStream, s->mainStream);
    if (r != QVB_OK && wasConnected) mha_appendStream(oldConfig->firstStream, s->mainStream);
  }
  if (r != QVB_OK) {
    s->source = oldSource;
    baseapiDestroySourceConfig(config);
    bundle.destroy();
    return r;
  }

  // The old picture goes: its wrappers before the source owning the nodes.
  s->sourceConfig = config;
  baseapiDestroySourceConfig(oldConfig);
  baseapi_cleanupDestroyAll(&s->cleanup);
  bundle.handTo(s);
  // A Kivo preview belonged to the old source.
  _clearSessionFlag(s, DTSESSION_KIVO_PREVIEW);
  s->sourceRenderResult = QVB_OK;
  _onSessionChanged(s);
  const DRESULT blend = baseapiUpdateSourceFilterParams(s);
  _sessionIncreaseEffectCounter(s);

  DTStream* const oldStream = s->sourceStream;
  const bool keepOwnership = s->ownsSourceStream && oldStream == stream;
  if (s->ownsSourceStream && oldStream && oldStream != stream) dtstream_destroy(oldStream);
  s->sourceStream = stream;
  s->ownsSourceStream = keepOwnership ? 1 : owns;

  baseapiRestoreAnalyzeCallback(s->analysisCallbacks);
  const DRESULT sync = dsoInvalidateCurrentSync(s);
  _onSessionChanged(s);
  return blend != QVB_OK ? blend : sync;
}

DRESULT replaceFromStream(DTSession* s, DTStream* stream, int32_t type, int32_t owns) {
  if (_sessionBusy(s)) return QVB_E_WRONG_STATE;
  SourceBundle bundle;
  const DRESULT r = bundleFromStream(stream, type, QVB_E_BAD_ARG, &bundle);
  if (r != QVB_OK) return r;
  return replaceSource(s, bundle, stream, owns);
}

// Opens a stream with `open`, replaces the picture with it (the session
// owns it on success), sets prefetching; the stream goes on failure.
template <typename Open>
DRESULT replaceFromOpenedStream(DTSession* s, int32_t type, int32_t prefetch, Open open) {
  if (_sessionBusy(s)) return QVB_E_WRONG_STATE;
  DTStream* stream = nullptr;
  DRESULT r = open(&stream);
  if (r != QVB_OK) return r;
  r = replaceFromStream(s, stream, type, 1);
  if (r != QVB_OK && !(s->ownsSourceStream && s->sourceStream == stream)) {
    dtstream_destroy(stream);
    return r;
  }
  duvo_uthSetPrefetchFlag(s, prefetch);
  return r;
}

// Opens a stream with `open` and a session on it that owns it.
template <typename Open>
DRESULT sessionOnOpenedStream(int32_t type, int32_t prefetch, DTSession** out, Open open) {
  return _sessionOnOpenedStream(prefetch, out, open,
                                [type](DTStream* st, DTSession** s) { return duvo_createSession(st, type, s); });
}

// Runs one header probe; the probes differ only in their flag's type.
template <typename Flag>
DRESULT runProbe(DRESULT (*probe)(DTStream*, Flag*), DTStream* stream, bool* hit) {
  Flag flag = 0;
  const DRESULT r = probe(stream, &flag);
  *hit = r == QVB_OK && flag != 0;
  return r;
}

// The header type of a stream opened by `open`, the stream destroyed after.
template <typename Open>
DRESULT typeOfOpenedStream(int32_t* type, Open open) {
  DTStream* stream = nullptr;
  DRESULT r = open(&stream);
  if (r != QVB_OK) return r;
  r = duvo_getImageType(stream, type);
  dtstream_destroy(stream);
  return r;
}

struct ExtensionEntry {
  char text[6];
  int32_t type;
};

// In the table's order; the four-character extensions compare with the
// tail's last four bytes, the five-character ones with all five.
constexpr ExtensionEntry kExtensions[] = {
    {".jpg", DTIMAGEFORMAT_JPEG},  {".jpeg", DTIMAGEFORMAT_JPEG}, {".jpe", DTIMAGEFORMAT_JPEG},
    {".jfif", DTIMAGEFORMAT_JPEG}, {".mpo", DTIMAGEFORMAT_JPEG},  {".jps", DTIMAGEFORMAT_JPS},
    {".png", DTIMAGEFORMAT_PNG},   {".gif", DTIMAGEFORMAT_GIF},   {".bmp", DTIMAGEFORMAT_BMP},
    {".dib", DTIMAGEFORMAT_BMP},   {".wbmp", DTIMAGEFORMAT_WBMP}, {".tif", DTIMAGEFORMAT_TIFF},
};

constexpr char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

DRESULT _newSessionFromSource(DTSessionSource* source, DTSession** out) {
  if (!out) return QVB_E_BAD_ARG;
  *out = nullptr;
  if (!source) return QVB_E_BAD_ARG;
  DTSession* s = _allocSession();
  if (!s) return QVB_E_NO_MEMORY;
  s->source = source;
  s->sourceRenderResult = QVB_OK;
  const DRESULT r = _genericSessionConstruct(s);
  if (r != QVB_OK) {
    duvo_destroySession(s);  // the source is not in its cleanup list: it stays
    return r;
  }
  *out = s;
  return QVB_OK;
}

}  // namespace qv::api

using namespace qv::api;

extern "C" {

// ---- Opening -------------------------------------------------------------------------------

DRESULT duvo_newSessionWithFile(const char* path, int32_t type, DTSession** out) {
  if (!out) return QVB_E_BAD_ARG;
  *out = nullptr;
  if (!path || type == 0 || type == 12) return QVB_E_BAD_ARG;
  return sessionOnOpenedStream(type, 1, out, [&](DTStream** st) {
    return dtstream_createMemFileOrFileStream(path, DUVO_FILE_WINDOW, st);
  });
}

DRESULT duvo_newSessionWithFileHandle(oslfile* handle, int32_t type, DTSession** out) {
  if (!out) return QVB_E_BAD_ARG;
  *out = nullptr;
  if (!handle || type == 0 || type == 12) return QVB_E_BAD_ARG;
  return sessionOnOpenedStream(type, 1, out, [&](DTStream** st) {
    return dtstream_createFileStream(handle, DUVO_FILE_WINDOW, st);
  });
}

DRESULT duvo_newSessionWithBuffer(DTBuffer* buffer, int32_t type, DTSession** out) {
  if (!out) return QVB_E_BAD_ARG;
  *out = nullptr;
  if (!buffer || buffer->size == 0 || type == 0 || type == 12) return QVB_E_BAD_ARG;
  return sessionOnOpenedStream(type, 0, out, [&](DTStream** st) {
    return dtstream_createBufferStream(buffer, 0, st);
  });
}

DRESULT duvo_createSession(DTStream* stream, int32_t type, DTSession** out) {
  if (!out) return QVB_E_BAD_ARG;
  *out = nullptr;
  if (!stream || isRefusedType(type)) return QVB_E_BAD_ARG;
  SourceBundle bundle;
  const DRESULT r = bundleFromStream(stream, type, QVB_E_NOT_SUPPORTED, &bundle);
  if (r != QVB_OK) return r;
  return sessionFromBundle(bundle, stream, out);
}

DRESULT duvo_createSessionFromDecoder(DTDecoder* decoder, DTSession** out) {
  if (!out) return QVB_E_BAD_ARG;
  *out = nullptr;
  if (!decoder) return QVB_E_BAD_ARG;
  SourceBundle bundle;
  const DRESULT r = bundleFromDecoder(decoder, false, &bundle);
  if (r != QVB_OK) return r;
  return sessionFromBundle(bundle, nullptr, out);
}

DRESULT baseapi_createSessionFromSource(DTSessionSource* source, DTSession** out) {
  if (!out) return QVB_E_BAD_ARG;
  *out = nullptr;
  if (!source) return QVB_E_BAD_ARG;
  DTSession* s = nullptr;
  const DRESULT r = _newSessionFromSource(source, &s);
  if (r != QVB_OK) return r;
  baseapi_cleanupInsertFirst(&s->cleanup, destroySourceEntry, source);
  *out = s;
  return QVB_OK;
}

DRESULT xmif_createSessionFromSource(DTSessionSource* source, DTSession** out) {
  return baseapi_createSessionFromSource(source, out);
}

DRESULT duvo_newSessionWithColor(uint32_t colour, int32_t width, int32_t height, DTSession** out) {
  if (!out) return QVB_E_BAD_ARG;
  *out = nullptr;
  if (width < 1 || height < 1) return QVB_E_BAD_ARG;
  SourceBundle bundle;
  const DRESULT r = bundleFromColor(colour, width, height, &bundle);
  if (r != QVB_OK) return r;
  return sessionFromBundle(bundle, nullptr, out);
}

DRESULT duvo_newSessionWithBitmap(DTBitmap* bitmap, DTSession** out) {
  if (!out) return QVB_E_BAD_ARG;
  *out = nullptr;
  if (!validBitmap(bitmap)) return QVB_E_BAD_ARG;
  SourceBundle bundle;
  const DRESULT r = dtsessionsourcebitmap_create(bitmap, &bundle.source);
  if (r != QVB_OK) return r;
  return sessionFromBundle(bundle, nullptr, out);
}

DRESULT duvo_newSessionWithRaw(DTImage* image, DTSession** out) {
  if (!out) return QVB_E_BAD_ARG;
  *out = nullptr;
  if (!validRaw(image)) return QVB_E_BAD_ARG;
  SourceBundle bundle;
  const DRESULT r = bundleFromImage(image, false, &bundle);
  if (r != QVB_OK) return r;
  return sessionFromBundle(bundle, nullptr, out);
}

// ---- Replacing the picture ------------------------------------------------------------------

DRESULT duvo_setSourceImage(DTSession* session, DTStream* stream, int32_t type) {
  if (!session || !stream) return QVB_E_BAD_ARG;
  return replaceFromStream(session, stream, type, 0);
}

DRESULT duvo_setSourceImageFile(DTSession* session, const char* path, int32_t type) {
  if (!session || !path) return QVB_E_BAD_ARG;
  return replaceFromOpenedStream(session, type, 1, [&](DTStream** st) {
    return dtstream_createMemFileOrFileStream(path, DUVO_FILE_WINDOW, st);
  });
}

DRESULT duvo_setSourceImageBuffer(DTSession* session, DTBuffer* buffer, int32_t type) {
  if (!session || !buffer || buffer->size == 0) return QVB_E_BAD_ARG;
  return replaceFromOpenedStream(session, type, 0, [&](DTStream** st) {
    return dtstream_createBufferStream(buffer, 0, st);
  });
}

DRESULT duvo_setSourceDecoder(DTSession* session, DTDecoder* decoder) {
  if (!session || !decoder) return QVB_E_BAD_ARG;
  if (_sessionBusy(session)) return QVB_E_WRONG_STATE;
  SourceBundle bundle;
  const DRESULT r = bundleFromDecoder(decoder, false, &bundle);
  if (r != QVB_OK) return r;
  return replaceSource(session, bundle, nullptr, 0);
}

DRESULT duvo_setSourceImageRaw(DTSession* session, DTImage* image) {
  if (!session || !validRaw(image)) return QVB_E_BAD_ARG;
  if (_sessionBusy(session)) return QVB_E_WRONG_STATE;
  SourceBundle bundle;
  const DRESULT r = bundleFromImage(image, false, &bundle);
  if (r != QVB_OK) return r;
  return replaceSource(session, bundle, nullptr, 0);
}

DRESULT duvo_setSourceImageBitmap(DTSession* session, DTBitmap* bitmap) {
  if (!session || !validBitmap(bitmap)) return QVB_E_BAD_ARG;
  if (_sessionBusy(session)) return QVB_E_WRONG_STATE;
  SourceBundle bundle;
  const DRESULT r = dtsessionsourcebitmap_create(bitmap, &bundle.source);
  if (r != QVB_OK) return r;
  return replaceSource(session, bundle, nullptr, 0);
}

DRESULT duvo_setSourceColor(DTSession* session, uint32_t colour, int32_t width, int32_t height) {
  if (!session || width < 1 || height < 1) return QVB_E_BAD_ARG;
  if (_sessionBusy(session)) return QVB_E_WRONG_STATE;
  SourceBundle bundle;
  const DRESULT r = bundleFromColor(colour, width, height, &bundle);
  if (r != QVB_OK) return r;
  return replaceSource(session, bundle, nullptr, 0);
}

DRESULT duvo_setSourceImageIndex(DTSession* session, DTStream* index) {
  if (!session || !index) return QVB_E_BAD_ARG;
  if (_sessionBusy(session)) return QVB_E_WRONG_STATE;
  DTSessionSourceLojpeg* lojpeg = baseapi_getLojpegSource(session);
  if (!lojpeg) return QVB_E_UNSUPPORTED_CODING;
  return dtsessionsourcelojpeg_setBrevixIndex(lojpeg, index);
}

// ---- Image type ------------------------------------------------------------------------------

DRESULT baseapi_imageFormatFromHeader(DTStream* stream, int32_t* type) {
  if (!stream || !type) return QVB_E_BAD_ARG;
  *type = DTIMAGEFORMAT_UNKNOWN;
  struct Probe {
    DRESULT (*run)(DTStream*, bool*);
    int32_t type;
  };
  static constexpr Probe kProbes[] = {
      {[](DTStream* st, bool* hit) { return runProbe(qvbwbmp_checkIfWbmp, st, hit); }, DTIMAGEFORMAT_WBMP},
      {[](DTStream* st, bool* hit) { return runProbe(qvbbmp_checkIfBmp, st, hit); }, DTIMAGEFORMAT_BMP},
      {[](DTStream* st, bool* hit) { return runProbe(qvbjpeg_checkIfJpeg, st, hit); }, DTIMAGEFORMAT_JPEG},
      {[](DTStream* st, bool* hit) { return runProbe(qvbgif_checkIfGif, st, hit); }, DTIMAGEFORMAT_GIF},
      {[](DTStream* st, bool* hit) { return runProbe(qvbtiff_checkIfTiff, st, hit); }, DTIMAGEFORMAT_TIFF},
      {[](DTStream* st, bool* hit) { return runProbe(qvbpng_checkIfPng, st, hit); }, DTIMAGEFORMAT_PNG},
  };
  for (const Probe& p : kProbes) {
    bool hit = false;
    const DRESULT r = p.run(stream, &hit);
    if (r != QVB_OK) return r;
    if (hit) {
      *type = p.type;
      return QVB_OK;
    }
  }
  return QVB_OK;
}

DRESULT baseapi_imageFormatFromExtension(const char* name, int32_t* type) {
  if (!name || !type) return QVB_E_BAD_ARG;
  *type = DTIMAGEFORMAT_UNKNOWN;
  // The last five characters right-aligned, lowered byte by byte (a short
  // name leaves leading zeros, which a string lowering would stop at).
  size_t length = 0;
  while (name[length]) ++length;
  char tail[6] = {0, 0, 0, 0, 0, 0};
  const size_t take = length < 5 ? length : 5;
  for (size_t i = 0; i < take; ++i) tail[5 - take + i] = lowerAscii(name[length - take + i]);
  for (const ExtensionEntry& e : kExtensions) {
    const bool five = e.text[4] != 0;
    const char* mine = five ? tail : tail + 1;
    bool same = true;
    for (int i = 0; i < (five ? 5 : 4); ++i) same = same && mine[i] == e.text[i];
    if (same) {
      *type = e.type;
      break;
    }
  }
  return QVB_OK;
}

DRESULT duvo_getImageType(DTStream* stream, int32_t* type) {
  if (!stream || !type) return QVB_E_BAD_ARG;
  const DRESULT r = baseapi_imageFormatFromHeader(stream, type);
  if (r == QVB_OK && *type == DTIMAGEFORMAT_UNKNOWN) return QVB_E_NOT_SUPPORTED;
  return r;
}

DRESULT duvo_getImageTypeFromHdrMem(DTBuffer* buffer, int32_t* type) {
  if (!buffer || !type) return QVB_E_BAD_ARG;
  return typeOfOpenedStream(type, [&](DTStream** st) { return dtstream_createBufferStream(buffer, 0, st); });
}

DRESULT duvo_getImageTypeFromHdrFileHandle(oslfile* handle, int32_t* type) {
  if (!handle || !type) return QVB_E_BAD_ARG;
  return typeOfOpenedStream(type, [&](DTStream** st) {
    return dtstream_createFileStream(handle, DUVO_FILE_WINDOW, st);
  });
}

DRESULT duvo_getImageTypeFromHdrFile(const char* path, int32_t* type) {
  if (!path || !type) return QVB_E_BAD_ARG;
  return typeOfOpenedStream(type, [&](DTStream** st) {
    return dtstream_createFileStreamEx(path, kProbeOpenFlags, DUVO_FILE_WINDOW, st);
  });
}

DRESULT duvo_getImageTypeFromExt(const char* name, int32_t* type) {
  if (!type) return QVB_E_BAD_ARG;
  *type = DTIMAGEFORMAT_UNKNOWN;
  if (!name) return QVB_E_BAD_ARG;
  const DRESULT r = baseapi_imageFormatFromExtension(name, type);
  if (r == QVB_OK && *type == DTIMAGEFORMAT_UNKNOWN) return QVB_E_NOT_SUPPORTED;
  return r;
}

// ---- Decoders and encoders by format -----------------------------------------------------------

int32_t baseapi_canCreateDTDecoder(int32_t type) {
  for (const DTFormatToDecoder& e : formatToDecoder)
    if (e.format == type) return 1;
  return 0;
}

DRESULT baseapi_createDTDecoder(DTStream* stream, int32_t type, DTDecoder** out) {
  if (!stream || !out) return QVB_E_BAD_ARG;
  for (const DTFormatToDecoder& e : formatToDecoder) {
    if (e.format != type) continue;
    DTDecoderFactory* factory = nullptr;
    DRESULT r = e.createFactory(&factory);
    if (r != QVB_OK) return r;
    DTDecoder* decoder = nullptr;
    r = dtdecoderfactory_createDecoder(factory, stream, &decoder);
    dtdecoderfactory_destroy(factory);
    if (r == QVB_OK) *out = decoder;
    return r;
  }
  return QVB_E_NOT_SUPPORTED;
}

DRESULT duvo_createDecoderFromFormat(DTStream* stream, int32_t type, DTDecoder** out) {
  if (!stream || !out || isRefusedType(type)) return QVB_E_BAD_ARG;
  return baseapi_createDTDecoder(stream, type, out);
}

DRESULT duvo_createEncoderFromFormat(DTStream* stream, int32_t format, DTEncoder** out) {
  if (!stream || !out || format != DTIMAGEFORMAT_JPEG) return QVB_E_BAD_ARG;
  return qv::encoder::createEncoderFromFormat(stream, format, out);
}

}  // extern "C"
