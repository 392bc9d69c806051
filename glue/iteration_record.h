// The iteration record (ITEROBJ) of the step-by-step API, the objects that
// hold its input (StreamHolder, MpoHolder, ImageSource), the look-up of a
// record from a Java handle, the release of a record and the step clock.
//
// What is hard: a record owns some twenty resources that different natives
// make at different times, and Java may keep its handle after freeing it.
// Handles are ids of the glue's handle table, so a stale or foreign id finds
// no record instead of a freed block; the magic words are kept and checked
// as well. releaseResource frees everything in one fixed order: the running
// iterator first (it may still write into the images), then the MPO stream,
// sources and sessions, then the images, bytes, files and Java references.
// All memory comes from oslmem and no allocation throws.
#ifndef QV_GLUE_ITERATION_RECORD_H
#define QV_GLUE_ITERATION_RECORD_H

#include <jni.h>

#include <cstdint>
#include <cstdio>
#include <new>
#include <utility>

#include "glue/quorvex_bitmap.h"
#include "qvb/api/duvo_info.h"
#include "qvb/api/duvo_session.h"
#include "qvb/base/dtbuffer.h"
#include "qvb/base/dtimage/dtimage.h"
#include "qvb/base/dtiterator.h"
#include "qvb/base/dtstream/dtstream.h"
#include "qvb/metadata/kivo/kivo_storage.h"
#include "qvb/metadata/mpo/dtmposession.h"
#include "qvf/base/qvberror.h"
#include "qvf/osil/oslmem.h"
#include "qvf/osil/oslsafewrite.h"

namespace qv::glue {

// Results of the iteration natives.
inline constexpr jint kIterOk = 0;           // success, or work remains
inline constexpr jint kIterFailed = -1;      // other failure
inline constexpr jint kIterNullHandle = -2;  // handle 0
inline constexpr jint kIterBadHandle = -3;   // no live record, or not ready for the call
inline constexpr jint kIterBadArg = -4;      // argument out of range
inline constexpr jint kIterNoMemory = -5;    // memory exhausted
inline constexpr jint kIterDecodeDone = 1;
inline constexpr jint kIterEncodeDone = 2;
inline constexpr jint kIterLoadDone = 3;

// Record states besides an error code.
inline constexpr DRESULT kStateReady = QVB_OK;       // a load or a step may proceed
inline constexpr DRESULT kStateFinished = QVB_DONE;  // the decode or encode has finished

inline constexpr std::uint32_t kIterMagicFirst = 0x12345678u;
inline constexpr std::uint32_t kIterMagicLast = 0x87654321u;

// Picture formats the record uses (duvo image types).
inline constexpr std::int32_t kFormatJpeg = 1;
inline constexpr std::int32_t kFormatJps = 2;
inline constexpr std::int32_t kFormatUnknown = 11;

// File stream modes of a path StreamHolder.
inline constexpr std::uint32_t kStreamModeRead = 17;
inline constexpr std::uint32_t kStreamModeWrite = 18;

// Read chunk of the stepped loads: default and accepted range.
inline constexpr std::int32_t kDefaultBufferSize = 131072;
inline constexpr std::int32_t kMinBufferSize = 1024;
inline constexpr std::int32_t kMaxBufferSize = 16 * 1024 * 1024;

// Pixel formats by colour depth: the QuorvexBitmap format and the library's
// colour mode (depth 24: 0x38880 / 0x8; 32: 0x148888 / 0x1004; else 16:
// 0x25650 / 0x21).
constexpr std::uint32_t getQuorvexBitmapPixelFormat(std::int32_t depth) {
  return depth == 24 ? android::QuorvexBitmap::kRGB888
                     : depth == 32 ? android::QuorvexBitmap::kARGB8888 : android::QuorvexBitmap::kRGB565;
}
constexpr std::int32_t getQuorvexPixelFormat(std::int32_t depth) {
  return depth == 24 ? 0x8 : depth == 32 ? 0x1004 : 0x21;
}

// ---- the step clock ----

// Milliseconds of a monotonic clock.
std::int64_t getTimeMs();

// The time budget of one stepped call, counted from its construction; a
// negative budget counts as 0.
class StepClock {
 public:
  explicit StepClock(jlong budgetMs) : start_(getTimeMs()), budget_(budgetMs < 0 ? 0 : budgetMs) {}
  std::int64_t elapsed() const { return getTimeMs() - start_; }
  // The elapsed time is past the budget.
  bool exceeded() const { return elapsed() > budget_; }
  // The elapsed time is still below the budget: a budget of 0 allows no
  // step (the stepped reads still read their first chunk).
  bool remaining() const { return elapsed() < budget_; }

 private:
  std::int64_t start_;
  std::int64_t budget_;
};

// ---- input holders ----

// A stream with the format of the picture it holds. A borrowed stream is
// not destroyed with the holder.
struct StreamHolder {
  DTStream* stream = nullptr;
  DRESULT openResult = QVB_E_NOT_READY;
  std::int32_t format = kFormatUnknown;
  bool borrowed = false;
};

// Over a path: the format from the file name (anything but JPS becomes
// unknown, found later from the header); the file stream in `mode`. Null
// without memory; a holder whose file did not open has no stream and its
// openResult says why.
StreamHolder* createPathStreamHolder(const char* path, std::uint32_t mode);
// A buffer stream over `bytes` (not owned; it must outlive the holder).
StreamHolder* createBufferStreamHolder(DTBuffer* bytes, std::int32_t format);
// Over a stream owned by someone else.
StreamHolder* createBorrowedStreamHolder(DTStream* stream, std::int32_t format);
void destroyStreamHolder(StreamHolder* holder);
// The holder's stream sought back to position 0 (null when it has none).
DTStream* holderStream(StreamHolder* holder);

// An MPO session and the holder it was read from.
struct MpoHolder {
  DTMpoSession* session = nullptr;
  StreamHolder* holder = nullptr;
};

// Null on failure (*result says why: 6 without memory, else the session's).
MpoHolder* createMpoHolderFromBuffer(DTBuffer* bytes, DRESULT* result);
MpoHolder* createMpoHolderFromPath(const char* path, DRESULT* result);
void destroyMpoHolder(MpoHolder* mpo);

// A picture to decode (or, for an encode, the session on the pixels).
struct ImageSource {
  StreamHolder* holder = nullptr;
  MpoHolder* mpo = nullptr;
  DTSession* session = nullptr;
  DTImageInfo* info = nullptr;
  DTKivo* kivo = nullptr;
  DRESULT openResult = 0;  // 4 once opening was tried with a known format
  bool borrowedHolder = false;
};

// A source over `holder` (taken over unless `borrowed`); null without
// memory, the holder then destroyed unless borrowed.
ImageSource* createImageSource(StreamHolder* holder, bool borrowed);
// Opens the source: the format from the header when unknown, the Kivo
// object first when asked and present, then the session and its image
// information. Returns the session's result (-255 on success).
DRESULT openImageSource(ImageSource* source, bool kivoFirst);
// A source whose session is made over a raw image (duvo_newSessionWithRaw;
// the image stays the caller's). 3 without an image, 6 without memory.
DRESULT createRawImageSource(DTImage* image, ImageSource** out);
// Destroys the image information, the MPO holder, the session, the holder
// unless borrowed, and the Kivo object.
void destroyImageSource(ImageSource* source);

// An image information field of a source (0 when the source, its
// information or the field is missing).
std::intptr_t sourceInfoField(const ImageSource* source, std::int32_t field);

// ---- the record ----

// Bytes read by a stepped Java-stream load, grown in 2 MiB steps.
struct ReadBuffer {
  std::uint8_t* data = nullptr;
  std::uint32_t size = 0;
  std::uint32_t capacity = 0;
};

// The descriptor of a stepped descriptor load (not closed by the record)
// and the length fixed when the bytes were allocated.
struct DescriptorSource;

struct ITEROBJ {
  std::uint32_t magicFirst = kIterMagicFirst;   // 1
  ImageSource* source = nullptr;                // 2
  ImageSource* secondSource = nullptr;          // 3 the MPO picture being decoded
  StreamHolder* outputStream = nullptr;         // 4 the JPEG file being written
  DTIterator* iterator = nullptr;               // 5
  DTImage* outputImage = nullptr;               // 6 owns its bytes
  DTImage* bitmapImage = nullptr;               // 7 bytes belong to `bitmap`
  std::int32_t width = 0, height = 0;           // 8
  std::int32_t decodeWidth = 0, decodeHeight = 0;  // 9
  std::int32_t preferWidth = 0, preferHeight = 0;  // 10
  DescriptorSource* descriptorStream = nullptr;    // 11
  jobject streamRef = nullptr;                     // 12 global reference
  ReadBuffer* readBuffer = nullptr;                // 13
  jbyteArray arrayRef = nullptr;                   // 14 global reference
  DTBuffer* thumbnail = nullptr;                   // 15
  DTBuffer* fileBytes = nullptr;                   // 16
  std::FILE* file = nullptr;                       // 17
  std::int64_t bytesRead = 0;                      // 18 with the cursor:
  std::uint8_t* readCursor = nullptr;              //    into fileBytes
  DRESULT state = 0;                               // 19
  std::int32_t degree = 0;                         // 20
  std::int32_t scaleType = 0;                      // 21
  std::int32_t stereoPart = 3;                     // 22
  std::int32_t colorDepth = 16;                    // 23
  bool halfHeight = false, halfWidth = false;      // 24
  std::int32_t mpoIndex[2] = {-1, -1};             // 25
  std::int32_t mpoCounter = 0;                     // 26
  StreamHolder* mpoStream = nullptr;               // 27
  DTImage* mpoImages[2] = {nullptr, nullptr};      // 28 own their bytes
  bool progressive = false;                        // 29
  std::int32_t bufferSize = kDefaultBufferSize;    // 30
  bool loadFromExifFirst = false;                  // 31
  bool loadFromKivoFirst = false;
  char* path = nullptr;                            // 32 the source path
  std::int32_t usePixelBuffer = 0;                 // 33
  android::QuorvexBitmap bitmap;                   // 34
  // Beyond the 35 fields: the encoder's target path (kept apart from the
  // source path), the encode's temporary beside the target with the file
  // stream over it (released after the iterator: the stream destroyed, the
  // temporary discarded, never the target), and the record's own handle.
  char* outputPath = nullptr;
  qv::osl::SafeWrite* outFile = nullptr;
  DTStream* outStream = nullptr;
  std::uint32_t handle = 0;
  // Room for the stepped codec's fields (add them here).
  std::uint32_t magicLast = kIterMagicLast;  // 35
};

// The magic words of a live record.
inline bool checkSign(const ITEROBJ* record) {
  return record && record->magicFirst == kIterMagicFirst && record->magicLast == kIterMagicLast;
}

// A new record (constructIterObj) registered in the handle table; null
// without memory or a free handle. Its id is record->handle.
ITEROBJ* createIterObj();
// The record of a handle, or null with *code -2 for 0 and -3 for an id that
// is no live record.
ITEROBJ* lookupRecord(jint handle, jint* code);
// Frees everything the record owns (the iterator first), drops its handle,
// clears the magic words and frees the record. Null is ignored. `env` may
// be null when the record holds no Java references.
void releaseResource(JNIEnv* env, ITEROBJ* record);

// Releases what a previous load made (the iterator, sources, holders, the
// images, bytes, files, stream references) and clears the picture's size
// and flags, leaving the setters' values; used before a new load.
void releaseLoadResources(JNIEnv* env, ITEROBJ* record);

// Frees an image and its bytes, and nulls the pointer.
void destroyOwnedImage(DTImage*& image);
// The bitmap image (field 7) over the embedded buffer's bytes, with the
// buffer's scanline bytes: 3 when the buffer has no pixels or the image
// would not fit in it, 6 without memory. Its two records (image and buffer
// record) count in g_newCount; destroyBitmapImage frees them, never the
// bytes.
DRESULT createBitmapImage(ITEROBJ* record, std::int32_t width, std::int32_t height, std::int32_t mode);
void destroyBitmapImage(ITEROBJ* record);

// A copy of a string from oslmem (null without memory or for null).
char* copyString(const char* text);

// An object built in a block of oslmem (null without memory), and its end.
template <typename T, typename... Args>
T* newObject(Args&&... args) {
  void* block = oslmem_alloc(sizeof(T));
  return block ? new (block) T(std::forward<Args>(args)...) : nullptr;
}
template <typename T>
void deleteObject(T* object) {
  if (!object) return;
  object->~T();
  oslmem_free(object);
}

// decodeEnd of a record whose decode finished (state -254): the Java
// bitmap of the result, or null; the record is released in every case.
// Built with the stepped decode.
jobject finishDecodeToBitmap(JNIEnv* env, ITEROBJ* record);

// Live records (for the tests' leak checks).
std::int32_t liveIterObjCount();

}  // namespace qv::glue

#endif
