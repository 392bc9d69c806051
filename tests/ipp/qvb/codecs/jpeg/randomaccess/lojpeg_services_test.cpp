// The two random-access services the codec calls: the data-unit seek (by a
// known length, by re-reading, and with lengths from a hostile index) and
// the check whether a picture can carry a compressed index.
#include <gtest/gtest.h>

#include <vector>

#include "support/jpeg_scan.h"
#include "qvb/codecs/jpeg/qvbjpeg/huffman/qvbjpeg_huffman.h"
#include "qvb/codecs/jpeg/randomaccess/lojpeg_brevix.h"
#include "qvb/codecs/jpeg/randomaccess/lojpeg_seek.h"
#include "qvf/base/qvberror.h"
#include "qvf/osil/oslmem.h"

namespace {

struct Decoders {
  HuffmanDecoder* dc = nullptr;
  HuffmanDecoder* ac = nullptr;
  Decoders() {
    EXPECT_EQ(huffman_createDcDecoderHelper(&dc, qvtest::annexKDcLuminance().data()), QVB_OK);
    EXPECT_EQ(huffman_createAcDecoderHelper(&ac, qvtest::annexKAcLuminance().data()), QVB_OK);
    huffman_createSkipTableFast(ac);
  }
  ~Decoders() {
    huffman_destroyDecoder(dc);
    huffman_destroyDecoder(ac);
    oslmem_free(dc);
    oslmem_free(ac);
  }
};

uint32_t bitPos(const inputStream& r) { return qvbjpeg_huffmanUltraFastGetBitOffset(r.index, r.word, r.count); }

TEST(LojpegSeek, ByLengthAndByRereadingAcrossStuffedBytes) {
  Decoders d;
  // Unit 1: DC category 0 (00), then 0/1 "00"+"1" (+1), 0/1 "00"+"0" (-1),
  // ZRL 11111111001, 0/2 "01"+"11" (+3), EOB 1010. Unit 2 follows.
  // The first bytes hold 0xFF data (stuffed).
  const std::vector<uint8_t> data = qvtest::packBits(
      "00 001 000 11111111001 0111 1010"
      "010 1 1010 "       // unit 2: DC category 1 (+1), EOB
      "1111111111111111", 64);
  const uint32_t unit1 = 2 + 3 + 3 + 11 + 4 + 4 + 8;  // raw bits: the second byte is 0xFF, stuffed
  inputStream r;
  inputStreamInit(&r, 1);
  inputStreamSetBuffer(&r, data.data(), uint32_t(data.size()));
  QvbJpegDataUnitRecord unit = {&r, d.dc, d.ac};

  EXPECT_EQ(lojpeg_seekToNextDataUnit(&unit, 0, 0), unit1);
  EXPECT_EQ(bitPos(r), unit1);
  EXPECT_EQ(huffman_decodeDC(d.dc, &r), 1);

  // By length: the reader lands on start + length, past the 0xFF 0x00 pairs.
  for (uint32_t start : {0u, 3u, 8u, 17u, 30u}) {
    EXPECT_EQ(lojpeg_seekToNextDataUnit(&unit, start, 13), start + 13);
    EXPECT_EQ(bitPos(r), start + 13) << start;
  }

  // The 16-bit decoder: coefficients in natural order, then the seek.
  int16_t c[64];
  inputStreamSeek(&r, 0);
  EXPECT_EQ(qvbjpeg_huffmanDecodeDataUnit(&unit, c, 64, 0, 77), unit1);
  EXPECT_EQ(c[0], 77);
  EXPECT_EQ(c[deZigzagOrder[1]], 1);
  EXPECT_EQ(c[deZigzagOrder[2]], -1);
  EXPECT_EQ(c[deZigzagOrder[19]], 3);
  int nonzero = 0;
  for (int16_t v : c) nonzero += v != 0;
  EXPECT_EQ(nonzero, 4);
}

TEST(LojpegSeek, PositionsFromAHostileIndexMarkTheReaderOverrun) {
  Decoders d;
  const uint32_t n = 100;
  auto* bytes = static_cast<uint8_t*>(oslmem_alloc(n));  // no slack at all
  for (uint32_t i = 0; i < n; ++i) bytes[i] = uint8_t(i * 37);
  inputStream r;
  inputStreamInit(&r, 1);
  inputStreamSetBuffer(&r, bytes, n);
  QvbJpegDataUnitRecord unit = {&r, d.dc, d.ac};
  struct Case {
    uint32_t start, length;
    bool overrun;
  } cases[] = {
      {0, (n + LOJPEG_SEEK_SLACK) * 8, false},     // last loaded position: zeros past the data
      {0, (n + LOJPEG_SEEK_SLACK + 1) * 8, true},  // one byte further
      {0xFFFFFFF0u, 0x100u, true},                 // wraps 32 bits
      {0x7FFFFFFFu, 0, true},                      // re-reading far away
  };
  for (const Case& c : cases) {
    lojpeg_seekToNextDataUnit(&unit, c.start, c.length);
    if (c.overrun) {
      EXPECT_EQ(inputStreamCheckOverflow(&r), 1) << c.start << "+" << c.length;
      EXPECT_EQ(r.count, 0u);
      EXPECT_GT(r.index, r.length + INPUTSTREAM_LOOKAHEAD);
    }
    // Decoding on from there reads zeros, in bounds.
    int32_t coef[64];
    huffman_decodeDC(d.dc, &r);
    qvbjpeg_huffmanDecodeDataUnit32(&unit, coef, nullptr, 64);
    huffman_SkipACs(d.ac, &r, 63);
  }
  oslmem_free(bytes);
}

TEST(LojpegBrevix, CanCompressIndex) {
  std::vector<uint8_t> k12 = qvtest::annexKDcLuminance();
  std::vector<uint8_t> k11 = {0, 1, 5, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  struct Case {
    const char* what;
    uint32_t components;
    uint8_t* slot0;
    uint8_t* slot1;
    uint8_t sel[4];
    int expect;
  } cases[] = {
      {"Annex K, three components", 3, k12.data(), k12.data(), {0, 1, 1, 0}, 1},
      {"a table of 11 codes", 3, k12.data(), k11.data(), {0, 1, 1, 0}, 0},
      {"no components", 0, k11.data(), nullptr, {0, 0, 0, 0}, 1},
      {"missing table passed over", 3, k12.data(), nullptr, {0, 1, 1, 0}, 1},
      {"selector out of range passed over", 1, k12.data(), nullptr, {9, 0, 0, 0}, 1},
      {"only the selected tables count", 1, k12.data(), k11.data(), {0, 0, 0, 0}, 1},
  };
  for (const Case& c : cases) {
    qvbjpegHeader h{};
    h.componentCount = c.components;
    h.huffmanTables[0] = c.slot0;
    h.huffmanTables[1] = c.slot1;
    for (int i = 0; i < 4; ++i) h.dcSelector[i] = c.sel[i];
    EXPECT_EQ(lojpegCanCompressIndex(&h), c.expect) << c.what;
  }
}

}  // namespace
