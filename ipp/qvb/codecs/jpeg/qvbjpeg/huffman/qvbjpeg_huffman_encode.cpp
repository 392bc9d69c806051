// Huffman encoding tables and the table-design tools.
//
// Encoders hold code length and canonical code per symbol value; symbols
// are written through the bit writer's byte output (with 0xFF stuffing) or
// straight into its window (no stuffing). Optimal code lengths come from the
// in-place minimum-redundancy method of Moffat and Katajainen, then limited
// to 16 bits by the JPEG length adjustment (pairs of longest codes folded
// into shorter ones), so that every result fits a DHT table. What is hard:
// tables come from files and from other modules, so symbols at or beyond
// the table size and overfull code spaces are refused before any array is
// indexed by them.
#include <cstdint>
#include <cstring>

#include "qvb/codecs/jpeg/qvbjpeg/huffman/qvbjpeg_huffman.h"
#include "qvf/base/qvberror.h"
#include "qvf/osil/oslmem.h"

namespace {

void freeArrays(HuffmanEncoder* e) {
  oslmem_free(e->codeLength);
  oslmem_free(e->code);
  e->codeLength = nullptr;
  e->code = nullptr;
}

DRESULT allocArrays(HuffmanEncoder* e, std::uint32_t size) {
  void* lengths = nullptr;
  e->code = nullptr;
  e->size = size;
  if (oslmem_allocReset(size, &lengths) != QVB_OK) lengths = nullptr;
  e->codeLength = static_cast<std::uint8_t*>(lengths);
  if (e->codeLength) e->code = static_cast<std::uint16_t*>(oslmem_alloc(size * sizeof(std::uint16_t)));
  if (!e->codeLength || !e->code) return QVB_E_NO_MEMORY;
  std::memset(e->code, 0, size * sizeof(std::uint16_t));
  return QVB_OK;
}

inline bool validSize(std::uint32_t size) { return size == HUFFMAN_DC_TABLE_SIZE || size == HUFFMAN_AC_TABLE_SIZE; }

// Appends len bits of code to the writer's accumulator and emits whole bytes.
template <bool kStuff>
inline void putCode(output_bitstream* w, std::uint32_t code, std::uint32_t len) {
  std::uint32_t acc = (w->accumulator << len) | (code & bitsMask[len]);
  std::uint32_t pending = w->pending + len;
  while (pending >= 8) {
    const std::uint32_t byte = (acc >> (pending - 8)) & 0xFFu;
    if constexpr (kStuff) {
      output_flush_byte(w, byte);
    } else {
      w->window[w->index++] = std::uint8_t(byte);
    }
    pending -= 8;
  }
  w->accumulator = acc;
  w->pending = pending;
}

// Quicksort partition steps; the smaller side recurses so the depth stays
// logarithmic (the order of the result does not depend on which side goes
// first: the two sides are disjoint).
void sortRange(HuffmanPair* p, std::uint32_t count) {
  for (;;) {
    if (count < 3) {
      if (count == 2 && p[1].key < p[0].key) {
        const HuffmanPair t = p[0];
        p[0] = p[1];
        p[1] = t;
      }
      return;
    }
    const std::uint32_t pivot = p[count - 1].key;
    std::int64_t i = -1, j = std::int64_t(count) - 1;
    for (;;) {
      ++i;
      while (p[i].key < pivot && i < std::int64_t(count) - 1) ++i;
      --j;
      while (p[j].key > pivot && j > 0) --j;
      if (i >= j) break;
      const HuffmanPair t = p[i];
      p[i] = p[j];
      p[j] = t;
    }
    const HuffmanPair t = p[i];
    p[i] = p[count - 1];
    p[count - 1] = t;
    const std::uint32_t left = std::uint32_t(i), right = count - std::uint32_t(i) - 1;
    if (left < right) {
      sortRange(p, left);
      p += i + 1;
      count = right;
    } else {
      sortRange(p + i + 1, right);
      count = left;
    }
  }
}

}  // namespace

DRESULT huffman_initEncoder(HuffmanEncoder* encoder, const uint8_t counts16[16], const uint8_t* symbols,
                            uint32_t size) {
  if (!encoder || !counts16 || !validSize(size)) return QVB_E_BAD_ARG;
  encoder->codeLength = nullptr;
  encoder->code = nullptr;
  std::uint32_t n = 0, kraft = 0;
  for (int L = 1; L <= 16; ++L) {
    n += counts16[L - 1];
    kraft += std::uint32_t(counts16[L - 1]) << (16 - L);
  }
  if (n > size || kraft > 0x10000u || (n && !symbols)) return QVB_E_CORRUPT;
  for (std::uint32_t k = 0; k < n; ++k)
    if (symbols[k] >= size) return QVB_E_CORRUPT;
  if (allocArrays(encoder, size) != QVB_OK) {
    freeArrays(encoder);
    return QVB_E_NO_MEMORY;
  }
  std::uint32_t code = 0, k = 0;
  for (int L = 1; L <= 16; ++L) {
    for (int j = 0; j < counts16[L - 1]; ++j) {
      const std::uint32_t s = symbols[k++];
      encoder->codeLength[s] = std::uint8_t(L);
      encoder->code[s] = std::uint16_t(code);
      ++code;
    }
    code <<= 1;
  }
  return QVB_OK;
}

DRESULT huffman_createEncoder(const uint8_t counts16[16], const uint8_t* symbols, uint32_t size,
                              HuffmanEncoder** out) {
  if (!out) return QVB_E_BAD_ARG;
  *out = nullptr;
  void* mem = nullptr;
  if (oslmem_allocReset(sizeof(HuffmanEncoder), &mem) != QVB_OK || !mem) return QVB_E_NO_MEMORY;
  auto* e = static_cast<HuffmanEncoder*>(mem);
  const DRESULT r = huffman_initEncoder(e, counts16, symbols, size);
  if (r != QVB_OK) {
    oslmem_free(e);
    return r;
  }
  *out = e;
  return QVB_OK;
}

DRESULT huffman_createEncoderFromCodeLengths(HuffmanEncoder* encoder, const uint8_t* lengths, uint32_t size) {
  if (!encoder || !lengths || !validSize(size)) return QVB_E_BAD_ARG;
  encoder->codeLength = nullptr;
  encoder->code = nullptr;
  std::uint32_t kraft = 0;
  for (std::uint32_t s = 0; s < size; ++s) {
    if (lengths[s] > 16) return QVB_E_CORRUPT;
    if (lengths[s]) kraft += 0x10000u >> lengths[s];
  }
  if (kraft > 0x10000u) return QVB_E_CORRUPT;
  if (allocArrays(encoder, size) != QVB_OK) return QVB_E_NO_MEMORY;  // the record keeps what was allocated
  std::memcpy(encoder->codeLength, lengths, size);
  std::uint32_t code = 0;
  for (int L = 1; L <= 16; ++L) {
    for (std::uint32_t s = 0; s < size; ++s)
      if (lengths[s] == L) encoder->code[s] = std::uint16_t(code++);
    code <<= 1;
  }
  return QVB_OK;
}

void huffman_destroyEncoder(HuffmanEncoder* encoder) {
  if (!encoder) return;
  freeArrays(encoder);
}

uint32_t huffman_encodeSymbol(const HuffmanEncoder* encoder, output_bitstream* writer, uint32_t symbol) {
  if (symbol >= encoder->size) return 0;
  const std::uint32_t len = encoder->codeLength[symbol];
  if (len) putCode<true>(writer, encoder->code[symbol], len);
  return len;
}

void huffman_encodeSymbolWithoutEscape(const HuffmanEncoder* encoder, output_bitstream* writer, uint32_t symbol) {
  const std::uint32_t len = encoder->codeLength[symbol];
  if (len) putCode<false>(writer, encoder->code[symbol], len);
}

void huffman_createTablesFromCodeLengths(const uint8_t* lengths, uint8_t counts16[16], uint8_t* symbols,
                                         uint32_t size) {
  std::memset(counts16, 0, 16);
  std::uint32_t k = 0;
  for (int L = 1; L <= 16; ++L)
    for (std::uint32_t s = 0; s < size; ++s)
      if (lengths[s] == L) {
        ++counts16[L - 1];
        symbols[k++] = std::uint8_t(s);
      }
}

void huffman_sortPairs(HuffmanPair* pairs, uint32_t count) {
  if (pairs) sortRange(pairs, count);
}

DRESULT huffman_createCodeLengths(const uint32_t* frequencies, uint8_t* lengths, uint32_t n) {
  if (n == 0) return QVB_OK;
  if (!frequencies || !lengths) return QVB_E_BAD_ARG;
  auto* pairs = static_cast<HuffmanPair*>(oslmem_alloc(std::size_t(n) * sizeof(HuffmanPair)));
  if (!pairs) return QVB_E_NO_MEMORY;
  for (std::uint32_t i = 0; i < n; ++i) pairs[i] = {frequencies[i], i};
  huffman_sortPairs(pairs, n);
  std::uint32_t z = 0;
  while (z < n && pairs[z].key == 0) ++z;
  HuffmanPair* const A = pairs + z;
  const std::int64_t m = std::int64_t(n - z);
  if (m > 0x10000) {  // more codes than 16 bits can hold
    oslmem_free(pairs);
    return QVB_E_BAD_ARG;
  }
  if (m == 1) {
    A[0].key = 1;
  } else if (m > 1) {
    // Phase 1: internal node weights and parent pointers, in place.
    A[0].key += A[1].key;
    std::int64_t root = 0, leaf = 2;
    for (std::int64_t next = 1; next < m - 1; ++next) {
      if (leaf < m && A[root].key >= A[leaf].key) {
        A[next].key = A[leaf].key;
        ++leaf;
      } else {
        A[next].key = A[root].key;
        A[root].key = std::uint32_t(next);
        ++root;
      }
      if (leaf >= m || (root < next && A[root].key < A[leaf].key)) {
        A[next].key += A[root].key;
        A[root].key = std::uint32_t(next);
        ++root;
      } else {
        A[next].key += A[leaf].key;
        ++leaf;
      }
    }
    // Phase 2: depths of the internal nodes.
    A[m - 2].key = 0;
    for (std::int64_t next = m - 3; next >= 0; --next) A[next].key = A[A[next].key].key + 1;
    // Phase 3: depths of the leaves.
    std::int64_t available = 1, used = 0, depth = 0, rootI = m - 2, next = m - 1;
    do {
      while (rootI >= 0 && std::int64_t(A[rootI].key) == depth) {
        ++used;
        --rootI;
      }
      while (available > used) {
        A[next].key = std::uint32_t(depth);
        --next;
        --available;
      }
      available = 2 * used;
      ++depth;
      used = 0;
    } while (available > 0);

    // Limit to 16 bits: fold pairs of the longest codes into shorter ones.
    // A[] is non-increasing in length from index 0 (least frequent) on.
    const std::uint32_t longest = A[0].key;
    if (longest > 16) {
      auto* bits = static_cast<std::uint32_t*>(oslmem_alloc((std::size_t(longest) + 1) * sizeof(std::uint32_t)));
      if (!bits) {
        oslmem_free(pairs);
        return QVB_E_NO_MEMORY;
      }
      std::memset(bits, 0, (std::size_t(longest) + 1) * sizeof(std::uint32_t));
      for (std::int64_t i = 0; i < m; ++i) ++bits[A[i].key];
      for (std::uint32_t i = longest; i > 16; --i) {
        while (bits[i] > 0) {
          if (bits[i] == 1) {  // not reached for complete trees; keeps the sum in range
            bits[i] = 0;
            ++bits[i - 1];
            break;
          }
          std::uint32_t j = i - 2;
          while (j > 1 && bits[j] == 0) --j;
          bits[i] -= 2;
          bits[i - 1] += 1;
          bits[j + 1] += 2;
          bits[j] -= 1;
        }
      }
      std::int64_t idx = 0;
      for (std::uint32_t L = 16; L >= 1; --L)
        for (std::uint32_t c = 0; c < bits[L]; ++c) A[idx++].key = L;
      oslmem_free(bits);
    }
  }
  for (std::uint32_t i = 0; i < n; ++i) lengths[pairs[i].value] = std::uint8_t(pairs[i].key & 0xFFu);
  oslmem_free(pairs);
  return QVB_OK;
}
