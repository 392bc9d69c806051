// decode_jpeg: decodes a baseline or progressive JPEG file through the
// sequential decoder into an RGBA picture that fits a display box, and writes it as a PPM
// (.ppm) or PAM (any other name) file, or encodes it again as a baseline
// JPEG (.jpg, .jpeg) at a chosen quality, 4:2:0.
//
//   qv_decode_jpeg input.jpg output.ppm [boxWidth boxHeight]   (default 1024 768)
//   qv_decode_jpeg input.jpg output.jpg [boxWidth boxHeight [quality]]   (default 90)
//
// The picture is reduced by the largest of the decoder's four sizes (1, 1/2,
// 1/4, 1/8) that fits the box, or by 1/8 when none does. Only the library's
// public functions are used: a stream over the file, the baseline or the
// progressive decoder context (whichever the file needs), a bitmap scan
// target over a buffer of one row band, and the decoder object stepped
// until it is done.
//
// What is hard: the picture is never held whole. A frame may claim 65,535 x
// 65,535 pixels, so each band the decoder delivers is converted into the
// band buffer and written out (or handed to the encoder) before the next
// one; sizes are computed in 64 bits and checked before anything is
// allocated. A file whose data ends early (18) is treated like djpeg does:
// the rows decoded so far are kept, the rest is filled with grey, a warning
// names the row where the data ended, and the program succeeds. A
// progressive file cut short decodes from the scans it holds, with a
// warning that names the scans kept.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "qvb/base/dtbitmap/dtbitmap.h"
#include "qvb/base/dtstream/dtstream.h"
#include "qvb/base/qvbcrt.h"
#include "qvb/codecs/jpeg/qvbjpeg/encoder/lojpeg_encoder.h"
#include "qvb/codecs/jpeg/qvbjpeg/header/qvbjpeg_header.h"
#include "qvb/codecs/jpeg/qvbjpeg/progressive/jprog.h"
#include "qvb/codecs/jpeg/qvbjpeg/seqdec/qvbseqdec.h"
#include "qvb/codecs/jpeg/qvbjpeg/seqdec/seqdec_jpeg_baseline.h"
#include "qvb/ipl/pixconv/scanline/qvbscanproc.h"
#include "qvf/base/qvberror.h"
#include "examples/jpeg_open.h"
#include "qvf/osil/oslmem.h"

namespace {

constexpr int32_t kRgba8888 = 0x1004;
constexpr int32_t kUnexpectedEnd = QVB_E_UNEXPECTED_END;
// The band buffer and the encoder's tile are a few rows of the output
// width; the largest frame (65,535 wide) needs 8 MB for 32 rows of RGBA.
constexpr uint64_t kMaxBandBytes = 64ull << 20;

uint32_t fitScale(uint32_t w, uint32_t h, uint32_t boxW, uint32_t boxH) {
  for (uint32_t s : {1u, 2u, 4u, 8u})
    if ((w + s - 1) / s <= boxW && (h + s - 1) / s <= boxH) return s;
  return 8;
}

bool endsWith(const char* s, const char* tail) {
  const size_t n = std::strlen(s), t = std::strlen(tail);
  return n >= t && std::strcmp(s + n - t, tail) == 0;
}

// Where the output rows go, in order, a few at a time.
class RowWriter {
 public:
  virtual ~RowWriter() = default;
  virtual bool begin(uint32_t w, uint32_t h) = 0;
  virtual bool rows(const uint8_t* rgba, uint32_t count) = 0;  // count rows of w RGBA pixels
  virtual bool end() = 0;
};

// PPM (RGB) or PAM (RGBA), written row by row.
class NetpbmWriter final : public RowWriter {
 public:
  NetpbmWriter(const char* path, bool ppm) : path_(path), ppm_(ppm) {}
  ~NetpbmWriter() override {
    if (f_) std::fclose(f_);
  }
  bool begin(uint32_t w, uint32_t h) override {
    w_ = w;
    f_ = std::fopen(path_, "wb");
    if (!f_) return false;
    if (ppm_) {
      rgb_.resize(size_t(w) * 3);
      return std::fprintf(f_, "P6\n%u %u\n255\n", w, h) > 0;
    }
    return std::fprintf(f_, "P7\nWIDTH %u\nHEIGHT %u\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n", w, h) > 0;
  }
  bool rows(const uint8_t* rgba, uint32_t count) override {
    for (uint32_t y = 0; y < count; ++y, rgba += size_t(w_) * 4) {
      if (!ppm_) {
        if (std::fwrite(rgba, 4, w_, f_) != w_) return false;
        continue;
      }
      for (size_t i = 0, j = 0; i < rgb_.size(); i += 3, j += 4) std::memcpy(&rgb_[i], &rgba[j], 3);
      if (std::fwrite(rgb_.data(), 1, rgb_.size(), f_) != rgb_.size()) return false;
    }
    return true;
  }
  bool end() override {
    FILE* f = f_;
    f_ = nullptr;
    return f && std::fclose(f) == 0;
  }

 private:
  const char* path_;
  bool ppm_;
  FILE* f_ = nullptr;
  uint32_t w_ = 0;
  std::vector<uint8_t> rgb_;
};

// Encodes the rows as a baseline JPEG through the library's encoder: ARGB
// tiles one MCU row high, into a memory stream written out at the end.
class JpegWriter final : public RowWriter {
 public:
  JpegWriter(const char* path, int32_t quality) : path_(path), quality_(quality) {}
  ~JpegWriter() override {
    lojpeg_destroyEncoder(e_);
    qvbcrt_destroy(crt_);
    dtstream_destroy(stream_);
    oslmem_free(out_.data);
  }
  bool begin(uint32_t w, uint32_t h) override {
    w_ = w;
    h_ = h;
    DRESULT r = dtstream_createBufferStream(&out_, 0, &stream_);
    if (r == QVB_OK) r = qvbcrt_create(&crt_);
    if (r == QVB_OK) r = lojpeg_createSwEncoder(stream_, &e_);
    if (r == QVB_OK) r = lojpeg_setEncoderDefaultConfig(e_, w, h, quality_, LOJPEG_SAMPLING_420);
    if (r == QVB_OK) lojpeg_setEncoderInputColorMode(e_, LOJPEG_INPUT_ARGB8888);
    if (r == QVB_OK) r = lojpeg_beginEncoding(crt_, e_);
    if (r == QVB_OK) {
      mcuRows_ = lojpeg_getEncoderMcuHeight(e_);
      tile_.resize(size_t(w) * 4 * mcuRows_);
    }
    return report(r);
  }
  bool rows(const uint8_t* rgba, uint32_t count) override {
    for (uint32_t y = 0; y < count; ++y, rgba += size_t(w_) * 4) {
      uint8_t* argb = &tile_[size_t(held_) * w_ * 4];
      for (size_t i = 0; i < size_t(w_) * 4; i += 4) {
        argb[i] = rgba[i + 3];
        std::memcpy(&argb[i + 1], &rgba[i], 3);
      }
      if (++held_ == mcuRows_ && !flush()) return false;
    }
    return true;
  }
  bool end() override {
    if (held_ && !flush()) return false;
    DRESULT r = lojpeg_endEncoding(crt_, e_);
    uint32_t size = 0;
    if (r == QVB_OK) r = dtstream_tell(stream_, &size);
    if (!report(r)) return false;
    FILE* f = std::fopen(path_, "wb");
    bool ok = f && std::fwrite(out_.data, 1, size, f) == size;
    if (f) ok = std::fclose(f) == 0 && ok;
    return ok;
  }

 private:
  bool flush() {
    const LojpegEncoderTile tile = {LOJPEG_INPUT_ARGB8888, w_, held_, {{w_ * 4, tile_.data()}, {0, nullptr}, {0, nullptr}}};
    held_ = 0;
    return report(lojpeg_addIPLFilterBlock(crt_, e_, &tile, w_));
  }
  static bool report(DRESULT r) {
    if (r != QVB_OK) std::fprintf(stderr, "encoding failed (%d)\n", r);
    return r == QVB_OK;
  }
  const char* path_;
  int32_t quality_;
  DTBuffer out_{0, nullptr};
  DTStream* stream_ = nullptr;
  qvbcrt* crt_ = nullptr;
  LojpegEncoder* e_ = nullptr;
  uint32_t w_ = 0, h_ = 0, mcuRows_ = 16, held_ = 0;
  std::vector<uint8_t> tile_;
};

// The scan target the decoder sees: it asks for the chosen scale, lets the
// library's bitmap target convert each delivered band into the band
// buffer, and passes the band's rows on to the writer. Rows never
// delivered (the data ended early) are filled with grey at the end.
class BandTarget {
 public:
  BandTarget(RowWriter* writer, uint32_t scale, uint32_t w, uint32_t h, uint32_t bandRows)
      : writer_(writer), scale_(scale), w_(w), h_(h), bandRows_(bandRows), band_(size_t(w) * 4 * bandRows) {}
  ~BandTarget() {
    qvbscanproc_destroy(proc_);
    qvbscanproc_destroy(inner_);
  }
  DRESULT create() {
    DRESULT r = dtbitmaputil_initFromData(band_.data(), int32_t(w_), int32_t(bandRows_), w_ * 4, kRgba8888, &bitmap_);
    if (r == QVB_OK) r = qvbbitmapscanproc_create(&bitmap_, &inner_);
    if (r == QVB_OK) r = qvbscanproc_create(this, destroy, process, start, nullptr, &proc_);
    return r;
  }
  QvbScanProc* proc() const { return proc_; }
  uint32_t rowsWritten() const { return written_; }
  uint32_t scaleUsed() const { return used_; }
  // Grey for the rows that were never delivered, then the writer's end.
  bool finish() {
    if (failed_) return false;
    std::memset(band_.data(), 128, band_.size());
    for (size_t i = 3; i < band_.size(); i += 4) band_[i] = 255;
    while (written_ < h_) {
      const uint32_t n = h_ - written_ < bandRows_ ? h_ - written_ : bandRows_;
      if (!writer_->rows(band_.data(), n)) return false;
      written_ += n;
    }
    return writer_->end();
  }

 private:
  static void destroy(void*) {}
  static DRESULT start(void* context, uint32_t, uint32_t, uint32_t maxScale, uint32_t sampling, uint32_t* scaleOut) {
    auto* t = static_cast<BandTarget*>(context);
    t->used_ = t->scale_ <= maxScale ? t->scale_ : maxScale;
    *scaleOut = t->used_;
    // The bitmap target sees a picture of exactly one band: no reduction
    // or resampling of its own.
    uint32_t innerScale = 1;
    return t->inner_->start(t->inner_->context, t->w_, t->bandRows_, 1, sampling, &innerScale);
  }
  static DRESULT process(void* context, QvbScanline* collector) {
    auto* t = static_cast<BandTarget*>(context);
    const int32_t at = collector->rowPosition;
    if (at < 0 || uint32_t(at) != t->written_) return QVB_OK;  // bands arrive in order, once each
    const uint32_t rows = uint32_t(collector->planes.height);
    if (rows > t->bandRows_) return QVB_E_BAD_ARG;
    QvbScanline band = *collector;
    band.rowPosition = 0;
    const DRESULT r = t->inner_->process(t->inner_->context, &band);
    if (r != QVB_OK) return r;
    const uint32_t n = t->h_ - t->written_ < rows ? t->h_ - t->written_ : rows;
    if (!t->writer_->rows(t->band_.data(), n)) {
      t->failed_ = true;
      return QVB_E_FILE_WRITE;
    }
    t->written_ += n;
    return QVB_OK;
  }

  RowWriter* writer_;
  uint32_t scale_, w_, h_, bandRows_;
  uint32_t used_ = 0, written_ = 0;
  bool failed_ = false;
  std::vector<uint8_t> band_;
  DTBitmap bitmap_{};
  QvbScanProc* inner_ = nullptr;
  QvbScanProc* proc_ = nullptr;
};

}  // namespace

int main(int argc, char** argv) {
  const bool toJpeg = argc >= 3 && (endsWith(argv[2], ".jpg") || endsWith(argv[2], ".jpeg"));
  if (argc != 3 && argc != 5 && !(argc == 6 && toJpeg)) {
    std::fprintf(stderr, "usage: %s input.jpg output.ppm|output.pam [boxWidth boxHeight]\n", argv[0]);
    std::fprintf(stderr, "       %s input.jpg output.jpg [boxWidth boxHeight [quality]]\n", argv[0]);
    return 2;
  }
  const int32_t quality = argc == 6 ? int32_t(std::strtol(argv[5], nullptr, 10)) : 90;
  if (quality < 1 || quality > 100) {
    std::fprintf(stderr, "the quality must lie in 1..100\n");
    return 2;
  }
  const uint32_t boxW = argc >= 5 ? uint32_t(std::strtoul(argv[3], nullptr, 10)) : 1024;
  const uint32_t boxH = argc >= 5 ? uint32_t(std::strtoul(argv[4], nullptr, 10)) : 768;
  if (boxW == 0 || boxH == 0) {
    std::fprintf(stderr, "the box must not be empty\n");
    return 2;
  }

  SequentialJpeg jpeg;
  if (!openSequentialJpeg(argv[1], &jpeg)) return 1;
  SeqdecJpegProgressiveContext* const progressive = jpeg.progressive;
  void* jpegContext = jpeg.jpegContext();
  qvbjpegHeader* header = jpeg.header();
  DRESULT r = QVB_OK;
  const uint32_t w = qvbjpeg_getHeaderWidth(header), h = qvbjpeg_getHeaderHeight(header);
  const uint32_t scale = fitScale(w, h, boxW, boxH);
  const uint32_t ow = (w + scale - 1) / scale, oh = (h + scale - 1) / scale;
  // One band holds the tallest group a decoder delivers: 16 rows, or an MCU
  // row (up to 32 at full size).
  const uint32_t bandRows = 32;
  const uint64_t bandBytes = uint64_t(ow) * 4 * bandRows;

  int status = 1;
  if (bandBytes > kMaxBandBytes) {
    std::fprintf(stderr, "%s: a %ux%u picture needs a band of %llu bytes, more than this program takes\n", argv[1],
                 ow, oh, static_cast<unsigned long long>(bandBytes));
  } else {
    std::unique_ptr<RowWriter> writer;
    if (toJpeg)
      writer = std::make_unique<JpegWriter>(argv[2], quality);
    else
      writer = std::make_unique<NetpbmWriter>(argv[2], endsWith(argv[2], ".ppm"));
    BandTarget target(writer.get(), scale, ow, oh, bandRows);
    QvbSeqDecoder* decoder = nullptr;
    r = target.create();
    if (r == QVB_OK) r = qvbseqdec_jpegCreate(target.proc(), jpegContext, header, 1, 0, &decoder);
    if (r == QVB_OK && target.scaleUsed() != scale) r = QVB_E_NOT_SUPPORTED;  // the box was computed for it
    if (r == QVB_OK && !writer->begin(ow, oh)) {
      std::fprintf(stderr, "%s: cannot write\n", argv[2]);
      r = QVB_E_FILE_WRITE;
    }
    uint32_t step = QVBSEQDEC_STATUS_AGAIN;
    while (r == QVB_OK && step == QVBSEQDEC_STATUS_AGAIN) {
      if (decoder->preStep) decoder->preStep(decoder);
      r = decoder->decode(decoder, &step);
    }
    qvbseqdec_destroy(decoder);
    const bool cut = r == kUnexpectedEnd;
    // A cut baseline file stops with 18; a cut progressive file decodes from
    // the scans it holds and says so through its context.
    if (cut)
      std::fprintf(stderr, "%s: warning: the data ends early, at output row %u of %u; the rest is grey\n", argv[1],
                   target.rowsWritten(), oh);
    else if (r == QVB_OK && progressive && progressive->truncated)
      std::fprintf(stderr, "%s: warning: the data ends early, after scan %u; the picture lacks the later scans\n",
                   argv[1], progressive->state.scanCount);
    else if (r != QVB_OK && r != QVB_E_FILE_WRITE)
      std::fprintf(stderr, "%s: decoding failed (%d)\n", argv[1], r);
    if (r == QVB_OK || cut) {
      if (target.finish()) {
        std::printf("%s: %ux%u decoded at 1/%u into %ux%u -> %s\n", argv[1], w, h, target.scaleUsed(), ow, oh,
                    argv[2]);
        status = 0;
      } else {
        std::fprintf(stderr, "%s: cannot write\n", argv[2]);
      }
    }
  }
  return status;
}
