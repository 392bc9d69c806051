// The JPEG header writer, the standard tables and quality scaling.
//
// What is delicate: the byte layout (other code carries fixed templates of
// it, a default 4:2:0 header is exactly 607 bytes), and the 16-bit segment
// lengths: a block too large for one segment would wrap its length field
// and corrupt the file, so every block is measured before a byte is
// written. A whole-segment Exif block is checked against its own length.
#include "qvb/codecs/jpeg/qvbjpeg/encoder/qvbjpeg_writer.h"

#include <cstring>
#include <initializer_list>

#include "qvb/base/dtstream/dtstream.h"
#include "qvb/codecs/jpeg/qvbjpeg/huffman/qvbjpeg_huffman.h"
#include "qvf/base/qvberror.h"
#include "qvf/osil/oslmem.h"

// ---- Standard tables (ITU-T T.81 Annex K) ---------------------------------

const uint8_t huffman_dc_luminance[28] = {0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0,
                                          0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
const uint8_t huffman_dc_chrominance[28] = {0, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0,
                                            0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
const uint8_t huffman_ac_luminance[178] = {
    0, 2, 1, 3, 3, 2, 4, 3, 5, 5, 4, 4, 0, 0, 1, 0x7d,
    0x01, 0x02, 0x03, 0x00, 0x04, 0x11, 0x05, 0x12, 0x21, 0x31, 0x41, 0x06, 0x13, 0x51, 0x61, 0x07,
    0x22, 0x71, 0x14, 0x32, 0x81, 0x91, 0xa1, 0x08, 0x23, 0x42, 0xb1, 0xc1, 0x15, 0x52, 0xd1, 0xf0,
    0x24, 0x33, 0x62, 0x72, 0x82, 0x09, 0x0a, 0x16, 0x17, 0x18, 0x19, 0x1a, 0x25, 0x26, 0x27, 0x28,
    0x29, 0x2a, 0x34, 0x35, 0x36, 0x37, 0x38, 0x39, 0x3a, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49,
    0x4a, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59, 0x5a, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69,
    0x6a, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7a, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88, 0x89,
    0x8a, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99, 0x9a, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7,
    0xa8, 0xa9, 0xaa, 0xb2, 0xb3, 0xb4, 0xb5, 0xb6, 0xb7, 0xb8, 0xb9, 0xba, 0xc2, 0xc3, 0xc4, 0xc5,
    0xc6, 0xc7, 0xc8, 0xc9, 0xca, 0xd2, 0xd3, 0xd4, 0xd5, 0xd6, 0xd7, 0xd8, 0xd9, 0xda, 0xe1, 0xe2,
    0xe3, 0xe4, 0xe5, 0xe6, 0xe7, 0xe8, 0xe9, 0xea, 0xf1, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8,
    0xf9, 0xfa};
const uint8_t huffman_ac_chrominance[178] = {
    0, 2, 1, 2, 4, 4, 3, 4, 7, 5, 4, 4, 0, 1, 2, 0x77,
    0x00, 0x01, 0x02, 0x03, 0x11, 0x04, 0x05, 0x21, 0x31, 0x06, 0x12, 0x41, 0x51, 0x07, 0x61, 0x71,
    0x13, 0x22, 0x32, 0x81, 0x08, 0x14, 0x42, 0x91, 0xa1, 0xb1, 0xc1, 0x09, 0x23, 0x33, 0x52, 0xf0,
    0x15, 0x62, 0x72, 0xd1, 0x0a, 0x16, 0x24, 0x34, 0xe1, 0x25, 0xf1, 0x17, 0x18, 0x19, 0x1a, 0x26,
    0x27, 0x28, 0x29, 0x2a, 0x35, 0x36, 0x37, 0x38, 0x39, 0x3a, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48,
    0x49, 0x4a, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59, 0x5a, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68,
    0x69, 0x6a, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7a, 0x82, 0x83, 0x84, 0x85, 0x86, 0x87,
    0x88, 0x89, 0x8a, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99, 0x9a, 0xa2, 0xa3, 0xa4, 0xa5,
    0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xb2, 0xb3, 0xb4, 0xb5, 0xb6, 0xb7, 0xb8, 0xb9, 0xba, 0xc2, 0xc3,
    0xc4, 0xc5, 0xc6, 0xc7, 0xc8, 0xc9, 0xca, 0xd2, 0xd3, 0xd4, 0xd5, 0xd6, 0xd7, 0xd8, 0xd9, 0xda,
    0xe2, 0xe3, 0xe4, 0xe5, 0xe6, 0xe7, 0xe8, 0xe9, 0xea, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8,
    0xf9, 0xfa};

const uint8_t qvbjpeg_luminanceQuantBase[64] = {
    16, 11, 10, 16, 24,  40,  51,  61,  12, 12, 14, 19, 26,  58,  60,  55,
    14, 13, 16, 24, 40,  57,  69,  56,  14, 17, 22, 29, 51,  87,  80,  62,
    18, 22, 37, 56, 68,  109, 103, 77,  24, 35, 55, 64, 81,  104, 113, 92,
    49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99};
const uint8_t qvbjpeg_chrominanceQuantBase[64] = {
    17, 18, 24, 47, 99, 99, 99, 99, 18, 21, 26, 66, 99, 99, 99, 99,
    24, 26, 56, 99, 99, 99, 99, 99, 47, 66, 99, 99, 99, 99, 99, 99,
    99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99,
    99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99};

namespace {

constexpr uint32_t kMaxSegmentLength = 65535;  // a 16-bit length field, counting itself
constexpr uint32_t kHuffmanSlotBytes = 16 + 256;

constexpr uint8_t kJfif[20] = {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10, 0x4A, 0x46, 0x49, 0x46,
                               0x00, 0x01, 0x01, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00};

uint32_t countSum(const uint8_t* table) {
  uint32_t n = 0;
  for (int i = 0; i < 16; ++i) n += table[i];
  return n;
}

uint8_t* put16(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
  return p + 2;
}

// Writes one segment: lock exactly `size` bytes, let fill() write them,
// respond and release. A short window is handed back unused.
template <class Fill>
DRESULT writeSegment(DTStream* s, uint32_t size, Fill&& fill) {
  uint8_t* w = nullptr;
  uint32_t len = 0;
  DRESULT r = dtstream_writeLock(s, size, &w, &len);
  if (r != QVB_OK || len < size) {
    if (len > 0) {
      dtstream_writeRespond(s, 0);
      dtstream_writeRelease(s);
    }
    return r != QVB_OK ? r : QVB_E_STREAM_END;
  }
  fill(w);
  dtstream_writeRespond(s, size);
  return dtstream_writeRelease(s);
}

// Installs a copy of a standard table into a slot of the table set.
DRESULT installCopy(uint8_t** slot, const uint8_t* table) {
  void* block = nullptr;
  if (oslmem_allocReset(kHuffmanSlotBytes, &block) != QVB_OK) return QVB_E_NO_MEMORY;
  std::memcpy(block, table, 16 + countSum(table));
  *slot = static_cast<uint8_t*>(block);
  return QVB_OK;
}

bool isExifPayload(const uint8_t* block, uint32_t size) {
  return size >= 4 && std::memcmp(block, "Exif", 4) == 0;
}

}  // namespace

DRESULT qvbjpeg_setDefaultHuffmanTables(qvbjpegHeader* h) {
  if (!h) return QVB_E_BAD_ARG;
  for (auto*& t : h->huffmanTables) {
    oslmem_free(t);
    t = nullptr;
  }
  uint8_t** const dc = h->huffmanTables;
  uint8_t** const ac = h->huffmanTables + QVBJPEG_AC_TABLE_BASE;
  if (installCopy(&dc[0], huffman_dc_luminance) != QVB_OK || installCopy(&ac[0], huffman_ac_luminance) != QVB_OK ||
      installCopy(&dc[1], huffman_dc_chrominance) != QVB_OK ||
      installCopy(&ac[1], huffman_ac_chrominance) != QVB_OK) {
    for (uint8_t** t : {&dc[0], &ac[0], &dc[1], &ac[1]}) {
      oslmem_free(*t);
      *t = nullptr;
    }
    return QVB_E_NO_MEMORY;
  }
  static constexpr uint8_t kSel[3] = {0, 1, 1};
  for (int c = 0; c < 3; ++c) h->dcSelector[c] = h->acSelector[c] = kSel[c];
  return QVB_OK;
}

DRESULT qvbjpeg_setEncoderQuality(qvbjpegHeader* h, int32_t quality) {
  if (!h) return QVB_E_BAD_ARG;
  if (quality < 0) quality = 0;
  if (quality > 100) quality = 100;
  if (quality == 0) quality = 1;
  const uint32_t scale = quality < 50 ? 5000u / uint32_t(quality) : 200u - 2u * uint32_t(quality);
  const uint8_t* const bases[2] = {qvbjpeg_luminanceQuantBase, qvbjpeg_chrominanceQuantBase};
  for (uint32_t slot = 0; slot < 2; ++slot) {
    uint8_t table[64];
    for (int k = 0; k < 64; ++k) {
      uint32_t v = (bases[slot][k] * scale + 50u) / 100u;
      table[k] = uint8_t(v < 1 ? 1 : v > 255 ? 255 : v);
    }
    const DRESULT r = qvbjpeg_setQuantizationTable(h, table, slot);
    if (r != QVB_OK) return r;
  }
  h->quantSelector[0] = 0;
  h->quantSelector[1] = 1;
  h->quantSelector[2] = 1;
  return QVB_OK;
}

DRESULT qvbjpeg_cloneEncoderHeadersFromDecoder(qvbjpegHeader* d, const qvbjpegHeader* s) {
  if (!d || !s) return QVB_E_BAD_ARG;
  d->width = s->width;
  d->height = s->height;
  d->samplingId = s->samplingId;
  d->componentCount = qvbjpeg_getNumberOfComponents(s->samplingId);
  for (uint32_t slot = 0; slot < 4; ++slot) {
    if (const uint8_t* t = s->huffmanTables[slot]) {
      const DRESULT r = qvbjpeg_setHuffmanTable(d->huffmanTables, t, slot, 0);
      if (r != QVB_OK) return r;
    }
    if (const uint8_t* t = s->huffmanTables[QVBJPEG_AC_TABLE_BASE + slot]) {
      const DRESULT r = qvbjpeg_setHuffmanTable(d->huffmanTables, t, slot, 1);
      if (r != QVB_OK) return r;
    }
    if (const uint8_t* q = s->quantTables[slot]) {
      const DRESULT r = qvbjpeg_setQuantizationTable(d, q, slot);
      if (r != QVB_OK) return r;
    }
  }
  std::memcpy(d->dcSelector, s->dcSelector, 4);
  std::memcpy(d->acSelector, s->acSelector, 4);
  std::memcpy(d->quantSelector, s->quantSelector, 4);
  if (s->exifBlock) {
    d->exifBlock = s->exifBlock;
    d->exifSize = s->exifSize;
    QVBJPEG_EXIF_BORROWED(d) = 1;
  }
  return QVB_OK;
}

DRESULT qvbjpeg_outputHeader(DTStream* s, qvbjpegHeader* h, const DTBuffer* xmp, const DTBuffer* aux) {
  if (!s || !h) return QVB_E_BAD_ARG;
  const uint32_t n = h->componentCount;
  if (n == 0) return QVB_E_BAD_ARG;

  // Measure everything first: nothing is written for a block that cannot be.
  const uint8_t* const exif = h->exifBlock;
  const uint32_t exifSize = exif ? h->exifSize : 0;
  const bool exifApp1 = exifSize > 0 && isExifPayload(exif, exifSize);
  if (exifApp1 && uint64_t(exifSize) + 2 > kMaxSegmentLength) return QVB_E_EMBEDDED_DATA;
  if (exifSize > 0 && !exifApp1) {
    // A complete APP1 segment: marker FF E1 and a length that covers it.
    if (exifSize < 4 || exif[0] != 0xFF || exif[1] != 0xE1 ||
        ((uint32_t(exif[2]) << 8) | exif[3]) != exifSize - 2)
      return QVB_E_EMBEDDED_DATA;
  }
  const bool hasXmp = xmp && xmp->data && xmp->size > 0;
  if (hasXmp && uint64_t(xmp->size) + 2 > kMaxSegmentLength) return QVB_E_BAD_ARG;
  const bool hasAux = aux && aux->data && aux->size > 0;
  for (uint32_t i = 0; i < h->commentCount; ++i)
    if (uint32_t(h->comments[i].length) + 2 > kMaxSegmentLength) return QVB_E_BAD_ARG;

  DRESULT r;
  // 1: SOI with Exif APP1, a whole Exif segment, or JFIF APP0.
  if (exifApp1) {
    r = writeSegment(s, exifSize + 6, [&](uint8_t* p) {
      p[0] = 0xFF, p[1] = 0xD8, p[2] = 0xFF, p[3] = 0xE1;
      put16(p + 4, exifSize + 2);
      std::memcpy(p + 6, exif, exifSize);
    });
  } else if (exifSize > 0) {
    r = writeSegment(s, exifSize + 2, [&](uint8_t* p) {
      p[0] = 0xFF, p[1] = 0xD8;
      std::memcpy(p + 2, exif, exifSize);
    });
  } else {
    r = writeSegment(s, sizeof kJfif, [&](uint8_t* p) { std::memcpy(p, kJfif, sizeof kJfif); });
  }
  if (r != QVB_OK) return r;
  // 2: XMP APP1.
  if (hasXmp) {
    r = writeSegment(s, xmp->size + 4, [&](uint8_t* p) {
      p[0] = 0xFF, p[1] = 0xE1;
      put16(p + 2, xmp->size + 2);
      std::memcpy(p + 4, xmp->data, xmp->size);
    });
    if (r != QVB_OK) return r;
  }
  // 3: auxiliary segments, as given.
  if (hasAux) {
    r = writeSegment(s, aux->size, [&](uint8_t* p) { std::memcpy(p, aux->data, aux->size); });
    if (r != QVB_OK) return r;
  }
  // 4: comments in list order; the cursor counts the segments released.
  for (h->commentCursor = 0; h->commentCursor < h->commentCount; ++h->commentCursor) {
    const qvbjpegComment& c = h->comments[h->commentCursor];
    r = writeSegment(s, uint32_t(c.length) + 4, [&](uint8_t* p) {
      p[0] = 0xFF, p[1] = 0xFE;
      put16(p + 2, uint32_t(c.length) + 2);
      if (c.length) std::memcpy(p + 4, c.text, c.length);
    });
    if (r != QVB_OK) return r;
  }
  // 5: DQT with every slot that holds a table, values in zigzag order.
  uint32_t tables = 0;
  for (const uint8_t* q : h->quantTables) tables += q != nullptr;
  {
    r = writeSegment(s, 65 * tables + 4, [&](uint8_t* p) {
      p[0] = 0xFF, p[1] = 0xDB;
      p = put16(p + 2, 65 * tables + 2);
      for (uint32_t slot = 0; slot < 4; ++slot) {
        const uint8_t* q = h->quantTables[slot];
        if (!q) continue;
        *p++ = uint8_t(slot);
        for (int k = 0; k < 64; ++k) p[zigzagOrder[k]] = q[k];
        p += 64;
      }
    });
    if (r != QVB_OK) return r;
  }
  if (n >= 4) return QVB_E_NOT_IMPLEMENTED;
  // 6: SOF0.
  r = writeSegment(s, 3 * n + 10, [&](uint8_t* p) {
    p[0] = 0xFF, p[1] = 0xC0;
    p = put16(p + 2, 3 * n + 8);
    *p++ = 8;
    p = put16(p, h->height);
    p = put16(p, h->width);
    *p++ = uint8_t(n);
    for (uint32_t i = 0; i < n; ++i) {
      *p++ = uint8_t(i + 1);
      *p++ = uint8_t(h->samplingId >> (16 - 8 * i));
      *p++ = h->quantSelector[i];
    }
  });
  if (r != QVB_OK) return r;
  // 7: DHT with every table present, DC then AC per slot.
  uint32_t dhtLength = 2;
  for (uint32_t slot = 0; slot < 4; ++slot) {
    if (const uint8_t* t = h->huffmanTables[slot]) dhtLength += 1 + (h->dcTableSizes[slot] = 16 + countSum(t));
    if (const uint8_t* t = h->huffmanTables[QVBJPEG_AC_TABLE_BASE + slot])
      dhtLength += 1 + (h->acTableSizes[slot] = 16 + countSum(t));
  }
  {
    r = writeSegment(s, dhtLength + 2, [&](uint8_t* p) {
      p[0] = 0xFF, p[1] = 0xC4;
      p = put16(p + 2, dhtLength);
      for (uint32_t slot = 0; slot < 4; ++slot) {
        if (const uint8_t* t = h->huffmanTables[slot]) {
          *p++ = uint8_t(slot);
          std::memcpy(p, t, h->dcTableSizes[slot]);
          p += h->dcTableSizes[slot];
        }
        if (const uint8_t* t = h->huffmanTables[QVBJPEG_AC_TABLE_BASE + slot]) {
          *p++ = uint8_t(0x10 + slot);
          std::memcpy(p, t, h->acTableSizes[slot]);
          p += h->acTableSizes[slot];
        }
      }
    });
    if (r != QVB_OK) return r;
  }
  // 8: SOS, one scan over all components.
  return writeSegment(s, 2 * n + 8, [&](uint8_t* p) {
    p[0] = 0xFF, p[1] = 0xDA;
    p = put16(p + 2, 2 * n + 6);
    *p++ = uint8_t(n);
    for (uint32_t i = 0; i < n; ++i) {
      *p++ = uint8_t(i + 1);
      *p++ = uint8_t((h->dcSelector[i] << 4) + h->acSelector[i]);
    }
    p[0] = 0, p[1] = 63, p[2] = 0;
  });
}
