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

// ---- Base quantisation tables (quality 50) ---------------------------------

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
