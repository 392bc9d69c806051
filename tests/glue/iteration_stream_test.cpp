// Java-stream loads of the iteration record over a small JNI environment of
// their own (InputStream.read into a byte array, global references, pending
// exceptions), so that they run on targets without a JVM and under the
// allocation sweep: at once and stepped give the stream's bytes; a throwing
// read gives -1 with nothing left pending; an empty stream -5 at once and
// -1 stepped; every failing allocation gives -5 and leaks neither memory
// nor a global reference.
#include <gtest/gtest.h>
#include <jni.h>

#include <algorithm>
#include <cstdarg>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "glue/iteration_load.h"
#include "glue/iteration_record.h"
#include "glue/natives.h"
#include "support/alloc_sweep.h"
#include "support/paths.h"
#include "support/program_runner.h"

namespace {

using namespace qv::glue;

// A Java InputStream: its bytes, at most `perRead` of them a read, a read
// that throws once `throwAt` bytes have been given.
struct FakeStream {
  std::vector<std::uint8_t> bytes;
  std::size_t at = 0;
  std::size_t perRead = SIZE_MAX;
  std::size_t throwAt = SIZE_MAX;
};

class StreamJni {
 public:
  StreamJni() {
    fns_.FindClass = [](JNIEnv* e, const char* name) -> jclass {
      StreamJni& j = of(e);
      j.enter();
      if (std::strcmp(name, "java/io/InputStream") != 0) {
        j.pending = true;
        return nullptr;
      }
      ++j.localRefs;
      return reinterpret_cast<jclass>(&j.classToken_);
    };
    fns_.GetMethodID = [](JNIEnv* e, jclass, const char* name, const char* sig) -> jmethodID {
      StreamJni& j = of(e);
      j.enter();
      if (std::strcmp(name, "read") != 0 || std::strcmp(sig, "([B)I") != 0) return nullptr;
      return reinterpret_cast<jmethodID>(&j.methodToken_);
    };
    fns_.ExceptionCheck = [](JNIEnv* e) -> jboolean { return of(e).pending ? JNI_TRUE : JNI_FALSE; };
    fns_.ExceptionClear = [](JNIEnv* e) { of(e).pending = false; };
    fns_.DeleteLocalRef = [](JNIEnv* e, jobject) { --of(e).localRefs; };
    // The InputStream class is kept for the process; other references count.
    fns_.NewGlobalRef = [](JNIEnv* e, jobject o) -> jobject {
      StreamJni& j = of(e);
      j.enter();
      if (o != reinterpret_cast<jobject>(&j.classToken_)) ++j.globalRefs;
      return o;
    };
    fns_.DeleteGlobalRef = [](JNIEnv* e, jobject) { --of(e).globalRefs; };
    fns_.NewByteArray = [](JNIEnv* e, jsize n) -> jbyteArray {
      StreamJni& j = of(e);
      j.enter();
      if (n < 0 || j.failArrays) {
        j.pending = true;  // OutOfMemoryError
        return nullptr;
      }
      j.arrays_.push_back(std::make_unique<std::vector<std::uint8_t>>(static_cast<std::size_t>(n)));
      ++j.localRefs;
      return reinterpret_cast<jbyteArray>(j.arrays_.back().get());
    };
    fns_.GetArrayLength = [](JNIEnv* e, jarray a) -> jsize {
      of(e).enter();
      return static_cast<jsize>(reinterpret_cast<std::vector<std::uint8_t>*>(a)->size());
    };
    fns_.GetByteArrayRegion = [](JNIEnv* e, jbyteArray a, jsize start, jsize n, jbyte* to) {
      of(e).enter();
      const auto& v = *reinterpret_cast<std::vector<std::uint8_t>*>(a);
      ASSERT_LE(std::size_t(start) + std::size_t(n), v.size());
      std::memcpy(to, v.data() + start, static_cast<std::size_t>(n));
    };
    fns_.CallIntMethodV = [](JNIEnv* e, jobject o, jmethodID, va_list args) -> jint {
      StreamJni& j = of(e);
      j.enter();
      auto& s = *reinterpret_cast<FakeStream*>(o);
      auto& array = *reinterpret_cast<std::vector<std::uint8_t>*>(va_arg(args, jbyteArray));
      if (s.at >= s.throwAt) {
        j.pending = true;  // IOException
        return 0;
      }
      if (s.at >= s.bytes.size()) return -1;
      const std::size_t n = std::min({array.size(), s.perRead, s.bytes.size() - s.at, s.throwAt - s.at});
      std::memcpy(array.data(), s.bytes.data() + s.at, n);
      s.at += n;
      return static_cast<jint>(n);
    };
    holder_.env.functions = &fns_;
    holder_.owner = this;
  }

  JNIEnv* env() { return &holder_.env; }
  jobject stream(FakeStream& s) { return reinterpret_cast<jobject>(&s); }

  bool pending = false;
  bool failArrays = false;
  int callsWithPendingException = 0;
  int globalRefs = 0;
  int localRefs = 0;

 private:
  struct Holder {
    JNIEnv env;
    StreamJni* owner;
  };
  static StreamJni& of(JNIEnv* e) { return *reinterpret_cast<Holder*>(e)->owner; }
  void enter() {
    if (pending) ++callsWithPendingException;
  }

  JNINativeInterface_ fns_{};
  Holder holder_{};
  int classToken_ = 0, methodToken_ = 0;
  std::vector<std::unique_ptr<std::vector<std::uint8_t>>> arrays_;
};

std::vector<std::uint8_t> picture() { return qvtest::readFile(qvtest::fixturePath("iter_small_prog.jpg")); }

// A load of `stream` into a new record (released before returning): the
// load's code (for a stepped one, the last step's), the record's bytes,
// width and progressive flag.
struct Loaded {
  jint code = 0;
  std::vector<std::uint8_t> bytes;
  std::int32_t width = 0;
  bool progressive = false;
  int steps = 0;
  jint again = 0;       // one more step after the end
  DRESULT state = 0;    // the state after it
};

Loaded load(StreamJni& jni, FakeStream& stream, bool stepped, jlong budget = 0, std::int32_t chunk = 0) {
  Loaded out;
  ITEROBJ* r = createIterObj();
  if (!r) {
    out.code = kIterNoMemory;
    return out;
  }
  const jint h = static_cast<jint>(r->handle);
  if (chunk) Quorvex_setBufferSize(jni.env(), nullptr, h, chunk);
  out.code = Quorvex_loadFromInputStream(jni.env(), nullptr, h, jni.stream(stream), stepped ? JNI_TRUE : JNI_FALSE);
  while (stepped && out.code == kIterOk && out.steps < 1000000) {
    ++out.steps;
    out.code = Quorvex_loadInputStreamIterate(jni.env(), nullptr, h, budget);
  }
  if (stepped) {
    out.again = Quorvex_loadInputStreamIterate(jni.env(), nullptr, h, budget);
    out.state = r->state;
  }
  if (r->fileBytes && r->fileBytes->data) out.bytes.assign(r->fileBytes->data, r->fileBytes->data + r->fileBytes->size);
  out.width = r->width;
  out.progressive = r->progressive;
  releaseResource(jni.env(), r);
  return out;
}

TEST(IterationStream, AtOnceAndSteppedGiveTheStreamsBytes) {
  const auto jpeg = picture();
  if (jpeg.empty()) QV_MISSING_ORACLE("fixture iter_small_prog.jpg missing (tools?)");
  StreamJni jni;
  struct Case {
    std::size_t perRead;
    std::int32_t chunk;
    jlong budget;
  } cases[] = {{SIZE_MAX, 0, 0}, {1, 4096, 0}, {1, 4096, 100}, {700, 1024, 1}, {SIZE_MAX, 4096, 100}};
  for (const Case& c : cases) {
    for (bool stepped : {false, true}) {
      SCOPED_TRACE(std::to_string(c.perRead) + " a read, chunk " + std::to_string(c.chunk) + (stepped ? " stepped" : ""));
      FakeStream s{jpeg};
      s.perRead = c.perRead;
      const Loaded l = load(jni, s, stepped, c.budget, c.chunk);
      EXPECT_EQ(l.code, stepped ? kIterLoadDone : kIterOk);
      EXPECT_EQ(l.bytes, jpeg);
      EXPECT_EQ(l.width, 40);
      EXPECT_TRUE(l.progressive);
      if (stepped) {
        EXPECT_EQ(l.again, kIterFailed) << "the read is over";
        EXPECT_EQ(l.state, kStateReady) << "and the loaded picture stays ready";
      }
      if (stepped && c.budget == 0 && c.chunk != 0) {
        // One read a call (the clock is looked at after it), then the end.
        const std::size_t per = std::min(c.perRead, std::size_t(c.chunk));
        EXPECT_EQ(l.steps, int((jpeg.size() + per - 1) / per) + 1);
      }
    }
  }
  EXPECT_EQ(jni.callsWithPendingException, 0);
  EXPECT_EQ(jni.globalRefs, 0);
  EXPECT_EQ(jni.localRefs, 0);
}

TEST(IterationStream, ThrowingEmptyAndRefusedStreams) {
  const auto jpeg = picture();
  if (jpeg.empty()) QV_MISSING_ORACLE("fixture iter_small_prog.jpg missing (tools?)");
  StreamJni jni;
  struct Case {
    const char* what;
    std::size_t size, throwAt;
    bool stepped, failArrays;
    jint expected;
  } cases[] = {
      {"throws at once", 500, 100, false, false, kIterFailed},
      {"throws stepped", 500, 100, true, false, kIterFailed},
      {"throws first", 500, 0, true, false, kIterFailed},
      {"empty at once", 0, SIZE_MAX, false, false, kIterNoMemory},
      {"empty stepped", 0, SIZE_MAX, true, false, kIterFailed},
      {"no array stepped", 500, SIZE_MAX, true, true, kIterNoMemory},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeStream s{std::vector<std::uint8_t>(jpeg.begin(), jpeg.begin() + std::ptrdiff_t(c.size))};
    s.throwAt = c.throwAt;
    jni.failArrays = c.failArrays;
    const Loaded l = load(jni, s, c.stepped);
    EXPECT_EQ(l.code, c.expected);
    EXPECT_FALSE(jni.pending) << "nothing left pending";
    EXPECT_EQ(jni.callsWithPendingException, 0);
    EXPECT_EQ(jni.globalRefs, 0);
  }
}

TEST(IterationStream, AllocationSweep) {
  const auto jpeg = picture();
  if (jpeg.empty()) QV_MISSING_ORACLE("fixture iter_small_prog.jpg missing (tools?)");
  for (bool stepped : {false, true}) {
    SCOPED_TRACE(stepped ? "stepped" : "at once");
    StreamJni jni;
    const std::uint32_t allocations = qvtest::allocFailSweep([&]() -> DRESULT {
      FakeStream s{jpeg};
      s.perRead = 300;
      const Loaded l = load(jni, s, stepped, 100, 1024);
      EXPECT_EQ(jni.globalRefs, 0);
      if (l.code == kIterOk || l.code == kIterLoadDone) return l.bytes == jpeg && l.width == 40 ? QVB_OK : QVB_E_CORRUPT;
      // The shared reader of the at-once load answers its own -1 when its
      // block cannot grow.
      if (l.code == kIterNoMemory || (!stepped && l.code == kIterFailed)) return QVB_E_NO_MEMORY;
      return DRESULT(l.code);
    });
    EXPECT_GT(allocations, 10u);
    EXPECT_EQ(jni.callsWithPendingException, 0);
  }
}

}  // namespace
