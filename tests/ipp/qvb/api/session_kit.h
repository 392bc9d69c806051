// Test kit of the session tests: a session opened on a session source the
// test made (what the openers do: allocate, construct, hand the source to
// the cleanup list), streams over fixture bytes, and pixel helpers.
#ifndef QV_TESTS_API_SESSION_KIT_H
#define QV_TESTS_API_SESSION_KIT_H

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "qvb/api/duvo_session_internal.h"
#include "qvb/base/dtbuffer.h"
#include "qvb/base/dtstream/dtstream.h"
#include "qvb/codecs/decoder/dtdecoder_registry.h"
#include "qvb/codecs/jpeg/randomaccess/lojpeg_decoder.h"
#include "qvb/ipl/sources/iplsrc.h"
#include "qvf/base/qvberror.h"
#include "tests/support/alloc_sweep.h"
#include "tests/support/paths.h"
#include "tests/support/program_runner.h"

namespace qvtest {

// A w x h RGB picture: red ramps across, green down, blue ripples with
// frequencies fx across and fy down, so that every placement error shows.
inline std::vector<std::uint8_t> rampPattern(int w, int h, double fx, double fy) {
  std::vector<std::uint8_t> rgb(std::size_t(w) * h * 3);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      std::uint8_t* p = &rgb[(std::size_t(y) * w + x) * 3];
      p[0] = std::uint8_t(255 * x / (w - 1));
      p[1] = std::uint8_t(255 * y / (h - 1));
      p[2] = std::uint8_t(128 + 100 * std::sin(x * fx) * std::cos(y * fy));
    }
  return rgb;
}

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

// A 16 x 8 picture of colour (10, 20, 30) for the filter kind.
inline constexpr IPLSrcColorParams kColourPicture{16, 8, {0, 10, 20, 30}};

inline DRESULT openColourSession(DTSession** out) {
  DTSessionSource* s = nullptr;
  const DRESULT r = dtsessionsourcefilter_create(IPLSrcColor_Construct, &kColourPicture, &s);
  return r != QVB_OK ? r : openTestSession(s, nullptr, false, out);
}

// A decoder object of subsystem 8 over a stream, from a format's factory
// (the JPEG adapter's by default).
inline DRESULT createDecoderOn(DTStream* stream, DTDecoder** out,
                                 DTCreateDecoderFactoryFn makeFactory = dtlojpeg_createDecoderFactory) {
  DTDecoderFactory* factory = nullptr;
  DRESULT r = makeFactory(&factory);
  if (r != QVB_OK) return r;
  r = dtdecoderfactory_createDecoder(factory, stream, out);
  dtdecoderfactory_destroy(factory);
  return r;
}

// The lojpeg context of a lojpeg source (null for other kinds).
inline DTSessionSourceLojpeg* lojpegContextOf(DTSessionSource* source) {
  void* ctx = nullptr;
  if (dtsessionsource_interfaceContext(source, DTSESSIONSOURCELOJPEG_IID, &ctx) != QVB_OK) return nullptr;
  return static_cast<DTSessionSourceLojpeg*>(ctx);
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

// The preview part of a Kivo hand-over record, as the Kivo reader fills it:
// a buffer with the preview JPEG, a stream over it and its decoder.
inline DRESULT fillPreviewHandover(const std::vector<std::uint8_t>& preview, DTKivoHandover* k) {
  DRESULT r = util_createBuffer(static_cast<std::uint32_t>(preview.size()), &k->previewBuffer);
  if (r != QVB_OK) return r;
  std::memcpy(k->previewBuffer->data, preview.data(), preview.size());
  r = dtstream_createBufferStream(k->previewBuffer, 0, &k->previewStream);
  if (r == QVB_OK) r = lojpeg_createDecoder(k->previewStream, nullptr, 0, &k->previewDecoder);
  return r;
}

// The allocation sweep over a constructor: every failure gives 6, leaves
// the out-parameter null and leaks nothing. Returns the allocations made.
template <class T, class Make, class Destroy>
std::uint32_t sweepCreation(Make&& make, Destroy&& destroy) {
  return allocFailSweep([&] {
    T* object = nullptr;
    const DRESULT r = make(&object);
    if (r != QVB_OK) EXPECT_EQ(object, nullptr);
    destroy(object);
    return r;
  });
}

// A lojpeg source over a copy of bytes, with its context.
struct LojpegSourceOn {
  BytesStream in;
  DTSessionSource* source = nullptr;
  DTSessionSourceLojpeg* context = nullptr;
  DRESULT open(const std::vector<std::uint8_t>& bytes) {
    DRESULT r = in.open(bytes);
    if (r == QVB_OK) r = dtsessionsourcelojpeg_create(in.stream, &source);
    if (r == QVB_OK) context = lojpegContextOf(source);
    return r;
  }
  ~LojpegSourceOn() { dtsessionsource_destroy(source); }
};

}  // namespace qvtest

#endif
