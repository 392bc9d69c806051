// The loads of the iteration record: a path, a descriptor, a Java stream or
// a bitmap, at once or in chunks that each return within a time budget;
// then the bytes are opened (Exif thumbnail first, JPS forcing, the MPO
// holder).
//
// What is hard: the stepped reads work on one allocation whose size is
// fixed when it is made, while the file behind a path or descriptor may
// grow or shrink between calls: a read never goes past the allocation, the
// cursor moves by the bytes really read and a read of nothing before the
// end fails. Every call reads one chunk before it looks at the clock, so
// each call progresses however small the budget. JNI: after each Java
// read() the exception is checked before the count, and the bytes come with
// GetByteArrayRegion (pinned elements may be a stale copy).
#include "glue/iteration_load.h"

#include <sys/types.h>

#include <algorithm>
#include <mutex>

#include "glue/bitmap_copy.h"
#include "glue/glue_log.h"
#include "glue/glue_state.h"
#include "glue/java_input.h"
#include "platform/GraphicsJNI.h"
#include "platform/SkBitmap.h"
#include "platform/SkFDStream.h"
#include "qvb/metadata/exif/qvbexif_jpeg.h"
#include "qvf/osil/oslmem.h"

namespace qv::glue {

namespace {

LogMask g_logMask;

jint memoryOr(DRESULT r, jint otherwise) { return r == QVB_E_NO_MEMORY ? kIterNoMemory : otherwise; }

// The InputStream class and its read method, cached once for the process.
struct InputStreamRefs {
  std::once_flag once;
  jclass clazz = nullptr;
  jmethodID read = nullptr;
};

InputStreamRefs& inputStreamRefs() {
  static InputStreamRefs refs;
  return refs;
}

// Wraps a block from oslmem in a buffer record that owns it (null, the
// block freed, without memory).
DTBuffer* adoptBlock(std::uint8_t* block, std::uint32_t size) {
  DTBuffer* buffer = nullptr;
  if (util_createBuffer(0, &buffer) != QVB_OK) {
    oslmem_free(block);
    return nullptr;
  }
  buffer->data = block;
  buffer->size = size;
  return buffer;
}

// The bytes of a stepped read opened: 3 with the state -255, else the
// failure, kept as the state.
jint openSteppedBytes(ITEROBJ* r) {
  const jint code = loadImageFromBuffer(r);
  r->state = code == kIterOk ? kStateReady : code;
  return code == kIterOk ? kIterLoadDone : code;
}

// The bytes collected at once become the record's file bytes and are
// opened, with the state -255.
jint openCollectedBytes(ITEROBJ* r, JavaInput& input) {
  const auto size = static_cast<std::uint32_t>(input.size());
  r->fileBytes = adoptBlock(input.release(), size);
  if (!r->fileBytes) return kIterNoMemory;
  const jint code = loadImageFromBuffer(r);
  if (code == kIterOk) r->state = kStateReady;
  return code;
}

}  // namespace

// A stepped descriptor read: the caller's descriptor (never closed here)
// and the length fixed when the bytes were allocated.
struct DescriptorSource {
  explicit DescriptorSource(int fd) : stream(fd, false) {}
  SkFDStream stream;
};

void destroyDescriptorSource(DescriptorSource* source) { deleteObject(source); }

// ---- opening the bytes ----

namespace {

// The size and progressive flag of the record's source.
jint readSourceSize(ITEROBJ* r) {
  if (!r->source || !r->source->session) return kIterOk;
  DTSize size{};
  const DRESULT result = duvo_getSourceImageSize(r->source->session, &size);
  if (result != QVB_OK) {
    logUnmasked(kTagIter, kLogDebug, "[QuorvexIter] Get size fail");
    return memoryOr(result, kIterOk);
  }
  r->width = size.width;
  r->height = size.height;
  r->progressive = sourceInfoField(r->source, kInfoProgressive) != 0;
  return kIterOk;
}

// A source over a holder, opened; kIterOk with r->source set, or with no
// source when it did not open (unless memory ran out: -5).
jint openSourceOver(ITEROBJ* r, StreamHolder* holder, bool kivoFirst) {
  if (!holder) return kIterNoMemory;
  if (!holder->stream) {
    const DRESULT why = holder->openResult;
    destroyStreamHolder(holder);
    return memoryOr(why, kIterOk);
  }
  ImageSource* source = createImageSource(holder, false);
  if (!source) return kIterNoMemory;
  const DRESULT opened = openImageSource(source, kivoFirst);
  if (opened == QVB_E_NO_MEMORY) {
    destroyImageSource(source);
    return kIterNoMemory;
  }
  r->source = source;
  return kIterOk;
}

// The MPO holder of an MPO source (image information field 30), from the
// same bytes or path. Without one the MPO accessors answer "not an MPO";
// only a lack of memory fails the load.
jint attachMpoHolder(ITEROBJ* r, DTBuffer* bytes, const char* path) {
  if (!r->source || !sourceInfoField(r->source, kInfoMpo)) return kIterOk;
  DRESULT why = QVB_OK;
  r->source->mpo = bytes ? createMpoHolderFromBuffer(bytes, &why) : createMpoHolderFromPath(path, &why);
  return r->source->mpo ? kIterOk : memoryOr(why, kIterOk);
}

// The Exif thumbnail as the source, when asked and present. True when it
// became the source; on false the flag is cleared. *code -5 without memory.
bool openThumbnailFirst(ITEROBJ* r, DRESULT found, DTBuffer* thumbnail, jint* code) {
  *code = kIterOk;
  if (found == QVB_OK && thumbnail) {
    r->thumbnail = thumbnail;
    *code = openSourceOver(r, createBufferStreamHolder(thumbnail, kFormatUnknown), false);
    if (*code == kIterOk && r->source && r->source->session) return true;
    destroyImageSource(r->source);
    r->source = nullptr;
    duvo_destroyBuffer(r->thumbnail);
    r->thumbnail = nullptr;
  } else if (found == QVB_E_NO_MEMORY) {
    *code = kIterNoMemory;
  }
  r->loadFromExifFirst = false;
  return false;
}

}  // namespace

jint loadImageFromBuffer(ITEROBJ* r) {
  jint code = kIterOk;
  if (r->loadFromExifFirst) {
    DTBuffer* thumbnail = nullptr;
    std::uint16_t orientation = 0;
    const DRESULT found = exif_getThumbnailFromBuffer(r->fileBytes, &thumbnail, &orientation);
    if (openThumbnailFirst(r, found, thumbnail, &code)) return readSourceSize(r);
    if (code != kIterOk) return code;
  }
  // Stereo part 3 is the whole picture, found from its header; a part asks
  // for the picture as a side-by-side JPS.
  const std::int32_t format = r->stereoPart == 3 ? kFormatUnknown : kFormatJps;
  code = openSourceOver(r, createBufferStreamHolder(r->fileBytes, format), r->loadFromKivoFirst);
  if (code == kIterOk) code = attachMpoHolder(r, r->fileBytes, nullptr);
  if (code == kIterOk) code = readSourceSize(r);
  return code;
}

// ---- preparing a load ----

jint beginLoad(JNIEnv* env, ITEROBJ* r) {
  if (r->iterator) return kIterBadHandle;
  releaseLoadResources(env, r);
  return kIterOk;
}

jint loadPath(JNIEnv* env, ITEROBJ* r, const char* path, bool iterate) {
  if (const jint busy = beginLoad(env, r); busy != kIterOk) return busy;
  oslmem_free(r->path);
  r->path = copyString(path);
  if (!r->path) return kIterNoMemory;
  if (iterate) {
    std::FILE* file = std::fopen(path, "rb");
    if (!file) return kIterBadArg;
    off_t length = -1;
    if (fseeko(file, 0, SEEK_END) == 0) length = ftello(file);
    if (length < 0 || fseeko(file, 0, SEEK_SET) != 0) {
      std::fclose(file);
      return kIterBadArg;
    }
    if (static_cast<std::uint64_t>(length) > kJavaInputCap ||
        util_createBuffer(static_cast<std::uint32_t>(length), &r->fileBytes) != QVB_OK) {
      r->fileBytes = nullptr;
      std::fclose(file);
      return kIterNoMemory;
    }
    r->file = file;
    r->bytesRead = 0;
    r->readCursor = r->fileBytes->data;
    r->state = kStateReady;
    return kIterOk;
  }
  jint code = kIterOk;
  if (r->loadFromExifFirst) {
    DTBuffer* thumbnail = nullptr;
    std::uint16_t orientation = 0;
    const DRESULT found = exif_getThumbnailFromFile(path, &thumbnail, &orientation);
    if (openThumbnailFirst(r, found, thumbnail, &code)) {
      code = readSourceSize(r);
      if (code == kIterOk) r->state = kStateReady;
      return code;
    }
    if (code != kIterOk) return code;
  }
  StreamHolder* holder = createPathStreamHolder(path, kStreamModeRead);
  if (!holder) return kIterNoMemory;
  if (!holder->stream && holder->openResult == QVB_E_NO_MEMORY) {
    destroyStreamHolder(holder);
    return kIterNoMemory;
  }
  ImageSource* source = createImageSource(holder, false);
  if (!source) return kIterNoMemory;
  r->source = source;
  if (holder->stream && openImageSource(source, r->loadFromKivoFirst) == QVB_E_NO_MEMORY) return kIterNoMemory;
  if ((code = attachMpoHolder(r, nullptr, path)) != kIterOk) return code;
  DTSize size{};
  const DRESULT sized = source->session ? duvo_getSourceImageSize(source->session, &size) : QVB_E_NOT_READY;
  if (sized != QVB_OK) return memoryOr(sized, kIterNullHandle);
  r->width = size.width;
  r->height = size.height;
  r->progressive = sourceInfoField(source, kInfoProgressive) != 0;
  r->state = kStateReady;
  return kIterOk;
}

jint loadDescriptor(JNIEnv* env, ITEROBJ* r, int fd, bool iterate) {
  if (const jint busy = beginLoad(env, r); busy != kIterOk) return busy;
  if (iterate) {
    if (fd < 0) return kIterFailed;
    r->descriptorStream = newObject<DescriptorSource>(fd);
    if (!r->descriptorStream) return kIterNoMemory;
    const std::size_t length = r->descriptorStream->stream.read(nullptr, 0);
    if (length > kJavaInputCap || util_createBuffer(static_cast<std::uint32_t>(length), &r->fileBytes) != QVB_OK) {
      r->fileBytes = nullptr;
      destroyDescriptorSource(r->descriptorStream);
      r->descriptorStream = nullptr;
      return kIterNoMemory;
    }
    r->bytesRead = 0;
    r->readCursor = r->fileBytes->data;
    return kIterOk;
  }
  JavaInput input;
  const DRESULT read = input.readFd(fd);
  if (read != QVB_OK) return memoryOr(read, kIterFailed);
  return openCollectedBytes(r, input);
}

jint loadStream(JNIEnv* env, ITEROBJ* r, jobject stream, bool iterate) {
  if (const jint busy = beginLoad(env, r); busy != kIterOk) return busy;
  if (!iterate) {
    JavaInput input;
    if (input.readStream(env, stream) != QVB_OK) return kIterFailed;
    if (input.size() == 0) {
      logMasked(g_logMask, nullptr, kLogWarn, "buffer size 0");
      return kIterNoMemory;
    }
    return openCollectedBytes(r, input);
  }
  r->streamRef = env->NewGlobalRef(stream);
  if (!r->streamRef) {
    env->ExceptionClear();
    logMasked(g_logMask, nullptr, kLogWarn, "create global ref fail");
    return kIterFailed;
  }
  r->readBuffer = newObject<ReadBuffer>();
  if (!r->readBuffer) return kIterNoMemory;
  jbyteArray array = env->NewByteArray(r->bufferSize);
  if (!array) {
    env->ExceptionClear();
    logMasked(g_logMask, nullptr, kLogWarn, "create read buf fail");
    return kIterNoMemory;
  }
  r->arrayRef = static_cast<jbyteArray>(env->NewGlobalRef(array));
  env->DeleteLocalRef(array);
  if (!r->arrayRef) {
    env->ExceptionClear();
    logMasked(g_logMask, nullptr, kLogWarn, "create global ref fail");
    return kIterNoMemory;
  }
  InputStreamRefs& refs = inputStreamRefs();
  std::call_once(refs.once, [env, &refs] {
    jclass local = env->FindClass("java/io/InputStream");
    if (!local) {
      env->ExceptionClear();
      return;
    }
    refs.read = env->GetMethodID(local, "read", "([B)I");
    if (!refs.read) env->ExceptionClear();
    refs.clazz = static_cast<jclass>(env->NewGlobalRef(local));
    env->DeleteLocalRef(local);
    if (refs.clazz)
      logMasked(g_logMask, nullptr, kLogInfo, "[QuorvexIter] loadFromInputStream - set InputStream as global ref");
  });
  if (!refs.clazz || !refs.read) {
    logMasked(g_logMask, nullptr, kLogError, "[QuorvexIter] loadFromInputStream - find jclass InputStream fail");
    return kIterNoMemory;
  }
  return kIterOk;
}

jint loadBitmap(JNIEnv* env, ITEROBJ* r, SkBitmap* bitmap, jint width, jint height) {
  if (!copyableBitmap(*bitmap, width, height)) return kIterBadArg;
  if (r->iterator) return kIterBadHandle;
  DTImage* image = nullptr;
  const DRESULT copied = copyBitmapCorner(*bitmap, width, height, &image);
  if (copied != QVB_OK) return memoryOr(copied, kIterFailed);
  ImageSource* source = nullptr;
  const DRESULT made = createRawImageSource(image, &source);
  if (made != QVB_OK) {
    logMasked(g_logMask, nullptr, kLogWarn, "error %d", made);
    util_destroyImage(image);
    return memoryOr(made, kIterFailed);
  }
  releaseLoadResources(env, r);
  r->mpoImages[0] = image;
  r->source = source;
  if (const jint code = readSourceSize(r); code != kIterOk) return code;
  r->state = kStateReady;
  return kIterOk;
}

// ---- stepped reads ----

namespace {

// Reads the rest of the record's bytes in chunks through `read` (which
// answers the bytes it read, 0 on an error or at the end of the data).
template <typename Read>
jint readChunks(ITEROBJ* r, jlong budget, Read&& read) {
  const StepClock clock(budget);
  const std::int64_t total = r->fileBytes->size;
  bool first = true;
  while (r->bytesRead < total) {
    if (!first && !clock.remaining()) return kIterOk;
    first = false;
    const std::int64_t want = std::min<std::int64_t>(r->bufferSize, total - r->bytesRead);
    const std::size_t got = read(r->readCursor, static_cast<std::size_t>(want));
    if (got == 0) return kIterFailed;
    r->bytesRead += static_cast<std::int64_t>(got);
    r->readCursor += got;
  }
  return kIterLoadDone;
}

// The end of a stepped read: the file or descriptor let go of, the bytes
// opened.
jint finishRead(ITEROBJ* r, jint read) {
  if (r->file) std::fclose(r->file);
  r->file = nullptr;
  destroyDescriptorSource(r->descriptorStream);
  r->descriptorStream = nullptr;
  if (read != kIterLoadDone) {
    r->state = read;
    return read;
  }
  return openSteppedBytes(r);
}

}  // namespace

jint stepPathRead(ITEROBJ* r, jlong budget) {
  if (!r->file || !r->fileBytes) return kIterFailed;
  std::FILE* file = r->file;
  const jint read =
      readChunks(r, budget, [file](std::uint8_t* to, std::size_t n) { return std::fread(to, 1, n, file); });
  return read == kIterOk ? kIterOk : finishRead(r, read);
}

jint stepDescriptorRead(ITEROBJ* r, jlong budget) {
  if (!r->descriptorStream || !r->fileBytes) return kIterFailed;
  SkFDStream& stream = r->descriptorStream->stream;
  const jint read = readChunks(r, budget, [&stream](std::uint8_t* to, std::size_t n) { return stream.read(to, n); });
  return read == kIterOk ? kIterOk : finishRead(r, read);
}

namespace {

// Reads the stream into the read buffer until its end (3) or the budget
// (0); the failure codes otherwise.
jint readStreamChunks(JNIEnv* env, ITEROBJ* r, jmethodID read, jlong budget) {
  ReadBuffer& buffer = *r->readBuffer;
  // The array's own length: the buffer size may have changed since it was made.
  const jint arrayLength = env->GetArrayLength(r->arrayRef);
  const StepClock clock(budget);
  for (;;) {
    const jint count = env->CallIntMethod(r->streamRef, read, r->arrayRef);
    if (env->ExceptionCheck()) {
      env->ExceptionClear();
      logMasked(g_logMask, nullptr, kLogWarn, "read inputstream error");
      return kIterFailed;
    }
    if (count < 1) return kIterLoadDone;
    if (count > arrayLength) {
      logMasked(g_logMask, nullptr, kLogWarn, "size not match");
      return kIterFailed;
    }
    const std::size_t needed = std::size_t{buffer.size} + static_cast<std::size_t>(count);
    const std::size_t capacity = grownCapacity(buffer.capacity, needed);
    if (capacity == 0) return kIterNoMemory;
    if (capacity != buffer.capacity) {
      std::uint8_t* grown = moveToBlock(buffer.data, buffer.size, capacity);
      if (!grown) return kIterNoMemory;
      buffer.data = grown;
      buffer.capacity = static_cast<std::uint32_t>(capacity);
    }
    env->GetByteArrayRegion(r->arrayRef, 0, count, reinterpret_cast<jbyte*>(buffer.data + buffer.size));
    buffer.size = static_cast<std::uint32_t>(needed);
    if (!clock.remaining()) return kIterOk;
  }
}

}  // namespace

jint stepStreamRead(JNIEnv* env, ITEROBJ* r, jlong budget) {
  InputStreamRefs& refs = inputStreamRefs();
  if (!refs.clazz || !refs.read) return kIterNullHandle;
  if (!r->streamRef || !r->readBuffer || !r->arrayRef) return kIterFailed;
  jint read = readStreamChunks(env, r, refs.read, budget);
  if (read == kIterOk) return kIterOk;
  // The read is over: later calls find it unprepared and leave the state.
  ReadBuffer buffer = *r->readBuffer;
  deleteObject(r->readBuffer);
  r->readBuffer = nullptr;
  if (read == kIterLoadDone && buffer.size == 0) {
    logMasked(g_logMask, nullptr, kLogWarn, "Bufsize 0");
    read = kIterFailed;
  }
  if (read != kIterLoadDone) {
    oslmem_free(buffer.data);
    r->state = read;
    return read;
  }
  r->fileBytes = adoptBlock(buffer.data, buffer.size);
  if (!r->fileBytes) {
    r->state = kIterNoMemory;
    return kIterNoMemory;
  }
  return openSteppedBytes(r);
}

}  // namespace qv::glue
