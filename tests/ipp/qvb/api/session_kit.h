// Test kit of the session tests: a session opened on a session source the
// test made (what the openers do: allocate, construct, hand the source to
// the cleanup list), streams over fixture bytes, and pixel helpers.
#ifndef QV_TESTS_API_SESSION_KIT_H
#define QV_TESTS_API_SESSION_KIT_H

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "qvb/api/duvo_session_internal.h"
#include "qvb/base/dtbuffer.h"
#include "qvb/base/dtstream/dtstream.h"
#include "qvf/base/qvberror.h"
#include "tests/support/paths.h"
#include "tests/support/program_runner.h"

namespace qvtest {

inline void destroySourceObject(void* source) {
  dtsessionsource_destroy(static_cast<DTSessionSource*>(source));
}

// Opens a session on `source` (taken over, also on failure) reading
// `stream` (destroyed with the session when `ownsStream`).
inline DRESULT openTestSession(DTSessionSource* source, DTStream* stream, bool ownsStream,
                               DTSession** out) {
  using namespace qv::api;
  *out = nullptr;
  DTSession* s = _allocSession();
  if (!s) {
    dtsessionsource_destroy(source);
    if (ownsStream) dtstream_destroy(stream);
    return QVB_E_NO_MEMORY;
  }
  s->source = source;
  s->sourceStream = stream;
  s->ownsSourceStream = ownsStream ? 1 : 0;
  s->sourceRenderResult = QVB_OK;
  DRESULT r = baseapi_cleanupInsertFirst(&s->cleanup, destroySourceObject, source);
  if (r == QVB_OK) r = _genericSessionConstruct(s);
  if (r != QVB_OK) {
    duvo_destroySession(s);
    return r;
  }
  *out = s;
  return QVB_OK;
}

// A buffer stream over a copy of bytes: the stream, and its buffer to free
// after it.
struct BytesStream {
  DTBuffer* buffer = nullptr;
  DTStream* stream = nullptr;
  DRESULT open(const std::vector<std::uint8_t>& bytes) {
    DRESULT r = util_createBuffer(static_cast<std::uint32_t>(bytes.size()), &buffer);
    if (r != QVB_OK) return r;
    if (!bytes.empty()) std::memcpy(buffer->data, bytes.data(), bytes.size());
    r = dtstream_createBufferStream(buffer, 0, &stream);
    if (r != QVB_OK) close();
    return r;
  }
  void close() {
    dtstream_destroy(stream);
    util_destroyBuffer(buffer);
    stream = nullptr;
    buffer = nullptr;
  }
  ~BytesStream() { close(); }
};

// The fixture's bytes, or a visible skip when the fixture tool was missing.
inline bool fixtureExists(const std::string& name) {
  std::FILE* f = std::fopen(fixturePath(name).c_str(), "rb");
  if (f) std::fclose(f);
  return f != nullptr;
}
#define QV_FIXTURE_OR_SKIP(var, name)                                             \
  if (!qvtest::fixtureExists(name)) { QV_MISSING_ORACLE("fixture " + std::string(name) + " missing"); } \
  const std::vector<std::uint8_t> var = qvtest::readFile(qvtest::fixturePath(name))

}  // namespace qvtest

#endif
