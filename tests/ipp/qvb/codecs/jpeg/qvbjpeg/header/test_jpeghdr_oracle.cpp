// The parser against libjpeg-turbo's header reader on a corpus of files made
// by cjpeg, jpegtran, ImageMagick, wrjpgcom and exiftool: frame, component
// ids, sampling, selectors, every table, restart interval, first-MCU
// position, comments, Exif block and Adobe data must agree.
#include <gtest/gtest.h>

#include "hdr_test_util.h"
#include "support/paths.h"

#include <csetjmp>
#include <cstdio>
#include <cstring>

#include <jpeglib.h>

using namespace hdrtest;

namespace {

// `pub` has to stay the first member: libjpeg only knows the address of `pub`, and onError casts
// that address back to the whole struct to reach `jump`.
struct ErrorJump {
  jpeg_error_mgr pub;
  std::jmp_buf jump;
};

// libjpeg requires error_exit not to return, so this jumps back to the setjmp in
// compareWithOracle, which then returns 1 and takes its failure branch.
void onError(j_common_ptr cinfo) { std::longjmp(reinterpret_cast<ErrorJump*>(cinfo->err)->jump, 1); }

// The sampling id the parser should report for these factors.
uint32_t expectedSamplingId(const jpeg_decompress_struct& c) {
  // A lone component is coded one block per MCU, so its declared factors are ignored and the id is
  // fixed.
  if (c.num_components == 1) return 0x110000;
  // One nibble per factor, with the fourth component in the top byte. Factors 2x2, 1x1, 1x1 give
  // 0x221111. The loop below halves all factors together while none is odd, so 2x2 three times
  // goes from 0x222222 to 0x111111. Since it shifts only when every low bit is clear, no bit
  // crosses into a neighbouring nibble.
  const int shifts[4][2] = {{20, 16}, {12, 8}, {4, 0}, {24, 28}};
  uint32_t id = 0;
  for (int i = 0; i < c.num_components; ++i)
    id |= (uint32_t(c.comp_info[i].h_samp_factor) << shifts[i][0]) |
          (uint32_t(c.comp_info[i].v_samp_factor) << shifts[i][1]);
  while ((id & 0x11111111u) == 0) id >>= 1;
  return id;
}

// The reference keeps its counts in bits[1] to bits[16], while the parser's table is 16 count
// bytes followed directly by the symbols. A slot empty in the reference must be empty in the
// header too.
void compareHuffman(const JHUFF_TBL* ref, const uint8_t* ours, const std::string& what) {
  if (!ref) {
    EXPECT_EQ(ours, nullptr) << what;
    return;
  }
  // A failed ASSERT returns from this helper only; the caller goes on with its next table.
  ASSERT_NE(ours, nullptr) << what;
  int n = 0;
  // The counts are summed on the way, so that the symbol loop compares just the symbols in use.
  for (int l = 1; l <= 16; ++l) {
    EXPECT_EQ(ours[l - 1], ref->bits[l]) << what << " length " << l;
    n += ref->bits[l];
  }
  for (int i = 0; i < n; ++i) EXPECT_EQ(ours[16 + i], ref->huffval[i]) << what << " symbol " << i;
}

void compareWithOracle(const std::string& name) {
  SCOPED_TRACE(name);
  const Bytes file = qvtest::readFile(qvtest::fixturePath(name));
  ASSERT_FALSE(file.empty());

  qvbjpegHeader* h = nullptr;
  uint32_t pos = 0;
  // `pos` receives the stream position after parsing, which is checked below against firstMcuPos.
  ASSERT_EQ(parse(file, &h, 0, &pos), QVB_OK);

  jpeg_decompress_struct c{};
  ErrorJump err{};
  // jpeg_std_error installs default handlers, and its error_exit ends the process, so the
  // replacement must come after this call and before any other libjpeg call.
  c.err = jpeg_std_error(&err.pub);
  err.pub.error_exit = onError;
  // `h` was set before this point and is not changed afterwards, so it still holds its value when
  // an error jumps back here and can be released.
  if (setjmp(err.jump)) {
    jpeg_destroy_decompress(&c);
    qvbjpeg_destroyHeader(h);
    FAIL() << "oracle failed";
  }
  jpeg_create_decompress(&c);
  jpeg_mem_src(&c, file.data(), static_cast<unsigned long>(file.size()));
  // libjpeg discards COM and APP1 contents unless told to save them before the header is read. The
  // limit 0xFFFF exceeds any segment's payload, so nothing is cut short.
  jpeg_save_markers(&c, JPEG_COM, 0xFFFF);
  jpeg_save_markers(&c, JPEG_APP0 + 1, 0xFFFF);
  ASSERT_EQ(jpeg_read_header(&c, TRUE), JPEG_HEADER_OK);

  EXPECT_EQ(h->width, c.image_width);
  EXPECT_EQ(h->height, c.image_height);
  ASSERT_EQ(h->componentCount, uint32_t(c.num_components));
  EXPECT_EQ(h->samplingId, expectedSamplingId(c));
  EXPECT_EQ(qvbjpeg_isProgressive(h), c.progressive_mode ? 1u : 0u);
  EXPECT_EQ(h->app0Flag, c.saw_JFIF_marker ? 1u : 0u);
  EXPECT_EQ(h->adobeFlag, c.saw_Adobe_marker ? 1u : 0u);
  // Adobe_transform means something only when the marker was seen.
  if (c.saw_Adobe_marker) EXPECT_EQ(h->adobeTransform, c.Adobe_transform);
  for (int i = 0; i < c.num_components; ++i) {
    const jpeg_component_info& ci = c.comp_info[i];
    EXPECT_EQ(h->componentIds[i], ci.component_id) << "component " << i;
    EXPECT_EQ(h->quantSelector[i], ci.quant_tbl_no) << "component " << i;
    // In a progressive file the table selectors belong to the scans, which the parser does not
    // read.
    if (!c.progressive_mode) {
      EXPECT_EQ(h->dcSelector[i], ci.dc_tbl_no) << "component " << i;
      EXPECT_EQ(h->acSelector[i], ci.ac_tbl_no) << "component " << i;
    }
  }
  for (int s = 0; s < 4; ++s) {
    const JQUANT_TBL* q = c.quant_tbl_ptrs[s];
    if (!q) {
      EXPECT_EQ(h->quantTables[s], nullptr) << "quant slot " << s;
      continue;
    }
    ASSERT_NE(h->quantTables[s], nullptr) << "quant slot " << s;
    // libjpeg holds quantval in natural order rather than the zigzag order of the DQT segment, so
    // equality at the same index also proves that the parser reordered the values.
    for (int k = 0; k < 64; ++k) EXPECT_EQ(h->quantTables[s][k], q->quantval[k]) << "quant " << s << " at " << k;
  }
  if (c.progressive_mode) {
    // The scans' tables come later; the stream stands after the frame.
    EXPECT_EQ(h->firstMcuPos, pos);
    // Progressive headers carry no Exif block even if the file has one; hdr_exif_prog.jpg is in
    // the corpus for this.
    EXPECT_EQ(h->exifBlock, nullptr);
  } else {
    for (int s = 0; s < 4; ++s) {
      // DC and AC tables share one array: DC slot s is at s, AC slot s at QVBJPEG_AC_TABLE_BASE +
      // s.
      compareHuffman(c.dc_huff_tbl_ptrs[s], h->huffmanTables[s], "DC " + std::to_string(s));
      compareHuffman(c.ac_huff_tbl_ptrs[s], h->huffmanTables[QVBJPEG_AC_TABLE_BASE + s], "AC " + std::to_string(s));
    }
    EXPECT_EQ(h->restartInterval, c.restart_interval);
    // The memory source hands over the whole file as one buffer, so size minus unread bytes is the
    // offset just past the SOS segment. With 1000 bytes in the file and 400 unread it is 600.
    const uint32_t refPos = uint32_t(file.size() - c.src->bytes_in_buffer);
    EXPECT_EQ(h->firstMcuPos, refPos);
    EXPECT_EQ(pos, refPos);
  }
  uint32_t comments = 0;
  bool exifSeen = false;
  for (jpeg_saved_marker_ptr m = c.marker_list; m; m = m->next) {
    if (m->marker == JPEG_COM) {
      // Checked before the index is used, so a parser that dropped a comment fails here instead of
      // reading past its list.
      ASSERT_LT(comments, h->commentCount);
      const qvbjpegComment& ours = h->comments[comments++];
      ASSERT_EQ(ours.length, m->data_length);
      EXPECT_EQ(std::memcmp(ours.text, m->data, m->data_length), 0);
    } else if (!exifSeen && m->data_length >= 6 && std::memcmp(m->data, "Exif", 4) == 0 && !c.progressive_mode) {
      // Just the first Exif segment counts, as the parser keeps one block. Six payload bytes plus
      // the two length bytes make 8, the shortest segment it keeps.
      exifSeen = true;
      ASSERT_NE(h->exifBlock, nullptr);
      ASSERT_EQ(h->exifSize, m->data_length);
      EXPECT_EQ(std::memcmp(h->exifBlock, m->data, m->data_length), 0);
    }
  }
  EXPECT_EQ(comments, h->commentCount);
  // Covers files without Exif and progressive ones, where exifSeen is never set.
  if (!exifSeen) EXPECT_EQ(h->exifBlock, nullptr);
  // The saved markers belong to `c`, so it is destroyed only after the loop over marker_list.
  jpeg_destroy_decompress(&c);
  qvbjpeg_destroyHeader(h);
}

TEST(JpegParserOracle, CorpusMatchesTheReferenceReader) {
  for (const char* name :
       {"base420.jpg", "base444.jpg", "base422.jpg", "grey.jpg", "restart.jpg", "optimized.jpg", "prog420.jpg",
        "prog444.jpg", "hdr_q5.jpg", "hdr_q50.jpg", "hdr_q100.jpg", "hdr_s12.jpg", "hdr_s41.jpg", "hdr_rgb.jpg",
        "hdr_rst.jpg", "hdr_com.jpg", "hdr_cmyk.jpg", "hdr_1x1.jpg", "hdr_4095x3.jpg", "hdr_exif.jpg",
        "hdr_exif_prog.jpg"})
    compareWithOracle(name);
}

TEST(JpegParserOracle, CorpusFacts) {
  // What the reference reader does not say in our terms.
  struct Case {
    const char* name;
    uint32_t colorType;
    uint32_t quality;  // 0: not checked
  } cases[] = {{"hdr_cmyk.jpg", QVBJPEG_COLOR_YCCK, 0}, {"hdr_rgb.jpg", QVBJPEG_COLOR_RGB, 0},
               {"base420.jpg", QVBJPEG_COLOR_YCC, 90},
               {"hdr_q50.jpg", QVBJPEG_COLOR_YCC, 50}, {"hdr_q100.jpg", QVBJPEG_COLOR_YCC, 100}};
  for (const auto& c : cases) {
    qvbjpegHeader* h = nullptr;
    ASSERT_EQ(parse(qvtest::readFile(qvtest::fixturePath(c.name)), &h), QVB_OK) << c.name;
    EXPECT_EQ(qvbjpeg_getJPGColorType(h), c.colorType) << c.name;
    // A JPEG file does not store its quality setting, so the value is an estimate and may be off
    // by one.
    if (c.quality) EXPECT_NEAR(double(qvbjpeg_getDecoderQuality(h)), double(c.quality), 1.0) << c.name;
    qvbjpeg_destroyHeader(h);
  }
  // 16-bit quantisation tables are refused.
  EXPECT_EQ(parse(qvtest::readFile(qvtest::fixturePath("hdr_q5_16bit.jpg"))), QVB_E_UNSUPPORTED_CODING);
}

TEST(JpegParserOracle, ProbesAgreeWithTheParser) {
  for (const char* name : {"base420.jpg", "restart.jpg", "hdr_exif.jpg", "prog420.jpg"}) {
    SCOPED_TRACE(name);
    Bytes file = qvtest::readFile(qvtest::fixturePath(name));
    DTBuffer b{uint32_t(file.size()), file.data()};
    uint32_t size = 0, offset = 0, bufOffset = 0;
    ASSERT_EQ(qvbjpeg_getJpegFileSize(&b, &size), QVB_OK);
    EXPECT_EQ(size, file.size());
    ASSERT_EQ(qvbjpeg_getImageDataOffset(qvtest::fixturePath(name).c_str(), &offset), QVB_OK);
    ASSERT_EQ(qvbjpeg_getImageDataOffsetFromBuffer(&b, &bufOffset), QVB_OK);
    // The buffer probe answers with the offset just behind the FF DA marker, where the SOS length
    // field begins.
    EXPECT_EQ(file[bufOffset - 1], 0xDA);
    // The path probe goes one step further, past the segment. The length counts its own two bytes,
    // so a three-component SOS of length 12 puts the data at bufOffset + 12.
    EXPECT_EQ(offset, bufOffset + ((uint32_t(file[bufOffset]) << 8) | file[bufOffset + 1]));
    qvbjpegHeader* h = nullptr;
    ASSERT_EQ(parse(file, &h), QVB_OK);
    // For a progressive file firstMcuPos is the end of the frame segment, not the start of scan
    // data, so the two differ.
    if (!h->progressive) EXPECT_EQ(offset, h->firstMcuPos);
    qvbjpeg_destroyHeader(h);
  }
}

}  // namespace
