// Colour-mode queries, all read from the one table in dtcolormode_table.h.
//
// Every query answers a neutral value (0, false, -1) for an invalid or an
// unknown mode and never fails; only util_getColorModeDesc reports errors.
// The two size computations are done in 64 bits: within 16,384 x 16,384 the
// largest result (rgba16161616) is 2^31 bytes, which fits the 32-bit return.
#include <cstring>

#include "qvb/base/dtimage/dtcolormode.h"
#include "qvb/base/dtimage/dtcolormode_table.h"
#include "qvf/base/qvberror.h"

namespace cm = qv::colormode;

namespace {

// Writes just the first planeCount slots, so the caller must have zeroed the array for the unused
// ones to read as empty.
void fillPlanes(const cm::ModeRow& row, DTPlaneDesc* planes) {
  for (uint32_t i = 0; i < row.planeCount; ++i) {
    const cm::PlaneRow& p = row.planes[i];
    planes[i].bits = p.bits;
    planes[i].mode = p.mode;
    // The rule's numeric value is the index, so kRuleFns must keep the order of the Rule
    // enumerators.
    planes[i].planeSize = cm::kRuleFns[static_cast<int>(p.rule)];
  }
}

}  // namespace

qvbbool util_isValidColorMode(int32_t mode) { return cm::isValid(mode); }

uint32_t util_getPixelBitSize(int32_t mode) {
  const cm::ModeRow* row = cm::find(mode);
  return row ? row->bits : 0;
}

qvbbool util_isAlphaColormode(int32_t mode) {
  const cm::ModeRow* row = cm::find(mode);
  return row && row->alpha;
}

int32_t util_getSubSampling(int32_t mode) {
  const cm::ModeRow* row = cm::find(mode);
  // Packed modes without chroma subsampling store 0 here, which is distinct from the -1 of an
  // unknown mode.
  return row ? int32_t{row->sub} : int32_t{DT_SUBSAMPLING_UNKNOWN};
}

// Only planes 1 and 2 can be subsampled; plane 0, any other index and the remaining codes divide
// by 1. The interleaved chroma of a two-plane mode is plane 1, so it is covered too.
DTSubSamplingFactor util_getSubSamplingFactor(int32_t code, int32_t plane) {
  if (plane == 1 || plane == 2) {
    switch (code) {
      case DT_SUBSAMPLING_420: return {2, 2};
      case DT_SUBSAMPLING_422: return {2, 1};
      case DT_SUBSAMPLING_440: return {1, 2};
      default: break;
    }
  }
  return {1, 1};
}

int32_t util_getColorModeAlias(int32_t mode) {
  const cm::ModeRow* row = cm::find(mode);
  return row ? row->alias : 0;
}

int32_t util_getPlanes(int32_t mode, DTPlaneDesc* planes) {
  if (!planes || !cm::isValid(mode)) return 0;
  // Cleared before the lookup, so a valid mode missing from the table returns 0 with all slots
  // zeroed, while an invalid one leaves them untouched.
  std::memset(planes, 0, sizeof(DTPlaneDesc) * DT_MAX_PLANES);
  const cm::ModeRow* row = cm::find(mode);
  if (!row) return 0;
  fillPlanes(*row, planes);
  return row->planeCount;
}

// A valid mode that the table lacks still gives QVB_OK, with alias 0 and no planes;
// util_isValidColorModeDesc rejects such a record.
DRESULT util_getColorModeDesc(int32_t mode, DTColorModeDesc* desc) {
  if (!desc) return QVB_E_BAD_ARG;
  if (!cm::isValid(mode)) return QVB_E_BAD_COLOR_MODE;
  std::memset(desc, 0, sizeof *desc);
  desc->mode = mode;
  desc->bits = util_getPixelBitSize(mode);
  desc->planeCount = static_cast<uint32_t>(util_getPlanes(mode, desc->planes));
  desc->subsampling = util_getSubSampling(mode);
  desc->alias = util_getColorModeAlias(mode);
  return QVB_OK;
}

qvbbool util_isValidColorModeDesc(const DTColorModeDesc* desc) {
  if (!desc || !cm::isValid(desc->mode) || !cm::isValid(desc->alias)) return false;
  if (desc->planeCount < 1 || desc->planeCount > DT_MAX_PLANES) return false;
  for (uint32_t i = 0; i < desc->planeCount; ++i) {
    const DTPlaneDesc& p = desc->planes[i];
    if (p.bits < 1 || p.bits > 64 || !cm::isValid(p.mode) || !p.planeSize) return false;
  }
  return true;
}

qvbbool util_isValidImageDims(int32_t width, int32_t height) {
  return width >= 1 && width <= cm::kMaxDim && height >= 1 && height <= cm::kMaxDim;
}

uint32_t util_getSimpleScanline(int32_t mode, int32_t width) {
  if (!cm::isValid(mode) || width < 1 || width > cm::kMaxDim) return 0;
  const cm::ModeRow* row = cm::find(mode);
  if (!row) return 0;
  // yuv422_vy2uy1 at width 3 has 48 bits, rounded up to 64, so 8 bytes; rgb565 at the same width
  // gives 6.
  return static_cast<uint32_t>(
      cm::rowBytes(row->bits, static_cast<uint64_t>(width), row->flags & cm::kWordScanline));
}

// For yuv420sp at 5x3, luma takes 5 x 3 = 15 bytes and chroma 3x2 pairs of 16 bits, 12 bytes, 27
// in all. yuv420sp32 rounds both row lengths to 8 bytes: 24 + 16 = 40.
uint32_t util_calcMinimumByteSize(DTSize size, int32_t mode) {
  if (!util_isValidImageDims(size.width, size.height) || !cm::isValid(mode)) return 0;
  const cm::ModeRow* row = cm::find(mode);
  if (!row) return 0;
  uint64_t total = 0;
  for (uint32_t i = 0; i < row->planeCount; ++i) {
    const cm::PlaneRow& p = row->planes[i];
    const DTSize ps = cm::applyRule(p.rule, size.width, size.height);
    total += static_cast<uint64_t>(ps.height) *
             cm::rowBytes(p.bits, static_cast<uint64_t>(ps.width), row->flags & cm::kWordPlaneRows);
  }
  // A total beyond 32 bits becomes 0, the same answer as for bad input, instead of wrapping to a
  // small size.
  return total > UINT32_MAX ? 0 : static_cast<uint32_t>(total);
}
