// Shared driver of the GIF composition tests: opens a GIF through the
// adapter over a buffer stream (or a caller's stream), selects frames,
// prepares and reads the canvas into ARGB8888 or AYUV4444 bitmaps; and the
// ImageMagick oracle, `convert in.gif -coalesce rgba:-`, frame by frame.
#ifndef QV_TESTS_GIF_COMPOSE_UTIL_H
#define QV_TESTS_GIF_COMPOSE_UTIL_H

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "gif_test_util.h"
#include "qvb/base/dtbitmap/dtbitmap.h"
#include "qvb/base/dtstream/dtstream.h"
#include "qvb/codecs/gif/dtgif_internal.h"
#include "qvf/base/qvberror.h"

namespace gift {

constexpr std::int32_t kModeArgb = 0x4;
constexpr std::int32_t kModeAyuv = 0x40;

// `convert in.gif -coalesce rgba:-`: every frame, W x H x 4 bytes R, G, B, A.
struct Coalesced {
  bool ok = false;
  std::string error;
  std::uint32_t width = 0, height = 0;
  std::vector<std::vector<std::uint8_t>> frames;
};

inline Coalesced coalesce(const std::string& name, std::uint32_t width, std::uint32_t height) {
  Coalesced c;
  c.width = width;
  c.height = height;
  const auto r = qvtest::runProgram({"convert", qvtest::fixturePath(name), "-coalesce", "rgba:-"});
  if (r.exitCode != 0) {
    c.error = r.err;
    return c;
  }
  const std::size_t frame = std::size_t(width) * height * 4;
  if (frame == 0 || r.out.size() % frame != 0) {
    c.error = "coalesced size " + std::to_string(r.out.size()) + " not a multiple of " + std::to_string(frame);
    return c;
  }
  for (std::size_t at = 0; at < r.out.size(); at += frame)
    c.frames.emplace_back(r.out.begin() + std::ptrdiff_t(at), r.out.begin() + std::ptrdiff_t(at + frame));
  c.ok = true;
  return c;
}

// Runs one resumable call to its end (1537 handled by the stream's driver).
using Drive = std::function<DRESULT(const qvtest::StreamStep&)>;

// A GIF opened through the adapter. Every resumable call runs through
// `drive` (direct over the buffer stream by default).
class Anim {
 public:
  explicit Anim(const std::vector<std::uint8_t>& bytes) : copy_(bytes) {
    buf_ = {std::uint32_t(copy_.size()), copy_.empty() ? nullptr : copy_.data()};
    streamResult_ = dtstream_createBufferStream(&buf_, buf_.size, &stream_);
    drive = [this](const qvtest::StreamStep& step) { return step(stream_); };
  }
  ~Anim() {
    qv::gif::composerRelease(&rec_);
    dtstream_destroy(stream_);
  }
  Anim(const Anim&) = delete;
  Anim& operator=(const Anim&) = delete;

  DRESULT open() {
    if (streamResult_ != QVB_OK) return streamResult_;
    DRESULT r = qv::gif::composerInit(&rec_, stream_);
    if (r != QVB_OK) return r;
    r = drive([this](DTStream*) { return qv::gif::composerHeaderStep(&rec_); });
    return r == QVB_DONE ? QVB_OK : r;
  }
  std::uint32_t width() const { return qvbgif_getGlobalImageWidth(rec_.codec); }
  std::uint32_t height() const { return qvbgif_getGlobalImageHeight(rec_.codec); }
  std::uint32_t frames() const { return qvbgif_getNumberOfFrames(rec_.codec); }
  bool argbCanvas() const { return rec_.bytesPerPixel == 4; }

  // Selects frame k and prepares: -255 when the canvas shows it. `onStep`
  // sees the record before every step.
  DRESULT show(std::uint32_t k, const std::function<void(const qv::gif::GifComposer&)>& onStep = {}) {
    rec_.selected = k;
    DRESULT r = qv::gif::composerBeginPrepare(&rec_);
    if (r != QVB_OK) return r;
    for (;;) {
      if (onStep) onStep(rec_);
      r = drive([this](DTStream*) { return qv::gif::composerStep(&rec_); });
      if (r == QVB_DONE) return QVB_OK;
      if (r != QVB_OK) return r;
    }
  }
  DRESULT decodeResult() const { return rec_.decodeResult; }

  // The whole canvas (reduced by factor) in the bitmap mode, rows back to back.
  std::vector<std::uint8_t> read(std::int32_t mode = kModeArgb, std::int32_t factor = 1, DRESULT* result = nullptr) {
    const std::int32_t w = std::int32_t((width() + factor - 1) / factor), h = std::int32_t((height() + factor - 1) / factor);
    return readRect({0, 0, w, h}, mode, factor, result);
  }
  std::vector<std::uint8_t> readRect(DTRect rect, std::int32_t mode, std::int32_t factor, DRESULT* result = nullptr) {
    std::vector<std::uint8_t> px(std::size_t(rect.width) * rect.height * 4, 0xEE);
    DTBitmap bm{};
    bm.mode = mode;
    bm.width = rect.width;
    bm.height = rect.height;
    bm.plane[0] = {std::uint32_t(rect.width) * 4, px.data()};
    const DRESULT r = qv::gif::composerReadCanvas(&rec_, &rect, factor, &bm);
    if (result) *result = r;
    else EXPECT_EQ(r, QVB_OK);
    return px;
  }

  qv::gif::GifComposer& record() { return rec_; }
  DTStream* stream() const { return stream_; }

  Drive drive;

 private:
  std::vector<std::uint8_t> copy_;
  DTBuffer buf_{};
  DTStream* stream_ = nullptr;
  DRESULT streamResult_ = QVB_OK;
  qv::gif::GifComposer rec_{};
};

}  // namespace gift

#endif
