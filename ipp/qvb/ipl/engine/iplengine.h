/* IplEngine: the tiled render engine. It turns a complete graph of IPLFilter
 * nodes whose root is a sink into pixels, one rectangular tile of the sink's
 * output per call, so that an iterator can interleave and cancel the work.
 *
 * The graph is a tree: the sink is the root (one pin), filters are inner
 * nodes, sources are the leaves. A producer's `consumerPin` points at its
 * consumer's `pins[k]` (at the engine's `rootRequest` for the root of a
 * traversal); the producer writes its block description there.
 *
 * A render, as callers drive it:
 *
 *   ipl_renderBegin(e, sink, 7, 4, IPL_ENGINE_QUALITY_ROUND);  // tiles of 128 x 16
 *   do r = ipl_renderBlock(e); while (r == QVB_IPL_MORE_BLOCKS);
 *   ipl_renderEnd(e);         // always: after -255, an error or an abort
 *
 * ipl_renderBlock does one step per call: the phase switch, one step per
 * analysis root, the compute-scaling step (working mode, viewports, the
 * downscale at every scaling point, preparation, the tile grid), then one
 * tile per call, rows from the top, each row left to right. It returns 1
 * while steps remain and -255 for the last tile (and every later call).
 * ipl_getBlockCount gives the exact number of calls a render takes.
 *
 * Coordinates: a node's `viewport` is its output at full resolution; each
 * edge carries a 16.16 scale and its inverse, and `scaledViewport` is the
 * viewport at the scale of the edge into the consumer. Requests travel in
 * those coordinates. At a scaling point the engine picks one integer
 * downscale d for everything upstream; a source reads it as
 * `consumerPin->invScale >> 16` and is asked for pixels of its picture
 * divided by d.
 *
 * Per tile, the request pass (sink to sources) clips each request to the
 * node's scaledViewport: an empty result prunes the node (nothing upstream
 * runs, the block is background marked `isBackground`), a partial one is
 * requested clipped and re-expanded to the full size afterwards with
 * background, or mirrored when the consumer sets `mirrorEdges`. The response
 * pass (sources to sink) hands each node a pool block; a node whose output
 * pointers equal an input's passes that block on without a copy.
 *
 * Node state written by the passes (viewports, scales, pin records,
 * `pruned`) stays in the nodes between calls: one graph, one engine, one
 * thread. */
#ifndef QV_IPLENGINE_H
#define QV_IPLENGINE_H

#include "qvb/base/util_stack.h"
#include "qvb/ipl/engine/iplfilter.h"
#include "qvb/ipl/engine/iplmemory.h"

QV_BEGIN_DECLS

/* Engine render quality (the node field `quality` holds it too): how the
 * linear ratio r at a scaling point becomes the integer downscale d.
 * Distinct from the public quality level of the session API. */
typedef enum IplEngineQuality {
  IPL_ENGINE_QUALITY_ROUND = 1,  /* d = r rounded; powers of two: nearest by the next bit */
  IPL_ENGINE_QUALITY_BIASED = 2, /* d = r rounded; powers of two: the larger unless r is
                                    well below it (p / r > 340 / 256) */
  IPL_ENGINE_QUALITY_FINE = 3    /* d = r truncated: never more reduction than asked */
} IplEngineQuality;
/* Other values are outside the contract and choose as IPL_ENGINE_QUALITY_FINE. */

/* phase */
#define IPL_PHASE_IDLE 0     /* no render begun (or ended) */
#define IPL_PHASE_ANALYSIS 1
#define IPL_PHASE_RENDER 2
#define IPL_PHASE_FINISHED 3

/* step within a phase */
#define IPL_STEP_COMPUTE_SCALING 1
#define IPL_STEP_TILES 2
#define IPL_STEP_CLOSE_ANALYSIS 3

/* Largest tile side accepted, as a power of two (16,384). */
#define IPL_MAX_TILE_LOG2 14

typedef struct IplEngine {
  IplMemory* pool;
  util_stack* traversal;     /* the two stacks of every traversal */
  util_stack* discovered;
  util_stack* analysisRoots; /* nodes that provide OnAnalyze, found at set-up */
  uint32_t engineFlags;      /* OR of the nodes' engineFlags (IPL_ENGINE_POW2_DOWNSCALE) */
  uint32_t maxDownscale;     /* 1..255: the largest downscale still allowed */
  uint32_t workingMode;      /* before set-up the AND of all masks; then 4, 64 or 0x1118 */
  int32_t quality;           /* IplEngineQuality */
  uint32_t tileWidthLog2;
  uint32_t tileHeightLog2;
  uint32_t scale;            /* 16.16 scale of the sink: 0x10000 */
  IPLFilter* currentRoot;    /* root of the traversal under way */
  IPLFilter* renderRoot;     /* the sink of the render */
  int32_t phase;             /* IPL_PHASE_* */
  int32_t step;              /* IPL_STEP_* */
  int32_t tileColumn;        /* the next tile */
  int32_t tileRow;
  IplPinRequest rootRequest; /* the request made of a traversal's root (the tile) */
  int32_t gridWidth;         /* root's scaled viewport */
  int32_t gridHeight;
  int32_t tileWidth;
  int32_t tileHeight;
  int32_t columns;
  int32_t rows;
  int32_t lastColumnWidth;
  int32_t lastRowHeight;
  uint8_t background[4];     /* ipl_setBackgroundColor: A, R, G, B */
  IPLFilter* lastRoot;       /* the sink of the last ended render */
  int32_t graphChanged;      /* some node carried IPL_FLAG_CHANGED at set-up */
  int32_t preRendered;       /* some OnPreRender ran in this render */
  IplBufferOps ops;          /* the working mode's buffer operations */
  DRESULT postRenderResult;  /* first OnPostRender error of the pass under way */
} IplEngine;

/* A new engine in *out (working mode 64, maxDownscale 255, background 0):
 * -255; 3 for a null out; 6 (nothing left allocated, *out null). */
QV_API DRESULT ipl_createEngine(IplEngine** out);
/* Frees the pool, the stacks and the record; null is accepted. */
QV_API void ipl_destroyEngine(IplEngine* engine);

/* Starts a render of the graph that ends in sink, with tiles of
 * 2^tileWidthLog2 x 2^tileHeightLog2: -255, 3 for a null argument or a tile
 * logarithm above IPL_MAX_TILE_LOG2, 5 for a graph that ipl_checkGraph
 * rejects, 6 when the set-up pass runs out of memory. */
QV_API DRESULT ipl_renderBegin(IplEngine* engine, IPLFilter* sink, uint32_t tileWidthLog2,
                               uint32_t tileHeightLog2, int32_t quality);
/* One step: 1 done and more remain; -255 the last tile was rendered (and on
 * every later call); the error of a failing step (260 no working mode,
 * 11 empty viewport at a scaling point, 6 pool exhausted, a slot's error);
 * 5 when no render was begun. */
QV_API DRESULT ipl_renderBlock(IplEngine* engine);
/* Closes the render: the post-render pass when some OnPreRender ran (every
 * node gets its OnPostRender, even after an earlier one failed), lastRoot,
 * and the pool's buffers returned. Safe after errors and aborts, and when
 * no render is in progress. The first post-render error, or -255. */
QV_API DRESULT ipl_renderEnd(IplEngine* engine);
/* Begin, steps while they return 1, end: the step error if there was one,
 * else the result of ipl_renderEnd. */
QV_API DRESULT ipl_render(IplEngine* engine, IPLFilter* sink, uint32_t tileWidthLog2,
                          uint32_t tileHeightLog2, int32_t quality);
/* The number of ipl_renderBlock calls the render will take (the last one
 * included): 2 + tiles of the sink + (tiles + 2) for every analysis root.
 * -255; 3 null argument or bad tile logarithm; 5 rejected graph; a pass
 * error. Leaves viewports and scales as a render at scale 1 would, without
 * the power-of-two bit. */
QV_API DRESULT ipl_getBlockCount(IplEngine* engine, IPLFilter* sink, uint32_t tileWidthLog2,
                                 uint32_t tileHeightLog2, int32_t quality, uint32_t* count);
/* Viewport pass, then scale pass at 0x10000 with maxDownscale as it stands:
 * brings viewports and scales up to date outside a render. -255, 3, 5, or
 * a pass error. */
QV_API DRESULT ipl_runScalingLogic(IplEngine* engine, IPLFilter* root);
/* Maps a point at the output of downstream to the matching point at the
 * input of upstream, which lies on downstream's input chain (the same node
 * is allowed). Every node of the chain, from downstream to upstream, applies
 * its OnTransformCoordinate when it provides one, a non-sink between its
 * OnPreRender and OnPostRender. Runs the scaling logic with no downscaling
 * (maxDownscale 1). -255; 3 null argument or upstream not on the chain;
 * 5 rejected graph; a slot's error. */
QV_API DRESULT ipl_transformCoordinate(IplEngine* engine, IPLFilter* root, IPLFilter* downstream,
                                       IPLFilter* upstream, const IplPoint* point, IplPoint* out);
/* Stores the four bytes A, R, G, B; -255, 3 for a null argument. */
QV_API DRESULT ipl_setBackgroundColor(IplEngine* engine, const uint8_t* argb);

/* Picks the working mode from engine->workingMode (the AND of the masks):
 * 0x1118 when any of the bits 0x1118 is set, else 4, else 64, and installs
 * its buffer operations; 260 when none applies. */
QV_API DRESULT iplEngineUtilSetColorMode(IplEngine* engine);

QV_END_DECLS

#endif
