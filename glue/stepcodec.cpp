// Stepped decode and encode over an iteration record: decodeIterate
// prepares the output (rotation, stereo part, decode size, centre crop,
// target) and renders it in slices bounded by a time budget, one or two
// MPO pictures in turn; decodeEnd and decodeEndForQuorvexBitmap hand the
// result to a new Java bitmap or into a QuorvexBitmap. encodeBegin and
// encodeBeginByQuorvexBitmap start a JPEG of a bitmap or a pixel buffer,
// encodeIterate writes it in slices, encodeEnd ends it.
//
// What is hard:
// - A slice returns within its budget plus one library step: the clock is
//   read before every step, and a budget of 0 makes no step at all.
// - A JPEG appears whole or not at all: it goes to a temporary beside the
//   target, which the finishing step flushes, closes (checked) and renames
//   over the target; any failure, and an encodeEnd before the end, removes
//   the temporary and nothing else (never the target, never a loaded
//   source's path).
// - Sizes come from Java and from the file: decode targets are sized in 64
//   bits and limited to 16,383 a side, a stereo part's rectangle must lie
//   inside the picture, bitmaps are read row by row within their own rows.
// - A pixel buffer taken by exchange goes back to the caller on every
//   failure, so a refused encode never costs the caller its pixels.
#include "glue/stepcodec.h"

#include <cstring>
#include <new>
#include <utility>

#include "glue/bitmap_copy.h"
#include "glue/decode_size.h"
#include "glue/glue_fit.h"
#include "glue/glue_log.h"
#include "glue/handle_table.h"
#include "glue/iteration_load.h"
#include "glue/iteration_record.h"
#include "glue/jni_string.h"
#include "glue/natives.h"
#include "glue/quorvex_bitmap.h"
#include "platform/GraphicsJNI.h"
#include "qvb/api/duvo_effects.h"
#include "qvb/api/duvo_info.h"
#include "qvb/api/duvo_iterator.h"
#include "qvb/api/duvo_open.h"
#include "qvb/api/duvo_render.h"
#include "qvb/api/duvo_session.h"
#include "qvb/metadata/mpo/dtmposession.h"
#include "qvf/base/qvberror.h"
#include "qvf/base/qvblimits.h"
#include "qvf/osil/oslmem.h"
#include "qvf/osil/oslsafewrite.h"


namespace qv::glue {

using android::QuorvexBitmap;

namespace {

LogMask g_mask;

constexpr jint kOk = kIterOk;
constexpr jint kFailed = kIterFailed;
constexpr jint kOutOfRange = kIterBadArg;
constexpr jint kNoMemory = kIterNoMemory;
// The state an encodeIterate without an iterator leaves.
constexpr DRESULT kStateNoIterator = 9;

// Image-information fields read here.
constexpr int32_t kInfoStereo = 15;
constexpr int32_t kInfoPart2X = 20, kInfoPart2Y = 21, kInfoPart2Height = 22, kInfoPart2Width = 23;
constexpr int32_t kInfoPart1X = 24, kInfoPart1Y = 25, kInfoPart1Height = 26, kInfoPart1Width = 27;
constexpr int32_t kInfoHalfHeight = 28, kInfoHalfWidth = 29;

// Colour modes of the targets and sources.
constexpr int32_t kMode565 = 0x21;
constexpr int32_t kModeRgba = 0x1004;
constexpr int32_t kModeRgb = 0x8;

constexpr int32_t kRenderStretch = 1;
constexpr int32_t kOutputJpeg = 1;
constexpr int32_t kRenderQualityEncode = 2;

// Bytes per pixel of a decode target of this depth: 2 for 16, else 4.
constexpr int targetPixelBytes(int32_t depth) { return depth == 16 ? 2 : 4; }
constexpr int32_t targetMode(int32_t depth) { return depth == 16 ? kMode565 : kModeRgba; }

bool infoField(const DTImageInfo* info, int32_t field, intptr_t* value) {
  return info && duvo_getImageInfoField(info, field, value) == QVB_OK;
}

// A target of scanline x height bytes that the image owns, zeroed unless
// the caller fills every byte.
jint ownedTarget(int32_t width, int32_t height, uint64_t scanline, int32_t mode, DTImage** out, bool zeroed = true) {
  *out = nullptr;
  const uint64_t bytes = scanline * static_cast<uint64_t>(height);
  if (bytes > QVB_DECODE_BUFFER_LIMIT || scanline > UINT32_MAX) return kOutOfRange;
  DTBuffer* buffer = nullptr;
  if (util_createBuffer(static_cast<uint32_t>(bytes), &buffer) != QVB_OK) return kNoMemory;
  if (zeroed) std::memset(buffer->data, 0, static_cast<size_t>(bytes));
  const DRESULT r = util_createImage(buffer, width, height, static_cast<uint32_t>(scanline), mode, out);
  if (r != QVB_OK) {
    util_destroyBuffer(buffer);
    return r == QVB_E_NO_MEMORY ? kNoMemory : kFailed;
  }
  return kOk;
}

// Copies `rows` rows of `rowBytes` bytes between two strided blocks.
void copyRows(uint8_t* dst, size_t dstStride, const uint8_t* src, size_t srcStride, size_t rowBytes, int rows) {
  for (int y = 0; y < rows; ++y) std::memcpy(dst + dstStride * y, src + srcStride * y, rowBytes);
}

bool isListed(const ITEROBJ* rec) { return rec->mpoIndex[0] != -1; }
bool stereoListed(const ITEROBJ* rec) { return rec->mpoIndex[0] != -1 && rec->mpoIndex[1] != -1; }

// ---- preparing a decode -------------------------------------------------------------------------

// The rotation effect of the record's degree (360 turns as 0); false (the
// effect's code kept as the state) on failure.
bool applyRotation(ITEROBJ* rec, DTSession* session) {
  const int32_t degree = rec->degree % 360;
  if (degree <= 0) return true;
  DRESULT r = duvo_beginRotate(session);
  rec->state = r;
  if (r != QVB_OK) return false;
  r = duvo_setRotate(session, rotationCodeOf(degree));
  rec->state = r;
  duvo_endRotate(session);
  if (r != QVB_OK) return false;
  if (isQuarterTurn(degree)) std::swap(rec->width, rec->height);
  return true;
}

// The stereo part's crop; whether the picture is a stereo one.
bool applyStereoPart(ITEROBJ* rec, DTSession* session, const DTImageInfo* info, const DTImageInfo* firstInfo) {
  intptr_t stereo = 0;
  if (!infoField(info, kInfoStereo, &stereo) || stereo == 0) return false;
  intptr_t half = 0;
  rec->halfHeight = infoField(info, kInfoHalfHeight, &half) && half != 0;
  rec->halfWidth = infoField(info, kInfoHalfWidth, &half) && half != 0;
  if (rec->stereoPart == 3) return true;
  bool ok = rec->stereoPart == 1 || rec->stereoPart == 2;
  intptr_t x = 0, y = 0, w = 0, h = 0;
  if (ok) {
    const bool first = rec->stereoPart == 1;
    ok = infoField(firstInfo, first ? kInfoPart1X : kInfoPart2X, &x) &&
         infoField(firstInfo, first ? kInfoPart1Y : kInfoPart2Y, &y) &&
         infoField(firstInfo, first ? kInfoPart1Width : kInfoPart2Width, &w) &&
         infoField(firstInfo, first ? kInfoPart1Height : kInfoPart2Height, &h);
  }
  // The rectangle comes from the file: it must lie inside the picture.
  ok = ok && x >= 0 && y >= 0 && w >= 1 && h >= 1 && x + w <= rec->width && y + h <= rec->height;
  ok = ok && duvo_doCrop(session, static_cast<int32_t>(x), static_cast<int32_t>(y), static_cast<int32_t>(w),
                         static_cast<int32_t>(h)) == QVB_OK;
  if (ok) {
    rec->width = static_cast<int32_t>(w);
    rec->height = static_cast<int32_t>(h);
  } else {
    logUnmasked(kTagIter, kLogDebug, "[QuorvexIter]  get JPS part fail. crop error.");
  }
  return true;
}

// Scale type 2: the picture cut to the preferred size's proportion around
// its centre (clipped to the source), then the decode size is the
// preferred one.
jint applyCentreCrop(ITEROBJ* rec, DTSession* session, int32_t pw, int32_t ph) {
  const float s = static_cast<float>(rec->width) / static_cast<float>(rec->decodeWidth);
  auto scaled = [s](double v) {
    const double r = static_cast<double>(static_cast<float>(v) * s) + 0.5;
    return r < 0.0 ? 0 : static_cast<int64_t>(r);
  };
  const auto half = [](int32_t d, int32_t p) {
    const double m = static_cast<double>((d - p) / 2) + 0.5;
    return m < 0.0 ? 0 : static_cast<int64_t>(m);
  };
  int64_t cw = scaled(pw), ch = scaled(ph);
  int64_t x = scaled(static_cast<double>(half(rec->decodeWidth, pw)));
  int64_t y = scaled(static_cast<double>(half(rec->decodeHeight, ph)));
  if (cw > rec->width) cw = rec->width;
  if (ch > rec->height) ch = rec->height;
  if (cw < 1 || ch < 1) return kFailed;
  if (x + cw > rec->width) x = rec->width - cw;
  if (y + ch > rec->height) y = rec->height - ch;
  const DRESULT r = duvo_doCrop(session, static_cast<int32_t>(x), static_cast<int32_t>(y), static_cast<int32_t>(cw),
                                static_cast<int32_t>(ch));
  if (r != QVB_OK) {
    rec->state = r;
    return kFailed;
  }
  rec->decodeWidth = pw;
  rec->decodeHeight = ph;
  return kOk;
}

// The decode target: the embedded pixel buffer, or a zeroed buffer of the
// glue's own (twice as wide for the first picture of a stereo list).
jint makeTarget(ITEROBJ* rec) {
  const int32_t dw = rec->decodeWidth, dh = rec->decodeHeight;
  if (rec->usePixelBuffer && !isListed(rec)) {
    QuorvexBitmap& qb = rec->bitmap;
    if (!qb.allocateBitmap(getQuorvexBitmapPixelFormat(rec->colorDepth), dw, dh)) {
      logMasked(g_mask, nullptr, kLogError, "allocate QuorvexBitmap NG");
      return kNoMemory;
    }
    const DRESULT r = createBitmapImage(rec, dw, dh, getQuorvexPixelFormat(rec->colorDepth));
    return r == QVB_OK ? kOk : (r == QVB_E_NO_MEMORY ? kNoMemory : kFailed);
  }
  const int bpp = targetPixelBytes(rec->colorDepth);
  uint64_t scanline = static_cast<uint64_t>(dw) * bpp;
  if (rec->mpoCounter == 1 && stereoListed(rec)) scanline *= 2;
  DTImage** slot = rec->mpoCounter == 0 ? &rec->outputImage : &rec->mpoImages[rec->mpoCounter - 1];
  util_destroyImage(*slot);
  *slot = nullptr;
  return ownedTarget(dw, dh, scanline, targetMode(rec->colorDepth), slot);
}

// doLoadImage: everything before the render of one picture.
jint doLoadImage(ITEROBJ* rec) {
  ImageSource* src = rec->mpoCounter != 0 ? rec->secondSource : rec->source;
  if (!src || !src->session) {
    rec->state = src ? src->openResult : QVB_E_BAD_ARG;
    return kFailed;
  }
  DTSession* session = src->session;
  if (rec->mpoCounter != 0) {
    // Each listed picture is measured at its own size.
    DTSize size{};
    if (duvo_getSourceImageSize(session, &size) != QVB_OK) return kFailed;
    rec->width = size.width;
    rec->height = size.height;
  }
  // The stereo part's rectangle is in the file's own axes: it is cut before
  // the turn, which then turns the part alone.
  const bool stereo = applyStereoPart(rec, session, src->info, rec->source ? rec->source->info : nullptr);
  if (!applyRotation(rec, session)) return kFailed;
  intptr_t progressive = 0;
  rec->progressive = infoField(src->info, kInfoProgressive, &progressive) && progressive != 0;

  int32_t pw = rec->preferWidth, ph = rec->preferHeight;
  DecodeSize size;
  const MeasureResult m = measureDecodeSize(&size, rec->width, rec->height, &pw, &ph, rec->scaleType);
  if (m == MeasureResult::kTooLarge) return kOutOfRange;
  if (m != MeasureResult::kOk) return kFailed;
  rec->decodeWidth = size.width;
  rec->decodeHeight = size.height;
  if (stereo && (rec->decodeWidth & 1) != 0) {
    if (rec->decodeWidth == kDecodeSideLimit) return kOutOfRange;
    ++rec->decodeWidth;
  }
  if (rec->scaleType == 2 && (rec->decodeWidth != pw || rec->decodeHeight != ph)) {
    if (pw > kDecodeSideLimit || ph > kDecodeSideLimit) return kOutOfRange;
    if (const jint r = applyCentreCrop(rec, session, pw, ph); r != kOk) return r;
  }
  if (const jint r = makeTarget(rec); r != kOk) return r;
  duvo_destroyIterator(rec->iterator);
  rec->iterator = nullptr;
  rec->state = QVB_OK;
  return kOk;
}

// The next listed MPO picture as the second source; 1 when the list ends.
jint startListedPicture(ITEROBJ* rec) {
  const int32_t index = rec->mpoCounter < 2 ? rec->mpoIndex[rec->mpoCounter] : -1;
  ++rec->mpoCounter;
  if (index == -1) {
    rec->state = QVB_DONE;
    return kIterDecodeDone;
  }
  DTMpoSession* mpo = rec->source && rec->source->mpo ? rec->source->mpo->session : nullptr;
  uint32_t count = 0;
  if (!mpo || dtmposession_getNumberOfImages(mpo, 0, &count) != QVB_OK) return kFailed;
  if (index < 0 || static_cast<uint32_t>(index) >= count) {
    rec->state = QVB_E_BAD_ARG;
    return kOutOfRange;
  }
  destroyImageSource(rec->secondSource);
  rec->secondSource = nullptr;
  destroyStreamHolder(rec->mpoStream);
  rec->mpoStream = nullptr;
  DTStream* stream = nullptr;
  if (dtmposession_getStream(mpo, static_cast<uint32_t>(index), &stream) != QVB_OK || !stream) return kFailed;
  rec->mpoStream = createBorrowedStreamHolder(stream, kFormatJpeg);
  if (!rec->mpoStream) return kNoMemory;
  rec->secondSource = createImageSource(rec->mpoStream, true);
  if (!rec->secondSource) return kNoMemory;
  openImageSource(rec->secondSource, false);
  return kOk;
}

// ---- ending a decode ----------------------------------------------------------------------------

struct DecodeResult {
  DTImage* image = nullptr;
  int32_t width = 0;  // the image's width, doubled for a stereo list
};

// doDecodeEnd: the finished picture, a stereo pair joined side by side.
bool doDecodeEnd(ITEROBJ* rec, DecodeResult* out) {
  if (rec->state != QVB_DONE) return false;
  DTImage* image = rec->usePixelBuffer && !isListed(rec) ? rec->bitmapImage : rec->outputImage;
  if (isListed(rec)) image = rec->mpoImages[0];
  if (!image) {
    logUnmasked(kTagIter, kLogDebug, "[QuorvexIter] image is null");
    return false;
  }
  out->image = image;
  out->width = image->width;
  if (stereoListed(rec)) {
    const DTImage* second = rec->mpoImages[1];
    if (!second) {
      logUnmasked(kTagIter, kLogDebug, "[QuorvexIter] image is null");
      return false;
    }
    if (second->width > image->width || second->height > image->height) return false;
    // The right half starts at the first picture's width, whatever the
    // second's; a narrower or lower second picture leaves zeros.
    const size_t bpp = targetPixelBytes(rec->colorDepth);
    copyRows(image->buffer->data + static_cast<size_t>(image->width) * bpp, image->scanline, second->buffer->data,
             second->scanline, static_cast<size_t>(second->width) * bpp, second->height);
    out->width = image->width * 2;
  }
  return true;
}

// ---- encoding -----------------------------------------------------------------------------------

// doEncodeBegin: a raw session on the record's image, a temporary beside
// the target and a JPEG render into it.
bool doEncodeBegin(ITEROBJ* rec, DTImage* image, const char* path, jint width, jint height) {
  if (createRawImageSource(image, &rec->source) != QVB_OK) {
    logMasked(g_mask, nullptr, kLogError, "new file session NG");
    return false;
  }
  DTSession* session = rec->source->session;
  // The JPEG goes to a temporary beside the target, through a file stream.
  if (qv::osl::safeWriteBegin(path, &rec->outFile) != QVB_OK ||
      dtstream_createFileStream(qv::osl::safeWriteFile(rec->outFile), DUVO_FILE_WINDOW, &rec->outStream) != QVB_OK) {
    logMasked(g_mask, nullptr, kLogError, "new out stream NG");
    return false;
  }
  duvo_uthSetRenderQuality(session, kRenderQualityEncode);
  rec->width = width;
  rec->height = height;
  rec->state = duvo_render(session, rec->outStream, width, height, kRenderStretch, kOutputJpeg, &rec->iterator);
  return rec->state == QVB_OK && rec->iterator;
}

// The finishing step of an encode: the stream flushed and closed, the
// temporary renamed over the target. The code of the first failure, the
// temporary then removed.
DRESULT commitEncode(ITEROBJ* rec) {
  duvo_destroyIterator(rec->iterator);
  rec->iterator = nullptr;
  DRESULT r = dtstream_writeFlush(rec->outStream);
  dtstream_destroy(rec->outStream);
  rec->outStream = nullptr;
  qv::osl::SafeWrite* file = rec->outFile;
  rec->outFile = nullptr;
  if (r == QVB_OK) return qv::osl::safeWriteCommit(file);
  qv::osl::safeWriteDiscard(file);
  return r;
}

}  // namespace


// ---- decoding -----------------------------------------------------------------------------------

jint Quorvex_decodeIterate(JNIEnv*, jobject, jint h, jlong budget) {
  jint code = kIterOk;
  ITEROBJ* rec = lookupRecord(h, &code);
  if (!rec) return code;
  // An encode's record (its output stream) is not a decode's.
  if (!rec->source || rec->state != kStateReady || rec->outStream) return kIterBadHandle;
  const StepClock clock(budget);
  if (!rec->iterator) {
    if (isListed(rec)) {
      if (const jint r = startListedPicture(rec); r != kOk) return r;
    }
    if (const jint r = doLoadImage(rec); r != kOk) return r;
    ImageSource* src = rec->mpoCounter > 0 ? rec->secondSource : rec->source;
    DTImage* target = rec->mpoCounter > 0 ? rec->mpoImages[rec->mpoCounter - 1]
                                          : (rec->usePixelBuffer ? rec->bitmapImage : rec->outputImage);
    rec->state = duvo_renderAsRawToBuffer(src->session, target, kRenderStretch, &rec->iterator);
    if (rec->state != QVB_OK || !rec->iterator) {
      logUnmasked(kTagIter, kLogDebug, "[QuorvexIter] Iter NULL");
      duvo_destroyIterator(rec->iterator);
      rec->iterator = nullptr;
      return kFailed;
    }
  }
  while (clock.remaining()) {
    const DRESULT r = duvo_doNextIteration(rec->iterator);
    if (r == QVB_DONE) {
      if (!isListed(rec) || rec->mpoCounter != 1) {
        rec->state = kStateFinished;
        return kIterDecodeDone;
      }
      // The first of a stereo pair: the next call starts the second.
      duvo_destroyIterator(rec->iterator);
      rec->iterator = nullptr;
      rec->state = kStateReady;
      return kOk;
    }
    if (r != QVB_OK) {
      logUnmasked(kTagIter, kLogDebug, "[QuorvexIter] Iter error %d", static_cast<int>(r));
      rec->state = r;
      return kFailed;
    }
  }
  return kOk;
}

SkBitmap* finishDecodeToSkBitmap(JNIEnv* env, ITEROBJ* rec) {
  SkBitmap* bitmap = nullptr;
  DecodeResult result;
  if (doDecodeEnd(rec, &result)) {
    const DTImage* image = result.image;
    const bool is16 = rec->colorDepth == 16;
    const int bpp = is16 ? 2 : 4;
    const uint64_t imageRow = static_cast<uint64_t>(result.width) * bpp;
    bitmap = new (std::nothrow) SkBitmap();
    if (bitmap) {
      bitmap->setConfig(is16 ? SkBitmap::kRGB565Config : SkBitmap::kARGB8888Config, result.width, image->height);
      // The image's rows must hold the bitmap's pixels (the 3-byte pixel
      // buffer of depth 24 does not).
      if (imageRow > image->scanline || static_cast<int>(duvo_pixelByteSize(image->mode)) != bpp ||
          !bitmap->allocPixels()) {
        logMasked(g_mask, nullptr, kLogWarn, "[QuorvexIter] Size not match. %dx%d / %u", bitmap->rowBytes(),
                  image->height, image->buffer ? image->buffer->size : 0u);
        delete bitmap;
        bitmap = nullptr;
      } else {
        bitmap->lockPixels();
        const uint64_t skRow = static_cast<uint64_t>(bitmap->rowBytes());
        copyRows(static_cast<uint8_t*>(bitmap->getPixels()), static_cast<size_t>(skRow), image->buffer->data,
                 image->scanline, static_cast<size_t>(imageRow < skRow ? imageRow : skRow), image->height);
        bitmap->unlockPixels();
        bitmap->pixelRef()->setImmutable();
      }
    }
  }
  releaseResource(env, rec);
  return bitmap;
}

jobject finishDecodeToBitmap(JNIEnv* env, ITEROBJ* rec) {
  SkBitmap* bitmap = finishDecodeToSkBitmap(env, rec);
  if (!bitmap) return nullptr;
  jobject out = GraphicsJNI::createBitmap(env, bitmap, true, nullptr, -1);
  if (!out) delete bitmap;
  return out;
}

jint Quorvex_decodeEndForQuorvexBitmap(JNIEnv* env, jobject, jint h, jint target) {
  if (h == 0 || target == 0) return kIterBadHandle;
  jint code = kIterOk;
  ITEROBJ* rec = lookupRecord(h, &code);
  auto* qb = static_cast<QuorvexBitmap*>(handles().get(static_cast<uint32_t>(target), HandleKind::kQuorvexBitmap));
  if (!rec || !qb) return kIterBadHandle;
  DecodeResult result;
  const bool inPlace = rec->usePixelBuffer && !isListed(rec);
  // Depth 24 has no 3-byte target of the glue's own to copy from: the
  // caller's object stays as it was.
  if (!doDecodeEnd(rec, &result) || (!inPlace && rec->colorDepth == 24)) {
    releaseResource(env, rec);
    return kFailed;
  }
  if (!inPlace) {
    const DTImage* image = result.image;
    QuorvexBitmap& own = rec->bitmap;
    if (!own.allocateBitmap(getQuorvexBitmapPixelFormat(rec->colorDepth), result.width, image->height)) {
      logMasked(g_mask, nullptr, kLogError, "allocate QuorvexBitmap NG");
      return kNoMemory;
    }
    const QuorvexBitmap::BitmapInfo info = own.getBitmapInfo();
    const size_t row = static_cast<size_t>(result.width) * targetPixelBytes(rec->colorDepth);
    copyRows(info.buffer, static_cast<size_t>(info.scanlineBytes), image->buffer->data, image->scanline, row,
             image->height);
  }
  // The record's release frees what the caller's object held before.
  destroyBitmapImage(rec);
  rec->bitmap.swapBitmap(qb);
  releaseResource(env, rec);
  return kOk;
}

// ---- encoding -----------------------------------------------------------------------------------

jint encodeBeginFromSkBitmap(SkBitmap* bitmap, const char* path, jint width, jint height) {
  if (!bitmap || !path) return 0;
  DTImage* image = nullptr;
  if (copyBitmapCorner(*bitmap, width, height, &image) != QVB_OK) return 0;
  const bool is32 = image->mode == kModeRgba;
  ITEROBJ* rec = createIterObj();
  if (!rec) {
    util_destroyImage(image);
    return 0;
  }
  rec->colorDepth = is32 ? 32 : 16;
  rec->outputImage = image;
  if (!doEncodeBegin(rec, image, path, width, height)) {
    releaseResource(nullptr, rec);
    return 0;
  }
  return static_cast<jint>(rec->handle);
}

jint encodeBeginFromQuorvexBitmap(jint bitmapHandle, bool swap, const char* path, jint width, jint height) {
  if (bitmapHandle == 0 || !path || width < 1 || height < 1) return 0;
  auto* qb =
      static_cast<QuorvexBitmap*>(handles().get(static_cast<uint32_t>(bitmapHandle), HandleKind::kQuorvexBitmap));
  if (!qb) return 0;
  const QuorvexBitmap::BitmapInfo given = qb->getBitmapInfo();
  if (!given.buffer || width > given.width || height > given.height) return 0;
  ITEROBJ* rec = createIterObj();
  if (!rec) return 0;
  QuorvexBitmap& own = rec->bitmap;
  // From here every failure hands an exchanged picture back first.
  const auto fail = [&]() {
    destroyBitmapImage(rec);
    if (swap) own.swapBitmap(qb);
    releaseResource(nullptr, rec);
    return 0;
  };
  if (swap) own.swapBitmap(qb);
  else if (!own.copyFrom(qb)) return fail();
  const QuorvexBitmap::BitmapInfo info = own.getBitmapInfo();
  const int bpp = QuorvexBitmap::bytesPerPixel(info.pixelFormat);
  rec->colorDepth = 8 * bpp;
  const int32_t mode = bpp == 4 ? kModeRgba : (bpp == 3 ? kModeRgb : kMode565);
  if (!info.buffer || createBitmapImage(rec, width, height, mode) != QVB_OK) return fail();
  if (!doEncodeBegin(rec, rec->bitmapImage, path, width, height)) return fail();
  return static_cast<jint>(rec->handle);
}

jint Quorvex_encodeBegin(JNIEnv* env, jobject, jobject bitmap, jstring path, jint, jint width, jint height) {
  if (!bitmap || !path) return 0;
  SkBitmap* native = GraphicsJNI::getNativeBitmap(env, bitmap);
  if (!native) return 0;
  const Utf8 chars(env, path);
  return chars.get() ? encodeBeginFromSkBitmap(native, chars.get(), width, height) : 0;
}

jint Quorvex_encodeBeginByQuorvexBitmap(JNIEnv* env, jobject, jint bitmap, jboolean swap, jstring path, jint,
                                        jint width, jint height) {
  if (bitmap == 0 || !path) return 0;
  const Utf8 chars(env, path);
  return chars.get() ? encodeBeginFromQuorvexBitmap(bitmap, swap == JNI_TRUE, chars.get(), width, height) : 0;
}

jint Quorvex_encodeIterate(JNIEnv*, jobject, jint h, jlong budget) {
  jint code = kIterOk;
  ITEROBJ* rec = lookupRecord(h, &code);
  if (!rec) return code;
  if (!rec->iterator) {
    logUnmasked(kTagIter, kLogDebug, "[QuorvexIter] Iter NULL");
    rec->state = kStateNoIterator;
    return kIterBadHandle;
  }
  // A decode's record (no output stream) is left as it is.
  if (!rec->outStream) return kIterBadHandle;
  const StepClock clock(budget);
  while (clock.remaining()) {
    DRESULT r = duvo_doNextIteration(rec->iterator);
    rec->state = r;
    if (r == QVB_DONE) {
      r = commitEncode(rec);
      if (r == QVB_OK) return kIterEncodeDone;
      rec->state = r;
      return kFailed;
    }
    if (r != QVB_OK) {
      logUnmasked(kTagIter, kLogDebug, "[QuorvexIter] Iter error %d", static_cast<int>(r));
      return kFailed;
    }
  }
  return kOk;
}

jint Quorvex_encodeEnd(JNIEnv* env, jobject, jint h) {
  jint code = kIterOk;
  ITEROBJ* rec = lookupRecord(h, &code);
  if (!rec) return code;
  // Only the encode's own temporary goes; the target and a loaded source's
  // path are left alone.
  if (rec->state != kStateFinished && rec->outFile)
    logMasked(g_mask, nullptr, kLogInfo, "Do not finish the iteration. Delete %s.",
              qv::osl::safeWriteTempPath(rec->outFile));
  releaseResource(env, rec);
  return kOk;
}

}  // namespace qv::glue
