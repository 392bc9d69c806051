// Local bit state of the entropy decoders (not exported).
//
// The decoders copy the reader's fields into a BitState, work on the copy
// and write it back before they return or call out. Byte loads come in two
// flavours chosen once per data unit: unchecked while the reader has at
// least QVBJPEG_UNIT_SLACK readable bytes past its index, and checked
// (zeros past reader->limit) otherwise. The count is signed: the skipper may
// consume magnitude bits it has not loaded yet, and the next load discards
// them.
#ifndef HUFFMAN_BITS_H
#define HUFFMAN_BITS_H

#include <cstdint>

#include "qvb/base/bitstream/inputstream.h"
#include "qvb/codecs/jpeg/qvbjpeg/huffman/qvbjpeg_huffman.h"

namespace qv::huff {

// The fields and the byte load shared by BitState and the hot loops'
// accumulator, over the width of the bit word.
template <class Word>
struct BitWindow {
  const std::uint8_t* data;
  std::uint32_t index;
  Word word;
  std::int32_t count;
  std::uint32_t limit;
  std::uint32_t stuff;  // 1 when the byte after 0xFF is skipped

  explicit BitWindow(const inputStream* r)
      : data(r->data), index(r->index), word(r->word), count(std::int32_t(r->count)), limit(r->limit),
        stuff(r->stuffing ? 1u : 0u) {}

  template <bool kChecked>
  inline void load() {
    std::uint32_t b;
    if constexpr (kChecked) {
      b = index < limit ? data[index] : 0u;
    } else {
      b = data[index];
    }
    index += 1u + (std::uint32_t(b == 0xFFu) & stuff);
    word = (word << 8) | b;
    count += 8;
  }

  // Next n bits (1 <= n <= count, n <= 24 unless count allows more).
  inline std::uint32_t peek(std::int32_t n) const { return std::uint32_t(word >> (count - n)) & bitsMask[n]; }
};

struct BitState : BitWindow<std::uint32_t> {
  using BitWindow::BitWindow;

  void store(inputStream* r) const {
    r->index = index;
    r->word = word;
    r->count = std::uint32_t(count);
  }
};

// Passes over n whole data units at the reader (stuffing on) in one bit
// state: the DC difference of each (as huffman_decodeDC gives it) into
// diffs and the raw bit position of its end (as
// qvbjpeg_huffmanUltraFastGetBitOffset gives it) into ends. The same
// results as huffman_decodeDC then huffman_SkipACs(63) per unit, without
// the hand-over of the bit state between them. False, with nothing read,
// for a reader without stuffing.
bool scanUnits(inputStream* reader, const QvbJpegDataUnitRecord* const* units, std::uint32_t n,
               std::int32_t* diffs, std::uint32_t* ends);

// True when a data unit can be decoded with unchecked loads.
inline bool hasUnitSlack(const inputStream* r) {
  return std::uint64_t(r->index) + QVBJPEG_UNIT_SLACK <= r->limit;
}

// v holds `size` magnitude bits: the JPEG sign extension.
inline std::int32_t extendSign(std::uint32_t v, std::uint32_t size) {
  return (v >> (size - 1)) ? std::int32_t(v) : std::int32_t(v) - std::int32_t(bitsMask[size]);
}

// Zigzag positions covered by an AC symbol: 64 ends the block (0x00, and
// the size-0 symbols other than 0xF0), 16 for 0xF0, else run + 1.
constexpr std::uint32_t positionsOf(std::uint32_t symbol) {
  if (symbol == 0xF0u) return 16;
  if ((symbol & 15u) == 0) return 64;
  return (symbol >> 4) + 1;
}

}  // namespace qv::huff

#endif
