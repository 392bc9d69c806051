// Averaging of the WBMP bit plane into grey levels at any power-of-two
// reduction: every output pixel is (255 x white + N / 2) / N over the N
// source pixels of its cell.
//
// What is hard: the cells at the right and bottom edges of a picture whose
// size is not a multiple of the factor are partial, and a rectangle that
// reaches past the reduced picture must never make a cell of zero columns
// (a division by zero) nor read past the plane: the rectangle is clipped to
// the reduced picture before anything is read. Full cells of factors up to 8
// are bit groups inside one byte (the factor divides 8 and cells start at
// multiples of it), read through the 256-entry white-sum table with the
// factor fixed at compile time; larger factors cover whole bytes. The
// partial last column is counted bit by bit and never looks at the unused
// low bits of a row's last byte.
#include "qvb/codecs/wbmp/wbmp_average.h"

#include <cstdint>
#include <cstring>

#include "qvf/base/qvberror.h"
#include "qvf/osil/oslmem.h"

namespace qv::wbmp {
namespace {

constexpr std::uint8_t kOpaque = 255;
constexpr std::uint8_t kNeutralChroma = 128;
constexpr std::uint32_t kWhite = 255;

// Full cells of one source row for a factor of 1, 2, 4 or 8.
template <std::uint32_t F>
void addSmallCells(const std::uint8_t* __restrict row, std::uint32_t x, std::uint32_t cells,
                   const std::uint32_t* __restrict table, std::uint32_t* __restrict sums) {
  constexpr std::uint32_t kMask = (1u << F) - 1;
  std::uint32_t bit = x * F;
  for (std::uint32_t i = 0; i < cells; ++i, bit += F) {
    const std::uint32_t shift = 8 - F - (bit & 7);
    sums[i] += table[(row[bit >> 3] >> shift) & kMask];
  }
}

// Full cells of one source row for a factor of 16 or more: f / 8 bytes each.
void addByteCells(const std::uint8_t* __restrict row, std::uint32_t x, std::uint32_t cells, std::uint32_t cellBytes,
                  const std::uint32_t* __restrict table, std::uint32_t* __restrict sums) {
  const std::uint8_t* p = row + std::size_t(x) * cellBytes;
  for (std::uint32_t i = 0; i < cells; ++i) {
    std::uint32_t s = 0;
    for (std::uint32_t k = 0; k < cellBytes; ++k) s += table[p[k]];
    p += cellBytes;
    sums[i] += s;
  }
}

using CellAdder = void (*)(const std::uint8_t*, std::uint32_t, std::uint32_t, const std::uint32_t*, std::uint32_t*);

CellAdder smallAdder(std::uint32_t factor) {
  switch (factor) {
    case 1: return addSmallCells<1>;
    case 2: return addSmallCells<2>;
    case 4: return addSmallCells<4>;
    default: return addSmallCells<8>;
  }
}

// White pixels among n bits of a row from bit `first` on.
std::uint32_t countWhite(const std::uint8_t* row, std::uint64_t first, std::uint32_t n) {
  std::uint32_t count = 0;
  for (std::uint64_t b = first; b < first + n; ++b) count += (row[b >> 3] >> (7 - (b & 7))) & 1;
  return count;
}

inline std::uint8_t average(std::uint64_t whiteSum, std::uint64_t pixels) {
  return std::uint8_t((whiteSum + pixels / 2) / pixels);
}

inline void put(std::uint8_t* p, std::uint8_t v, bool yuv) {
  p[0] = kOpaque;
  p[1] = v;
  p[2] = yuv ? kNeutralChroma : v;
  p[3] = yuv ? kNeutralChroma : v;
}

}  // namespace

void buildWhiteSums(WhiteSums* sums) {
  // Entries 2^k .. 2^(k+1) - 1 are the first 2^k entries plus one white.
  sums->v[0] = 0;
  for (std::uint32_t k = 0; k < 8; ++k) {
    const std::uint32_t half = 1u << k;
    for (std::uint32_t i = 0; i < half; ++i) sums->v[half + i] = sums->v[i] + kWhite;
  }
}

DRESULT averageRegion(const BitPlane& plane, const DTRect& rect, std::uint32_t factor, std::uint8_t* out,
                      std::uint32_t stride, bool yuv) {
  if (factor == 0 || factor > kMaxAverageFactor || (factor & (factor - 1)) != 0) return QVB_E_BAD_ARG;
  if (!out || !plane.bits || !plane.sums || rect.x < 0 || rect.y < 0 || rect.width <= 0 || rect.height <= 0)
    return QVB_E_BAD_ARG;
  const std::int64_t reducedW = (std::int64_t(plane.width) + factor - 1) / factor;
  const std::int64_t reducedH = (std::int64_t(plane.height) + factor - 1) / factor;
  if (rect.x >= reducedW || rect.y >= reducedH) return QVB_E_BAD_ARG;
  const std::uint32_t x = std::uint32_t(rect.x), y = std::uint32_t(rect.y);
  const std::uint32_t w = std::uint32_t(rect.width < reducedW - rect.x ? rect.width : reducedW - rect.x);
  const std::uint32_t h = std::uint32_t(rect.height < reducedH - rect.y ? rect.height : reducedH - rect.y);

  auto* sums = static_cast<std::uint32_t*>(oslmem_alloc(std::size_t(w) * sizeof(std::uint32_t)));
  if (!sums) return QVB_E_NO_MEMORY;

  std::uint32_t log2f = 0;
  while ((1u << log2f) < factor) ++log2f;
  // Columns of the last output column (1 .. factor).
  const std::uint32_t lastCols = std::uint32_t(std::int64_t(plane.width) - std::int64_t(x + w - 1) * factor);
  const bool partialCol = lastCols < factor;
  const std::uint32_t fullCells = partialCol ? w - 1 : w;
  const std::uint64_t lastColFirstBit = std::uint64_t(x + w - 1) * factor;
  const CellAdder adder = factor <= 8 ? smallAdder(factor) : nullptr;
  const std::uint32_t* table = plane.sums->v;

  for (std::uint32_t j = 0; j < h; ++j) {
    const std::uint64_t firstRow = std::uint64_t(y + j) * factor;
    const std::uint64_t left = std::uint64_t(plane.height) - firstRow;
    const std::uint32_t rows = left < factor ? std::uint32_t(left) : factor;
    std::memset(sums, 0, std::size_t(w) * sizeof(std::uint32_t));
    std::uint32_t partialWhite = 0;
    for (std::uint32_t r = 0; r < rows; ++r) {
      const std::uint8_t* row = plane.bits + std::size_t(firstRow + r) * plane.rowBytes;
      if (adder)
        adder(row, x, fullCells, table, sums);
      else
        addByteCells(row, x, fullCells, factor / 8, table, sums);
      if (partialCol) partialWhite += countWhite(row, lastColFirstBit, lastCols);
    }
    std::uint8_t* dst = out + std::size_t(j) * stride;
    if (rows == factor) {
      const std::uint64_t half = (std::uint64_t(factor) * factor) / 2;
      for (std::uint32_t i = 0; i < fullCells; ++i) put(dst + 4 * i, std::uint8_t((sums[i] + half) >> (2 * log2f)), yuv);
    } else {
      const std::uint64_t pixels = std::uint64_t(factor) * rows;
      for (std::uint32_t i = 0; i < fullCells; ++i) put(dst + 4 * i, average(sums[i], pixels), yuv);
    }
    if (partialCol)
      put(dst + 4 * (w - 1), average(std::uint64_t(partialWhite) * kWhite, std::uint64_t(lastCols) * rows), yuv);
  }
  oslmem_free(sums);
  return QVB_OK;
}

}  // namespace qv::wbmp
