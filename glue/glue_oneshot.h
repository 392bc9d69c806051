// Steps shared by the one-shot loads, the high-quality decodes and the
// crops: the picture record, opening a session from a path or from memory
// (a JPEG through its Kivo object when it has one), the path rule, Skia
// bitmaps filled from a screen, and the points where a test build may stop
// an operation.
//
// What is hard: ownership on every exit. The picture record owns what it
// points to and releaseImage undoes it in order; a new Skia bitmap exists,
// with its pixels, before anything of the Java bitmap is touched, so that a
// failure leaves the Java side exactly as it was.
#ifndef QV_GLUE_ONESHOT_H
#define QV_GLUE_ONESHOT_H

#include <jni.h>

#include <atomic>
#include <cstdint>

#include "glue/glue_log.h"
#include "glue/glue_state.h"
#include "platform/SkBitmap.h"
#include "qvb/api/duvo_screen.h"
#include "qvb/base/dtiterator.h"
#include "qvb/api/duvo_session.h"
#include "qvb/metadata/kivo/kivo_storage.h"

namespace qv::glue {

// The picture record of a one-shot load.
struct Image {
  std::int32_t width = 0;
  std::int32_t height = 0;
  DTBuffer buffer{0, nullptr};  // the screen's pixels, from oslmem_alloc
  DTSession* session = nullptr;
  std::int32_t type = 0;
  DTKivo* kivo = nullptr;
  DTScreen* screen = nullptr;
};

// A zeroed record from the library's allocator, or null.
Image* newImage();
// Screen, buffer bytes, session, Kivo object, in that order; fields nulled.
void releaseImage(Image* image);
// releaseImage, then the record itself; null accepted.
void deleteImage(Image* image);

// Longest accepted path in bytes of UTF-8, and the buffer it is copied to.
inline constexpr std::size_t kPathLimit = 258;
inline constexpr std::size_t kPathBuffer = 260;
// Copies the path into `out` (zero-filled); false for a null string, no
// characters, or more than kPathLimit bytes.
bool takePath(JNIEnv* env, jstring path, char (&out)[kPathBuffer]);

// The messages of an opening (they differ between the loads and the
// high-quality decodes).
struct OpenMessages {
  const char* typeFailed;
  const char* hasKivoFailed;
  const char* getKivoFailed;
  const char* kivoSessionFailed;
  const char* sessionFailed;
  bool logKivoLoad;  // the debug message "Quorvex_LoadImage: load KIVO\n"
};
extern const OpenMessages kLoadOpenMessages;
extern const OpenMessages kHqOpenMessages;

// A field id of nativeBegin, or null before it was set.
inline jfieldID field(const std::atomic<jfieldID>& f) { return f.load(std::memory_order_acquire); }
// The Java bitmap's width and height field ids are set.
inline bool bitmapFieldsReady() { return field(javaRefs().bitmapWidth) && field(javaRefs().bitmapHeight); }

// Opens image->session (with type and Kivo object) from a path or from
// memory. With a cancel flag, the flag is polled after the Kivo object is
// read, after the Kivo session was tried and after the session is open; a
// set flag ends the opening with 31. The failing call's code otherwise.
DRESULT openFromPath(const char* path, Image* image, const OpenMessages& msg, LogMask& mask,
                     const CancelFlag* cancel);
DRESULT openFromMemory(DTBuffer* buffer, Image* image, const OpenMessages& msg, LogMask& mask,
                       const CancelFlag* cancel);

// A screen buffer of width x height x bytes per pixel in image->buffer, and
// the screen on it: 6 without memory, else duvo_createScreen's code.
DRESULT createScreenInto(Image* image, std::int32_t width, std::int32_t height, const DepthConfig& depth);

// A new Skia bitmap of the snapshot's configuration with allocated pixels,
// or null (the pixel allocation failed).
SkBitmap* newSkiaBitmap(const DepthConfig& depth, std::int32_t width, std::int32_t height);
// Copies `rows` rows of min(stride, rowBytes) bytes from the screen image
// into the bitmap's pixels.
void copyRows(SkBitmap* to, const std::uint8_t* from, std::uint32_t stride, std::int32_t rows);

// Steps an iterator to its end, polling `flag` before each step: -254 when
// the render finished, 31 for a cancel (the iterator is aborted; whatever
// the abort answers, the render did not finish), else the step's code. The
// iterator is destroyed. A null iterator is a finished render.
DRESULT runIterator(DTIterator* iterator, CancelFlag flag);

// Test-build stopping points: a hook set by the test harness is called at
// each, on the operation's thread; null (the default) costs one load.
enum class StopPoint : int { kOpened = 1, kRenderStep = 2 };
using StopHook = void (*)(StopPoint point);
void setStopHook(StopHook hook);
void reachStopPoint(StopPoint point);

}  // namespace qv::glue

#endif
