// Shared driver of the GIF tests: creates a decoder over some stream, then
// decodes every frame (start, LZW, deinterlace) at the decoder's pixel step,
// each resumable call run by a caller-supplied driver (direct over a buffer
// stream, or through the chunk feed or the starving stream). The result is
// plain data, so runs over different streams compare with ==.
#ifndef QV_TESTS_GIF_TEST_UTIL_H
#define QV_TESTS_GIF_TEST_UTIL_H

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "qvb/base/dtstream/dtstream.h"
#include "qvb/codecs/gif/qvbgif.h"
#include "qvf/base/qvberror.h"
#include "support/chunk_feed.h"
#include "support/paths.h"
#include "support/program_runner.h"

namespace gift {

// Runs one resumable call to its end over the test's stream.
using Driver = std::function<DRESULT(const qvtest::StreamStep&)>;

struct FrameOut {
  DRESULT start = 0;
  DRESULT decode = 0;
  std::uint32_t remaining = 0;
  std::vector<std::uint8_t> indices;  // the first byte of every pixel, display order

  bool operator==(const FrameOut&) const = default;
};

struct GifOut {
  DRESULT create = 0;
  std::string records;  // every field of the header and frame records
  std::vector<FrameOut> frames;

  bool operator==(const GifOut&) const = default;
};

inline std::string describe(const QvbGifDecoder* d) {
  std::ostringstream o;
  const QvbGifHeader* h = d->header;
  o << "v" << h->version << " " << h->width << "x" << h->height << " res" << int(h->colorResolution) << " bpp"
    << int(h->bitsPerPixel) << " ar" << int(h->aspectRatio) << " bg" << int(h->backgroundIndex) << " e"
    << h->globalEntries << " l" << h->globalTableLength << " s" << h->sortFlag << " g" << h->globalTableFlag
    << " compose" << d->compose << " t";
  for (std::uint8_t b : h->globalTable) o << int(b) << ",";
  for (std::uint32_t i = 0; i < qvbgif_getNumberOfFrames(d); ++i) {
    const auto* f = static_cast<const QvbGifFrame*>(util_stackGetAt(d->frames, std::int32_t(i)));
    o << "\n[" << f->left << "," << f->top << "," << f->width << "," << f->height << "] i" << f->interlaced << " s"
      << f->sortFlag << " e" << f->localEntries << " b" << int(f->localBits) << " l" << f->localTableLength << " @"
      << f->dataPosition;
    if (f->localTable)
      for (int k = 0; k < 768; ++k) o << (k ? "," : " lt") << int(f->localTable[k]);
    if (f->control)
      o << " gce" << int(f->control->transparentIndex) << "/" << int(f->control->userInput) << "/"
        << f->control->delay << "/" << f->control->transparencyFlag << "/" << f->control->disposal;
  }
  return o.str();
}

// Decodes frame i (start, LZW, deinterlace) through the driver.
inline FrameOut decodeFrame(qvbcrt* crt, QvbGifDecoder* d, std::uint32_t i, const Driver& drive) {
  FrameOut out;
  const std::uint32_t step = d->compose ? 4 : 1;
  const std::uint32_t w = qvbgif_getFrameWidth(d, i), h = qvbgif_getFrameHeight(d, i);
  std::vector<std::uint8_t> px(std::size_t(w) * h * step + 1, 0xEE);
  out.start = drive([&](DTStream*) { return qvbgif_startLzwDecoding(crt, d, i); });
  if (out.start == QVB_OK || out.start == QVB_E_EMBEDDED_DATA) {
    out.remaining = w * h;
    out.decode = drive([&](DTStream*) { return qvbgif_lzwDecode(crt, d, px.data(), &out.remaining); });
    if (qvbgif_getImageType(d, i)) EXPECT_EQ(qvbgif_deinterlaceImage(d, i, px.data()), QVB_OK);
  }
  EXPECT_EQ(px.back(), 0xEE) << "wrote past the frame";
  for (std::size_t k = 0; k < std::size_t(w) * h; ++k) out.indices.push_back(px[k * step]);
  return out;
}

// Creates a decoder through the driver, records it and decodes every frame.
inline GifOut runGif(const Driver& drive, bool frames = true) {
  GifOut out;
  qvbcrt* crt = nullptr;
  EXPECT_EQ(qvbcrt_create(&crt), QVB_OK);
  QvbGifDecoder* d = nullptr;
  out.create = drive([&](DTStream* s) { return qvbgif_createDecoder(crt, s, &d); });
  if (out.create == QVB_OK && d) {
    out.records = describe(d);
    if (frames)
      for (std::uint32_t i = 0; i < qvbgif_getNumberOfFrames(d); ++i) out.frames.push_back(decodeFrame(crt, d, i, drive));
  }
  qvbgif_destroyDecoder(d);
  qvbcrt_destroy(crt);
  return out;
}

// A buffer stream over the bytes, called directly (never 1537).
inline GifOut runWhole(const std::vector<std::uint8_t>& bytes, bool frames = true) {
  std::vector<std::uint8_t> copy = bytes;
  DTBuffer buf{std::uint32_t(copy.size()), copy.empty() ? nullptr : copy.data()};
  DTStream* s = nullptr;
  EXPECT_EQ(dtstream_createBufferStream(&buf, buf.size, &s), QVB_OK);
  GifOut out = runGif(
      [&](const qvtest::StreamStep& step) {
        const DRESULT r = step(s);
        EXPECT_NE(r, QVB_E_STREAM_MORE_DATA);
        return r;
      },
      frames);
  dtstream_destroy(s);
  return out;
}

// A decoder created over a buffer stream of the bytes, and its registry.
struct Opened {
  explicit Opened(const std::vector<std::uint8_t>& bytes) : copy(bytes) {
    buf = {std::uint32_t(copy.size()), copy.empty() ? nullptr : copy.data()};
    EXPECT_EQ(qvbcrt_create(&crt), QVB_OK);
    EXPECT_EQ(dtstream_createBufferStream(&buf, buf.size, &s), QVB_OK);
    create = qvbgif_createDecoder(crt, s, &d);
  }
  ~Opened() {
    qvbgif_destroyDecoder(d);
    dtstream_destroy(s);
    qvbcrt_destroy(crt);
  }
  Opened(const Opened&) = delete;
  Opened& operator=(const Opened&) = delete;
  FrameOut frame(std::uint32_t i) {
    return decodeFrame(crt, d, i, [this](const qvtest::StreamStep& step) { return step(s); });
  }

  std::vector<std::uint8_t> copy;
  DTBuffer buf{};
  qvbcrt* crt = nullptr;
  DTStream* s = nullptr;
  QvbGifDecoder* d = nullptr;
  DRESULT create = 0;
};

inline std::vector<std::uint8_t> fixture(const std::string& name) {
  return qvtest::readFile(qvtest::fixturePath(name));
}

inline bool haveFixture(const std::string& name) { return std::filesystem::exists(qvtest::fixturePath(name)); }

}  // namespace gift

// Reads a fixture into `var`; a fixture whose tool is missing skips (fails in CI).
#define GIF_FIXTURE(var, name)                                                        \
  if (!::gift::haveFixture(name)) QV_MISSING_ORACLE("fixture " << (name) << " not made (tool missing)"); \
  const std::vector<std::uint8_t> var = ::gift::fixture(name)

#endif
