// libjpeg-turbo as the independent oracle of the JPEG tests, on the host and
// on the cross targets alike (tests/CMakeLists.txt links the target's own
// build of it; QV_HAVE_ORACLES is always defined).
#ifndef QV_TESTS_JPEG_ORACLE_H
#define QV_TESTS_JPEG_ORACLE_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace qvtest {

struct OracleImage {
  int width = 0;
  int height = 0;
  int components = 0;  // bytes per pixel in `pixels`
  std::vector<std::uint8_t> pixels;
  std::string error;  // empty on success
};

// kAsIs: libjpeg's default output (CMYK for a YCCK file); kRaw: the samples
// as the file codes them, no colour conversion at all.
enum class OracleSpace { kRgb, kYcc, kGrey, kAsIs, kRaw };

// Decodes a whole JPEG held in memory. scaleDenom: 1, 2, 4 or 8.
// The decode uses the accurate integer transform; fancy upsampling is off
// unless asked (box replication, as the library does).
OracleImage oracleDecode(const std::vector<std::uint8_t>& jpeg, OracleSpace space = OracleSpace::kRgb,
                         int scaleDenom = 1, bool fancyUpsampling = false);

// Encodes packed RGB (or grey when components == 1) as a baseline JPEG.
std::vector<std::uint8_t> oracleEncode(const std::vector<std::uint8_t>& pixels, int width, int height,
                                       int components, int quality, int hSamp = 2, int vSamp = 2);

// The quantised coefficients of one component as the file codes them.
struct OracleCoefficients {
  int blocksWide = 0, blocksHigh = 0;  // the component's blocks, padding blocks included
  std::uint8_t quant[64] = {};         // its quantisation table, natural order
  std::vector<std::int16_t> coef;      // 64 per block, natural order, blocks row by row
};

// Reads the coefficients of every component of a whole JPEG held in memory
// (no transform); empty when libjpeg-turbo refuses the file. Warnings, such
// as those of a truncated file, are not failures.
std::vector<OracleCoefficients> oracleCoefficients(const std::vector<std::uint8_t>& jpeg);

// Byte c of every pixel of an interleaved picture (pixels of
// bytesPerPixel bytes each, back to back): one channel, for comparisons.
inline std::vector<std::uint8_t> channelOf(const std::uint8_t* pixels, std::size_t count, int bytesPerPixel,
                                           int c) {
  std::vector<std::uint8_t> v(count);
  for (std::size_t i = 0; i < count; ++i) v[i] = pixels[i * bytesPerPixel + c];
  return v;
}
inline std::vector<std::uint8_t> channelOf(const OracleImage& o, int c) {
  return channelOf(o.pixels.data(), std::size_t(o.width) * o.height, o.components, c);
}

// Peak signal-to-noise ratio in dB between two byte arrays of equal size
// (infinity when identical).
double psnr(const std::uint8_t* a, const std::uint8_t* b, std::size_t n);
// Largest absolute difference.
int maxAbsDiff(const std::uint8_t* a, const std::uint8_t* b, std::size_t n);

}  // namespace qvtest

#endif
