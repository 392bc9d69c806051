// Harness of the encoder object tests: source pictures, the three input
// forms (ARGB, AYUV, planar YUV) cut into MCU-row tiles, an output stream
// that refuses locks on a schedule, and a whole-picture encode through the
// public functions with every 1537 served by calling again.
#ifndef QV_TESTS_JPEGENC_HARNESS_H
#define QV_TESTS_JPEGENC_HARNESS_H

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "support/paths.h"
#include "qvb/base/dtstream/dtstream.h"
#include "qvb/base/qvbcrt.h"
#include "qvb/codecs/jpeg/qvbjpeg/encoder/lojpeg_encoder.h"
#include "qvf/base/qvberror.h"

namespace enc2 {

using Bytes = std::vector<std::uint8_t>;

// Pixels are packed three bytes each with no row padding, so row y starts at y * width * 3. A
// width of 0 marks a picture that could not be read, and source() tests for it.
struct Rgb {
  int width = 0;
  int height = 0;
  Bytes pixels;  // R, G, B
};

// The shared test photograph, read from its PPM.
inline Rgb readPpm(const std::string& path) {
  Rgb out;
  const Bytes f = qvtest::readFile(path);
  std::size_t p = 0;
  // Skips leading white space, then collects up to the next white space and leaves p on that
  // character. At the end of the data it returns an empty string.
  auto token = [&]() {
    while (p < f.size() && (f[p] == ' ' || f[p] == '\n' || f[p] == '\r' || f[p] == '\t')) ++p;
    std::string t;
    while (p < f.size() && !(f[p] == ' ' || f[p] == '\n' || f[p] == '\r' || f[p] == '\t')) t += char(f[p++]);
    return t;
  };
  // A missing signature, including that of an empty file, returns the picture with width 0.
  if (token() != "P6") return out;
  out.width = std::stoi(token());
  out.height = std::stoi(token());
  // The maximum sample value is read only to step past it; samples are taken as one byte each.
  token();
  // Exactly one white-space byte parts the header from the pixels. Skipping more would swallow
  // leading pixels whose values happen to equal a space or a newline.
  ++p;
  out.pixels.assign(f.begin() + long(p), f.begin() + long(p) + long(out.width) * out.height * 3);
  return out;
}

// A picture of any size from the photograph, tiled with mirroring so the
// content stays natural at every size.
inline Rgb source(int width, int height) {
  // Static, so the photograph is read on the first call only and shared by later ones.
  static const Rgb photo = readPpm(qvtest::testdataPath("jpeg-peer/testorig.ppm"));
  Rgb out;
  out.width = width;
  out.height = height;
  out.pixels.resize(std::size_t(width) * height * 3);
  // Without the photograph the result is a black picture of the requested size. Returning here
  // also keeps fold() from taking a remainder by zero.
  if (photo.width == 0) return out;
  // Mirrors a non-negative v into 0..n-1 with the edge sample repeated: for n = 4, v = 0..7 gives
  // 0 1 2 3 3 2 1 0, and then the pattern starts again.
  auto fold = [](int v, int n) {
    const int m = v % (2 * n);
    return m < n ? m : 2 * n - 1 - m;
  };
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      // Start inside the photograph, where small pictures still hold detail.
      const int sx = fold(x + photo.width / 3, photo.width), sy = fold(y + photo.height / 3, photo.height);
      std::memcpy(&out.pixels[(std::size_t(y) * width + x) * 3], &photo.pixels[(std::size_t(sy) * photo.width + sx) * 3],
                  3);
    }
  return out;
}

// The encoder's own 16.16 colour conversion (to build YCbCr sources).
inline void toYcc(const std::uint8_t* rgb, std::uint8_t* ycc) {
  const int r = rgb[0], g = rgb[1], b = rgb[2];
  // The weights add up to 65536, so white gives exactly 255 and the sum cannot leave the byte
  // range.
  ycc[0] = std::uint8_t((19595 * r + 38470 * g + 7471 * b + 32767) >> 16);
  // The chroma weights add up to 0, so any grey gives 128, the offset held in the upper bits of
  // 0x807fff. Its lower part is 0x7fff and not 0x8000 because pure blue then reaches 0xFFFFFF,
  // which shifts to 255; one more would give 256 and wrap to 0 in the byte.
  ycc[1] = std::uint8_t((32768 * b - 11056 * r - 21712 * g + 0x807fff) >> 16);
  ycc[2] = std::uint8_t((32768 * r - 27440 * g - 5328 * b + 0x807fff) >> 16);
}

inline Bytes yccOf(const Rgb& pic) {
  Bytes out(pic.pixels.size());
  for (std::size_t i = 0; i < pic.pixels.size(); i += 3) toYcc(&pic.pixels[i], &out[i]);
  return out;
}

enum class Input { kArgb, kAyuv, kPlanar };

// The picture as the encoder takes it: 32-bit pixels, or planes (chroma
// averaged with rounding over 2 x 1 or 2 x 2, half size rounded up).
struct Prepared {
  // encode() chooses between packed and planar input by whether px is empty, so only one of the
  // two groups may be filled.
  std::uint32_t mode = 0;
  int width = 0, height = 0;
  Bytes px;             // 32-bit modes
  Bytes y, u, v;        // planar
  std::uint32_t cw = 0, ch = 0;
};

// The sampling matters only for planar input, where any value other than 4:2:0 yields 4:2:2
// planes.
inline Prepared prepare(const Rgb& pic, Input in, std::uint32_t sampling) {
  Prepared p;
  p.width = pic.width;
  p.height = pic.height;
  const std::size_t n = std::size_t(pic.width) * pic.height;
  if (in == Input::kArgb || in == Input::kAyuv) {
    p.mode = in == Input::kArgb ? LOJPEG_INPUT_ARGB8888 : LOJPEG_INPUT_AYUV4444;
    p.px.resize(n * 4);
    for (std::size_t i = 0; i < n; ++i) {
      // In memory the alpha byte comes first, followed by R, G, B or Y, Cb, Cr.
      p.px[4 * i] = 0xFF;
      if (in == Input::kArgb)
        std::memcpy(&p.px[4 * i + 1], &pic.pixels[3 * i], 3);
      else
        toYcc(&pic.pixels[3 * i], &p.px[4 * i + 1]);
    }
    return p;
  }
  const bool v2 = sampling == LOJPEG_SAMPLING_420;
  p.mode = v2 ? LOJPEG_INPUT_YUV420P : LOJPEG_INPUT_YUV422P;
  const Bytes ycc = yccOf(pic);
  p.cw = std::uint32_t(pic.width + 1) / 2;
  p.ch = v2 ? std::uint32_t(pic.height + 1) / 2 : std::uint32_t(pic.height);
  p.y.resize(n);
  p.u.resize(std::size_t(p.cw) * p.ch);
  p.v.resize(p.u.size());
  for (std::size_t i = 0; i < n; ++i) p.y[i] = ycc[3 * i];
  for (std::uint32_t cy = 0; cy < p.ch; ++cy)
    for (std::uint32_t cx = 0; cx < p.cw; ++cx) {
      int su = 0, sv = 0, k = 0;
      for (std::uint32_t dy = 0; dy < (v2 ? 2u : 1u); ++dy)
        for (std::uint32_t dx = 0; dx < 2; ++dx) {
          const std::uint32_t x = 2 * cx + dx, y = (v2 ? 2 * cy : cy) + dy;
          // At an odd right or bottom edge the outside samples are left out and k counts only
          // those found. With width 5, cw is 3 and column 2 covers x = 4 alone. k is at least 1,
          // since 2 * cx always lies inside the picture.
          if (x >= std::uint32_t(pic.width) || y >= std::uint32_t(pic.height)) continue;
          su += ycc[3 * (std::size_t(y) * pic.width + x) + 1];
          sv += ycc[3 * (std::size_t(y) * pic.width + x) + 2];
          ++k;
        }
      // Adding k / 2 rounds halves up: four samples summing to 10 give (10 + 2) / 4 = 3.
      p.u[std::size_t(cy) * p.cw + cx] = std::uint8_t((su + k / 2) / k);
      p.v[std::size_t(cy) * p.cw + cx] = std::uint8_t((sv + k / 2) / k);
    }
  return p;
}

// Output stream over a byte vector that refuses (1537, nothing locked) the
// k-th, 2k-th ... fresh lock; the lock right after a refusal is granted.
struct ThrottledOut {
  Bytes data;
  // Holds the bytes of the current lock; they reach data only on release.
  Bytes window;
  std::uint32_t every = 0;  // 0: never refuse
  std::uint32_t locks = 0;
  std::uint32_t refusals = 0;
  bool refusedLast = false;
  DTStream* stream = nullptr;

  static DRESULT writeLock(void* impl, std::uint32_t n, std::uint8_t** data, std::uint32_t* length) {
    auto* t = static_cast<ThrottledOut*>(impl);
    *data = nullptr;
    *length = 0;
    // The retry after a refusal is not counted, because the test stops before ++locks. With every
    // = 3, locks 1 and 2 are granted, 3 is refused, its retry is granted, and the next refusal is
    // at 6. With every = 1, refusals and grants alternate.
    if (t->every && !t->refusedLast && ++t->locks % t->every == 0) {
      t->refusedLast = true;
      ++t->refusals;
      return QVB_E_STREAM_MORE_DATA;
    }
    t->refusedLast = false;
    // Refilling may move the buffer, so a pointer from an earlier lock must not be used after
    // this.
    t->window.assign(n, 0);
    *data = t->window.data();
    *length = n;
    return QVB_OK;
  }
  // Commits just the first written bytes of the window, which must not exceed the length granted.
  static void writeRelease(void* impl, std::uint32_t written) {
    auto* t = static_cast<ThrottledOut*>(impl);
    t->data.insert(t->data.end(), t->window.begin(), t->window.begin() + written);
  }
  static DRESULT ok(void*) { return QVB_OK; }
  static DRESULT skip(void*, std::uint32_t) { return QVB_E_NOT_IMPLEMENTED; }
  // Counts released bytes only; a lock still open does not move the position.
  static DRESULT tell(void* impl, std::uint32_t* pos) {
    *pos = std::uint32_t(static_cast<ThrottledOut*>(impl)->data.size());
    return QVB_OK;
  }
  static void remaining(void*, std::uint32_t* n) { *n = 0; }

  explicit ThrottledOut(std::uint32_t k = 0) : every(k) {
    // The entries are matched by position, so their order must follow DTStreamOps. Static storage
    // keeps the table alive longer than any stream made from it.
    static const DTStreamOps ops = {nullptr, nullptr, nullptr, skip,     nullptr, tell,      writeLock,
                                    writeRelease, ok, ok,      nullptr, remaining, nullptr, nullptr};
    EXPECT_EQ(dtstream_create(&ops, this, &stream), QVB_OK);
  }
  ~ThrottledOut() { dtstream_destroy(stream); }
  // The stream holds this object's address as its impl, so a copy would share a stream that still
  // writes to the original, and both would destroy it.
  ThrottledOut(const ThrottledOut&) = delete;
  ThrottledOut& operator=(const ThrottledOut&) = delete;
};

// Empty blocks are not handed to the encoder, while each entry of comments is, even an empty one.
struct Extras {
  Bytes exif, xmp, aux;
  std::vector<std::string> comments;
};

// Calls op until it answers anything but 1537 (bounded).
template <class Op>
DRESULT serve(Op op, std::uint32_t* retries) {
  DRESULT r;
  // After a million calls answered with 1537 the loop gives up and returns that code, so a stuck
  // encoder shows as a failed result instead of a hang. The retries are added to the caller's
  // counter, which sums them over the whole encode.
  int guard = 0;
  while ((r = op()) == QVB_E_STREAM_MORE_DATA && ++guard < 1000000) ++*retries;
  return r;
}

struct EncodeResult {
  DRESULT result = QVB_OK;
  // Filled only when the whole encode succeeds.
  Bytes jpeg;
  std::uint32_t retries = 0;
};

// Encodes the whole picture through create, configure, begin, tiles, end
// and destroy, serving every 1537.
inline EncodeResult encode(const Prepared& p, std::uint32_t sampling, int quality, std::uint32_t throttle = 0,
                           const Extras* extras = nullptr) {
  EncodeResult out;
  // Declared before the encoder is made and destroyed on return, so the stream outlives the
  // encoder on each path.
  ThrottledOut sink(throttle);
  qvbcrt* crt = nullptr;
  EXPECT_EQ(qvbcrt_create(&crt), QVB_OK);
  LojpegEncoder* e = nullptr;
  out.result = lojpeg_createSwEncoder(sink.stream, &e);
  if (out.result != QVB_OK) {
    qvbcrt_destroy(crt);
    return out;
  }
  // Valid only once the encoder exists. It releases the encoder before crt and keeps the retry
  // count reached so far.
  auto fail = [&](DRESULT r) {
    out.result = r;
    lojpeg_destroyEncoder(e);
    qvbcrt_destroy(crt);
    return out;
  };
  DRESULT r = lojpeg_setEncoderDefaultConfig(e, std::uint32_t(p.width), std::uint32_t(p.height), quality, sampling);
  if (r != QVB_OK) return fail(r);
  lojpeg_setEncoderInputColorMode(e, p.mode);
  if (extras) {
    if (!extras->exif.empty()) lojpeg_setExifDataBlock(e, extras->exif.data(), std::uint32_t(extras->exif.size()));
    if (!extras->xmp.empty()) lojpeg_setXmpDataBlock(e, extras->xmp.data(), std::uint32_t(extras->xmp.size()));
    if (!extras->aux.empty()) lojpeg_setAuxDataBlock(e, extras->aux.data(), std::uint32_t(extras->aux.size()));
    for (const std::string& c : extras->comments) {
      r = lojpeg_addComment(e, reinterpret_cast<const std::uint8_t*>(c.data()), std::uint32_t(c.size()));
      if (r != QVB_OK) return fail(r);
    }
  }
  r = serve([&] { return lojpeg_beginEncoding(crt, e); }, &out.retries);
  if (r != QVB_OK) return fail(r);
  const std::uint32_t mw = lojpeg_getEncoderMcuWidth(e), mh = lojpeg_getEncoderMcuHeight(e);
  // Tiles one MCU row high, up to four MCUs wide.
  const std::uint32_t tileWidth = 4 * mw;
  const bool v2 = p.mode == LOJPEG_INPUT_YUV420P;
  for (std::uint32_t y = 0; y < std::uint32_t(p.height); y += mh) {
    for (std::uint32_t x = 0; x < std::uint32_t(p.width); x += tileWidth) {
      LojpegEncoderTile t{};
      t.colorMode = p.mode;
      // Tiles at the right and bottom edges are cut to the picture, not padded: with 16-pixel
      // MCUs, a width of 100 gives tiles of 64 and 36.
      t.width = std::min<std::uint32_t>(tileWidth, std::uint32_t(p.width) - x);
      t.height = std::min<std::uint32_t>(mh, std::uint32_t(p.height) - y);
      if (!p.px.empty()) {
        // Tiles point into the full picture, so the stride is that of a whole picture row, not of
        // the tile.
        t.planes[0] = {std::uint32_t(p.width) * 4, &p.px[(std::size_t(y) * p.width + x) * 4]};
      } else {
        // Chroma rows are halved only for 4:2:0: y = 16 reads chroma row 8 there and row 16 for
        // 4:2:2. The chroma column x / 2 is exact, because x is a multiple of four MCU widths.
        const std::uint32_t cy = v2 ? y / 2 : y;
        t.planes[0] = {std::uint32_t(p.width), &p.y[std::size_t(y) * p.width + x]};
        t.planes[1] = {p.cw, &p.u[std::size_t(cy) * p.cw + x / 2]};
        t.planes[2] = {p.cw, &p.v[std::size_t(cy) * p.cw + x / 2]};
      }
      // A refused call is repeated with the same unchanged tile, and the next tile is offered only
      // after this one is accepted.
      r = serve([&] { return lojpeg_addIPLFilterBlock(crt, e, &t, std::uint32_t(p.width)); }, &out.retries);
      if (r != QVB_OK) return fail(r);
    }
  }
  r = serve([&] { return lojpeg_endEncoding(crt, e); }, &out.retries);
  if (r != QVB_OK) return fail(r);
  EXPECT_EQ(crt->level, -1);
  lojpeg_destroyEncoder(e);
  qvbcrt_destroy(crt);
  // Copied after the encoder is destroyed, while sink is still alive.
  out.jpeg = sink.data;
  return out;
}

}  // namespace enc2

#endif
