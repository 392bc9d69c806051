// Shared driver of the GIF composition tests: opens a GIF through the
// decoder objects over a buffer stream or the seekable starving stream,
// selects frames, prepares and reads the canvas into ARGB8888 or AYUV4444
// bitmaps through the region-decoder wrapper; and the
// ImageMagick oracle, `convert in.gif -coalesce rgba:-`, frame by frame.
#ifndef QV_TESTS_GIF_COMPOSE_UTIL_H
#define QV_TESTS_GIF_COMPOSE_UTIL_H

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "gif_test_util.h"
#include "qvb/base/dtbitmap/dtbitmap.h"
#include "qvb/base/dtstream/dtstream.h"
#include "qvb/base/qvbiterator.h"
#include "qvb/codecs/gif/dtgif.h"
#include "qvb/codecs/gif/dtgif_internal.h"
#include "qvf/base/qvberror.h"
#include "support/starving_stream.h"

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

// A GIF opened through the decoder objects: the registry's factory, the
// header iterator, the adapter record (GIF_DECODER_IID) and one region
// decoder. Every iterator step runs through `drive`: direct over a buffer
// stream, or through the seekable starving stream.
class Anim {
 public:
  explicit Anim(const std::vector<std::uint8_t>& bytes) : copy_(bytes) {
    buf_ = {std::uint32_t(copy_.size()), copy_.empty() ? nullptr : copy_.data()};
    streamResult_ = dtstream_createBufferStream(&buf_, buf_.size, &stream_);
    drive = [this](const qvtest::StreamStep& step) { return step(stream_); };
  }
  Anim(const std::vector<std::uint8_t>& bytes, qvtest::StarveOptions opt)
      : fed_(std::make_unique<qvtest::StarvingStream>(bytes, opt)) {
    stream_ = fed_->stream();
    drive = [this](const qvtest::StreamStep& step) {
      const auto r = fed_->drive(step);
      EXPECT_FALSE(r.stalled);
      return r.result;
    };
  }
  ~Anim() {
    dtregiondec_destroy(rd_);
    dtdecoder_destroy(decoder_);
    dtdecoderfactory_destroy(factory_);
    if (!fed_) dtstream_destroy(stream_);
  }
  Anim(const Anim&) = delete;
  Anim& operator=(const Anim&) = delete;

  // Factory, probe, decoder, header, adapter record, region decoder.
  DRESULT open() {
    if (streamResult_ != QVB_OK) return streamResult_;
    DRESULT r = dtgif_createDecoderFactory(&factory_);
    if (r != QVB_OK) return r;
    std::uint32_t isGif = 0;
    r = drive([&](DTStream* s) { return dtdecoderfactory_canParse(factory_, s, &isGif); });
    if (r != QVB_OK) return r;
    EXPECT_EQ(isGif, 1u);
    r = dtdecoderfactory_createDecoder(factory_, stream_, &decoder_);
    if (r != QVB_OK) return r;
    r = runIterator([&](DTIterator** it) { return dtdecoder_parseHeader(decoder_, it, nullptr); });
    if (r != QVB_OK) return r;
    void* rec = nullptr;
    r = dtdecoder_interfaceContext(decoder_, GIF_DECODER_IID, &rec);
    if (r != QVB_OK) return r;
    gif_ = static_cast<DTGifDecoder*>(rec);
    return dtdecoder_getRegionDec(decoder_, &rd_);
  }
  std::uint32_t width() const { return qvbgif_getGlobalImageWidth(gif_->composer.codec); }
  std::uint32_t height() const { return qvbgif_getGlobalImageHeight(gif_->composer.codec); }
  std::uint32_t frames() const { return qvbgif_getNumberOfFrames(gif_->composer.codec); }
  bool argbCanvas() const { return gif_->composer.bytesPerPixel == 4; }

  // setFrame(k), then the preparation to its end: -255 when the canvas
  // shows frame k. `onStep` sees the record before every step.
  DRESULT show(std::uint32_t k, const std::function<void(const qv::gif::GifComposer&)>& onStep = {}) {
    const DRESULT r = dtgif_setFrame(gif_, k, &delay);
    if (r != QVB_OK) return r;
    return runIterator([&](DTIterator** it) { return dtregiondec_prepare(rd_, it); }, onStep);
  }
  // A preparation of frame k stepped `steps` times, then destroyed (the
  // caller gave up).
  void abandon(std::uint32_t k, int steps) {
    ASSERT_EQ(dtgif_setFrame(gif_, k, nullptr), QVB_OK);
    DTIterator* it = nullptr;
    ASSERT_EQ(dtregiondec_prepare(rd_, &it), QVB_OK);
    for (int i = 0; i < steps; ++i) ASSERT_EQ(drive([&](DTStream*) { return qvbiterator_iterate(it); }), QVB_OK);
    qvbiterator_destroy(it);
  }
  // The region decoder destroyed and made again.
  DRESULT newRegionDecoder() {
    dtregiondec_destroy(rd_);
    rd_ = nullptr;
    return dtdecoder_getRegionDec(decoder_, &rd_);
  }
  DRESULT decodeResult() const {
    DRESULT r = 0;
    EXPECT_EQ(dtregiondec_getDecodeResult(rd_, &r), QVB_OK);
    return r;
  }

  // The whole canvas (reduced by factor) in the bitmap mode, rows back to back.
  std::vector<std::uint8_t> read(std::int32_t mode = kModeArgb, std::int32_t factor = 1, DRESULT* result = nullptr) {
    const std::int32_t w = std::int32_t((width() + factor - 1) / factor);
    const std::int32_t h = std::int32_t((height() + factor - 1) / factor);
    return readRect({0, 0, w, h}, mode, factor, result);
  }
  std::vector<std::uint8_t> readRect(DTRect rect, std::int32_t mode, std::int32_t factor, DRESULT* result = nullptr) {
    std::vector<std::uint8_t> px(std::size_t(rect.width) * rect.height * 4, 0xEE);
    DTBitmap bm{};
    bm.mode = mode;
    bm.width = rect.width;
    bm.height = rect.height;
    bm.plane[0] = {std::uint32_t(rect.width) * 4, px.data()};
    const DRESULT r = dtregiondec_decodeRegion(rd_, &rect, factor, &bm);
    if (result)
      *result = r;
    else
      EXPECT_EQ(r, QVB_OK);
    return px;
  }

  const qv::gif::GifComposer& record() const { return gif_->composer; }
  DTDecoder* decoder() const { return decoder_; }
  DTRegionDecoder* regionDecoder() const { return rd_; }
  DTGifDecoder* gif() const { return gif_; }

  Drive drive;
  std::uint32_t delay = 0;  // what the last show's setFrame reported

 private:
  // Makes an iterator and steps it to its end: -255 when it finished.
  DRESULT runIterator(const std::function<DRESULT(DTIterator**)>& make,
                      const std::function<void(const qv::gif::GifComposer&)>& onStep = {}) {
    DTIterator* it = nullptr;
    DRESULT r = make(&it);
    if (r != QVB_OK) return r;
    do {
      if (onStep && gif_) onStep(gif_->composer);
      r = drive([&](DTStream*) { return qvbiterator_iterate(it); });
    } while (r == QVB_OK);
    qvbiterator_destroy(it);
    return r == QVB_DONE ? QVB_OK : r;
  }

  std::vector<std::uint8_t> copy_;
  DTBuffer buf_{};
  std::unique_ptr<qvtest::StarvingStream> fed_;
  DTStream* stream_ = nullptr;
  DRESULT streamResult_ = QVB_OK;
  DTDecoderFactory* factory_ = nullptr;
  DTDecoder* decoder_ = nullptr;
  DTRegionDecoder* rd_ = nullptr;
  DTGifDecoder* gif_ = nullptr;
};

}  // namespace gift

#endif
