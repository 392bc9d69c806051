// libtiff as a benchmark peer: the RGB strip picture written with libtiff's
// own writer (strips of its default size, the given compression), and
// libtiff reading from memory through its client procedures, so that both
// sides read the same bytes without touching the disk.
#ifndef QV_BENCH_TIFF_MEMORY_H
#define QV_BENCH_TIFF_MEMORY_H

#include <tiffio.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace qvbench {

// 8-bit RGB rows of w x h written by libtiff; exits on failure.
inline std::vector<uint8_t> libtiffWriteRgb(const std::vector<uint8_t>& rgb, int w, int h, uint16_t compression) {
  const std::string path =
      "/tmp/qv_bench_tiff_" + std::to_string(getpid()) + "_" + std::to_string(compression) + ".tif";
  TIFF* t = TIFFOpen(path.c_str(), "w");
  if (!t) std::exit(1);
  TIFFSetField(t, TIFFTAG_IMAGEWIDTH, w);
  TIFFSetField(t, TIFFTAG_IMAGELENGTH, h);
  TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 3);
  TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
  TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
  TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(t, TIFFTAG_COMPRESSION, compression);
  TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, TIFFDefaultStripSize(t, 0));
  for (int y = 0; y < h; ++y)
    if (TIFFWriteScanline(t, const_cast<uint8_t*>(&rgb[size_t(y) * w * 3]), uint32_t(y), 0) < 0) std::exit(1);
  TIFFClose(t);
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) std::exit(1);
  std::fseek(f, 0, SEEK_END);
  std::vector<uint8_t> bytes(size_t(std::ftell(f)));
  std::fseek(f, 0, SEEK_SET);
  if (std::fread(bytes.data(), 1, bytes.size(), f) != bytes.size()) std::exit(1);
  std::fclose(f);
  std::remove(path.c_str());
  return bytes;
}

// A file in memory for TIFFClientOpen.
struct TiffMemory {
  const std::vector<uint8_t>* bytes;
  toff_t pos;

  static tsize_t read(thandle_t h, tdata_t buf, tsize_t n) {
    TiffMemory* m = static_cast<TiffMemory*>(h);
    const toff_t left = m->pos < m->bytes->size() ? m->bytes->size() - m->pos : 0;
    if (toff_t(n) > left) n = tsize_t(left);
    std::memcpy(buf, m->bytes->data() + m->pos, size_t(n));
    m->pos += toff_t(n);
    return n;
  }
  static tsize_t write(thandle_t, tdata_t, tsize_t) { return 0; }
  static toff_t seek(thandle_t h, toff_t off, int whence) {
    TiffMemory* m = static_cast<TiffMemory*>(h);
    m->pos = whence == SEEK_SET ? off : whence == SEEK_CUR ? m->pos + off : m->bytes->size() + off;
    return m->pos;
  }
  static int close(thandle_t) { return 0; }
  static toff_t size(thandle_t h) { return static_cast<TiffMemory*>(h)->bytes->size(); }
  static int map(thandle_t h, tdata_t* base, toff_t* size) {
    TiffMemory* m = static_cast<TiffMemory*>(h);
    *base = const_cast<uint8_t*>(m->bytes->data());
    *size = m->bytes->size();
    return 1;
  }
  static void unmap(thandle_t, tdata_t, toff_t) {}

  // libtiff over this memory (mapped reads); null on failure.
  TIFF* open() { return TIFFClientOpen("mem", "rm", this, read, write, seek, close, size, map, unmap); }
};

}  // namespace qvbench

#endif
