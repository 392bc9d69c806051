// The IPLFilter head: its init values, the 27 default slot functions, the
// construction pattern shared by every kind and the SetParams convention.
//
// What needs care: PostMemberFunctionSetup must leave the three optional
// slots empty (the engine reads "empty" as "not provided"), and the shared
// SetParams routine must never let a refused block become the node's
// parameters; it checks a candidate copy that lives beside the current
// block in the one allocation made on first use.
#include "qvb/ipl/engine/iplfilter.h"

#include <cstring>

#include "qvb/ipl/engine/iplnode.h"
#include "qvb/base/dtbuffer.h"
#include "qvb/base/dtimage/dtimage.h"
#include "qvf/base/qvberror.h"
#include "qvf/osil/oslmem.h"

namespace {

void initPin(IplPinRequest* pin) {
  pin->block = -1;
  pin->scale = IPL_SCALE_ONE;
  pin->invScale = IPL_SCALE_ONE;
}

// Set a slot to its default only when it is empty.
template <class Fn>
void fill(Fn& slot, Fn deflt) {
  if (!slot) slot = deflt;
}

}  // namespace

DRESULT IPLFilter_Construct(IPLFilter* filter) {
  if (!filter) return QVB_E_BAD_ARG;
  filter->name = "N/A";
  filter->pinIndex = -1;
  for (IplPinRequest& pin : filter->pins) initPin(&pin);
  filter->renderResult = QVB_OK;
  filter->quality = 1;
  filter->analysisScale = IPL_SCALE_ONE;
  filter->colourModeMask = IPL_MODE_ARGB8888;
  filter->inheritViewport = 1;
  filter->maxDownscale = 0xFFFFFFFFu;
  filter->numInputPins = 1;
  filter->kind = IPL_KIND_FILTER;
  return QVB_OK;
}

void IPLFilter_PostMemberFunctionSetup(IPLFilter* filter) {
  if (!filter) return;
  fill(filter->Destruct, IPLFilter_Destruct);
  fill(filter->GetData, IPLFilter_GetData);
  fill(filter->SetParams, IPLFilter_SetParams);
  fill(filter->GetParams, IPLFilter_GetParams);
  fill(filter->GetTypeID, IPLFilter_GetTypeID);
  fill(filter->SetAuxData, IPLFilter_SetAuxData);
  fill(filter->GetAuxData, IPLFilter_GetAuxData);
  fill(filter->GetMetaInfo, IPLFilter_GetMetaInfo);
  fill(filter->SetFlag, IPLFilter_SetFlag);
  fill(filter->UnsetFlag, IPLFilter_UnsetFlag);
  fill(filter->GetFlags, IPLFilter_GetFlags);
  fill(filter->SetInternalFlag, IPLFilter_SetInternalFlag);
  fill(filter->UnsetInternalFlag, IPLFilter_UnsetInternalFlag);
  fill(filter->GetInternalFlags, IPLFilter_GetInternalFlags);
  // OnTransformCoordinate and OnSetViewport stay as the kind left them.
  fill(filter->OnModifyViewport, IPLFilter_OnModifyViewport);
  fill(filter->OnPrepare, IPLFilter_OnPrepare);
  fill(filter->OnPreAnalyze, IPLFilter_OnPreAnalyze);
  // OnAnalyze likewise.
  fill(filter->OnPostAnalyze, IPLFilter_OnPostAnalyze);
  fill(filter->OnPreRender, IPLFilter_OnPreRender);
  fill(filter->OnRenderRequest, IPLFilter_OnRenderRequest);
  fill(filter->OnRenderResponse, IPLFilter_OnRenderResponse);
  fill(filter->OnPostRender, IPLFilter_OnPostRender);
  fill(filter->SetBackgroundColor, IPLFilter_SetBackgroundColor);
  fill(filter->GetSourceRenderResult, IPLFilter_GetSourceRenderResult);
}

// ---- Default slots ----------------------------------------------------------

void IPLFilter_Destruct(IPLFilter*) {}

void* IPLFilter_GetData(IPLFilter*, void*, void*) { return nullptr; }

DRESULT IPLFilter_SetParams(IPLFilter*, const void*) { return QVB_OK; }

DRESULT IPLFilter_GetParams(IPLFilter* filter, void** out, void*) {
  if (!filter || !out) return QVB_E_BAD_ARG;
  *out = filter->params;
  return QVB_OK;
}

uint32_t IPLFilter_GetTypeID(IPLFilter* filter) { return filter ? filter->typeId : 0; }

void IPLFilter_SetAuxData(IPLFilter* filter, void* aux) {
  if (filter) filter->auxData = aux;
}

void* IPLFilter_GetAuxData(IPLFilter* filter) { return filter ? filter->auxData : nullptr; }

const IPLFilter* IPLFilter_GetMetaInfo(IPLFilter* filter) { return filter; }

void IPLFilter_SetFlag(IPLFilter* filter, uint32_t bits) {
  if (filter) filter->flags |= bits;
}

void IPLFilter_UnsetFlag(IPLFilter* filter, uint32_t bits) {
  if (filter) filter->flags &= ~bits;
}

uint32_t IPLFilter_GetFlags(IPLFilter* filter) { return filter ? filter->flags : 0; }

void IPLFilter_SetInternalFlag(IPLFilter* filter, uint32_t bits) {
  if (filter) filter->internalFlags |= bits;
}

void IPLFilter_UnsetInternalFlag(IPLFilter* filter, uint32_t bits) {
  if (filter) filter->internalFlags &= ~bits;
}

uint32_t IPLFilter_GetInternalFlags(IPLFilter* filter) { return filter ? filter->internalFlags : 0; }

DRESULT IPLFilter_OnTransformCoordinate(IPLFilter*, const IplPoint* point, IplPoint* result) {
  if (!point || !result) return QVB_E_BAD_ARG;
  *result = *point;
  return QVB_OK;
}

DRESULT IPLFilter_OnSetViewport(IPLFilter* filter, int32_t, int32_t) {
  if (filter) filter->followsScale = 1;
  return QVB_OK;
}

DRESULT IPLFilter_OnModifyViewport(IPLFilter*) { return QVB_OK; }
DRESULT IPLFilter_OnPrepare(IPLFilter*) { return QVB_OK; }
DRESULT IPLFilter_OnPreAnalyze(IPLFilter*, IplPinRequest*, IplPinRequest*) { return QVB_OK; }
DRESULT IPLFilter_OnAnalyze(IPLFilter*, IplPinRequest*) { return QVB_OK; }
DRESULT IPLFilter_OnPostAnalyze(IPLFilter*) { return QVB_OK; }
DRESULT IPLFilter_OnPreRender(IPLFilter*, IplPinRequest*, IplPinRequest*) { return QVB_OK; }
DRESULT IPLFilter_OnRenderRequest(IPLFilter*, IplPinRequest*) { return QVB_OK; }

DRESULT IPLFilter_OnRenderResponse(IPLFilter*, IplPinRequest* out, IplPinRequest* pins) {
  // The engine recognises a pass-through by equal pointers and hands the
  // input's block on without a copy.
  if (out && pins) {
    out->data = pins[0].data;
    for (int i = 0; i < IPL_PLANE_COUNT; ++i) out->planes[i] = pins[0].planes[i];
  }
  return QVB_OK;
}

DRESULT IPLFilter_OnPostRender(IPLFilter*) { return QVB_OK; }

DRESULT IPLFilter_SetBackgroundColor(IPLFilter* filter, const uint8_t* argb) {
  if (!filter || !argb) return QVB_E_BAD_ARG;
  std::memcpy(filter->background, argb, sizeof filter->background);
  return QVB_OK;
}

DRESULT IPLFilter_GetSourceRenderResult(IPLFilter* filter) {
  return filter ? filter->renderResult : QVB_E_BAD_ARG;
}

// ---- Kinds: construction, parameters, destruction -------------------------

namespace qv::ipl {

namespace {

// The candidate block sits this far behind the current one.
std::size_t candidateOffset(std::size_t size) {
  constexpr std::size_t a = alignof(std::max_align_t);
  return ((size ? size : 1) + a - 1) / a * a;
}

void loadBlock(void* dst, const void* src, std::size_t size) {
  if (src)
    std::memcpy(dst, src, size);
  else
    std::memset(dst, 0, size);
}

}  // namespace

IPLFilter* constructNode(std::size_t recordSize, const KindSpec& spec, SlotInstaller installSlots) {
  if (recordSize < sizeof(IPLFilter)) return nullptr;
  void* mem = nullptr;
  if (oslmem_allocReset(recordSize, &mem) != QVB_OK) return nullptr;
  auto* f = static_cast<IPLFilter*>(mem);
  IPLFilter_Construct(f);
  if (installSlots) installSlots(f);
  IPLFilter_PostMemberFunctionSetup(f);
  f->typeId = spec.typeId;
  f->name = spec.name;
  f->kind = spec.kind;
  f->colourModeMask = spec.colourModeMask;
  f->numInputPins = spec.numInputPins;
  f->scalingPoint = spec.scalingPoint;
  f->mirrorEdges = spec.mirrorEdges;
  f->inheritViewport = spec.inheritViewport;
  f->engineFlags = spec.engineFlags;
  f->maxDownscale = spec.maxDownscale;
  if (spec.defaults != DefaultParams::kNone) {
    const DRESULT r = f->SetParams(f, nullptr);
    const bool accepted =
        r == QVB_OK || (r == QVB_E_BAD_ARG && spec.defaults == DefaultParams::kMayBeRefused);
    if (!accepted) {
      // A kind without a Destruct of its own would leak through the default.
      if (f->Destruct == IPLFilter_Destruct)
        destroyNode(f);
      else
        f->Destruct(f);
      return nullptr;
    }
  }
  return f;
}

DRESULT storeParams(IPLFilter* filter, const void* params, const ParamsSpec& spec) {
  if (!filter) return QVB_E_BAD_ARG;
  const std::size_t offset = candidateOffset(spec.size);
  const bool fresh = filter->params == nullptr;
  auto* current = static_cast<unsigned char*>(filter->params);
  if (fresh) {
    current = static_cast<unsigned char*>(oslmem_alloc(2 * offset));
    if (!current) return QVB_E_NO_MEMORY;
  }
  unsigned char* candidate = current + offset;
  loadBlock(candidate, params ? params : spec.defaults, spec.size);
  const DRESULT verdict = spec.check ? spec.check(filter, candidate) : QVB_OK;
  if (verdict != QVB_OK) {
    if (fresh) {
      // A node never goes without parameters once SetParams ran: the
      // defaults come into force, not the refused block.
      loadBlock(current, spec.defaults, spec.size);
      filter->params = current;
      if (spec.commit) spec.commit(filter, current);
    }
    return verdict;
  }
  std::memcpy(current, candidate, spec.size);
  filter->params = current;
  if (spec.commit) spec.commit(filter, current);
  if (filter->SetFlag)
    filter->SetFlag(filter, IPL_FLAG_CHANGED);
  else
    filter->flags |= IPL_FLAG_CHANGED;
  return QVB_OK;
}

bool chromaHalvedAcross(int32_t m) {
  return m == yuv422p || m == yuv422sp || m == yvu422sp || m == yuv422_uy1vy2 ||
         m == yuv422_y1uy2v || chromaHalvedDown(m);
}
bool chromaHalvedDown(int32_t m) { return m == yuv420sp || m == yvu420sp || m == yuv420p; }

DRESULT describeBuffer(void* data, uint32_t width, uint32_t height, uint32_t scanline,
                       int32_t mode, DTBitmap* out) {
  const uint64_t bytes = uint64_t{scanline} * height;
  if (bytes > UINT32_MAX) return QVB_E_NOT_SUPPORTED;
  // A buffer and an image record on the stack, which own nothing.
  DTBuffer buffer{};
  buffer.size = static_cast<uint32_t>(bytes);
  buffer.data = static_cast<uint8_t*>(data);
  DTImage image{&buffer, int32_t(width), int32_t(height), scanline, mode, nullptr, nullptr};
  return dtbitmaputil_initFromImage(&image, out);
}

void destroyNode(IPLFilter* filter) {
  if (!filter) return;
  IPLFilter_Destruct(filter);
  oslmem_free(filter->params);
  filter->params = nullptr;
  oslmem_free(filter);
}

}  // namespace qv::ipl
