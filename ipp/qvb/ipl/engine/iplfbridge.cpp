// IPLFBridge: the do-nothing filter that marks a place in a stream. All it
// has of its own is its Destruct; every other slot is the default, so the
// engine sees a pass-through and hands its input's block on uncopied.
#include "qvb/ipl/engine/iplfbridge.h"

#include "qvb/ipl/engine/iplnode.h"

namespace {

constexpr qv::ipl::KindSpec kBridge{
    .typeId = IPLFBRIDGE_TYPE_ID,
    .name = "Bridge",
    .kind = IPL_KIND_FILTER,
    .colourModeMask = IPL_MODE_MASK_ALL,
    .engineFlags = 0,
    .defaults = qv::ipl::DefaultParams::kNone,
};

}  // namespace

IPLFilter* IPLFBridge_Construct(void) {
  return qv::ipl::constructNode(sizeof(IPLFilter), kBridge,
                                [](IPLFilter* f) { f->Destruct = IPLFBridge_Destruct; });
}

void IPLFBridge_Destruct(IPLFilter* filter) { qv::ipl::destroyNode(filter); }
