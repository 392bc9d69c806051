// The Kivo preview: its fixed 607-byte header, the quantisation scaling
// the header and the reader share, the reduction choice, and the
// placeholder picture. Internal C++ header (not exported).
#ifndef KIVO_PREVIEW_H
#define KIVO_PREVIEW_H

#include <cstdint>

#include "qvb/base/dtbuffer.h"
#include "qvb/metadata/kivo/qvbcontainer.h"
#include "qvf/base/qvbdefs.h"

// entry = (base x scale + 50) / 100, 0 taken as 1, above 255 as 255.
void kivoScaleQuantTable(std::uint8_t out[64], const std::uint8_t base[64], std::uint32_t scale);

namespace qv::kivo {

// File offsets of the values patched into the template.
inline constexpr std::uint32_t kHeightOffset = 159;
inline constexpr std::uint32_t kWidthOffset = 161;
inline constexpr std::uint32_t kSamplingOffsets[3] = {165, 168, 171};
inline constexpr std::uint32_t kPreviewSampling = 0x221111;
// The earlier layout's QVX0 record: size, checksum, check word, quality,
// sampling and data size of the preview.
inline constexpr std::uint32_t kRecordBytes = 18;

// A container tag from its four characters.
constexpr std::uint32_t tag(const char (&s)[5]) { return QVBCONTAINER_TAG(s[0], s[1], s[2], s[3]); }

// The check word of a preview size that both layouts store.
constexpr std::uint32_t dimensionCheck(std::uint32_t width, std::uint32_t height) {
  return (height | (width << 16)) % 65521;
}

// The quantisation scale of a preview quality (0 taken as 85).
std::uint32_t previewQuantScale(std::uint32_t quality);

// Samplings a preview header may carry.
bool isPreviewSampling(std::uint32_t samplingId);

// The 607 bytes before a preview's entropy-coded data.
void buildPreviewHeader(std::uint32_t width, std::uint32_t height, std::uint32_t quality, std::uint32_t samplingId,
                        std::uint8_t out[607]);

// The reduction exponent s of a picture side for a box side: the smallest
// s >= 0 with side < box x 2^(s+1) (in 64 bits).
std::uint32_t reductionShift(std::uint64_t side, std::uint64_t box);

// The 615-byte placeholder preview at a quality: a 1 x 1 white picture.
DRESULT makePlaceholder(std::uint32_t quality, DTBuffer** out);

}  // namespace qv::kivo

#endif
