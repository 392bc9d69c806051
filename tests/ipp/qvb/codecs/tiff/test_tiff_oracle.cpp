// TIFF codec against libtiff: pictures written with libtiff's writing API
// (exact depth, photometric, extra samples, colour map), varied with tiffcp
// (compression none or byte-run, one row, seven rows or one strip per strip,
// both byte orders, tiles), and a second writer (ImageMagick). Factor 1 in
// ARGB must equal libtiff's RGBA reader (stored samples for alpha, which that
// reader premultiplies); AYUV must equal the conversion formulas on the ARGB
// output; factors 2, 4, 8 must equal top-left sampling; byte-order twins and
// fed streams must give identical pixels.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "support/argb_reference.h"
#include "support/paths.h"
#include "support/program_runner.h"
#include "support/starving_stream.h"
#include "tiff_test_util.h"

#ifdef QV_HAVE_LIBTIFF
#include <tiffio.h>
#endif

namespace {

using tifftest::Decoded;
using tifftest::decodeWhole;

// libtiff is required on the host (tests/CMakeLists.txt); cross builds
// leave these comparisons out.
#ifdef QV_HAVE_LIBTIFF

struct Kind {
  const char* name;
  uint32_t width, spp, bps, photometric;
  int extra;        // ExtraSamples value, -1 none
  bool palette;
  bool storedOracle;  // compare with the stored samples (alpha)
  uint32_t mode;      // expected colour mode
};

constexpr Kind kKinds[] = {
    {"grey1_w8", 8, 1, 1, 1, -1, false, false, 0x200},
    {"grey1_w10", 10, 1, 1, 1, -1, false, false, 0x200},
    {"grey1_w13_white0", 13, 1, 1, 0, -1, false, false, 0x200},
    {"grey4", 11, 1, 4, 1, -1, false, false, 0x800},
    {"grey4_white0", 11, 1, 4, 0, -1, false, false, 0x800},
    {"grey8", 9, 1, 8, 1, -1, false, false, 0x1000},
    {"grey8_white0", 9, 1, 8, 0, -1, false, false, 0x1000},
    {"palette4", 7, 1, 4, 3, -1, true, false, 0x8000},
    {"palette8", 12, 1, 8, 3, -1, true, false, 0x1001},
    {"rgb", 10, 3, 8, 2, -1, false, false, 0x8},
    {"rgba", 6, 4, 8, 2, 2, false, true, 0x1004},
    {"rgbx0", 6, 4, 8, 2, 0, false, false, 0x8},
    {"rgbx1", 5, 4, 8, 2, 1, false, true, 0x8},
};
constexpr uint32_t kHeight = 19;

std::string scratch(const std::string& name) { return qvtest::scratchPath("tiff_" + name); }

// Writes a picture of the kind with libtiff, rows of varied bytes.
bool writeBase(const Kind& k, const std::string& path) {
  TIFF* t = TIFFOpen(path.c_str(), "w");
  if (!t) return false;
  TIFFSetField(t, TIFFTAG_IMAGEWIDTH, k.width);
  TIFFSetField(t, TIFFTAG_IMAGELENGTH, kHeight);
  TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, k.spp);
  TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, k.bps);
  TIFFSetField(t, TIFFTAG_PHOTOMETRIC, k.photometric);
  TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_NONE);
  TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, 5);
  if (k.extra >= 0) {
    uint16_t ex = uint16_t(k.extra);
    TIFFSetField(t, TIFFTAG_EXTRASAMPLES, 1, &ex);
  }
  std::vector<uint16_t> r, g, b;
  if (k.palette) {
    const uint32_t n = 1u << k.bps;
    for (uint32_t i = 0; i < n; ++i) {
      r.push_back(uint16_t(((i * 37 + 11) & 255) * 257));
      g.push_back(uint16_t(((i * 91 + 3) & 255) * 257));
      b.push_back(uint16_t((255 - (i * 13 & 255)) * 257));
    }
    TIFFSetField(t, TIFFTAG_COLORMAP, r.data(), g.data(), b.data());
  }
  const tmsize_t rowBytes = (tmsize_t(k.width) * k.spp * k.bps + 7) / 8;
  std::vector<uint8_t> row(static_cast<size_t>(rowBytes));
  for (uint32_t y = 0; y < kHeight; ++y) {
    for (tmsize_t i = 0; i < rowBytes; ++i) row[size_t(i)] = uint8_t(y * 29 + i * 53 + (i * i) % 7);
    if (TIFFWriteScanline(t, row.data(), y, 0) < 0) {
      TIFFClose(t);
      return false;
    }
  }
  TIFFClose(t);
  return true;
}

// libtiff's view: RGBA reader top-left (A, R, G, B bytes), or the stored
// samples of an RGBA/RGBX picture as A, R, G, B (A = 255 for RGBX).
std::vector<uint8_t> oracle(const std::string& path, const Kind& k) {
  std::vector<uint8_t> out;
  TIFF* t = TIFFOpen(path.c_str(), "r");
  if (!t) return out;
  uint32_t w = 0, h = 0;
  TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &w);
  TIFFGetField(t, TIFFTAG_IMAGELENGTH, &h);
  out.resize(size_t(w) * h * 4);
  if (k.storedOracle) {
    std::vector<uint8_t> all(size_t(w) * h * 4);
    tmsize_t at = 0;
    for (tstrip_t s = 0; s < TIFFNumberOfStrips(t); ++s) {
      const tmsize_t n = TIFFReadEncodedStrip(t, s, all.data() + at, tmsize_t(all.size()) - at);
      if (n < 0) {
        out.clear();
        break;
      }
      at += n;
    }
    for (size_t i = 0; i < size_t(w) * h && !out.empty(); ++i) {
      out[4 * i] = k.extra == 2 ? all[4 * i + 3] : 255;
      out[4 * i + 1] = all[4 * i];
      out[4 * i + 2] = all[4 * i + 1];
      out[4 * i + 3] = all[4 * i + 2];
    }
  } else {
    std::vector<uint32_t> raster(size_t(w) * h);
    if (!TIFFReadRGBAImageOriented(t, w, h, raster.data(), ORIENTATION_TOPLEFT, 0)) {
      out.clear();
    } else {
      static const uint8_t kGrey4[16] = {0, 16, 32, 48, 64, 80, 96, 112, 144, 160, 176, 192, 208, 224, 240, 255};
      for (size_t i = 0; i < raster.size(); ++i) {
        uint8_t rr = uint8_t(TIFFGetR(raster[i])), gg = uint8_t(TIFFGetG(raster[i])), bb = uint8_t(TIFFGetB(raster[i]));
        if (k.bps == 4 && !k.palette) rr = gg = bb = kGrey4[rr / 17];  // the library's grey table
        // libtiff shows an unspecified fourth sample as alpha; it is not.
        out[4 * i] = k.spp == 4 ? 255 : uint8_t(TIFFGetA(raster[i]));
        out[4 * i + 1] = rr;
        out[4 * i + 2] = gg;
        out[4 * i + 3] = bb;
      }
    }
  }
  TIFFClose(t);
  return out;
}

// Decodes through the seekable starving stream (random pieces up to 5 bytes).
Decoded decodeStarving(const std::vector<uint8_t>& file) {
  qvtest::StarveOptions opt;
  opt.pieceSize = 5;
  opt.randomSeed = 7;
  qvtest::StarvingStream fed(file, opt);
  bool stalled = false;
  Decoded d = tifftest::decodeWith(fed.stream(), [&](DTStream*, auto&& call) {
    const qvtest::FeedResult r = fed.drive(call);
    stalled = stalled || r.stalled;
    return r.result;
  });
  EXPECT_FALSE(stalled);
  return d;
}

TEST(TiffOracle, TiffcpVariantsMatchLibtiff) {
  QV_REQUIRE_PROGRAM("tiffcp");
  for (const Kind& k : kKinds) {
    SCOPED_TRACE(k.name);
    const std::string base = scratch(std::string(k.name) + ".tif");
    ASSERT_TRUE(writeBase(k, base));
    std::vector<uint8_t> reference;  // the first variant's pixels
    for (const char* comp : {"none", "packbits"}) {
      for (const char* rows : {"1", "7", "100"}) {
        for (const char* order : {"-B", "-L"}) {
          SCOPED_TRACE(std::string(comp) + " rows " + rows + " " + order);
          const std::string v = scratch(std::string(k.name) + "_" + comp + rows + order + ".tif");
          const auto run = qvtest::runProgram({"tiffcp", "-c", comp, "-r", rows, order, base, v});
          ASSERT_EQ(run.exitCode, 0) << run.err;
          const std::vector<uint8_t> file = qvtest::readFile(v);
          const Decoded d = decodeWhole(file);
          ASSERT_EQ(d.create, QVB_OK);
          ASSERT_EQ(d.decode, QVB_OK);
          ASSERT_EQ(d.region, QVB_OK);
          EXPECT_EQ(d.mode, k.mode);
          const std::vector<uint8_t> want = oracle(v, k);
          ASSERT_FALSE(want.empty());
          EXPECT_EQ(d.pixels, want);
          // Byte-order and layout twins: identical pixels.
          if (reference.empty()) reference = d.pixels;
          EXPECT_EQ(d.pixels, reference);
          std::remove(v.c_str());
        }
      }
    }
    // Reduced forms of one variant: AYUV by the formulas, factors by sampling,
    // and the fed stream equal to the whole one.
    const std::string v = scratch(std::string(k.name) + "_packbits7.tif");
    ASSERT_EQ(qvtest::runProgram({"tiffcp", "-c", "packbits", "-r", "7", base, v}).exitCode, 0);
    const std::vector<uint8_t> file = qvtest::readFile(v);
    const Decoded full = decodeWhole(file);
    EXPECT_EQ(decodeWhole(file, 1, 0x40).pixels, qvtest::argbToAyuv(full.pixels));
    for (uint32_t f : {2u, 4u, 8u}) {
      const Decoded r = decodeWhole(file, f);
      ASSERT_EQ(r.region, QVB_OK);
      EXPECT_EQ(r.pixels, qvtest::sampleTopLeft(full.pixels, full.width, full.height, f)) << "factor " << f;
      EXPECT_EQ(decodeWhole(file, f, 0x40).pixels, qvtest::argbToAyuv(r.pixels)) << "factor " << f;
    }
    const Decoded fed = decodeStarving(file);
    EXPECT_EQ(fed.create, QVB_OK);
    EXPECT_EQ(fed.decode, QVB_OK);
    EXPECT_EQ(fed.pixels, full.pixels);
    std::remove(v.c_str());
    std::remove(base.c_str());
  }
}

TEST(TiffOracle, TiledAndLzwAreRefused) {
  QV_REQUIRE_PROGRAM("tiffcp");
  const Kind& k = kKinds[9];  // rgb
  const std::string base = scratch("refused_base.tif");
  ASSERT_TRUE(writeBase(k, base));
  struct Case {
    std::vector<std::string> args;
    DRESULT create;
  } cases[] = {
      {{"-t", "-w", "16", "-l", "16"}, QVB_E_NOT_SUPPORTED},
      {{"-c", "lzw"}, QVB_E_NOT_SUPPORTED},
  };
  for (const Case& c : cases) {
    const std::string v = scratch("refused.tif");
    std::vector<std::string> argv = {"tiffcp"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    argv.push_back(base);
    argv.push_back(v);
    ASSERT_EQ(qvtest::runProgram(argv).exitCode, 0);
    EXPECT_EQ(decodeWhole(qvtest::readFile(v)).create, c.create) << c.args[0];
    std::remove(v.c_str());
  }
  std::remove(base.c_str());
}

// A cut directory gives 16 (libtiff writes the directory after the strips).
TEST(TiffOracle, CutDirectoryIsCorrupt) {
  const Kind& k = kKinds[5];
  const std::string base = scratch("cutdir.tif");
  ASSERT_TRUE(writeBase(k, base));
  std::vector<uint8_t> file = qvtest::readFile(base);
  const uint32_t ifd = uint32_t(file[4]) | uint32_t(file[5]) << 8 | uint32_t(file[6]) << 16 | uint32_t(file[7]) << 24;
  ASSERT_LT(ifd + 20, file.size());
  file.resize(ifd + 20);
  EXPECT_EQ(decodeWhole(file).create, QVB_E_CORRUPT);
  EXPECT_EQ(decodeStarving(file).create, QVB_E_CORRUPT);
  std::remove(base.c_str());
}

// A second writer: ImageMagick's grey, palette and RGB files.
TEST(TiffOracle, ImageMagickFilesMatchLibtiff) {
  QV_REQUIRE_PROGRAM("convert");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    Kind kind;
  } cases[] = {
      {"im_rgb", {"-size", "37x21", "gradient:red-blue", "-type", "TrueColor", "-depth", "8", "-compress", "None"},
       {"rgb", 37, 3, 8, 2, -1, false, false, 0x8}},
      {"im_rgb_rle", {"-size", "37x21", "plasma:fractal", "-seed", "3", "-type", "TrueColor", "-depth", "8", "-compress", "RLE"},
       {"rgb", 37, 3, 8, 2, -1, false, false, 0x8}},
      {"im_grey", {"-size", "29x17", "gradient:", "-type", "Grayscale", "-depth", "8", "-compress", "None"},
       {"grey8", 29, 1, 8, 1, -1, false, false, 0x1000}},
      {"im_bilevel", {"-size", "45x19", "pattern:checkerboard", "-type", "Bilevel", "-depth", "1", "-compress", "RLE"},
       {"grey1", 45, 1, 1, 1, -1, false, false, 0x200}},
      {"im_rgba", {"-size", "20x12", "gradient:#ff000080-#0000ffff", "-type", "TrueColorAlpha", "-depth", "8", "-compress", "None"},
       {"rgba", 20, 4, 8, 2, 2, false, true, 0x1004}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = scratch(std::string(c.name) + ".tif");
    std::vector<std::string> argv = {"convert"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    argv.push_back("tiff:" + path);
    const auto run = qvtest::runProgram(argv);
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const Decoded d = decodeWhole(qvtest::readFile(path));
    ASSERT_EQ(d.create, QVB_OK);
    ASSERT_EQ(d.decode, QVB_OK);
    EXPECT_EQ(d.mode, c.kind.mode);
    const std::vector<uint8_t> want = oracle(path, c.kind);
    ASSERT_FALSE(want.empty());
    EXPECT_EQ(d.pixels, want);
    std::remove(path.c_str());
  }
}

#endif

}  // namespace
