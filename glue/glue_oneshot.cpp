// The shared steps of the one-shot operations (glue_oneshot.h).
#include "glue/glue_oneshot.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "qvb/api/duvo_iterator.h"
#include "qvb/api/duvo_kivo.h"
#include "qvb/api/duvo_open.h"
#include "qvb/codecs/decoder/dtdecoder.h"
#include "qvf/base/qvberror.h"
#include "qvf/osil/oslmem.h"

namespace qv::glue {

namespace {

// Null until setStopHook installs something. The release store there pairs with the acquire load
// in reachStopPoint, so a thread that sees the hook also sees what the installer wrote before it.
std::atomic<StopHook> g_stopHook{nullptr};

// A null flag marks an operation that cannot be cancelled; the short circuit keeps it from being
// dereferenced.
bool cancelled(const CancelFlag* flag) { return flag && consumeCancel(*flag); }

// The glue always asks for the object to be checked against the picture.
constexpr std::uint32_t kVerifyKivo = 1;

// The opening over one source kind.
struct PathSource {
  const char* path;
  DRESULT type(std::int32_t* t) const { return duvo_getImageTypeFromHdrFile(path, t); }
  DRESULT hasKivo(std::uint32_t* has) const { return duvo_hasKivoFromFile(path, has); }
  DRESULT kivo(DTKivo** k) const { return duvo_getKivoFromFile(path, k); }
  DRESULT kivoSession(std::int32_t t, DTKivo* k, DTSession** s) const {
    return duvo_kivoNewSessionWithFile(path, t, k, kVerifyKivo, s);
  }
  DRESULT session(std::int32_t t, DTSession** s) const { return duvo_newSessionWithFile(path, t, s); }
};
// Must offer the same five calls as PathSource, because openFrom is compiled against either one.
struct MemorySource {
  DTBuffer* buffer;
  DRESULT type(std::int32_t* t) const { return duvo_getImageTypeFromHdrMem(buffer, t); }
  DRESULT hasKivo(std::uint32_t* has) const { return duvo_hasKivoFromBuffer(buffer, has); }
  DRESULT kivo(DTKivo** k) const { return duvo_getKivoFromMem(buffer, k); }
  DRESULT kivoSession(std::int32_t t, DTKivo* k, DTSession** s) const {
    return duvo_kivoNewSessionWithBuffer(buffer, t, k, kVerifyKivo, s);
  }
  DRESULT session(std::int32_t t, DTSession** s) const { return duvo_newSessionWithBuffer(buffer, t, s); }
};

// Fills type, kivo and session step by step and cleans up nothing on failure: whatever was opened
// stays in the record, and the caller has to release it with deleteImage, also after a cancel.
template <class Source>
DRESULT openFrom(const Source& src, Image* image, const OpenMessages& msg, LogMask& mask,
                 const CancelFlag* cancel) {
  DRESULT r = src.type(&image->type);
  if (r != QVB_OK) {
    logMasked(mask, kTagLib, kLogError, msg.typeFailed, r);
    return r;
  }
  if (image->type == DTIMAGEFORMAT_JPEG) {
    std::uint32_t has = 0;
    r = src.hasKivo(&has);
    if (r != QVB_OK) {
      logMasked(mask, kTagLib, kLogError, msg.hasKivoFailed, r);
      return r;
    }
    if (has) {
      if (msg.logKivoLoad) logMasked(mask, kTagLib, kLogDebug, "Quorvex_LoadImage: load KIVO\n");
      r = src.kivo(&image->kivo);
      if (r != QVB_OK) {
        // Reset so that releaseImage does not destroy a pointer left by a failed call.
        image->kivo = nullptr;
        logMasked(mask, kTagLib, kLogError, msg.getKivoFailed, r);
        return r;
      }
      if (cancelled(cancel)) return QVB_E_RENDER_UNFINISHED;
      r = src.kivoSession(image->type, image->kivo, &image->session);
      // Not fatal, unlike the failures above: the null session sends control to the plain opening
      // below, whose result then replaces r. The kivo object stays in the record until release.
      if (r != QVB_OK) {
        image->session = nullptr;
        logMasked(mask, kTagLib, kLogError, msg.kivoSessionFailed, r);
      }
      if (cancelled(cancel)) return QVB_E_RENDER_UNFINISHED;
    }
  }
  if (!image->session) {
    r = src.session(image->type, &image->session);
    if (r != QVB_OK) {
      image->session = nullptr;
      logMasked(mask, kTagLib, kLogError, msg.sessionFailed, r);
      return r;
    }
  }
  // Comes before the poll, so a cancel raised inside the hook is noticed right here.
  reachStopPoint(StopPoint::kOpened);
  if (cancelled(cancel)) return QVB_E_RENDER_UNFINISHED;
  return QVB_OK;
}

}  // namespace

// Each text is used as a format with one DRESULT argument, so it must keep exactly one integer
// conversion. Both source kinds share these texts, so a memory load also logs the file call's
// name.
const OpenMessages kLoadOpenMessages{
    "Quorvex_LoadImage:  duvo_getImageTypeFromHdrFile fail %x\n", "Quorvex_LoadImage:  duvo_hasKivoFromFile fail %x\n",
    "Quorvex_LoadImage:  getkivo fail %x\n", "Quorvex_LoadImage:  duvo_kivoNewSessionWithFile %d\n",
    "Quorvex_LoadImage:  duvo_newSessionWithFile %d\n", true};
const OpenMessages kHqOpenMessages{
    "decode_thead:  duvo_getImageTypeFromHdrFile fail %x\n", "decode_thead:  duvo_hasKivoFromFile fail %x\n",
    "decode_thead:  getkivo fail %x\n", "decode_thead:  duvo_kivoNewSessionWithFile %d",
    "decode_thead:  duvo_newSessionWithFile %d\n", false};

// The record lives in an oslmem block, so it has to end in deleteImage, never in a plain delete.
Image* newImage() {
  void* block = oslmem_alloc(sizeof(Image));
  return block ? new (block) Image() : nullptr;
}

// Goes from dependent to dependency: the screen draws into the buffer and belongs to the session,
// and the session may have been opened with the kivo object. Clearing each field lets deleteImage
// follow an earlier release without freeing twice. The record itself survives, which suits one on
// the stack.
void releaseImage(Image* image) {
  if (!image) return;
  duvo_destroyScreen(image->screen);
  image->screen = nullptr;
  oslmem_free(image->buffer.data);
  image->buffer = {0, nullptr};
  duvo_destroySession(image->session);
  image->session = nullptr;
  duvo_destroyKivo(image->kivo);
  image->kivo = nullptr;
}

void deleteImage(Image* image) {
  if (!image) return;
  releaseImage(image);
  image->~Image();
  oslmem_free(image);
}

bool takePath(JNIEnv* env, jstring path, char (&out)[kPathBuffer]) {
  // The copy below leaves out the terminator; these zeros supply it, which requires kPathLimit to
  // be smaller than kPathBuffer. The limit counts bytes of modified UTF-8, not characters.
  std::memset(out, 0, sizeof out);
  if (!env || !path) return false;
  const char* chars = env->GetStringUTFChars(path, nullptr);
  if (!chars) {
    // A null result leaves a Java exception pending, and most JNI calls are not allowed until it
    // is cleared.
    env->ExceptionClear();
    return false;
  }
  const std::size_t n = std::strlen(chars);
  const bool ok = n <= kPathLimit;
  if (ok) std::memcpy(out, chars, n);
  env->ReleaseStringUTFChars(path, chars);
  return ok;
}

DRESULT openFromPath(const char* path, Image* image, const OpenMessages& msg, LogMask& mask,
                     const CancelFlag* cancel) {
  return openFrom(PathSource{path}, image, msg, mask, cancel);
}

DRESULT openFromMemory(DTBuffer* buffer, Image* image, const OpenMessages& msg, LogMask& mask,
                       const CancelFlag* cancel) {
  return openFrom(MemorySource{buffer}, image, msg, mask, cancel);
}

DRESULT createScreenInto(Image* image, std::int32_t width, std::int32_t height, const DepthConfig& depth) {
  // Computed in 64 bits: 40,000 x 30,000 at 4 bytes is 4,800,000,000 and is refused, where 32 bits
  // would wrap to 505,032,704. A side of 0 or less gives size 0, so nothing is allocated and
  // duvo_createScreen judges the sides.
  const std::uint64_t size = static_cast<std::uint64_t>(width > 0 ? width : 0) *
                             static_cast<std::uint64_t>(height > 0 ? height : 0) *
                             static_cast<std::uint64_t>(depth.pixelBytes);
  if (size > UINT32_MAX) return QVB_E_NO_MEMORY;
  if (size > 0) {
    image->buffer.data = static_cast<std::uint8_t*>(oslmem_alloc(static_cast<std::size_t>(size)));
    if (!image->buffer.data) return QVB_E_NO_MEMORY;
    image->buffer.size = static_cast<std::uint32_t>(size);
  }
  // The record keeps the pixels even when this fails; releaseImage frees them.
  const DRESULT r = duvo_createScreen(image->session, width, height, depth.duvoConfig, &image->buffer, &image->screen);
  if (r != QVB_OK) image->screen = nullptr;
  return r;
}

// The caller owns the result until it is handed to Java, and must delete it if that fails.
SkBitmap* newSkiaBitmap(const DepthConfig& depth, std::int32_t width, std::int32_t height) {
  auto* bitmap = new (std::nothrow) SkBitmap();
  if (!bitmap) return nullptr;
  bitmap->setConfig(static_cast<SkBitmap::Config>(depth.skiaConfig), width, height, 0);
  if (!bitmap->allocPixels(nullptr, nullptr)) {
    delete bitmap;
    return nullptr;
  }
  return bitmap;
}

void copyRows(SkBitmap* to, const std::uint8_t* from, std::uint32_t stride, std::int32_t rows) {
  auto* dst = static_cast<std::uint8_t*>(to->getPixels());
  if (!dst || !from) return;
  const std::size_t rowBytes = static_cast<std::size_t>(to->rowBytes());
  // The two row lengths may differ: with a stride of 202 and rowBytes of 204, 202 bytes are copied
  // and the last 2 stay untouched. Rows are limited by the target only, so the caller must not ask
  // for more than the source holds.
  const std::size_t n = std::min<std::size_t>(stride, rowBytes);
  rows = std::min(rows, to->height());
  for (std::int32_t y = 0; y < rows; ++y)
    std::memcpy(dst + static_cast<std::size_t>(y) * rowBytes, from + static_cast<std::size_t>(y) * stride, n);
}

// Takes over the iterator and destroys it on every path. A null one counts as finished. The loop
// goes on while a step returns QVB_OK; QVB_DONE or an error ends it. Since the flag is polled
// before a step, a cancel arriving during the last one does not undo a finished render.
DRESULT runIterator(DTIterator* iterator, CancelFlag flag) {
  if (!iterator) return QVB_DONE;
  DRESULT last = QVB_OK;
  while (last == QVB_OK) {
    reachStopPoint(StopPoint::kRenderStep);
    if (consumeCancel(flag)) {
      duvo_abortIterator(iterator);
      last = QVB_E_RENDER_UNFINISHED;
      break;
    }
    last = duvo_doNextIteration(iterator);
  }
  duvo_destroyIterator(iterator);
  return last;
}

// Null removes the hook, though a thread that has already loaded the old one may still call it.
void setStopHook(StopHook hook) { g_stopHook.store(hook, std::memory_order_release); }

void reachStopPoint(StopPoint point) {
  if (StopHook hook = g_stopHook.load(std::memory_order_acquire)) [[unlikely]]
    hook(point);
}

}  // namespace qv::glue
