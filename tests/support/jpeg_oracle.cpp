// The libjpeg-turbo oracle. Errors are caught with setjmp and reported in
// OracleImage::error so that a broken file fails the test, not the process.
#include "support/jpeg_oracle.h"

#include <cmath>
#include <limits>


#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <jpeglib.h>

namespace qvtest {

namespace {

// Wraps libjpeg for whole-buffer decoding, encoding and coefficient reading, and measures how far
// two sample buffers differ. Each libjpeg routine installs this error manager and sets its jump
// point before creating the codec object, because a fatal library error leaves through onError and
// lands there for cleanup. The public part must stay the first member: libjpeg keeps a pointer to
// it, and onError casts that pointer back to reach the jump buffer and message.
struct ErrorMgr {
  jpeg_error_mgr pub;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

// libjpeg does not expect error_exit to return, so this formats the text while the codec object
// still exists and then jumps back to the routine that called the library.
void onError(j_common_ptr cinfo) {
  auto* err = reinterpret_cast<ErrorMgr*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, err->message);
  std::longjmp(err->jump, 1);
}

// Drops warnings and trace output. Damage that libjpeg only warns about therefore does not stop a
// decode or set an error.
void onMessage(j_common_ptr, int) {}

}  // namespace

// Settings go between jpeg_read_header, which fills in the defaults they override, and
// jpeg_start_decompress, which fixes the output size from them. On failure the pixels are cleared,
// so a partly decoded picture is never returned.
OracleImage oracleDecode(const std::vector<std::uint8_t>& jpeg, OracleSpace space, int scaleDenom,
                         bool fancyUpsampling) {
  OracleImage out;
  jpeg_decompress_struct cinfo;
  ErrorMgr err;
  cinfo.err = jpeg_std_error(&err.pub);
  err.pub.error_exit = onError;
  err.pub.emit_message = onMessage;
  if (setjmp(err.jump)) {
    out.error = err.message;
    jpeg_destroy_decompress(&cinfo);
    out.pixels.clear();
    return out;
  }
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, jpeg.data(), static_cast<unsigned long>(jpeg.size()));
  jpeg_read_header(&cinfo, TRUE);
  switch (space) {
    case OracleSpace::kRgb: cinfo.out_color_space = JCS_RGB; break;
    case OracleSpace::kYcc: cinfo.out_color_space = JCS_YCbCr; break;
    case OracleSpace::kGrey: cinfo.out_color_space = JCS_GRAYSCALE; break;
    // Keeps the output space libjpeg picked while reading the header.
    case OracleSpace::kAsIs: break;
    // Output space equal to the stored one means no colour conversion takes place.
    case OracleSpace::kRaw: cinfo.out_color_space = cinfo.jpeg_color_space; break;
  }
  cinfo.scale_num = 1;
  // The output is 1/scaleDenom of the coded size, rounded up: 17 pixels at a denominator of 8 give
  // 3.
  cinfo.scale_denom = static_cast<unsigned>(scaleDenom);
  cinfo.dct_method = JDCT_ISLOW;
  cinfo.do_fancy_upsampling = fancyUpsampling ? TRUE : FALSE;
  jpeg_start_decompress(&cinfo);
  out.width = static_cast<int>(cinfo.output_width);
  out.height = static_cast<int>(cinfo.output_height);
  out.components = cinfo.output_components;
  // Rows are packed without padding: 5 pixels of 3 components take 15 bytes, so row 2 starts at
  // byte 30.
  const std::size_t stride = static_cast<std::size_t>(out.width) * out.components;
  out.pixels.resize(stride * out.height);
  // The library advances output_scanline with each row read, which both moves the target row and
  // ends the loop.
  while (cinfo.output_scanline < cinfo.output_height) {
    JSAMPROW row = out.pixels.data() + stride * cinfo.output_scanline;
    jpeg_read_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  return out;
}

// Expects tightly packed rows of grey or RGB samples. An error gives an empty vector, with no
// message passed on.
std::vector<std::uint8_t> oracleEncode(const std::vector<std::uint8_t>& pixels, int width, int height,
                                       int components, int quality, int hSamp, int vSamp) {
  jpeg_compress_struct cinfo;
  ErrorMgr err;
  cinfo.err = jpeg_std_error(&err.pub);
  err.pub.error_exit = onError;
  err.pub.emit_message = onMessage;
  unsigned char* mem = nullptr;
  unsigned long memSize = 0;
  if (setjmp(err.jump)) {
    jpeg_destroy_compress(&cinfo);
    std::free(mem);
    return {};
  }
  jpeg_create_compress(&cinfo);
  jpeg_mem_dest(&cinfo, &mem, &memSize);
  cinfo.image_width = static_cast<JDIMENSION>(width);
  cinfo.image_height = static_cast<JDIMENSION>(height);
  cinfo.input_components = components;
  // Must be set before jpeg_set_defaults, which derives the file's colour space and component
  // layout from it.
  cinfo.in_color_space = components == 1 ? JCS_GRAYSCALE : JCS_RGB;
  jpeg_set_defaults(&cinfo);
  // TRUE limits quantiser steps to 255, the baseline range.
  jpeg_set_quality(&cinfo, quality, TRUE);
  if (components == 3) {
    // The chroma components keep their default factors of 1 x 1, so 2 and 2 here halve chroma both
    // ways (4:2:0). This has to follow jpeg_set_defaults, which would reset it.
    cinfo.comp_info[0].h_samp_factor = hSamp;
    cinfo.comp_info[0].v_samp_factor = vSamp;
  }
  jpeg_start_compress(&cinfo, TRUE);
  const std::size_t stride = static_cast<std::size_t>(width) * components;
  while (cinfo.next_scanline < cinfo.image_height) {
    JSAMPROW row = const_cast<JSAMPROW>(pixels.data() + stride * cinfo.next_scanline);
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  // jpeg_mem_dest allocated the buffer with malloc and leaves it to the caller, so the bytes are
  // copied out before the free.
  std::vector<std::uint8_t> result(mem, mem + memSize);
  std::free(mem);
  return result;
}

// Reads the quantised coefficients as stored, without dequantising or an inverse transform. An
// error gives an empty vector.
std::vector<OracleCoefficients> oracleCoefficients(const std::vector<std::uint8_t>& jpeg) {
  static_assert(sizeof(JCOEF) == sizeof(std::int16_t), "16-bit coefficients");
  std::vector<OracleCoefficients> out;
  jpeg_decompress_struct cinfo;
  ErrorMgr err;
  cinfo.err = jpeg_std_error(&err.pub);
  err.pub.error_exit = onError;
  err.pub.emit_message = onMessage;
  if (setjmp(err.jump)) {
    jpeg_destroy_decompress(&cinfo);
    return {};
  }
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, jpeg.data(), static_cast<unsigned long>(jpeg.size()));
  jpeg_read_header(&cinfo, TRUE);
  jvirt_barray_ptr* arrays = jpeg_read_coefficients(&cinfo);
  for (int ci = 0; ci < cinfo.num_components; ++ci) {
    const jpeg_component_info& comp = cinfo.comp_info[ci];
    OracleCoefficients c;
    // Counts the blocks needed to cover the component itself, without the padding blocks that fill
    // out the last MCU.
    c.blocksWide = static_cast<int>(comp.width_in_blocks);
    c.blocksHigh = static_cast<int>(comp.height_in_blocks);
    for (int i = 0; i < 64; ++i) c.quant[i] = static_cast<std::uint8_t>(comp.quant_table->quantval[i]);
    // Blocks lie row by row, 64 values each: with 5 blocks per row, block (1, 2) starts at (2 * 5
    // + 1) * 64 = 704.
    c.coef.resize(static_cast<std::size_t>(c.blocksWide) * static_cast<std::size_t>(c.blocksHigh) * 64);
    for (int by = 0; by < c.blocksHigh; ++by) {
      // Asks for one block row at a time, read only (FALSE), so row[0] is block row by.
      JBLOCKARRAY row = cinfo.mem->access_virt_barray(reinterpret_cast<j_common_ptr>(&cinfo), arrays[ci],
                                                      static_cast<JDIMENSION>(by), 1, FALSE);
      for (int bx = 0; bx < c.blocksWide; ++bx)
        std::memcpy(&c.coef[(static_cast<std::size_t>(by) * static_cast<std::size_t>(c.blocksWide) +
                             static_cast<std::size_t>(bx)) * 64],
                    row[0][bx], 64 * sizeof(JCOEF));
    }
    out.push_back(std::move(c));
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  return out;
}

}  // namespace qvtest


namespace qvtest {

// Peak signal-to-noise ratio in dB for 8-bit samples. One difference of 10 among 4 samples gives
// se = 100 and 10 * log10(65025 * 4 / 100), about 34.2.
double psnr(const std::uint8_t* a, const std::uint8_t* b, std::size_t n) {
  double se = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const double d = double(a[i]) - double(b[i]);
    se += d * d;
  }
  // Equal or empty buffers would otherwise divide by zero or take the logarithm of zero.
  if (se == 0 || n == 0) return std::numeric_limits<double>::infinity();
  return 10.0 * std::log10(255.0 * 255.0 * double(n) / se);
}

// Largest single-sample difference, which an average such as PSNR can hide. Samples 3 and 250 give
// 247; empty buffers give 0.
int maxAbsDiff(const std::uint8_t* a, const std::uint8_t* b, std::size_t n) {
  int m = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const int d = a[i] > b[i] ? a[i] - b[i] : b[i] - a[i];
    if (d > m) m = d;
  }
  return m;
}

}  // namespace qvtest
