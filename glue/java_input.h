// Whole-picture input from Java: the bytes of a java.io.InputStream or of
// the file behind a java.io.FileDescriptor, collected in one block from the
// library's allocator and lent to a library buffer record.
//
// What is hard: JNI. A read() that throws returns with the exception
// pending, and nothing but ExceptionCheck/ExceptionClear is legal until it
// is cleared, so the check comes right after every call, before the count is
// looked at. The Java array is never "taken": its elements may be a copy that
// does not see later reads, so each piece is fetched with
// GetByteArrayRegion, straight into the growing block. Growth is decided
// before the copy, in size_t, and nothing above kJavaInputCap is accepted
// (the record's size is a 32-bit word). A descriptor's length is only a
// hint: the block is sized by it, but the size kept is what was read.
#ifndef QV_GLUE_JAVA_INPUT_H
#define QV_GLUE_JAVA_INPUT_H

#include <jni.h>

#include <cstddef>
#include <cstdint>

#include "qvb/base/dtbuffer.h"
#include "qvf/base/qvbdefs.h"

namespace qv::glue {

// The stream loads' own failure code (the Part's -1).
inline constexpr DRESULT kJavaStreamFailed = -1;
// Largest input taken in, in bytes.
inline constexpr std::size_t kJavaInputCap = std::size_t{256} << 20;
// The Java array each read() fills, and the growth step of the block.
inline constexpr jint kJavaReadChunk = 1 << 20;
inline constexpr std::size_t kJavaGrowStep = std::size_t{2} << 20;

// The capacity that holds `needed` bytes: `capacity` grown by `needed`
// rounded down to a multiple of kJavaGrowStep, plus one step, and no more
// than kJavaInputCap; 0 when `needed` is above the cap. `capacity` itself
// when it already holds `needed`.
std::size_t grownCapacity(std::size_t capacity, std::size_t needed);
// A block of `capacity` bytes (oslmem_alloc) holding the first `size` bytes
// of `data`, which is then freed; nullptr without memory, `data` kept.
std::uint8_t* moveToBlock(std::uint8_t* data, std::size_t size, std::size_t capacity);

// Where pieces of a stream come from: next() answers the count of the next
// piece (0 or less at the end, kPieceFailed when reading failed, with the
// failure already cleared and logged); copy() then moves that many bytes.
class PieceSource {
 public:
  static constexpr jint kPieceFailed = INT32_MIN;
  virtual jint next() = 0;
  virtual void copy(std::uint8_t* to, jint count) = 0;

 protected:
  ~PieceSource() = default;
};

class JavaInput {
 public:
  JavaInput() = default;
  ~JavaInput();
  JavaInput(const JavaInput&) = delete;
  JavaInput& operator=(const JavaInput&) = delete;

  // Reads the stream to its end: -255, or kJavaStreamFailed for a null
  // stream, a missing read method, a failed array, a throwing read, a count
  // above the array, input above the cap or a block that cannot grow. No
  // Java exception is left pending.
  DRESULT readStream(JNIEnv* env, jobject stream);
  // Reads the file behind the descriptor (left open) from its current
  // position: -255; 3 for a null descriptor, 5 when nativeBegin left the
  // descriptor field unset, 6 above the cap or without memory, 16 when
  // nothing could be read (an empty file, a pipe).
  DRESULT readDescriptor(JNIEnv* env, jobject fd);
  DRESULT readFd(int fd);
  // Collects pieces (readStream's loop, reachable without a JVM).
  DRESULT collect(PieceSource& source);

  // A buffer record (duvo_createBuffer) lent the bytes; this object keeps
  // owning both and empties the record before releasing it. The code of
  // duvo_createBuffer, or -255.
  DRESULT makeBuffer(DTBuffer** out);

  const std::uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }
  // Hands over the block (from oslmem_alloc; free it with oslmem_free) and
  // forgets it. Not allowed while a buffer record is lent the bytes.
  std::uint8_t* release();

 private:
  void clear();
  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
  DTBuffer* record_ = nullptr;
};

}  // namespace qv::glue

#endif
