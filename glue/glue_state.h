// Process-wide state of the glue: the colour-depth configuration, the
// display box, the cancel flags of the one-shot operations, work_mutex and
// the Java class and field references cached by nativeBegin.
//
// What is hard: every part is written by one Java thread and read by others.
// The depth is one atomic word from which the four configuration values are
// derived, and an operation takes one snapshot at its start, so a depth
// switch in the middle can never pair a 4-byte buffer with a 2-byte bitmap.
// The display box is one atomic word too. work_mutex is statically
// initialised and never destroyed.
#ifndef QV_GLUE_STATE_H
#define QV_GLUE_STATE_H

#include <jni.h>
#include <pthread.h>

#include <atomic>
#include <cstdint>

namespace qv::glue {

// The configuration an operation works with, taken once at its start.
struct DepthConfig {
  std::int32_t depth;        // 16 or 32
  std::int32_t skiaConfig;   // 4 or 6
  std::int32_t duvoConfig;   // 0x21 or 0x1004
  std::int32_t pixelBytes;   // 2 or 4
  bool is32Bit;
};

// The configuration of a depth; false for a depth other than 16 and 32.
bool depthConfigOf(std::int32_t depth, DepthConfig* out);
DepthConfig depthSnapshot();
// Sets the depth and the exported globals together; false (nothing changed)
// for an unsupported depth.
bool setDepth(std::int32_t depth);

// The display box as OnConfigChange stored it: the low 16 bits of each
// value, read back signed. Default 320 x 480.
struct DisplayBox {
  std::int16_t width;
  std::int16_t height;
};
DisplayBox displayBox();
void setDisplayBox(jint width, jint height);
// True when both sides are at least 1; the loads refuse a box that is not.
inline bool displayBoxUsable(DisplayBox b) { return b.width >= 1 && b.height >= 1; }

// Cancel requests of LoadImage, DecodeHQImage and DecodeHQImageStream.
enum class CancelFlag { kLoadImage, kDecodeHQ, kDecodeHQStream };
void requestCancel(CancelFlag f);
void clearCancel(CancelFlag f);
// True when the flag was set; it is cleared (the poll consumes it).
bool consumeCancel(CancelFlag f);

// Guards the pixel copy into Java bitmaps.
pthread_mutex_t& workMutex();

// The references and field ids of nativeBegin. Each is published with a
// release store and read with an acquire load; a second nativeBegin
// overwrites them (the old global references are kept alive, since another
// thread may still be using them).
struct JavaRefs {
  std::atomic<jclass> bitmapClass{nullptr};
  std::atomic<jfieldID> bitmapNative{nullptr}, bitmapWidth{nullptr}, bitmapHeight{nullptr};
  std::atomic<jclass> imageInfoClass{nullptr};
  std::atomic<jfieldID> infoNative{nullptr}, infoCorrupt{nullptr}, infoGif{nullptr}, infoGifFrame{nullptr},
      infoOtherDecoder{nullptr}, infoWidth{nullptr}, infoHeight{nullptr}, infoVideo{nullptr};
  std::atomic<jclass> rectClass{nullptr};
  std::atomic<jfieldID> rectLeft{nullptr}, rectTop{nullptr}, rectRight{nullptr}, rectBottom{nullptr};
  std::atomic<jclass> fdClass{nullptr};
  std::atomic<jfieldID> fdDescriptor{nullptr};
};
JavaRefs& javaRefs();

// The Java class paths and the FileDescriptor field of this build.
inline constexpr const char* kLibClassPath = "com/zyn/tarvimo/kelmo/util/QuorvexLib2";
inline constexpr const char* kImageInfoClassPath = "com/zyn/tarvimo/kelmo/util/QuorvexLib2$KelmoImage";
// "descriptor" on the handset, "fd" on the host JDK (a build setting).
extern const char* const kFdFieldName;

// The JNI version the glue asks for and reports.
inline constexpr jint kJniVersion = 0x10004;

}  // namespace qv::glue

#endif
