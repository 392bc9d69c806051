// Byte identity of whole encoded files: fixed synthetic pictures through
// every input mode and sampling, at three qualities and at sizes with and
// without partial edge MCUs, must give exactly the recorded files (size
// and Adler-32). Any change to the colour conversion, downsampling, edge
// mirroring, transform, quantisation, entropy coding or headers that moves
// one output byte shows here; speed work must leave this table alone.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "encoder_harness.h"
#include "qvb/codecs/jpeg/qvbjpeg/encoder/lojpeg_encoder.h"
#include "qvf/base/qvberror.h"

namespace {

using enc2::Bytes;
using enc2::Input;

// Standard Adler-32: a is one plus the sum of the bytes and s the sum of every a, so swapped bytes
// change s even though a stays the same. Reducing after each byte keeps both sums far below 32
// bits for a file of any length. An empty file gives 1. The bytes FF D8 give a = 256 then 472, s =
// 256 then 728, so the result is 0x02D801D8.
std::uint32_t adler32(const Bytes& b) {
  std::uint32_t a = 1, s = 0;
  for (std::uint8_t v : b) {
    a = (a + v) % 65521u;
    s = (s + a) % 65521u;
  }
  return (s << 16) | a;
}

// A picture with what stresses the coder: smooth gradients (long zero
// runs), hard-edged 0/255 bars (the largest coefficients and categories,
// 0xFF bytes in the data), flat areas (runs past 16, end of block) and
// pseudo-random noise (short runs, every category).
enc2::Rgb picture(int width, int height) {
  // Depends on nothing but width and height, since the seed starts from the same constant in every
  // call; the recorded rows rely on that.
  enc2::Rgb out;
  out.width = width;
  out.height = height;
  // The cast makes the product std::size_t from the first multiplication on. A 96x80 picture takes
  // 23,040 bytes, three per pixel.
  out.pixels.resize(std::size_t(width) * height * 3);
  std::uint32_t seed = 0x12345678u;
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      // Steps once for every pixel, also in regions that ignore the noise, so a pixel's value
      // depends on its place in row order. Stepping only in the noise region, or swapping the
      // loops, would change the picture and so the recorded files. The unsigned product wraps
      // modulo 2^32 on every platform.
      seed = seed * 1664525u + 1013904223u;
      // Takes the top eight bits because the low bits of a generator modulo a power of two repeat
      // after short periods.
      const int noise = int(seed >> 24);
      std::uint8_t* p = &out.pixels[(std::size_t(y) * width + x) * 3];
      // Cells of 24x20 pixels; the factor 3 shifts the pattern from one row of cells to the next.
      // At 96x80 the rows read 0 1 2 3, then 3 0 1 2, 2 3 0 1 and 1 2 3 0. At 61x37 all four
      // regions still occur, while 1x1 has only the gradient, whose value at the origin is 0 in
      // all channels.
      const int region = ((x / 24) + 3 * (y / 20)) % 4;
      for (int c = 0; c < 3; ++c) {
        int v = 0;
        switch (region) {
          // The mask wraps the ramp, which puts a few hard edges into the gradient too: with c = 0
          // and y = 35, x = 26 gives 253 and x = 27 gives 256, stored as 0.
          case 0: v = (x * (3 + c) + y * (5 - c)) & 255; break;         // gradient
          // The bars are 2, 3 and 4 pixels wide for the three channels and swap phase every three
          // rows, so the channels disagree and the chroma gets sharp edges as well as the luma.
          case 1: v = ((x / (2 + c)) + (y / 3)) % 2 ? 255 : 0; break;   // bars
          case 2: v = 40 + 60 * c; break;                              // flat
          // One noise value serves all three channels, offset by 77 and wrapped: 200 gives 200, 21
          // and 98.
          default: v = (noise + 77 * c) & 255; break;                  // noise
        }
        p[c] = std::uint8_t(v);
      }
    }
  return out;
}

// The members stand in the order of the table's initialisers and of the printed rows; moving one
// means changing both of those as well.
struct Golden {
  int width, height;
  Input input;
  // One byte per component, horizontal factor in the high nibble and vertical in the low one:
  // 0x221111 halves the chroma both ways, 0x211111 only horizontally, 0x111111 not at all, and
  // 0x110000 is grey.
  std::uint32_t sampling;
  int quality;
  std::uint32_t size;
  // Needed beside the size, which can stay put while the content moves: the 1x1 kArgb rows at
  // 0x221111 have 615 bytes at quality 50 and at 90, with different checksums.
  std::uint32_t adler;
};

// Recorded from the encoder before its speed work; the quality-100 rows
// recorded again when fine quantisers got the exact forward transform
// (their coefficients changed, nothing else did).
constexpr Golden kGolden[] = {
    {96, 80, Input::kArgb, 0x221111u, 50, 2863u, 0xb4e9c2e3u},
    {96, 80, Input::kArgb, 0x221111u, 90, 5509u, 0x96d503cdu},
    {96, 80, Input::kArgb, 0x221111u, 100, 11213u, 0xddda241bu},
    {96, 80, Input::kArgb, 0x211111u, 50, 3589u, 0xd81367d2u},
    {96, 80, Input::kArgb, 0x211111u, 90, 7088u, 0x998207b9u},
    {96, 80, Input::kArgb, 0x211111u, 100, 14748u, 0xd3ac58eau},
    {96, 80, Input::kArgb, 0x111111u, 50, 4935u, 0x5d538145u},
    {96, 80, Input::kArgb, 0x111111u, 90, 9808u, 0xbdd1ee63u},
    {96, 80, Input::kArgb, 0x111111u, 100, 20620u, 0x8897f83cu},
    {96, 80, Input::kArgb, 0x110000u, 50, 2291u, 0x549d682au},
    {96, 80, Input::kArgb, 0x110000u, 90, 3895u, 0x66a299a4u},
    {96, 80, Input::kArgb, 0x110000u, 100, 7206u, 0x62331a88u},
    {96, 80, Input::kAyuv, 0x221111u, 50, 2858u, 0xcd64c62du},
    {96, 80, Input::kAyuv, 0x221111u, 90, 5512u, 0x5739054eu},
    {96, 80, Input::kAyuv, 0x221111u, 100, 11239u, 0x48fe47a0u},
    {96, 80, Input::kAyuv, 0x211111u, 50, 3597u, 0x8dab4e94u},
    {96, 80, Input::kAyuv, 0x211111u, 90, 7084u, 0x45f527c9u},
    {96, 80, Input::kAyuv, 0x211111u, 100, 14796u, 0x13728a8bu},
    {96, 80, Input::kAyuv, 0x111111u, 50, 4935u, 0x5d538145u},
    {96, 80, Input::kAyuv, 0x111111u, 90, 9808u, 0xbdd1ee63u},
    {96, 80, Input::kAyuv, 0x111111u, 100, 20620u, 0x8897f83cu},
    {96, 80, Input::kAyuv, 0x110000u, 50, 2291u, 0x549d682au},
    {96, 80, Input::kAyuv, 0x110000u, 90, 3895u, 0x66a299a4u},
    {96, 80, Input::kAyuv, 0x110000u, 100, 7206u, 0x62331a88u},
    {96, 80, Input::kPlanar, 0x221111u, 50, 2864u, 0x4e4dabb4u},
    {96, 80, Input::kPlanar, 0x221111u, 90, 5512u, 0xedfa0fcbu},
    {96, 80, Input::kPlanar, 0x221111u, 100, 11205u, 0x59062c62u},
    {96, 80, Input::kPlanar, 0x211111u, 50, 3597u, 0x8dab4e94u},
    {96, 80, Input::kPlanar, 0x211111u, 90, 7084u, 0x45f527c9u},
    {96, 80, Input::kPlanar, 0x211111u, 100, 14796u, 0x13728a8bu},
    {61, 37, Input::kArgb, 0x221111u, 50, 1578u, 0x1797eebbu},
    {61, 37, Input::kArgb, 0x221111u, 90, 2658u, 0x8fb805b2u},
    {61, 37, Input::kArgb, 0x221111u, 100, 5001u, 0xda3706fbu},
    {61, 37, Input::kArgb, 0x211111u, 50, 1651u, 0x82e32a13u},
    {61, 37, Input::kArgb, 0x211111u, 90, 2856u, 0x97d35847u},
    {61, 37, Input::kArgb, 0x211111u, 100, 5503u, 0x7ed61e21u},
    {61, 37, Input::kArgb, 0x111111u, 50, 2137u, 0xa1a03facu},
    {61, 37, Input::kArgb, 0x111111u, 90, 3869u, 0xecea8590u},
    {61, 37, Input::kArgb, 0x111111u, 100, 7735u, 0x8c4ec872u},
    {61, 37, Input::kArgb, 0x110000u, 50, 1215u, 0x0ee52399u},
    {61, 37, Input::kArgb, 0x110000u, 90, 1794u, 0xadc23705u},
    {61, 37, Input::kArgb, 0x110000u, 100, 2990u, 0x813decf5u},
    {61, 37, Input::kAyuv, 0x221111u, 50, 1577u, 0xab51f8e0u},
    {61, 37, Input::kAyuv, 0x221111u, 90, 2661u, 0x5f36eef2u},
    {61, 37, Input::kAyuv, 0x221111u, 100, 5020u, 0xd0aaf8b6u},
    {61, 37, Input::kAyuv, 0x211111u, 50, 1652u, 0xb5e22199u},
    {61, 37, Input::kAyuv, 0x211111u, 90, 2855u, 0x791a5a89u},
    {61, 37, Input::kAyuv, 0x211111u, 100, 5523u, 0x664333fau},
    {61, 37, Input::kAyuv, 0x111111u, 50, 2137u, 0xa1a03facu},
    {61, 37, Input::kAyuv, 0x111111u, 90, 3869u, 0xecea8590u},
    {61, 37, Input::kAyuv, 0x111111u, 100, 7735u, 0x8c4ec872u},
    {61, 37, Input::kAyuv, 0x110000u, 50, 1215u, 0x0ee52399u},
    {61, 37, Input::kAyuv, 0x110000u, 90, 1794u, 0xadc23705u},
    {61, 37, Input::kAyuv, 0x110000u, 100, 2990u, 0x813decf5u},
    {61, 37, Input::kPlanar, 0x221111u, 50, 1578u, 0x9dd3f36fu},
    {61, 37, Input::kPlanar, 0x221111u, 90, 2668u, 0xd07800d2u},
    {61, 37, Input::kPlanar, 0x221111u, 100, 5001u, 0x6b2d0c19u},
    {61, 37, Input::kPlanar, 0x211111u, 50, 1652u, 0xb5e22199u},
    {61, 37, Input::kPlanar, 0x211111u, 90, 2855u, 0x791a5a89u},
    {61, 37, Input::kPlanar, 0x211111u, 100, 5523u, 0x664333fau},
    {1, 1, Input::kArgb, 0x221111u, 50, 615u, 0xb419d820u},
    {1, 1, Input::kArgb, 0x221111u, 90, 615u, 0x2a08baf4u},
    {1, 1, Input::kArgb, 0x221111u, 100, 617u, 0x22ffb502u},
    {1, 1, Input::kArgb, 0x211111u, 50, 613u, 0x029ed6c1u},
    {1, 1, Input::kArgb, 0x211111u, 90, 614u, 0x6f33bafdu},
    {1, 1, Input::kArgb, 0x211111u, 100, 615u, 0xb7afb3a3u},
    {1, 1, Input::kArgb, 0x111111u, 50, 612u, 0x1138d686u},
    {1, 1, Input::kArgb, 0x111111u, 90, 613u, 0x9826ba3bu},
    {1, 1, Input::kArgb, 0x111111u, 100, 614u, 0xe947b368u},
    {1, 1, Input::kArgb, 0x110000u, 50, 601u, 0x8e74d628u},
    {1, 1, Input::kArgb, 0x110000u, 90, 602u, 0x507ab9ddu},
    {1, 1, Input::kArgb, 0x110000u, 100, 603u, 0xeb1db30au},
    {1, 1, Input::kAyuv, 0x221111u, 50, 615u, 0xb419d820u},
    {1, 1, Input::kAyuv, 0x221111u, 90, 615u, 0x2a08baf4u},
    {1, 1, Input::kAyuv, 0x221111u, 100, 617u, 0x22ffb502u},
    {1, 1, Input::kAyuv, 0x211111u, 50, 613u, 0x029ed6c1u},
    {1, 1, Input::kAyuv, 0x211111u, 90, 614u, 0x6f33bafdu},
    {1, 1, Input::kAyuv, 0x211111u, 100, 615u, 0xb7afb3a3u},
    {1, 1, Input::kAyuv, 0x111111u, 50, 612u, 0x1138d686u},
    {1, 1, Input::kAyuv, 0x111111u, 90, 613u, 0x9826ba3bu},
    {1, 1, Input::kAyuv, 0x111111u, 100, 614u, 0xe947b368u},
    {1, 1, Input::kAyuv, 0x110000u, 50, 601u, 0x8e74d628u},
    {1, 1, Input::kAyuv, 0x110000u, 90, 602u, 0x507ab9ddu},
    {1, 1, Input::kAyuv, 0x110000u, 100, 603u, 0xeb1db30au},
    {1, 1, Input::kPlanar, 0x221111u, 50, 615u, 0xb419d820u},
    {1, 1, Input::kPlanar, 0x221111u, 90, 615u, 0x2a08baf4u},
    {1, 1, Input::kPlanar, 0x221111u, 100, 617u, 0x22ffb502u},
    {1, 1, Input::kPlanar, 0x211111u, 50, 613u, 0x029ed6c1u},
    {1, 1, Input::kPlanar, 0x211111u, 90, 614u, 0x6f33bafdu},
    {1, 1, Input::kPlanar, 0x211111u, 100, 615u, 0xb7afb3a3u},
    {250, 48, Input::kArgb, 0x221111u, 90, 8670u, 0x84639bd9u},
    {250, 48, Input::kArgb, 0x211111u, 90, 11137u, 0x54b9c9d5u},
    {250, 48, Input::kArgb, 0x111111u, 90, 15352u, 0x2f04deb5u},
    {250, 48, Input::kArgb, 0x110000u, 90, 5856u, 0x9ffea393u},
    {250, 48, Input::kAyuv, 0x221111u, 90, 8675u, 0x1b3a6c58u},
    {250, 48, Input::kAyuv, 0x211111u, 90, 11134u, 0x8166adfdu},
    {250, 48, Input::kAyuv, 0x111111u, 90, 15352u, 0x2f04deb5u},
    {250, 48, Input::kAyuv, 0x110000u, 90, 5856u, 0x9ffea393u},
    {250, 48, Input::kPlanar, 0x221111u, 90, 8661u, 0x406868a2u},
    {250, 48, Input::kPlanar, 0x211111u, 90, 11134u, 0x8166adfdu},
};

// Anything that is neither kArgb nor kAyuv is called planar, so a new input mode needs its own
// branch here and in the print statement below, which spells the names as enumerators.
const char* inputName(Input in) {
  return in == Input::kArgb ? "argb" : in == Input::kAyuv ? "ayuv" : "planar";
}

TEST(JpegEncoderGolden, FixedPicturesGiveTheRecordedFiles) {
  // Setting the variable to any value, even an empty one, turns printing on. The checks still run,
  // so a run that prints changed rows also fails.
  const bool print = std::getenv("QV_ENC_GOLDEN_PRINT") != nullptr;
  for (const Golden& g : kGolden) {
    // Preparation and encoding get the same sampling, so the input planes and the encoder's
    // configuration agree.
    const enc2::Prepared p = enc2::prepare(picture(g.width, g.height), g.input, g.sampling);
    const enc2::EncodeResult r = enc2::encode(p, g.sampling, g.quality);
    // Ends the whole test at the first encode that fails, so later rows are neither checked nor
    // printed.
    ASSERT_EQ(r.result, QVB_OK);
    const std::uint32_t size = std::uint32_t(r.jpeg.size()), adler = adler32(r.jpeg);
    // Printed before the comparison and in the table's own syntax, so the output can replace the
    // rows of kGolden directly.
    if (print)
      std::printf("    {%d, %d, Input::k%s, 0x%06xu, %d, %uu, 0x%08xu},\n", g.width, g.height,
                  g.input == Input::kArgb ? "Argb" : g.input == Input::kAyuv ? "Ayuv" : "Planar", g.sampling,
                  g.quality, size, adler);
    // std::to_string writes the sampling in decimal: 0x221111 shows as 2232593, 0x211111 as
    // 2167057, 0x111111 as 1118481 and 0x110000 as 1114112.
    const std::string what = std::to_string(g.width) + "x" + std::to_string(g.height) + " " + inputName(g.input) +
                             " sampling " + std::to_string(g.sampling) + " q" + std::to_string(g.quality);
    // Mismatches do not stop the loop, so one run shows every row that moved. The pattern helps to
    // place a change: kArgb and kAyuv rows are recorded equal at 0x111111 and 0x110000, and kAyuv
    // and kPlanar rows at 0x211111.
    EXPECT_EQ(size, g.size) << what;
    EXPECT_EQ(adler, g.adler) << what;
  }
}

}  // namespace
