// The render engine: the traversal, the set-up, viewport, scale, prepare,
// request, response and post-render passes, the tile grid, analysis roots,
// the block count and the coordinate transformation.
//
// What is hard:
//  - the order. Traversals are iterative over two stacks; the last input of
//    a node is visited first and the post-order is the reverse of discovery
//    order. That fixes the order of source calls and the pattern of pool
//    reuse, so it is kept exactly;
//  - `pruned`: it is cleared on every pop of every traversal and only the
//    request action sets it, so a node pruned in the last tile of one render
//    cannot keep its inputs out of the next viewport pass;
//  - the scale pass works in 64 bits (ratio, ratio x inverse, the scaled
//    viewport products) and saturates the square root's argument, since a
//    1000 x 800 picture into 250 x 200 already needs 2^36;
//  - a clipped block is re-expanded to the requested size, and a block that
//    a node passed through changes owner instead of being copied.
#include "qvb/ipl/engine/iplengine.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "qvb/base/util/qvbutil.h"
#include "qvb/ipl/engine/iplnode.h"
#include "qvb/ipl/engine/iplpins.h"
#include "qvb/ipl/pixconv/canvas/canvas_pixel.h"
#include "qvf/base/qvberror.h"
#include "qvf/base/qvbmath.h"
#include "qvf/osil/oslmem.h"

namespace {

using Action = DRESULT (*)(IplEngine* e, IPLFilter* node);

constexpr uint32_t kModeAll = 0xFFFFFFFFu;
constexpr uint32_t kNoDownscaleLimit = 255;

bool isError(DRESULT r) { return r >= 0; }

void clearStacks(IplEngine* e) {
  util_stackClear(e->traversal);
  util_stackClear(e->discovered);
}

void clearBuffer(IplPinRequest* p) {
  p->data = nullptr;
  p->block = -1;
  for (IplPlane& pl : p->planes) pl = IplPlane{nullptr, 0};
}

// The one traversal. pre runs on every popped node (pruned cleared first);
// when pre leaves `pruned` set the node's inputs are not pushed. Every
// pushed input gets its consumerPin pointed at this node's pin record. With
// a post action every pushed node is also pushed on `discovered`, which is
// popped at the end: inputs before their consumer, the root last.
DRESULT traverse(IplEngine* e, IPLFilter* root, Action pre, Action post) {
  clearStacks(e);
  root->consumerPin = &e->rootRequest;
  if (util_stackPush(e->traversal, root) != QVB_OK ||
      (post && util_stackPush(e->discovered, root) != QVB_OK)) {
    clearStacks(e);
    return QVB_E_NO_MEMORY;
  }
  while (!util_stackIsEmpty(e->traversal)) {
    auto* node = static_cast<IPLFilter*>(util_stackPop(e->traversal));
    node->pruned = 0;
    if (pre) {
      const DRESULT r = pre(e, node);
      if (isError(r)) {
        clearStacks(e);
        return r;
      }
    }
    if (node->pruned) continue;
    for (int32_t k = 0; k < node->numInputPins; ++k) {
      IPLFilter* in = node->inputs[k];
      if (!in) continue;  // only a graph edited after ipl_checkGraph has holes
      in->consumerPin = &node->pins[in->pinIndex];
      if (util_stackPush(e->traversal, in) != QVB_OK ||
          (post && util_stackPush(e->discovered, in) != QVB_OK)) {
        clearStacks(e);
        return QVB_E_NO_MEMORY;
      }
    }
  }
  if (post) {
    while (!util_stackIsEmpty(e->discovered)) {
      auto* node = static_cast<IPLFilter*>(util_stackPop(e->discovered));
      const DRESULT r = post(e, node);
      if (isError(r)) {
        clearStacks(e);
        return r;
      }
    }
  }
  return QVB_OK;
}

// ---- Set-up ----------------------------------------------------------------

DRESULT setUpAction(IplEngine* e, IPLFilter* n) {
  n->quality = e->quality;
  if (qv::ipl::providesAnalyze(n) && util_stackPush(e->analysisRoots, n) != QVB_OK)
    return QVB_E_NO_MEMORY;
  e->engineFlags |= n->engineFlags;
  e->workingMode &= n->colourModeMask;
  if (n->flags & IPL_FLAG_CHANGED) e->graphChanged = 1;
  // No block of an earlier (perhaps failed) render stays named in a pin.
  for (IplPinRequest& p : n->pins) clearBuffer(&p);
  return QVB_OK;
}

// ---- Viewport pass -----------------------------------------------------------

uint32_t workingBackground(const IplEngine* e, const uint8_t* argb) {
  if (e->workingMode == IPL_MODE_ARGB8888)
    return qvcanvas::packWord(argb[0], argb[1], argb[2], argb[3]);
  return qvcanvas::ayuvFromRgba({argb[0], argb[1], argb[2], argb[3]});
}

DRESULT viewportAction(IplEngine* e, IPLFilter* n) {
  if (e->graphChanged) {
    n->internalFlags &= ~IPL_IFLAG_PREPARED;
    n->flags &= ~IPL_FLAG_CHANGED;
  }
  if (n->numInputPins == 0) n->backgroundWorking = workingBackground(e, n->background);
  int32_t candidate = 0;
  if (n->numInputPins > 0) {
    const IPLFilter* in0 = n->inputs[0];
    n->viewport = in0->viewport;
    n->backgroundWorking = in0->backgroundWorking;
    for (int32_t k = 0; k < n->numInputPins; ++k) candidate |= n->inputs[k]->followsScale;
  }
  n->followsScale = 0;
  DRESULT r = QVB_OK;
  if (n->scalingPoint) {
    if (qv::ipl::providesSetViewport(n)) r = n->OnSetViewport(n, n->scalingPoint, 0);
    n->followsScale = 1;
  } else if (qv::ipl::providesSetViewport(n)) {
    r = n->OnSetViewport(n, 0, 0);
  } else {
    n->followsScale = candidate;
  }
  if (n->viewport.width == 0) n->viewport.width = 1;
  if (n->viewport.height == 0) n->viewport.height = 1;
  return r;
}

DRESULT viewportPass(IplEngine* e, IPLFilter* root) {
  e->currentRoot = root;
  root->consumerPin = &e->rootRequest;
  e->rootRequest.data = nullptr;
  e->rootRequest.block = -1;
  return traverse(e, root, nullptr, viewportAction);
}

// ---- Scale pass ----------------------------------------------------------------

// (a x b + 0x8000) >> 16 in 64 bits, saturated at 32 bits: the argument of
// the 32-bit square root.
uint32_t sqrtArgument(uint64_t ratio, uint64_t inv) {
  uint64_t product;
  if (__builtin_mul_overflow(ratio, inv, &product) || product > UINT64_MAX - 0x8000u)
    return 0xFFFFFFFFu;
  const uint64_t arg = (product + 0x8000u) >> 16;
  return arg > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(arg);
}

// The integer downscale from the linear ratio r (8.8), the quality and the
// power-of-two bit, capped by the limit.
uint32_t chooseDownscale(uint32_t r, int32_t quality, bool pow2, uint32_t limit) {
  uint32_t d;
  switch (quality) {
    case IPL_ENGINE_QUALITY_ROUND:
      if (!pow2) {
        d = (r + 128) >> 8;
      } else {
        uint64_t p = qvbmath_flp2(r);
        if (r & (p >> 1)) p <<= 1;
        d = static_cast<uint32_t>(p >> 8);
      }
      break;
    case IPL_ENGINE_QUALITY_BIASED:
      if (!pow2) {
        d = (r + 128) >> 8;
      } else {
        uint64_t p = qvbmath_clp2(r);
        if (r != 0 && (p << 8) / r > 340) p >>= 1;
        d = static_cast<uint32_t>(p >> 8);
      }
      break;
    default:
      d = pow2 ? qvbmath_flp2(r >> 8) : r >> 8;
      break;
  }
  if (d == 0) d = 1;
  if (d > limit) d = pow2 ? qvbmath_flp2(limit) : limit;
  return std::max<uint32_t>(d, 1);
}

int32_t scaledEdge(int64_t v, uint32_t s) {
  const int64_t r = (v * int64_t{s}) >> 16;  // arithmetic: the sign is kept
  return static_cast<int32_t>(std::clamp<int64_t>(r, INT32_MIN, INT32_MAX));
}

int32_t scaledSide(int64_t v, uint32_t s) {
  const int64_t r = (v * int64_t{s} + 0x8000) >> 16;
  return static_cast<int32_t>(std::clamp<int64_t>(r == 0 ? 1 : r, INT32_MIN, INT32_MAX));
}

DRESULT scaleAction(IplEngine* e, IPLFilter* n) {
  const DRESULT m = n->OnModifyViewport(n);
  if (isError(m)) return m;
  e->maxDownscale = std::min<uint32_t>(e->maxDownscale, n->maxDownscale & 0xFFu);
  const uint32_t s = n->consumerPin->scale;
  const uint32_t inv = n->consumerPin->invScale;
  uint32_t inScale = s;
  uint32_t inInv = inv;
  const bool keep = n == e->currentRoot || n->consumer == nullptr || n->numInputPins == 0;
  if (keep) {
    // the root, a node without consumer or a source: s and inv
  } else if (n->scalingPoint) {
    if (n->viewport.width <= 0 || n->viewport.height <= 0) return QVB_E_EMPTY_VIEWPORT;
    const uint64_t area = uint64_t(uint32_t(n->viewport.width)) * uint32_t(n->viewport.height);
    const IPLFilter* in0 = n->inputs[0];
    const uint64_t inArea = uint64_t(uint32_t(std::max(in0->viewport.width, 0))) *
                            uint32_t(std::max(in0->viewport.height, 0));
    const uint64_t ratio = qvbmath_shiftDivUL(inArea, area, 16);
    const uint32_t r = qvbmath_sqrt(sqrtArgument(ratio, inv));
    const uint32_t d = chooseDownscale(r, e->quality, e->engineFlags & IPL_ENGINE_POW2_DOWNSCALE,
                                       e->maxDownscale);
    inScale = (d + 0xFFFFu) / d;
    inInv = d << 16;
  } else if (!n->consumer->scalingPoint && n->pinIndex == 0 && n->followsScale &&
             n->consumer->inheritViewport) {
    n->viewport.width = n->consumer->viewport.width;
    n->viewport.height = n->consumer->viewport.height;
  }
  n->scaledViewport = DTRect{scaledEdge(n->viewport.x, s), scaledEdge(n->viewport.y, s),
                             scaledSide(n->viewport.width, s), scaledSide(n->viewport.height, s)};
  for (int32_t k = 0; k < n->numInputPins; ++k) {
    n->pins[k].scale = inScale;
    n->pins[k].invScale = inInv;
  }
  return QVB_OK;
}

DRESULT scalePass(IplEngine* e, uint32_t scale, IPLFilter* root) {
  e->currentRoot = root;
  e->rootRequest.scale = scale;
  e->rootRequest.invScale = 0x80000000u / std::max<uint32_t>(scale >> 1, 1);
  return traverse(e, root, scaleAction, nullptr);
}

// ---- Prepare and post-render passes ----------------------------------------

DRESULT prepareAction(IplEngine* e, IPLFilter* n) {
  n->quality = e->quality;
  n->colourMode = static_cast<int32_t>(e->workingMode);
  const DRESULT r = n->OnPrepare(n);
  if (isError(r)) return r;
  n->internalFlags |= IPL_IFLAG_PREPARED;
  if (n->analysing) return QVB_OK;
  e->preRendered = 1;
  return n->OnPreRender(n, n->consumerPin, n->pins);
}

// Every node gets its OnPostRender, even after one failed: each releases
// what its own OnPreRender took. The first error is kept.
DRESULT postRenderAction(IplEngine* e, IPLFilter* n) {
  if (n->analysing) return QVB_OK;
  const DRESULT r = n->OnPostRender(n);
  if (isError(r) && !isError(e->postRenderResult)) e->postRenderResult = r;
  return QVB_OK;
}

DRESULT postRenderPass(IplEngine* e, IPLFilter* root) {
  e->postRenderResult = QVB_OK;
  const DRESULT r = traverse(e, root, postRenderAction, nullptr);
  return isError(r) ? r : e->postRenderResult;
}

// ---- One tile ------------------------------------------------------------------

DRESULT requestAction(IplEngine* e, IPLFilter* n) {
  IplPinRequest* r = n->consumerPin;
  if (n != e->currentRoot) {
    r->clipped = 0;
    n->pruned = 0;
    DTRect cut;
    const int32_t how = util_rectUnion(&r->rect, &n->scaledViewport, &cut);
    if (how == 1) {  // empty: nothing upstream runs
      for (int32_t k = 0; k < n->numInputPins; ++k) clearBuffer(&n->pins[k]);
      n->pruned = 1;
      return QVB_OK;
    }
    if (how == 0) {  // partial
      r->requestedRect = r->rect;
      r->rect = cut;
      r->clipped = 1;
    }
  }
  for (int32_t k = 0; k < n->numInputPins; ++k) n->pins[k].rect = r->rect;
  return n->OnRenderRequest(n, n->pins);
}

bool holdsPixels(const IplPinRequest& p) {
  if (p.data) return true;
  for (const IplPlane& pl : p.planes)
    if (pl.data) return true;
  return false;
}

bool samePixels(const IplPinRequest& a, const IplPinRequest& b) {
  if (a.data != b.data) return false;
  for (int i = 0; i < IPL_PLANE_COUNT; ++i)
    if (a.planes[i].data != b.planes[i].data) return false;
  return true;
}

void freeBlock(IplEngine* e, IplPinRequest* p) {
  if (p->block >= 0) iplFree(e->pool, p->block);
  p->block = -1;
}

DRESULT rootResponse(IplEngine* e, IPLFilter* n) {
  DRESULT r = QVB_OK;
  if (n->numInputPins > 0 && holdsPixels(n->pins[0])) {
    if (n->pins[0].isBackground) e->ops.fill(&n->pins[0], n->backgroundWorking);
    r = e->phase == IPL_PHASE_ANALYSIS ? n->OnAnalyze(n, &n->pins[0])
                                       : n->OnRenderResponse(n, nullptr, n->pins);
  }
  for (int32_t k = 0; k < n->numInputPins; ++k)
    if (n->inputs[k]) freeBlock(e, &n->pins[k]);
  return r;
}

// Re-expands a clipped block to the requested rectangle: background, the
// clipped pixels pasted at their place, the rest mirrored when the consumer
// asks for it.
DRESULT expandClipped(IplEngine* e, IPLFilter* n, IplPinRequest* out) {
  const IplPinRequest kept = *out;
  out->rect = out->requestedRect;
  const DRESULT a = e->ops.allocate(e->pool, out);
  if (isError(a)) {
    out->block = kept.block;  // the pool is returned whole at the render's end
    return a;
  }
  e->ops.fill(out, n->backgroundWorking);
  e->ops.copy(&kept, out);
  const IPLFilter* c = n->consumer;
  if (c && c->mirrorEdges)
    e->ops.mirrorBorder(kept.rect.x, kept.rect.y, kept.rect.width, kept.rect.height,
                        c->mirrorClearAlpha, out);
  if (kept.block >= 0) iplFree(e->pool, kept.block);
  out->clipped = 0;
  return QVB_OK;
}

DRESULT responseAction(IplEngine* e, IPLFilter* n) {
  IplPinRequest* out = n->consumerPin;
  out->isBackground = 0;
  for (int32_t k = 0; k < n->numInputPins; ++k)
    if (n->pins[k].block == -1) clearBuffer(&n->pins[k]);
  if (n == e->currentRoot || n->consumer == nullptr) return rootResponse(e, n);

  // A node that answers with the default response hands its input on: it
  // takes no block of its own (the result is the same as allocating one
  // and giving it back in the ownership step below).
  const bool passThrough = !n->pruned && n->OnRenderResponse == IPLFilter_OnRenderResponse &&
                           n->numInputPins > 0 && n->pins[0].block >= 0;
  if (passThrough) {
    clearBuffer(out);
  } else {
    const DRESULT a = e->ops.allocate(e->pool, out);
    if (isError(a)) return a;
  }
  if (n->pruned) {
    e->ops.fill(out, n->backgroundWorking);
    out->isBackground = 1;
    for (int32_t k = 0; k < n->numInputPins; ++k) freeBlock(e, &n->pins[k]);
  } else {
    out->isBackground = n->numInputPins > 0 ? n->pins[0].isBackground : 0;
    const DRESULT r = n->OnRenderResponse(n, out, n->pins);
    if (isError(r)) return r;
    out->isBackground = 0;
  }
  for (int32_t k = 0; k < n->numInputPins; ++k) {
    IplPinRequest& pin = n->pins[k];
    if (pin.block < 0) continue;
    if (samePixels(*out, pin)) {
      if (out->block >= 0) iplFree(e->pool, out->block);
      out->block = pin.block;
      pin.block = -1;
    } else {
      freeBlock(e, &pin);
    }
  }
  if (out->clipped) return expandClipped(e, n, out);
  return QVB_OK;
}

DRESULT renderTile(IplEngine* e, IPLFilter* root) {
  const bool lastColumn = e->tileColumn == e->columns - 1;
  const bool lastRow = e->tileRow == e->rows - 1;
  e->rootRequest.rect = DTRect{e->tileColumn << e->tileWidthLog2, e->tileRow << e->tileHeightLog2,
                               lastColumn ? e->lastColumnWidth : e->tileWidth,
                               lastRow ? e->lastRowHeight : e->tileHeight};
  const DRESULT r = traverse(e, root, requestAction, responseAction);
  if (isError(r)) return r;
  if (!lastColumn) {
    ++e->tileColumn;
  } else {
    e->tileColumn = 0;
    ++e->tileRow;
  }
  return lastColumn && lastRow ? QVB_OK : QVB_IPL_MORE_BLOCKS;
}

// ---- Compute scaling -------------------------------------------------------------

int32_t tilesAlong(int32_t extent, uint32_t log2) {
  return static_cast<int32_t>((int64_t{extent} + (int64_t{1} << log2) - 1) >> log2);
}

void setGrid(IplEngine* e, const IPLFilter* root) {
  e->gridWidth = root->scaledViewport.width;
  e->gridHeight = root->scaledViewport.height;
  e->columns = tilesAlong(e->gridWidth, e->tileWidthLog2);
  e->rows = tilesAlong(e->gridHeight, e->tileHeightLog2);
  e->lastColumnWidth = e->gridWidth % e->tileWidth;
  if (e->lastColumnWidth == 0) e->lastColumnWidth = e->tileWidth;
  e->lastRowHeight = e->gridHeight % e->tileHeight;
  if (e->lastRowHeight == 0) e->lastRowHeight = e->tileHeight;
  e->tileColumn = 0;
  e->tileRow = 0;
}

DRESULT computeScaling(IplEngine* e, IPLFilter* root, uint32_t scale, bool analysis) {
  DRESULT r = iplEngineUtilSetColorMode(e);
  if (isError(r)) return r;
  if (isError(r = viewportPass(e, root))) return r;
  if (isError(r = scalePass(e, scale, root))) return r;
  e->currentRoot = root;
  if (isError(r = traverse(e, root, prepareAction, nullptr))) return r;
  setGrid(e, root);
  e->step = IPL_STEP_TILES;
  if (analysis) clearBuffer(&e->rootRequest);
  return QVB_OK;
}

bool badTiles(uint32_t wl, uint32_t hl) { return wl > IPL_MAX_TILE_LOG2 || hl > IPL_MAX_TILE_LOG2; }

// What a render and a block count start from: the sink, all modes, the
// tiles, scale 1, no downscale limit, no flags, no analysis roots.
void resetForPasses(IplEngine* e, IPLFilter* sink, uint32_t wl, uint32_t hl, int32_t quality) {
  e->renderRoot = sink;
  e->currentRoot = sink;
  e->workingMode = kModeAll;
  e->tileWidthLog2 = wl;
  e->tileHeightLog2 = hl;
  e->tileWidth = 1 << wl;
  e->tileHeight = 1 << hl;
  e->quality = quality;
  e->scale = IPL_SCALE_ONE;
  e->maxDownscale = kNoDownscaleLimit;
  e->engineFlags = 0;
  util_stackClear(e->analysisRoots);
}

// One step of an analysis root R (left on the stack until it closes).
DRESULT analysisStep(IplEngine* e) {
  auto* R = static_cast<IPLFilter*>(util_stackPeek(e->analysisRoots));
  DRESULT r = QVB_OK;
  switch (e->step) {
    case IPL_STEP_COMPUTE_SCALING: {
      R->analysing = 1;
      IPLFilter* saved = e->renderRoot;
      e->renderRoot = R;
      r = computeScaling(e, R, std::min(R->analysisScale, e->scale), true);
      e->renderRoot = saved;
      R->internalFlags &= ~IPL_IFLAG_PREANALYSED;
      break;
    }
    case IPL_STEP_TILES:
      if (!(R->internalFlags & IPL_IFLAG_PREANALYSED)) {
        r = R->OnPreAnalyze(R, R->consumerPin, R->pins);
        if (isError(r)) return r;
        R->internalFlags |= IPL_IFLAG_PREANALYSED;
      }
      e->currentRoot = R;
      r = renderTile(e, R);
      if (r == QVB_OK) e->step = IPL_STEP_CLOSE_ANALYSIS;
      break;
    default:
      if (e->preRendered) r = postRenderPass(e, R);
      util_stackPop(e->analysisRoots);
      {
        const DRESULT p = R->OnPostAnalyze(R);
        if (!isError(r)) r = p;
      }
      e->step = IPL_STEP_COMPUTE_SCALING;
      R->analysing = 0;
      break;
  }
  return isError(r) ? r : QVB_IPL_MORE_BLOCKS;
}

}  // namespace

DRESULT iplEngineUtilSetColorMode(IplEngine* engine) {
  if (!engine) return QVB_E_BAD_ARG;
  const uint32_t m = engine->workingMode;
  if (m & IPL_MODE_YUV422P_BITS) {
    engine->workingMode = IPL_MODE_YUV422P_BITS;
    engine->ops = interfaceYUV422P;
  } else if (m & IPL_MODE_ARGB8888) {
    engine->workingMode = IPL_MODE_ARGB8888;
    engine->ops = interfaceNonPlanar;
  } else if (m & IPL_MODE_AYUV4444) {
    engine->workingMode = IPL_MODE_AYUV4444;
    engine->ops = interfaceNonPlanar;
  } else {
    return QVB_E_ENGINE_COLOR_MODE;
  }
  return QVB_OK;
}

DRESULT ipl_createEngine(IplEngine** out) {
  if (!out) return QVB_E_BAD_ARG;
  *out = nullptr;
  void* mem = nullptr;
  if (oslmem_allocReset(sizeof(IplEngine), &mem) != QVB_OK) return QVB_E_NO_MEMORY;
  auto* e = static_cast<IplEngine*>(mem);
  DRESULT r = util_stackConstruct(8, &e->traversal);
  if (r == QVB_OK) r = util_stackConstruct(8, &e->discovered);
  if (r == QVB_OK) r = util_stackConstruct(8, &e->analysisRoots);
  if (r == QVB_OK) r = ipl_createMemory(&e->pool);
  if (r != QVB_OK) {
    ipl_destroyEngine(e);
    return r;
  }
  e->workingMode = IPL_MODE_AYUV4444;
  e->maxDownscale = kNoDownscaleLimit;
  e->quality = IPL_ENGINE_QUALITY_ROUND;
  e->scale = IPL_SCALE_ONE;
  e->ops = interfaceNonPlanar;
  e->rootRequest.block = -1;
  e->rootRequest.scale = IPL_SCALE_ONE;
  e->rootRequest.invScale = IPL_SCALE_ONE;
  *out = e;
  return QVB_OK;
}

void ipl_destroyEngine(IplEngine* engine) {
  if (!engine) return;
  ipl_destroyMemory(engine->pool);
  util_stackDestruct(engine->traversal);
  util_stackDestruct(engine->discovered);
  util_stackDestruct(engine->analysisRoots);
  oslmem_free(engine);
}

DRESULT ipl_renderBegin(IplEngine* engine, IPLFilter* sink, uint32_t tileWidthLog2,
                        uint32_t tileHeightLog2, int32_t quality) {
  if (!engine || !sink || badTiles(tileWidthLog2, tileHeightLog2)) return QVB_E_BAD_ARG;
  if (!ipl_checkGraph(sink)) return QVB_E_NOT_READY;
  IplEngine* e = engine;
  e->phase = IPL_PHASE_IDLE;
  resetForPasses(e, sink, tileWidthLog2, tileHeightLog2, quality);
  e->preRendered = 0;
  e->graphChanged = 0;
  const DRESULT r = traverse(e, sink, setUpAction, nullptr);
  if (isError(r)) {
    util_stackClear(e->analysisRoots);
    return r;
  }
  ipl_initMemory(e->pool);
  e->phase = IPL_PHASE_ANALYSIS;
  e->step = IPL_STEP_COMPUTE_SCALING;
  return QVB_OK;
}

DRESULT ipl_renderBlock(IplEngine* engine) {
  if (!engine) return QVB_E_BAD_ARG;
  IplEngine* e = engine;
  switch (e->phase) {
    case IPL_PHASE_ANALYSIS:
      if (util_stackIsEmpty(e->analysisRoots)) {
        e->phase = IPL_PHASE_RENDER;
        e->step = IPL_STEP_COMPUTE_SCALING;
        return QVB_IPL_MORE_BLOCKS;
      }
      return analysisStep(e);
    case IPL_PHASE_RENDER: {
      if (e->step == IPL_STEP_COMPUTE_SCALING) {
        const DRESULT r = computeScaling(e, e->renderRoot, e->scale, false);
        return isError(r) ? r : QVB_IPL_MORE_BLOCKS;
      }
      e->currentRoot = e->renderRoot;
      const DRESULT r = renderTile(e, e->renderRoot);
      if (r == QVB_OK) e->phase = IPL_PHASE_FINISHED;
      return r;
    }
    case IPL_PHASE_FINISHED:
      return QVB_OK;
    default:
      return QVB_E_NOT_READY;
  }
}

DRESULT ipl_renderEnd(IplEngine* engine) {
  if (!engine) return QVB_E_BAD_ARG;
  IplEngine* e = engine;
  DRESULT r = QVB_OK;
  // An analysis cut short leaves its root marked: it is a plain node again
  // and gets its OnPostRender below.
  for (int32_t i = 0; i < util_stackSize(e->analysisRoots); ++i)
    static_cast<IPLFilter*>(util_stackGetAt(e->analysisRoots, i))->analysing = 0;
  if (e->phase != IPL_PHASE_IDLE) {
    if (e->preRendered && e->renderRoot) {
      e->currentRoot = e->renderRoot;
      r = postRenderPass(e, e->renderRoot);
    }
    e->lastRoot = e->renderRoot;
  }
  e->preRendered = 0;
  e->phase = IPL_PHASE_IDLE;
  util_stackClear(e->analysisRoots);
  ipl_freeMemory(e->pool);
  return r;
}

DRESULT ipl_render(IplEngine* engine, IPLFilter* sink, uint32_t tileWidthLog2,
                   uint32_t tileHeightLog2, int32_t quality) {
  DRESULT r = ipl_renderBegin(engine, sink, tileWidthLog2, tileHeightLog2, quality);
  if (isError(r)) return r;
  do r = ipl_renderBlock(engine);
  while (r == QVB_IPL_MORE_BLOCKS);
  const DRESULT end = ipl_renderEnd(engine);
  return isError(r) ? r : end;
}

namespace {

DRESULT collectAnalysisAction(IplEngine* e, IPLFilter* n) {
  if (qv::ipl::providesAnalyze(n) && util_stackPush(e->analysisRoots, n) != QVB_OK)
    return QVB_E_NO_MEMORY;
  return QVB_OK;
}

uint32_t tilesOf(const IplEngine* e, const IPLFilter* n) {
  return uint32_t(tilesAlong(n->scaledViewport.width, e->tileWidthLog2)) *
         uint32_t(tilesAlong(n->scaledViewport.height, e->tileHeightLog2));
}

}  // namespace

DRESULT ipl_getBlockCount(IplEngine* engine, IPLFilter* sink, uint32_t tileWidthLog2,
                          uint32_t tileHeightLog2, int32_t quality, uint32_t* count) {
  if (!engine || !sink || !count || badTiles(tileWidthLog2, tileHeightLog2)) return QVB_E_BAD_ARG;
  if (!ipl_checkGraph(sink)) return QVB_E_NOT_READY;
  IplEngine* e = engine;
  resetForPasses(e, sink, tileWidthLog2, tileHeightLog2, quality);
  DRESULT r = traverse(e, sink, collectAnalysisAction, nullptr);
  uint64_t total = 2;
  // Each analysis root costs its compute-scaling step, its tiles and its
  // closing step; measured after its own passes at its analysis scale.
  for (int32_t i = util_stackSize(e->analysisRoots) - 1; !isError(r) && i >= 0; --i) {
    auto* R = static_cast<IPLFilter*>(util_stackGetAt(e->analysisRoots, i));
    r = viewportPass(e, R);
    if (!isError(r)) r = scalePass(e, std::min(R->analysisScale, e->scale), R);
    if (!isError(r)) total += tilesOf(e, R) + 2;
  }
  util_stackClear(e->analysisRoots);
  if (!isError(r)) r = viewportPass(e, sink);
  if (!isError(r)) r = scalePass(e, e->scale, sink);
  if (isError(r)) return r;
  total += tilesOf(e, sink);
  *count = total > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(total);
  return QVB_OK;
}

DRESULT ipl_runScalingLogic(IplEngine* engine, IPLFilter* root) {
  if (!engine || !root) return QVB_E_BAD_ARG;
  if (!ipl_checkGraph(root)) return QVB_E_NOT_READY;
  const DRESULT r = viewportPass(engine, root);
  return isError(r) ? r : scalePass(engine, IPL_SCALE_ONE, root);
}

DRESULT ipl_transformCoordinate(IplEngine* engine, IPLFilter* root, IPLFilter* downstream,
                                IPLFilter* upstream, const IplPoint* point, IplPoint* out) {
  if (!engine || !root || !downstream || !upstream || !point || !out) return QVB_E_BAD_ARG;
  if (!ipl_checkGraph(root)) return QVB_E_NOT_READY;
  engine->maxDownscale = 1;
  DRESULT r = ipl_runScalingLogic(engine, root);
  if (isError(r)) return r;
  // The chain from upstream along the consumer links to downstream; the
  // traversal stack holds it, downstream on top.
  util_stack* chain = engine->traversal;
  util_stackClear(chain);
  IPLFilter* n = upstream;
  for (;;) {
    if (util_stackPush(chain, n) != QVB_OK) {
      util_stackClear(chain);
      return QVB_E_NO_MEMORY;
    }
    if (n == downstream) break;
    n = n->consumer;
    if (!n) {
      util_stackClear(chain);
      return QVB_E_BAD_ARG;
    }
  }
  IplPoint current = *point;
  while (!util_stackIsEmpty(chain)) {
    n = static_cast<IPLFilter*>(util_stackPop(chain));
    if (!qv::ipl::providesTransformCoordinate(n)) continue;
    const bool sink = n->kind == IPL_KIND_SINK;
    IplPoint next = current;
    if (!sink && isError(r = n->OnPreRender(n, n->consumerPin, n->pins))) break;
    r = n->OnTransformCoordinate(n, &current, &next);
    if (isError(r)) break;
    if (!sink && isError(r = n->OnPostRender(n))) break;
    current = next;
  }
  util_stackClear(chain);
  if (isError(r)) return r;
  *out = current;
  return QVB_OK;
}

DRESULT ipl_setBackgroundColor(IplEngine* engine, const uint8_t* argb) {
  if (!engine || !argb) return QVB_E_BAD_ARG;
  std::memcpy(engine->background, argb, 4);
  return QVB_OK;
}
