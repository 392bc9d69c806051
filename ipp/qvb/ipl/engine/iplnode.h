// Writing a node kind: the construction pattern, the shared SetParams
// routine and the destruction that every source, filter and sink uses.
// Internal to the library (C++; the kinds' exported functions are C).
//
// A kind is a record that begins with the IPLFilter head:
//
//   struct IPLFCrop { IPLFilter head; ... };
//   IPLFilter* IPLFCrop_Construct() {
//     return qv::ipl::constructNode(sizeof(IPLFCrop), kCropKind, [](IPLFilter* f) {
//       f->Destruct = IPLFCrop_Destruct;
//       f->SetParams = IPLFCrop_SetParams;  ...
//     });
//   }
//   DRESULT IPLFCrop_SetParams(IPLFilter* f, const void* p) {
//     return qv::ipl::storeParams<CropParams, checkCrop>(f, p, kCropDefaults);
//   }
//   void IPLFCrop_Destruct(IPLFilter* f) { qv::ipl::destroyNode(f); }
//
// What the shared routine guarantees: the caller's block is copied (callers
// free theirs right after); a block is checked as a candidate copy and
// committed only when it passes, so a refused block (3) never becomes the
// node's parameters: the previous ones stay in force, or the kind's defaults
// when the node had none. Parameter blocks are typed structs copied with
// sizeof. Storage is one allocation made on first use (current block and
// candidate side by side); later calls allocate nothing.
#ifndef QV_IPLNODE_H
#define QV_IPLNODE_H

#include <cstddef>
#include <cstdint>

#include "qvb/base/dtbitmap/dtbitmap.h"
#include "qvb/ipl/engine/iplfilter.h"
#include "qvf/base/qvberror.h"

namespace qv::ipl {

// What a kind's Construct does with its default parameters (step 5).
enum class DefaultParams : std::uint8_t {
  kNone,          // no parameters: SetParams is not called (the bridge)
  kMustPass,      // SetParams(null) must give -255, else the Construct fails
  kMayBeRefused,  // 3 is accepted too (defaults without a size or target yet)
};

// A kind's catalogue row. The member defaults are IPLFilter_Construct's.
struct KindSpec {
  std::uint32_t typeId = 0;
  const char* name = "N/A";
  std::int32_t kind = IPL_KIND_FILTER;
  std::uint32_t colourModeMask = IPL_MODE_ARGB8888;
  std::int32_t numInputPins = 1;
  std::int32_t scalingPoint = 0;
  std::int32_t mirrorEdges = 0;
  std::int32_t inheritViewport = 1;
  std::uint32_t engineFlags = 0;
  std::uint32_t maxDownscale = 0xFFFFFFFFu;
  DefaultParams defaults = DefaultParams::kMustPass;
};

using SlotInstaller = void (*)(IPLFilter* filter);

// The construction pattern: a zeroed record of recordSize bytes (null when
// memory is short), IPLFilter_Construct, the kind's own slots, the defaults
// in the other slots, the catalogue settings, then the default parameters
// through the node's own SetParams. The settings are stored before that
// call, so a SetParams that derives a setting from its block (the memory
// source's and sink's masks) has the last word. When the defaults fail, the
// node's own Destruct runs (destroyNode for a kind without one) and the
// result is null.
IPLFilter* constructNode(std::size_t recordSize, const KindSpec& spec, SlotInstaller installSlots);

// Parameter handling of one kind. `check` sees the candidate copy and may
// normalise it (clamp); it returns -255 or the refusal (3). `commit` runs
// after a block has come into force (also the defaults installed by a
// refused first call) to derive node settings from it. Both are optional.
struct ParamsSpec {
  std::size_t size;
  const void* defaults;  // null: all zero
  DRESULT (*check)(IPLFilter* filter, void* candidate);
  void (*commit)(IPLFilter* filter, const void* block);
};

// The SetParams convention: -255 (params set, the node's SetFlag slot called
// with IPL_FLAG_CHANGED), 3 or the check's refusal (parameters unchanged, or
// the defaults when the node had none), 6 when the first allocation fails
// (params stay null), 3 for a null filter.
DRESULT storeParams(IPLFilter* filter, const void* params, const ParamsSpec& spec);

// Typed form: Check gets the candidate block, Commit the block in force.
template <class Block, DRESULT (*Check)(IPLFilter*, Block*) = nullptr,
          void (*Commit)(IPLFilter*, const Block*) = nullptr>
DRESULT storeParams(IPLFilter* filter, const void* params, const Block& defaults) {
  ParamsSpec spec{sizeof(Block), &defaults, nullptr, nullptr};
  if constexpr (Check != nullptr)
    spec.check = [](IPLFilter* f, void* c) { return Check(f, static_cast<Block*>(c)); };
  if constexpr (Commit != nullptr)
    spec.commit = [](IPLFilter* f, const void* b) { Commit(f, static_cast<const Block*>(b)); };
  return storeParams(filter, params, spec);
}

// The node's parameters in force (null before any SetParams).
template <class Block>
const Block* paramsOf(const IPLFilter* filter) {
  return static_cast<const Block*>(filter->params);
}

// The optional slots as the engine reads them: provided when set and not
// the default.
inline bool providesTransformCoordinate(const IPLFilter* f) {
  return f->OnTransformCoordinate && f->OnTransformCoordinate != IPLFilter_OnTransformCoordinate;
}
inline bool providesSetViewport(const IPLFilter* f) {
  return f->OnSetViewport && f->OnSetViewport != IPLFilter_OnSetViewport;
}
inline bool providesAnalyze(const IPLFilter* f) {
  return f->OnAnalyze && f->OnAnalyze != IPLFilter_OnAnalyze;
}

// Layouts of the source and sink pictures, shared by both sides.
// Chroma halved across: the 4:2:2 modes 4376, 4381, 4382, 4480, 8288 and
// the 4:2:0 modes 4378, 4380, 4383; halved down too: the 4:2:0 ones.
bool chromaHalvedAcross(std::int32_t mode);
bool chromaHalvedDown(std::int32_t mode);
// The sides those layouts refuse: an odd width, or an odd height on 4:2:0.
inline bool oddSubsampledSides(std::int32_t mode, std::int64_t width, std::int64_t height) {
  return (chromaHalvedAcross(mode) && (width & 1)) || (chromaHalvedDown(mode) && (height & 1));
}
// Describes a caller's buffer of scanline x height bytes (planes back to
// back) in `out`, in place: nothing copied, nothing owned. 15 when the
// buffer's size exceeds 32 bits, else dtbitmaputil_initFromImage's result
// (17 unknown mode, 5 a buffer that does not cover the layout).
DRESULT describeBuffer(void* data, std::uint32_t width, std::uint32_t height,
                       std::uint32_t scanline, std::int32_t mode, DTBitmap* out);

// The Destruct convention for the head's share: IPLFilter_Destruct, the
// parameter storage, the record. A kind frees its own buffers first. Null is
// accepted.
void destroyNode(IPLFilter* filter);

}  // namespace qv::ipl

#endif
