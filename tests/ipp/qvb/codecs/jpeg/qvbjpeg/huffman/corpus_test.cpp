// Entropy decoding of whole baseline pictures: every data unit of every
// fixture is decoded with huffman_decodeDC and qvbjpeg_huffmanDecodeDataUnit32
// and compared with libjpeg-turbo's quantised coefficients; at every block
// the skipper, the 16-bit decoder and the data-unit seek must end exactly
// where full decoding ends.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "support/jpeg_scan.h"
#include "support/paths.h"
#include "qvb/codecs/jpeg/qvbjpeg/huffman/qvbjpeg_huffman.h"
#include "qvb/codecs/jpeg/qvbjpeg/huffman/seqdec_jpeg_context.h"
#include "qvb/codecs/jpeg/randomaccess/lojpeg_seek.h"
#include "qvf/base/qvberror.h"
#include "qvf/osil/oslmem.h"

#include <cstdio>
#include <jpeglib.h>

namespace {

using Block = std::array<int32_t, 64>;

// Result of walk. The blocks count only when error is empty, because a failed check returns at
// once with the rest unfilled. Rows are stride blocks long, padding included, so an index must use
// stride and not across.
struct Decoded {
  std::vector<int> across, down;             // blocks per component (real, not padding)
  std::vector<std::vector<Block>> blocks;    // [component][row * stride + col], DC absolute
  std::vector<int> stride;
  std::string error;
};

// Owns the decoders for the four DC and four AC slots. Destroying a decoder releases what it
// holds, and the struct itself needs the separate oslmem_free. Slots the picture doesn't define
// stay null and take the same path.
struct Tables {
  HuffmanDecoder* dc[4] = {};
  HuffmanDecoder* ac[4] = {};
  ~Tables() {
    for (auto* d : dc) huffman_destroyDecoder(d), oslmem_free(d);
    for (auto* d : ac) huffman_destroyDecoder(d), oslmem_free(d);
  }
};

// Turns the reader's state into an absolute bit offset, counted from the start of the entropy
// data. inputStreamSeek takes the same unit, so a saved position can be returned to later.
uint32_t bitPos(const inputStream& r) { return qvbjpeg_huffmanUltraFastGetBitOffset(r.index, r.word, r.count); }

// Decodes every data unit of the picture and checks, per block, the skipping
// and seeking routines against the full decode.
Decoded walk(const std::vector<uint8_t>& file, long* checkedSkips) {
  Decoded out;
  const qvtest::BaselineScan scan = qvtest::parseBaseline(file);
  if (!scan.ok) {
    out.error = "not a baseline scan";
    return out;
  }
  Tables t;
  for (int s = 0; s < 4; ++s) {
    if (!scan.dht[0][s].empty() && huffman_createDcDecoderHelper(&t.dc[s], scan.dht[0][s].data()) != QVB_OK)
      out.error = "DC table refused";
    if (!scan.dht[1][s].empty()) {
      if (huffman_createAcDecoderHelper(&t.ac[s], scan.dht[1][s].data()) != QVB_OK) out.error = "AC table refused";
      else huffman_createSkipTableFast(t.ac[s]);
    }
  }
  if (!out.error.empty()) return out;

  const int nc = int(scan.comps.size());
  int hmax = 1, vmax = 1;
  for (auto& c : scan.comps) hmax = std::max(hmax, c.h), vmax = std::max(vmax, c.v);
  out.blocks.resize(size_t(nc));
  int mcusX, mcusY;
  for (int c = 0; c < nc; ++c) {
    // Both divisions round up. At width 35, a component with h 1 beside an hmax of 2 is 18 samples
    // or 3 blocks wide, and one with h 2 is 35 samples or 5 blocks wide.
    const int cw = (scan.width * scan.comps[size_t(c)].h + hmax - 1) / hmax;
    const int ch = (scan.height * scan.comps[size_t(c)].v + vmax - 1) / vmax;
    out.across.push_back((cw + 7) / 8);
    out.down.push_back((ch + 7) / 8);
  }
  // A scan with one component isn't interleaved: each MCU is one block, whatever the sampling
  // factors say, and there are no padding blocks. Hence stride equals across here.
  if (nc == 1) {
    mcusX = out.across[0];
    mcusY = out.down[0];
    out.stride.push_back(mcusX);
    out.blocks[0].resize(size_t(mcusX) * size_t(mcusY));
  } else {
    // Interleaved scans code whole MCUs, so edge blocks beyond the picture are in the stream and
    // need room. Width 35 with hmax 2 gives 3 MCUs, and the h 2 component gets a stride of 6 for
    // its 5 real blocks.
    mcusX = (scan.width + 8 * hmax - 1) / (8 * hmax);
    mcusY = (scan.height + 8 * vmax - 1) / (8 * vmax);
    for (int c = 0; c < nc; ++c) {
      out.stride.push_back(mcusX * scan.comps[size_t(c)].h);
      out.blocks[size_t(c)].resize(size_t(out.stride[size_t(c)]) * size_t(mcusY * scan.comps[size_t(c)].v));
    }
  }

  const uint8_t* data = file.data() + scan.dataStart;
  const uint32_t length = uint32_t(file.size() - scan.dataStart);
  inputStream reader;
  inputStreamInit(&reader, 1);
  inputStreamSetBuffer(&reader, data, length);

  // The stream holds DC differences, so each component keeps its own running sum.
  int32_t pred[4] = {};
  const uint32_t mcus = uint32_t(mcusX) * uint32_t(mcusY);
  // Counts of AC coefficients to pass over. 63 is the whole block, which must end where the full
  // decode ended.
  static const uint32_t kSkips[] = {1, 3, 24, 39, 63};
  for (uint32_t m = 0; m < mcus; ++m) {
    const int mx = int(m % uint32_t(mcusX)), my = int(m / uint32_t(mcusX));
    for (int c = 0; c < nc; ++c) {
      const auto& sc = scan.comps[size_t(c)];
      const int bh = nc == 1 ? 1 : sc.h, bv = nc == 1 ? 1 : sc.v;
      QvbJpegDataUnitRecord unit = {&reader, t.dc[sc.dcTable], t.ac[sc.acTable]};
      for (int v = 0; v < bv; ++v)
        for (int h = 0; h < bh; ++h) {
          const uint32_t start = bitPos(reader);
          pred[c] += huffman_decodeDC(unit.dc, &reader);
          const uint32_t afterDc = bitPos(reader);
          Block b;
          // Runs after the DC code has been read. The block isn't cleared beforehand, so the
          // decoder has to write the zero coefficients too. Slot 0 then takes the absolute DC
          // value.
          qvbjpeg_huffmanDecodeDataUnit32(&unit, b.data(), nullptr, 64);
          b[0] = pred[c];
          const uint32_t end = bitPos(reader);
          // With 2x2 blocks per MCU and a stride of 6, the lower left block of MCU 1 is at row 1,
          // column 2, so index 8.
          out.blocks[size_t(c)][size_t((my * bv + v) * out.stride[size_t(c)] + mx * bh + h)] = b;

          for (uint32_t n : kSkips) {
            inputStreamSeek(&reader, afterDc);
            huffman_SkipACs(unit.ac, &reader, n);
            const uint32_t skipped = bitPos(reader);
            inputStreamSeek(&reader, afterDc);
            int32_t scratch[64];
            // The limit counts the DC slot, so skipping n AC coefficients matches decoding with a
            // limit of n + 1. Both start from afterDc, and a zero run crossing the limit must
            // leave them at the same bit.
            qvbjpeg_huffmanDecodeDataUnit32(&unit, scratch, nullptr, n + 1);
            if (skipped != bitPos(reader) || (n == 63 && skipped != end)) {
              out.error = "skip " + std::to_string(n) + " ends at " + std::to_string(skipped) + ", decode at " +
                          std::to_string(bitPos(reader)) + " (MCU " + std::to_string(m) + ")";
              return out;
            }
            ++*checkedSkips;
          }
          // The 16-bit decoder with the seek: by re-reading, and by length.
          int16_t c16[64];
          inputStreamSeek(&reader, start);
          // Reads from the block's start, so it passes the DC code itself. The predictor has
          // already been advanced, and the value passed in is the absolute DC that c16[0] is
          // compared with.
          const uint32_t next0 = qvbjpeg_huffmanDecodeDataUnit(&unit, c16, 64, 0, pred[c]);
          const uint32_t at0 = bitPos(reader);
          inputStreamSeek(&reader, start);
          const uint32_t next1 = qvbjpeg_huffmanDecodeDataUnit(&unit, c16, 64, end - start, pred[c]);
          if (next0 != end || at0 != end || next1 != end || bitPos(reader) != end) {
            out.error = "data-unit seek disagrees at MCU " + std::to_string(m);
            return out;
          }
          for (int i = 0; i < 64; ++i)
            if (c16[i] != b[size_t(i)]) {
              out.error = "16-bit decode differs at MCU " + std::to_string(m);
              return out;
            }
          inputStreamSeek(&reader, end);
        }
    }
    if (scan.restartInterval && (m + 1) % uint32_t(scan.restartInterval) == 0 && m + 1 < mcus) {
      // Padding bits fill the last byte before a marker, so the position is rounded up: bit 37
      // leads to byte 5. The mask accepts RST0 to RST7. No marker is looked for after the last
      // MCU.
      const uint32_t byte = (bitPos(reader) + 7) / 8;
      if (byte + 1 >= length || data[byte] != 0xFF || (data[byte + 1] & 0xF8) != 0xD0) {
        out.error = "restart marker not found after MCU " + std::to_string(m);
        return out;
      }
      inputStreamSeek(&reader, (byte + 2) * 8);
      // DC prediction starts again from zero after each restart marker. Without this the first
      // blocks behind it would carry the old sums.
      std::memset(pred, 0, sizeof pred);
    }
  }
  return out;
}

const char* const kCorpus[] = {"base420.jpg",  "base444.jpg",  "base422.jpg",  "grey.jpg",     "restart.jpg",
                               "optimized.jpg", "hdr_q5.jpg",  "hdr_q50.jpg",  "hdr_q100.jpg", "hdr_s12.jpg",
                               "hdr_s41.jpg",  "hdr_rgb.jpg",  "hdr_rst.jpg",  "hdr_cmyk.jpg", "hdr_1x1.jpg",
                               "hdr_4095x3.jpg", "bits_big.jpg", "bits_q100_420.jpg", "bits_q100_rst.jpg",
                               "bits_im444.jpg", "bits_im_grey.jpg"};

// Holds real blocks only, so its rows are across long, unlike the padded rows of Decoded.
struct OracleCoefficients {
  std::vector<std::vector<Block>> blocks;  // [component][row * across + col]
  std::vector<int> across, down;
  bool ok = false;
};

OracleCoefficients oracleCoefficients(const std::vector<uint8_t>& file) {
  OracleCoefficients o;
  jpeg_decompress_struct cinfo;
  jpeg_error_mgr jerr;
  // The error manager must be in place before the decompressor is created. libjpeg's standard one
  // ends the process on a fatal error, so a broken fixture stops the whole run and not just this
  // test.
  cinfo.err = jpeg_std_error(&jerr);
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, file.data(), static_cast<unsigned long>(file.size()));
  jpeg_read_header(&cinfo, TRUE);
  // Gives the quantised coefficients before any dequantisation or inverse transform, which makes
  // an exact comparison possible.
  jvirt_barray_ptr* arrays = jpeg_read_coefficients(&cinfo);
  for (int c = 0; c < cinfo.num_components; ++c) {
    const jpeg_component_info& ci = cinfo.comp_info[c];
    const int across = int(ci.width_in_blocks), down = int(ci.height_in_blocks);
    o.across.push_back(across);
    o.down.push_back(down);
    std::vector<Block> comp(size_t(across) * size_t(down));
    for (int y = 0; y < down; ++y) {
      JBLOCKARRAY row = cinfo.mem->access_virt_barray(reinterpret_cast<j_common_ptr>(&cinfo), arrays[c],
                                                      JDIMENSION(y), 1, FALSE);
      // Values are copied out because the arrays belong to cinfo and go with it. libjpeg keeps
      // them in natural order, not zigzag, so the decoder's output must be in natural order as
      // well.
      for (int x = 0; x < across; ++x)
        for (int i = 0; i < 64; ++i) comp[size_t(y * across + x)][size_t(i)] = row[0][x][i];
    }
    o.blocks.push_back(std::move(comp));
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  o.ok = true;
  return o;
}

TEST(HuffmanCorpus, EveryBlockMatchesTheOracleAndSkippingEndsWhereDecodingEnds) {
  int files = 0;
  for (const char* name : kCorpus) {
    SCOPED_TRACE(name);
    const std::vector<uint8_t> file = qvtest::readFile(qvtest::fixturePath(name));
    if (file.empty()) continue;  // fixture tool missing on this host
    ++files;
    long skips = 0;
    const Decoded d = walk(file, &skips);
    ASSERT_EQ(d.error, "");
    EXPECT_GT(skips, 0);
    const OracleCoefficients o = oracleCoefficients(file);
    ASSERT_TRUE(o.ok);
    ASSERT_EQ(o.blocks.size(), d.blocks.size());
    long compared = 0, differing = 0;
    for (size_t c = 0; c < o.blocks.size(); ++c) {
      ASSERT_EQ(o.across[c], d.across[c]);
      ASSERT_EQ(o.down[c], d.down[c]);
      for (int y = 0; y < o.down[c]; ++y)
        for (int x = 0; x < o.across[c]; ++x) {
          ++compared;
          // Each side is indexed with its own row length, which leaves the padding blocks out of
          // the comparison.
          if (o.blocks[c][size_t(y * o.across[c] + x)] != d.blocks[c][size_t(y * d.stride[c] + x)]) ++differing;
        }
    }
    EXPECT_GT(compared, 0);
    EXPECT_EQ(differing, 0) << "of " << compared << " blocks";
  }
  // Missing fixtures are passed over, so this lower bound keeps the test from succeeding on an
  // almost empty corpus.
  EXPECT_GE(files, 6);
}

}  // namespace
