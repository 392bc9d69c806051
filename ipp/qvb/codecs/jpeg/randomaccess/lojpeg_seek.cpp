// Positioning of the random-access decoder's bit reader on data units.
//
// A jump by a stored length is one load of the bit word at the new raw bit
// position; without a length the data unit is re-read (its DC code and
// magnitude, then 63 AC positions skipped) to find its end. What is hard:
// lengths and positions come from indexes stored in files, so a position
// beyond the readable data is never loaded: the reader is marked as
// overrun instead (see lojpeg_seek.h), and every load stays within the
// reader's readable limit.
#include "qvb/codecs/jpeg/randomaccess/lojpeg_seek.h"

#include <cstdint>

namespace {

// Byte index that marks an overrun reader: past the 1,024 bytes of slack,
// so that the overrun checks of the decoders see it.
inline std::uint32_t overrunIndex(const inputStream* r) { return r->length + INPUTSTREAM_LOOKAHEAD + 1; }

// Loads the word at a raw bit position; false (reader marked) when the
// position lies beyond the data length + LOJPEG_SEEK_SLACK.
bool position(inputStream* r, std::uint64_t bit) {
  const std::uint64_t byte = bit >> 3;
  if (byte > std::uint64_t(r->length) + LOJPEG_SEEK_SLACK) {
    r->index = overrunIndex(r);
    r->word = 0;
    r->count = 0;
    return false;
  }
  std::uint32_t i = std::uint32_t(byte), w = 0;
  const std::uint32_t stuff = r->stuffing ? 1u : 0u;
  for (int k = 0; k < 4; ++k) {
    const std::uint32_t b = i < r->limit ? r->data[i] : 0u;
    i += 1u + (std::uint32_t(b == 0xFFu) & stuff);
    w = (w << 8) | b;
  }
  r->index = i;
  r->word = w;
  r->count = 32u - std::uint32_t(bit & 7u);
  return true;
}

inline void consume(inputStream* r, std::uint32_t n) {
  // Callers hold at least n bits (n <= 16 after a peek of 16).
  r->count -= n;
}

}  // namespace

uint32_t lojpeg_seekToNextDataUnit(const QvbJpegDataUnitRecord* unit, uint32_t startBitOffset, uint32_t lengthBits) {
  inputStream* const r = unit->reader;
  if (lengthBits != 0) {
    const std::uint64_t next = std::uint64_t(startBitOffset) + lengthBits;
    position(r, next);
    return std::uint32_t(next);
  }
  if (!position(r, startBitOffset)) return startBitOffset;
  const HuffmanDecoder* const dc = unit->dc;
  // DC code and magnitude: the 9-bit table resolves both; else the 8-bit
  // lookup or the long-code search gives the category.
  const std::uint32_t window9 = (r->word >> (r->count - 9)) & 0x1FFu;
  const std::int32_t e = dc->fastDc[window9];
  if (e != 0) {
    consume(r, std::uint32_t(e & 15));
  } else {
    const std::uint32_t t = dc->lookup8[window9 >> 1];
    std::uint32_t category;
    if ((t >> 8) == 9) {
      category = huffman_continueFastDecodeSymbol(dc, r);
    } else {
      consume(r, t >> 8);
      category = t & 255u;
    }
    if (category) {
      huffman_peekBits(r, 16);  // makes at least 17 bits available
      consume(r, category > 16 ? 16u : category);
    }
  }
  huffman_SkipACs(unit->ac, r, 63);
  return qvbjpeg_huffmanUltraFastGetBitOffset(r->index, r->word, r->count);
}
