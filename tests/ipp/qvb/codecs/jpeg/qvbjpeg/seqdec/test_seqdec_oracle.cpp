// Baseline decoding against libjpeg-turbo: planes against TurboJPEG's plane
// decoder over the common samplings and awkward sizes, V = 4 against the
// box-upsampled YCbCr decode, RGB / CMYK / YCCK files through the delivery
// formulas, restart twins (with fill bytes before the markers) and slices.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "qvb/base/dtbitmap/dtbitmap.h"
#include "qvb/base/dtstream/dtstream.h"
#include "qvb/ipl/pixconv/scanline/qvbscanproc.h"
#include "qvb/codecs/jpeg/qvbjpeg/seqdec/qvbseqdec.h"
#include "qvb/codecs/jpeg/qvbjpeg/seqdec/seqdec_jpeg_baseline.h"
#include "qvf/base/qvberror.h"
#include "seqdec_test_util.h"
#include "support/jpeg_oracle.h"
#include "support/paths.h"

#include <turbojpeg.h>

namespace {

using seqdectest::Decoded;
using seqdectest::EncodeSpec;

constexpr int kGrey = 1, kRgb = 2, kYcc = 3, kCmyk = 4, kYcck = 5;  // J_COLOR_SPACE values

struct TjPlanes {
  int w[3] = {0, 0, 0}, h[3] = {0, 0, 0};
  std::vector<uint8_t> p[3];
  int count = 0;
};

TjPlanes turboPlanes(const std::vector<uint8_t>& jpeg, int scale) {
  TjPlanes out;
  tjhandle t = tjInitDecompress();
  int w = 0, h = 0, ss = 0, cs = 0;
  if (tjDecompressHeader3(t, jpeg.data(), jpeg.size(), &w, &h, &ss, &cs) != 0) {
    tjDestroy(t);
    return out;
  }
  tjscalingfactor f{1, scale};
  const int sw = TJSCALED(w, f), sh = TJSCALED(h, f);
  out.count = ss == TJSAMP_GRAY ? 1 : 3;
  unsigned char* planes[3] = {nullptr, nullptr, nullptr};
  int strides[3] = {0, 0, 0};
  for (int c = 0; c < out.count; ++c) {
    out.w[c] = tjPlaneWidth(c, sw, ss);
    out.h[c] = tjPlaneHeight(c, sh, ss);
    out.p[c].assign(size_t(out.w[c]) * out.h[c], 0);
    planes[c] = out.p[c].data();
    strides[c] = out.w[c];
  }
  if (tjDecompressToYUVPlanes(t, jpeg.data(), jpeg.size(), planes, sw, strides, sh, TJFLAG_ACCURATEDCT) != 0)
    out.count = 0;
  tjDestroy(t);
  return out;
}

// Samplings and sizes where the two decoders must agree.
TEST(SeqDecoderOracle, PlanesAgainstTurboJpeg) {
  struct Sampling {
    const char* name;
    int space, h0, v0;
  } samplings[] = {{"4:4:4", kYcc, 1, 1}, {"4:2:2", kYcc, 2, 1}, {"4:2:0", kYcc, 2, 2},
                   {"grey", kGrey, 1, 1}, {"4:1:1", kYcc, 4, 1}};
  struct Size {
    int w, h;
  } sizes[] = {{1, 1}, {17, 17}, {40, 16}, {4095, 3}};
  for (const Sampling& s : samplings) {
    for (const Size& z : sizes) {
      EncodeSpec spec;
      spec.width = z.w;
      spec.height = z.h;
      spec.inComponents = s.space == kGrey ? 1 : 3;
      spec.jpegSpace = s.space;
      spec.h[0] = s.h0;
      spec.v[0] = s.v0;
      const std::vector<uint8_t> jpeg =
          seqdectest::encode(seqdectest::testPicture(z.w, z.h, spec.inComponents, uint32_t(z.w)), spec);
      ASSERT_FALSE(jpeg.empty());
      for (int scale : {1, 2, 4, 8}) {
        SCOPED_TRACE(::testing::Message() << s.name << " " << z.w << "x" << z.h << " scale 1/" << scale);
        const TjPlanes ref = turboPlanes(jpeg, scale);
        ASSERT_GT(ref.count, 0);
        const Decoded d = seqdectest::decodeBuffer(jpeg, uint32_t(scale));
        ASSERT_EQ(d.result, QVB_OK);
        ASSERT_EQ(int(d.cap.components), ref.count);
        for (int c = 0; c < ref.count; ++c) {
          const int w = std::min<int>(ref.w[c], int(d.cap.planeW[c]));
          const int h = std::min<int>(ref.h[c], int(d.cap.planeH[c]));
          EXPECT_GE(w, int(d.cap.planeW[c]));
          std::vector<uint8_t> a, b;
          for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
              a.push_back(d.cap.planes[c][size_t(y) * d.cap.planeW[c] + x]);
              b.push_back(ref.p[c][size_t(y) * ref.w[c] + x]);
            }
          const int m = qvtest::maxAbsDiff(a.data(), b.data(), a.size());
          if (scale == 8) {
            EXPECT_EQ(m, 0) << "component " << c;
          } else if (scale == 1) {
            EXPECT_LE(m, 2) << "component " << c;
          } else {
            EXPECT_GE(qvtest::psnr(a.data(), b.data(), a.size()), 30.0) << "component " << c;
          }
        }
      }
    }
  }
}

// Every baseline picture of the shared test data, at every scale.
TEST(SeqDecoderOracle, PeerPicturesAgainstTurboJpeg) {
  for (const char* name : {"testorig.jpg", "testimgint.jpg"}) {
    const std::vector<uint8_t> jpeg = qvtest::readFile(qvtest::testdataPath(std::string("jpeg-peer/") + name));
    ASSERT_FALSE(jpeg.empty());
    for (int scale : {1, 8}) {
      SCOPED_TRACE(::testing::Message() << name << " scale 1/" << scale);
      const TjPlanes ref = turboPlanes(jpeg, scale);
      ASSERT_EQ(ref.count, 3);
      const Decoded d = seqdectest::decodeBuffer(jpeg, uint32_t(scale));
      ASSERT_EQ(d.result, QVB_OK);
      for (int c = 0; c < 3; ++c) {
        int worst = 0;
        for (uint32_t y = 0; y < d.cap.planeH[c] && int(y) < ref.h[c]; ++y)
          for (uint32_t x = 0; x < d.cap.planeW[c] && int(x) < ref.w[c]; ++x)
            worst = std::max(worst, std::abs(int(d.cap.planes[c][y * d.cap.planeW[c] + x]) -
                                             int(ref.p[c][y * size_t(ref.w[c]) + x])));
        EXPECT_LE(worst, scale == 8 ? 0 : 2) << "component " << c;
      }
    }
  }
}

// Vertical factor 4 (and 4:1:1) against libjpeg's YCbCr output without
// fancy upsampling: chroma sample (x, y) of a plane stands for the box it
// covers.
TEST(SeqDecoderOracle, FactorFourAgainstBoxUpsampledYcc) {
  struct Case {
    int h0, v0, w, h;
  } cases[] = {{1, 4, 37, 70}, {4, 1, 70, 37}, {2, 4, 33, 65}};
  for (const Case& k : cases) {
    SCOPED_TRACE(::testing::Message() << k.h0 << "x" << k.v0);
    EncodeSpec spec;
    spec.width = k.w;
    spec.height = k.h;
    spec.h[0] = k.h0;
    spec.v[0] = k.v0;
    const std::vector<uint8_t> jpeg = seqdectest::encode(seqdectest::testPicture(k.w, k.h, 3, 5), spec);
    ASSERT_FALSE(jpeg.empty());
    const qvtest::OracleImage ref = qvtest::oracleDecode(jpeg, qvtest::OracleSpace::kYcc, 1);
    ASSERT_TRUE(ref.error.empty()) << ref.error;
    const Decoded d = seqdectest::decodeBuffer(jpeg, 1);
    ASSERT_EQ(d.result, QVB_OK);
    int worst = 0;
    for (int c = 0; c < 3; ++c) {
      const int hr = c == 0 ? 1 : k.h0, vr = c == 0 ? 1 : k.v0;
      for (uint32_t y = 0; y < d.cap.planeH[c]; ++y)
        for (uint32_t x = 0; x < d.cap.planeW[c]; ++x) {
          const int rx = int(x) * hr, ry = int(y) * vr;
          const int a = d.cap.planes[c][y * d.cap.planeW[c] + x];
          const int b = ref.pixels[(size_t(ry) * ref.width + rx) * 3 + size_t(c)];
          worst = std::max(worst, std::abs(a - b));
        }
    }
    EXPECT_LE(worst, 2);
  }
}

// The delivery formulas of colour types 2 to 5 applied to one pixel of
// libjpeg-turbo's raw samples (no colour conversion of its own): Y, Cb, Cr.
// The products with K round to nearest ((a * b + 127) / 255), so that full
// ink and no ink map to 0 and 255 exactly.
void deliveryFormula(uint32_t type, const uint8_t* p, int out[3]) {
  auto mul = [](int a, int b) { return (a * b + 127) / 255; };
  auto clamp = [](int v) { return v < 0 ? 0 : v > 255 ? 255 : v; };
  int r, g, b;
  if (type == 2) {
    r = p[0], g = p[1], b = p[2];
  } else if (type == 3) {  // plain CMYK
    r = mul(255 - p[0], 255 - p[3]), g = mul(255 - p[1], 255 - p[3]), b = mul(255 - p[2], 255 - p[3]);
  } else if (type == 5) {  // inverted CMYK (Adobe)
    r = mul(p[0], p[3]), g = mul(p[1], p[3]), b = mul(p[2], p[3]);
  } else {  // YCCK: Y, Cb, Cr, K
    const int y = p[0], cb = p[1], cr = p[2], kk = p[3];
    r = mul(kk, 255 - clamp(y + ((91881 * cr - 11728000) >> 16)));
    g = mul(kk, 255 - clamp(y - ((46802 * cr + 22554 * cb - 8844801) >> 16)));
    b = mul(kk, 255 - clamp(y + ((116130 * cb - 14831872) >> 16)));
  }
  out[0] = clamp((19595 * r + 38470 * g + 7471 * b + 32767) >> 16);
  out[1] = clamp((-11056 * r - 21712 * g + 32768 * b + 8421375) >> 16);
  out[2] = clamp((32768 * r - 27440 * g - 5328 * b + 8421375) >> 16);
}

// A gentle picture whose samples still change from pixel to pixel of every
// subsampled area (a few levels per pixel), so that a component taken at the
// wrong position shows while the reduced scales, where libjpeg-turbo
// reconstructs subsampled components with a larger transform instead of
// replicating them, stay comparable.
std::vector<uint8_t> gentlePicture(int width, int height, int components) {
  std::vector<uint8_t> px(size_t(width) * height * components);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      for (int c = 0; c < components; ++c)
        px[(size_t(y) * width + x) * components + c] =
            uint8_t(128 + 110 * std::sin(x / (5.0 + c) + c) * std::cos(y / (6.0 + 2 * c) - c));
  return px;
}

void dropAdobeSegment(std::vector<uint8_t>& jpeg) {
  for (size_t i = 2; i + 3 < jpeg.size(); ++i)
    if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xEE) {
      const size_t len = size_t(jpeg[i + 2]) << 8 | jpeg[i + 3];
      jpeg.erase(jpeg.begin() + long(i), jpeg.begin() + long(i + 2 + len));
      return;
    }
}

// RGB, CMYK (with and without the Adobe segment) and YCCK files, with and
// without subsampled components, reach the processor as full-size Y, Cb and
// Cr planes: the delivery formulas applied per pixel to libjpeg-turbo's
// raw, box-replicated samples at the same scale. Flat 16x16 tiles make both
// decoders reproduce the samples exactly (tolerance 0: an error of a few
// units in one colour term is caught); the smooth picture makes every pixel
// of a subsampled area differ, so that taking a component at the wrong
// position shows (within the transform's own bounds: 4 at 1/1 after the
// formulas, 30 dB at the reduced scales).
TEST(SeqDecoderOracle, ColourTypesThroughDeliveryFormulas) {
  struct Case {
    const char* name;
    int inComponents, space, h0, v0;
    uint32_t type;
    bool ySecond;  // the second component carries the factors (G of RGB, M of CMYK)
  } cases[] = {{"rgb", 3, kRgb, 1, 1, 2, false},
               {"rgb 2x2", 3, kRgb, 2, 2, 2, false},
               {"rgb, G at 2x1", 3, kRgb, 2, 1, 2, true},
               {"cmyk", 4, kCmyk, 1, 1, 5, false},
               {"cmyk 2x2", 4, kCmyk, 2, 2, 5, false},
               {"cmyk 1x2", 4, kCmyk, 1, 2, 5, false},
               {"ycck", 4, kYcck, 1, 1, 4, false},
               {"ycck 2x2", 4, kYcck, 2, 2, 4, false},
               {"ycck 2x1", 4, kYcck, 2, 1, 4, false},
               {"ycck 1x2", 4, kYcck, 1, 2, 4, false},
               {"cmyk without Adobe segment", 4, kCmyk, 1, 1, 3, false},
               {"cmyk without Adobe segment 2x1", 4, kCmyk, 2, 1, 3, false}};
  for (const Case& k : cases) {
    for (bool tiles : {true, false}) {
      const int w = 48, h = 40;
      EncodeSpec spec;
      spec.width = w;
      spec.height = h;
      spec.inComponents = k.inComponents;
      spec.jpegSpace = k.space;
      const int first = k.ySecond ? 1 : 0;
      spec.h[first] = k.h0;
      spec.v[first] = k.v0;
      if (k.inComponents == 4) {
        spec.h[3] = k.h0;
        spec.v[3] = k.v0;
      }
      const std::vector<uint8_t> pixels = tiles ? seqdectest::tilePicture(w, h, k.inComponents, 9)
                                                : gentlePicture(w, h, k.inComponents);
      std::vector<uint8_t> jpeg = seqdectest::encode(pixels, spec);
      ASSERT_FALSE(jpeg.empty());
      if (k.type == 3) dropAdobeSegment(jpeg);
      for (int scale : {1, 2, 4, 8}) {
        SCOPED_TRACE(::testing::Message() << k.name << (tiles ? " tiles" : " smooth") << " scale 1/" << scale);
        const qvtest::OracleImage ref = qvtest::oracleDecode(jpeg, qvtest::OracleSpace::kRaw, scale);
        ASSERT_TRUE(ref.error.empty()) << ref.error;
        ASSERT_EQ(ref.components, k.inComponents);
        const Decoded d = seqdectest::decodeBuffer(jpeg, uint32_t(scale));
        ASSERT_EQ(d.result, QVB_OK);
        ASSERT_GE(d.cap.components, 3u);
        std::vector<uint8_t> ours, theirs;
        for (int c = 0; c < 3; ++c) {
          ASSERT_EQ(int(d.cap.planeW[c]), ref.width);
          ASSERT_EQ(int(d.cap.planeH[c]), ref.height);
        }
        for (int y = 0; y < ref.height; ++y)
          for (int x = 0; x < ref.width; ++x) {
            int e[3];
            deliveryFormula(k.type, &ref.pixels[(size_t(y) * ref.width + size_t(x)) * size_t(ref.components)], e);
            for (int c = 0; c < 3; ++c) {
              ours.push_back(d.cap.planes[c][size_t(y) * d.cap.planeW[c] + size_t(x)]);
              theirs.push_back(uint8_t(e[c]));
            }
          }
        const int worst = qvtest::maxAbsDiff(ours.data(), theirs.data(), ours.size());
        if (tiles) {
          EXPECT_EQ(worst, 0);
        } else if (scale == 1) {
          EXPECT_LE(worst, 4);
        } else {
          // At 1/4 and 1/8 libjpeg-turbo gives a 1x1 component of a 2x2
          // picture a 2x2 or 4x4 transform where this decoder replicates
          // one block's 1 or 2 samples: farther apart, still far above what
          // a wrong position gives.
          const bool coarse = (k.h0 > 1 || k.v0 > 1) && scale >= 4;
          EXPECT_GE(qvtest::psnr(ours.data(), theirs.data(), ours.size()), coarse ? 22.0 : 30.0);
        }
      }
    }
  }
}

// cjpeg -rgb names its components 'R', 'G', 'B'; without the Adobe segment
// only those identifiers say the file is RGB (libjpeg-turbo reads them so).
// Our Y, Cb, Cr equal the delivery formulas of libjpeg-turbo's RGB pixels.
TEST(SeqDecoderOracle, UpperCaseRgbIdentifiersWithoutAdobeSegment) {
  for (const char* name : {"hdr_rgb.jpg", "rgb422.jpg", "rgb420.jpg"}) {
    SCOPED_TRACE(name);
    std::vector<uint8_t> jpeg = qvtest::readFile(qvtest::fixturePath(name));
    ASSERT_FALSE(jpeg.empty());
    dropAdobeSegment(jpeg);
    const qvtest::OracleImage ref = qvtest::oracleDecode(jpeg, qvtest::OracleSpace::kRgb, 1);
    ASSERT_TRUE(ref.error.empty()) << ref.error;
    const Decoded d = seqdectest::decodeBuffer(jpeg, 1);
    ASSERT_EQ(d.result, QVB_OK);
    ASSERT_EQ(d.cap.components, 3u);
    ASSERT_EQ(int(d.cap.planeW[1]), ref.width);  // RGB reaches the processor unsubsampled
    int worst = 0;
    for (int y = 0; y < ref.height; ++y)
      for (int x = 0; x < ref.width; ++x) {
        int e[3];
        deliveryFormula(2, &ref.pixels[(size_t(y) * ref.width + size_t(x)) * 3], e);
        for (int c = 0; c < 3; ++c)
          worst = std::max(worst, std::abs(e[c] - int(d.cap.planes[c][size_t(y) * d.cap.planeW[c] + size_t(x)])));
      }
    EXPECT_LE(worst, 2);
  }
}

// Legal files that libjpeg-turbo decodes but this decoder does not take are
// refused as unsupported (14), never as damaged data: one scan per
// component, 3x1 sampling, arithmetic coding, 16-bit quantisation tables.
TEST(SeqDecoderOracle, LegalLayoutsNotTakenAreUnsupported) {
  for (const char* name : {"legal_scan_each.jpg", "legal_s31.jpg", "legal_arith.jpg", "hdr_q5_16bit.jpg"}) {
    SCOPED_TRACE(name);
    const std::vector<uint8_t> jpeg = qvtest::readFile(qvtest::fixturePath(name));
    ASSERT_FALSE(jpeg.empty());
    const qvtest::OracleImage ref = qvtest::oracleDecode(jpeg, qvtest::OracleSpace::kRgb, 1);
    ASSERT_TRUE(ref.error.empty()) << "libjpeg-turbo refuses it: " << ref.error;
    EXPECT_EQ(seqdectest::decodeBuffer(jpeg, 1).result, QVB_E_UNSUPPORTED_CODING);
  }
}

// Pictures under 4 pixels on a side (and 4095 x 3) into an RGBA bitmap of
// their 1/8 size: the target must have the decoder work at 1/8 (block DCs,
// as libjpeg-turbo's 1/8 output), not at a finer scale point-sampled.
TEST(SeqDecoderOracle, TinyPicturesIntoTheirEighthSize) {
  struct Size {
    int w, h;
  } sizes[] = {{4095, 3}, {3, 999}, {1, 1}, {2, 2}, {3, 3}};
  for (const Size& z : sizes) {
    SCOPED_TRACE(::testing::Message() << z.w << "x" << z.h);
    EncodeSpec spec;
    spec.width = z.w;
    spec.height = z.h;
    const std::vector<uint8_t> jpeg = seqdectest::encode(seqdectest::testPicture(z.w, z.h, 3, 4), spec);
    ASSERT_FALSE(jpeg.empty());
    const qvtest::OracleImage ref = qvtest::oracleDecode(jpeg, qvtest::OracleSpace::kRgb, 8);
    ASSERT_TRUE(ref.error.empty()) << ref.error;
    const int ow = (z.w + 7) / 8, oh = (z.h + 7) / 8;
    ASSERT_EQ(ref.width, ow);
    ASSERT_EQ(ref.height, oh);
    std::vector<uint8_t> rgba(size_t(ow) * oh * 4, 0);
    DTBitmap target;
    ASSERT_EQ(dtbitmaputil_initFromData(rgba.data(), ow, oh, uint32_t(ow) * 4, 0x1004, &target), QVB_OK);
    QvbScanProc* proc = nullptr;
    ASSERT_EQ(qvbbitmapscanproc_create(&target, &proc), QVB_OK);
    DTBuffer buf{uint32_t(jpeg.size()), const_cast<uint8_t*>(jpeg.data())};
    DTStream* stream = nullptr;
    ASSERT_EQ(dtstream_createBufferStream(&buf, buf.size, &stream), QVB_OK);
    SeqdecJpegContext* ctx = nullptr;
    ASSERT_EQ(seqdec_jpeg_baseline_create(stream, nullptr, &ctx), QVB_OK);
    QvbSeqDecoder* obj = nullptr;
    ASSERT_EQ(qvbseqdec_jpegCreate(proc, ctx, ctx->header, 1, 0, &obj), QVB_OK);
    EXPECT_EQ(ctx->scale, 8u);
    uint32_t status = QVBSEQDEC_STATUS_AGAIN;
    DRESULT r = QVB_OK;
    while (r == QVB_OK && status == QVBSEQDEC_STATUS_AGAIN) r = obj->decode(obj, &status);
    EXPECT_EQ(r, QVB_OK);
    qvbseqdec_destroy(obj);
    seqdec_jpeg_baseline_destroy(ctx);
    qvbscanproc_destroy(proc);
    dtstream_destroy(stream);
    int worst = 0;
    for (size_t i = 0; i < size_t(ow) * oh; ++i)
      for (int c = 0; c < 3; ++c) worst = std::max(worst, std::abs(int(rgba[i * 4 + c]) - int(ref.pixels[i * 3 + c])));
    EXPECT_LE(worst, 2);
  }
}

// Positions of the bytes that follow each RSTn marker in the entropy data.
std::vector<size_t> restartPositions(const std::vector<uint8_t>& j, size_t from) {
  std::vector<size_t> out;
  for (size_t i = from; i + 1 < j.size(); ++i)
    if (j[i] == 0xFF && (j[i + 1] & 0xF8) == 0xD0) out.push_back(i + 2);
  return out;
}

size_t entropyStart(const std::vector<uint8_t>& j) {
  for (size_t i = 2; i + 3 < j.size(); ++i)
    if (j[i] == 0xFF && j[i + 1] == 0xDA) return i + 2 + (size_t(j[i + 2]) << 8 | j[i + 3]);
  return 0;
}

TEST(SeqDecoderOracle, RestartTwinsDecodeIdentically) {
  const int w = 73, h = 41;
  const std::vector<uint8_t> px = seqdectest::testPicture(w, h, 3, 3);
  EncodeSpec spec;
  spec.width = w;
  spec.height = h;
  spec.h[0] = spec.v[0] = 2;
  const std::vector<uint8_t> plain = seqdectest::encode(px, spec);
  std::vector<std::vector<uint8_t>> twins;
  for (int interval : {1, 7}) {
    spec.restartInterval = interval;
    twins.push_back(seqdectest::encode(px, spec));
  }
  spec.restartInterval = 0;
  spec.restartRows = 1;
  twins.push_back(seqdectest::encode(px, spec));
  // Fill bytes before every marker of the interval-1 twin.
  std::vector<uint8_t> filled(twins[0].begin(), twins[0].begin() + long(entropyStart(twins[0])));
  for (size_t i = filled.size(); i < twins[0].size(); ++i) {
    if (twins[0][i] == 0xFF && i + 1 < twins[0].size() && (twins[0][i + 1] & 0xF8) == 0xD0) {
      filled.push_back(0xFF);
      filled.push_back(0xFF);
    }
    filled.push_back(twins[0][i]);
  }
  twins.push_back(filled);
  for (uint32_t scale : {1u, 4u}) {
    const Decoded ref = seqdectest::decodeBuffer(plain, scale);
    ASSERT_EQ(ref.result, QVB_OK);
    for (size_t t = 0; t < twins.size(); ++t) {
      SCOPED_TRACE(::testing::Message() << "twin " << t << " scale " << scale);
      const Decoded d = seqdectest::decodeBuffer(twins[t], scale);
      EXPECT_EQ(d.result, QVB_OK);
      for (int c = 0; c < 3; ++c) EXPECT_EQ(d.cap.planes[c], ref.cap.planes[c]) << "component " << c;
    }
    // And fed a byte at a time.
    const Decoded fed = seqdectest::decodeChunks(filled, scale, 1);
    EXPECT_EQ(fed.result, QVB_OK);
    for (int c = 0; c < 3; ++c) EXPECT_EQ(fed.cap.planes[c], ref.cap.planes[c]);
  }
}

// A slice of MCU rows, started after a restart marker, gives the rows of
// the whole decode, placed at its own output rows.
TEST(SeqDecoderOracle, SliceEqualsRowsOfWholeDecode) {
  const int w = 64, h = 80;  // 4 MCUs per row, 5 MCU rows
  EncodeSpec spec;
  spec.width = w;
  spec.height = h;
  spec.h[0] = spec.v[0] = 2;
  spec.restartRows = 1;
  const std::vector<uint8_t> jpeg = seqdectest::encode(seqdectest::testPicture(w, h, 3, 11), spec);
  const std::vector<size_t> rst = restartPositions(jpeg, entropyStart(jpeg));
  ASSERT_EQ(rst.size(), 4u);
  for (uint32_t scale : {1u, 2u, 8u}) {
    SCOPED_TRACE(scale);
    const Decoded whole = seqdectest::decodeBuffer(jpeg, scale);
    ASSERT_EQ(whole.result, QVB_OK);
    DTBuffer buf{uint32_t(jpeg.size()), const_cast<uint8_t*>(jpeg.data())};
    DTStream* s = nullptr;
    ASSERT_EQ(dtstream_createBufferStream(&buf, buf.size, &s), QVB_OK);
    SeqdecJpegContext* ctx = nullptr;
    ASSERT_EQ(seqdec_jpeg_baseline_create(s, nullptr, &ctx), QVB_OK);
    seqdectest::Capture cap;
    cap.scale = scale;
    QvbScanProc* proc = seqdectest::makeCaptureProc(&cap);
    QvbSeqDecoder* o = nullptr;
    const uint32_t first = 2, count = 2;
    const uint32_t bitOffset = uint32_t(rst[first - 1] - qvbjpeg_getFirstMCUPos(ctx->header)) * 8;
    ASSERT_EQ(qvbseqdec_jpegCreate_slice(proc, ctx, ctx->header, bitOffset, first, count, &o), QVB_OK);
    EXPECT_EQ(ctx->mcusToDecode, 4u * count);
    uint32_t status = 0;
    EXPECT_EQ(o->decode(o, &status), QVB_OK);
    EXPECT_EQ(status, QVBSEQDEC_STATUS_DONE);
    const uint32_t rowsPerMcuRow = 16 / scale;
    ASSERT_FALSE(cap.rowPositions.empty());
    EXPECT_EQ(uint32_t(cap.rowPositions[0]), first * rowsPerMcuRow);
    const uint32_t y0 = first * rowsPerMcuRow, y1 = (first + count) * rowsPerMcuRow;
    EXPECT_EQ(uint32_t(cap.rowPositions.back() + cap.groupHeights.back()), y1);
    for (uint32_t c = 0; c < 3; ++c) {
      const uint32_t vr = c == 0 ? 1 : 2;
      for (uint32_t y = y0 / vr; y < y1 / vr && y < cap.planeH[c]; ++y)
        EXPECT_EQ(0, std::memcmp(&cap.planes[c][y * cap.planeW[c]], &whole.cap.planes[c][y * whole.cap.planeW[c]],
                                 cap.planeW[c]))
            << "component " << c << " row " << y;
    }
    qvbseqdec_destroy(o);
    qvbscanproc_destroy(proc);
    seqdec_jpeg_baseline_destroy(ctx);
    dtstream_destroy(s);
  }
}

// Skipping MCUs over restart intervals passes every marker crossed: the
// reader ends right after the marker that starts the target interval.
TEST(SeqDecoderOracle, SkipMcusAcrossRestartIntervals) {
  EncodeSpec spec;
  spec.width = 64;
  spec.height = 80;
  spec.h[0] = spec.v[0] = 2;
  spec.restartRows = 1;  // interval of 4 MCUs
  const std::vector<uint8_t> jpeg = seqdectest::encode(seqdectest::testPicture(64, 80, 3, 13), spec);
  const std::vector<size_t> rst = restartPositions(jpeg, entropyStart(jpeg));
  ASSERT_EQ(rst.size(), 4u);
  struct Case {
    uint32_t first, count;
    size_t marker;  // rst index the reader must stand after
  } cases[] = {{0, 8, 1}, {1, 7, 1}, {1, 3, 0}, {4, 4, 1}, {0, 4, 0}, {3, 13, 3}};
  for (const Case& k : cases) {
    SCOPED_TRACE(::testing::Message() << k.first << "+" << k.count);
    DTBuffer buf{uint32_t(jpeg.size()), const_cast<uint8_t*>(jpeg.data())};
    DTStream* s = nullptr;
    ASSERT_EQ(dtstream_createBufferStream(&buf, buf.size, &s), QVB_OK);
    SeqdecJpegContext* ctx = nullptr;
    ASSERT_EQ(seqdec_jpeg_baseline_create(s, nullptr, &ctx), QVB_OK);
    ASSERT_EQ(seqdec_jpeg_baseline_set_scale(ctx, 1), QVB_OK);
    ASSERT_EQ(ctx->restartInterval, 4u);
    const uint32_t start = qvbjpeg_getFirstMCUPos(ctx->header);
    // Reader at the first MCU, then decode-skip to k.first.
    inputStreamInit(&ctx->reader, 1);
    ASSERT_EQ(dtstream_seek(s, start), QVB_OK);
    ASSERT_EQ(inputStreamUpdateFromStream(&ctx->reader, s, SEQDEC_REFILL_BYTES), QVB_OK);
    if (k.first) ASSERT_EQ(seqdec_jpeg_baseline_skipMCUs(0, k.first, ctx, &ctx->reader, s), QVB_OK);
    ASSERT_EQ(seqdec_jpeg_baseline_skipMCUs(k.first, k.count, ctx, &ctx->reader, s), QVB_OK);
    EXPECT_EQ(inputStreamGetBitOffset(&ctx->reader), uint32_t(rst[k.marker] - start) * 8);
    EXPECT_EQ(ctx->components[0].dcPredictor, SEQDEC_DC_PREDICTOR_START);
    seqdec_jpeg_baseline_destroy(ctx);
    dtstream_destroy(s);
  }
}

}  // namespace

