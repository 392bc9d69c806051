// Collecting a Java stream or descriptor in one block. The stream loop
// fetches each piece with GetByteArrayRegion after an ExceptionCheck; the
// descriptor read sizes the block by the reported length and keeps what
// the read really delivered.
#include "glue/java_input.h"

#include <cstring>

#include "glue/glue_log.h"
#include "glue/glue_state.h"
#include "platform/SkFDStream.h"
#include "qvb/api/duvo_info.h"
#include "qvf/base/qvberror.h"
#include "qvf/osil/oslmem.h"

namespace qv::glue {

namespace {

LogMask g_logMask;

// Pieces of a java.io.InputStream, read into one Java array.
class StreamPieces final : public PieceSource {
 public:
  StreamPieces(JNIEnv* env, jobject stream, jmethodID read, jbyteArray array)
      : env_(env), stream_(stream), read_(read), array_(array) {}

  // Each read overwrites the array from index 0, so copy() must fetch a piece before next() is
  // called again.
  jint next() override {
    const jint count = env_->CallIntMethod(stream_, read_, array_);
    if (env_->ExceptionCheck()) {
      // The count of a read that threw means nothing, so a separate code is returned; -1 would
      // look like a normal end of stream.
      env_->ExceptionClear();
      logMasked(g_logMask, kTagLib, kLogWarn, "read inputstream error");
      return kPieceFailed;
    }
    return count;
  }
  void copy(std::uint8_t* to, jint count) override {
    env_->GetByteArrayRegion(array_, 0, count, reinterpret_cast<jbyte*>(to));
  }

 private:
  JNIEnv* env_;
  jobject stream_;
  jmethodID read_;
  jbyteArray array_;
};

}  // namespace

// A result of 0 can stand for failure because collect() asks for at least one byte.
std::size_t grownCapacity(std::size_t capacity, std::size_t needed) {
  if (needed > kJavaInputCap) return 0;
  if (needed <= capacity) return capacity;
  // With 1 MiB pieces the first needs 1 MiB and gets 0 + 0 + 2 = 2 MiB; the third needs 3 MiB and
  // gets 2 + 2 + 2 = 6 MiB. Both terms are at most the cap, so the sum cannot wrap.
  const std::size_t grown = capacity + (needed & ~(kJavaGrowStep - 1)) + kJavaGrowStep;
  return grown < kJavaInputCap ? grown : kJavaInputCap;
}

std::uint8_t* moveToBlock(std::uint8_t* data, std::size_t size, std::size_t capacity) {
  auto* block = static_cast<std::uint8_t*>(oslmem_alloc(capacity));
  if (!block) return nullptr;
  // On the first growth data is null and size is 0, so the copy is skipped.
  if (size) std::memcpy(block, data, size);
  oslmem_free(data);
  return block;
}

JavaInput::~JavaInput() { clear(); }

void JavaInput::clear() {
  if (record_) {
    // The record only borrows the block. Emptying it first keeps duvo_destroyBuffer from reaching
    // bytes that are freed once, below.
    record_->size = 0;
    record_->data = nullptr;
    duvo_destroyBuffer(record_);
    record_ = nullptr;
  }
  oslmem_free(data_);
  data_ = nullptr;
  size_ = capacity_ = 0;
}

// Starts by dropping earlier input, so pointers got from data() or makeBuffer() are dead after
// this call. A failure part way keeps nothing.
DRESULT JavaInput::collect(PieceSource& source) {
  clear();
  for (;;) {
    const jint count = source.next();
    if (count == PieceSource::kPieceFailed) break;
    // Must follow the kPieceFailed test, which is negative too. A stream that ends at once
    // succeeds with size 0 and no block.
    if (count <= 0) return QVB_OK;
    // A stream class may return any count; one beyond the array would make copy() read outside it.
    if (count > kJavaReadChunk) {
      logMasked(g_logMask, kTagLib, kLogWarn, "size not match");
      break;
    }
    const std::size_t needed = size_ + static_cast<std::size_t>(count);
    const std::size_t capacity = grownCapacity(capacity_, needed);
    if (capacity == 0) {
      logMasked(g_logMask, kTagLib, kLogWarn, "input stream above %zu bytes", kJavaInputCap);
      break;
    }
    if (capacity != capacity_) {
      std::uint8_t* grown = moveToBlock(data_, size_, capacity);
      // The old block is still in data_ here, so the clear() after the loop frees it.
      if (!grown) break;
      data_ = grown;
      capacity_ = capacity;
    }
    source.copy(data_ + size_, count);
    size_ = needed;
  }
  clear();
  return kJavaStreamFailed;
}

DRESULT JavaInput::readStream(JNIEnv* env, jobject stream) {
  clear();
  if (!env || !stream) return kJavaStreamFailed;
  jclass clazz = env->FindClass("java/io/InputStream");
  jmethodID read = clazz ? env->GetMethodID(clazz, "read", "([B)I") : nullptr;
  if (!read) {
    // A failed class or method look-up leaves an exception pending, which must go before
    // DeleteLocalRef's caller makes further JNI calls.
    env->ExceptionClear();
    if (clazz) env->DeleteLocalRef(clazz);
    return kJavaStreamFailed;
  }
  env->DeleteLocalRef(clazz);
  jbyteArray array = env->NewByteArray(kJavaReadChunk);
  if (!array) {
    env->ExceptionClear();
    logMasked(g_logMask, kTagLib, kLogWarn, "create read buf fail");
    return kJavaStreamFailed;
  }
  StreamPieces pieces(env, stream, read, array);
  const DRESULT r = collect(pieces);
  env->DeleteLocalRef(array);
  return r;
}

DRESULT JavaInput::readDescriptor(JNIEnv* env, jobject fd) {
  clear();
  if (!env || !fd) return QVB_E_BAD_ARG;
  const jfieldID field = javaRefs().fdDescriptor.load(std::memory_order_acquire);
  if (!field) return QVB_E_NOT_READY;
  // A closed FileDescriptor holds -1, which readFd turns away.
  return readFd(env->GetIntField(fd, field));
}

DRESULT JavaInput::readFd(int fd) {
  clear();
  if (fd < 0) return QVB_E_BAD_ARG;
  SkFDStream stream(fd, false);
  // A null target with size 0 asks the stream for its length and moves no bytes.
  const std::size_t length = stream.read(nullptr, 0);
  if (length == 0) return QVB_E_CORRUPT;
  if (length > kJavaInputCap) return QVB_E_NO_MEMORY;
  data_ = static_cast<std::uint8_t*>(oslmem_alloc(length));
  if (!data_) return QVB_E_NO_MEMORY;
  capacity_ = length;
  // A short read is accepted: size_ becomes the smaller count while capacity_ stays at the full
  // length.
  size_ = stream.read(data_, length);
  if (size_ == 0) {
    clear();
    return QVB_E_CORRUPT;
  }
  return QVB_OK;
}

DRESULT JavaInput::makeBuffer(DTBuffer** out) {
  if (!out) return QVB_E_BAD_ARG;
  *out = nullptr;
  // A second call reuses the same record and refreshes its fields, so both callers hold one
  // pointer, valid until the next load or the destructor.
  if (!record_) {
    const DRESULT r = duvo_createBuffer(0, &record_);
    if (r != QVB_OK) {
      record_ = nullptr;
      return r;
    }
  }
  record_->data = data_;
  // The cast loses nothing, as both load paths hold size_ to kJavaInputCap, 256 MiB.
  record_->size = static_cast<std::uint32_t>(size_);
  *out = record_;
  return QVB_OK;
}

std::uint8_t* JavaInput::release() {
  // A lent record would keep pointing at a block its new owner may free. Null is also the answer
  // when nothing was collected.
  if (record_) return nullptr;
  std::uint8_t* block = data_;
  data_ = nullptr;
  size_ = capacity_ = 0;
  return block;
}

}  // namespace qv::glue
