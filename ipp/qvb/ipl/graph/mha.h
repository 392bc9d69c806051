/* The filter-graph manager (mha) and its undo module (MHAUR).
 *
 * A session builds its pipeline here: IPLFilter nodes wrapped in MhaFilter
 * records, grouped into ordered streams, streams hung under one another into
 * a tree whose root stream ends in the sink that is rendered. The pin links
 * of the engine follow that structure lazily: every edit takes the links of
 * the affected tree apart, and the next render, block count, scaling or
 * coordinate transform wires the whole tree again, leaving disabled filters
 * out. Structural edits are recorded as undo segments once a step mark has
 * been set; undo replays them backwards to the last step mark.
 *
 * Structure rules, enforced by the calls that could break them (result 8):
 * a filter belongs to at most one stream, a stream is connected at most once
 * and never into its own subtree, a connection point (a filter with
 * connected streams) is neither removed nor destroyed. No undo segment
 * outlives a stream or filter it names. */
#ifndef QV_MHA_H
#define QV_MHA_H

#include "qvb/base/util_stack.h"
#include "qvb/ipl/engine/iplengine.h"
#include "qvb/ipl/engine/iplfilter.h"
#include "qvf/osil/oslfile.h"

QV_BEGIN_DECLS

/* MhaFilter.state */
#define MHA_FILTER_DISABLED 0x1u

/* mha_insertFilter modes (any other value places the filter first). */
#define MHA_INSERT_BEFORE 1
#define MHA_INSERT_AFTER 2
#define MHA_INSERT_FIRST 3
#define MHA_INSERT_LAST 4

/* Undo segment kinds. */
#define MHAUR_STEP_MARK 1
#define MHAUR_CUSTOM 2
#define MHAUR_CONNECT 3
#define MHAUR_DISCONNECT 4
#define MHAUR_INSERT_POINT 5
#define MHAUR_INSERT 6
#define MHAUR_REMOVE 7
#define MHAUR_ENABLE 9

typedef struct MhaGraph MhaGraph;
typedef struct MhaStream MhaStream;
typedef struct MhaFilter MhaFilter;
typedef struct MhaUndoModule MhaUndoModule;
typedef struct MhaCustomURData MhaCustomURData;

struct MhaGraph {
  IplEngine* engine;
  MhaUndoModule* undo;
};

struct MhaStream {
  MhaGraph* graph;
  MhaFilter* insertPoint;   /* modes 1 and 2 place relative to it; null at creation */
  int32_t rendering;        /* 1 from a successful mha_renderBegin to the render's end */
  util_stack* filters;      /* MhaFilter*, data-flow order: 0 start, last = end filter */
  int32_t wired;            /* 1 while this stream's pin links are in place */
  util_stack* inputStreams; /* MhaStream* connected into this one, in order of connection */
  int32_t log2TileWidth;    /* 7 at creation */
  int32_t log2TileHeight;   /* 4 */
  int32_t quality;          /* the engine's render quality (IplEngineQuality), 2 */
  uint8_t background[4];    /* A, R, G, B for ipl_setBackgroundColor; zero */
  MhaFilter* connectionPoint;        /* filter of the host stream fed; null: a root */
  MhaFilter* relayedConnectionPoint; /* first enabled filter from connectionPoint on */
};

struct MhaFilter {
  IPLFilter* ipl;        /* the wrapped node; its auxData is this record */
  IPLFilter* owned;      /* ipl when the wrapper made it (destroyed with it), else null */
  MhaStream* host;       /* the stream holding it, or null */
  uint32_t state;        /* MHA_FILTER_DISABLED */
  int32_t connections;   /* streams connected at this filter */
  MhaGraph* graph;       /* whose undo segments may name it: the creating graph, or
                            the graph of its first stream; null before either */
};

/* Custom undo callbacks: undo(owner, data, 1), redo(owner, data, 1),
 * destroy(owner, data); the destroy callback frees the data record. */
typedef DRESULT (*MhaURCallback)(MhaGraph* owner, MhaCustomURData* data, int32_t flag);
typedef void (*MhaURDestroyCallback)(MhaGraph* owner, MhaCustomURData* data);

struct MhaCustomURData {
  MhaURCallback undo;
  MhaURCallback redo;            /* may be null */
  MhaURDestroyCallback destroy;  /* may be null: a purge then frees the record */
  uintptr_t word3;               /* the caller's words (pointers or integers) */
  uintptr_t word4;
  uintptr_t word5;
  uintptr_t extra;               /* filled by the caller after creation */
};

typedef struct MhaUndoSegment {
  uint16_t kind;          /* MHAUR_* */
  MhaGraph* owner;
  MhaStream* stream;
  MhaFilter* object;
  intptr_t value;         /* a filter pointer (kinds 5, 7) or an integer (6, 9) */
  MhaCustomURData* custom;
} MhaUndoSegment;

struct MhaUndoModule {
  MhaGraph* owner;
  int32_t off;            /* 1 while recording is off */
  util_stack* undoStack;  /* MhaUndoSegment*, newest on top */
  util_stack* redoStack;
  uint32_t stepMarks;     /* step marks on the undo stack (recording starts at the first) */
};

/* ---- Graph ---------------------------------------------------------------- */

QV_API DRESULT mha_init(MhaGraph** out);
QV_API void mha_destroy(MhaGraph* graph);

/* ---- Streams -------------------------------------------------------------- */

QV_API DRESULT mha_createStream(MhaGraph* graph, MhaStream** out);
/* Frees the stream; its filters and connections are left as they are, and
 * undo segments naming it are dropped. */
QV_API void mha_destroyStream(MhaStream* stream);
QV_API void mha_setRenderOptions(MhaStream* stream, int32_t log2TileWidth, int32_t log2TileHeight,
                                 int32_t quality);
QV_API MhaFilter* mha_getInsertPoint(MhaStream* stream);
QV_API MhaFilter* mha_getStartFilter(MhaStream* stream);
QV_API MhaFilter* mha_getEndFilter(MhaStream* stream);
QV_API int32_t mha_getFilterCount(MhaStream* stream);
QV_API qvbbool mha_streamIsEmpty(MhaStream* stream);
QV_API int32_t mha_getStreamConnectionCount(MhaStream* stream);
QV_API MhaStream* mha_getInputStream(MhaStream* stream, int32_t index);
QV_API qvbbool mha_streamIsConnected(MhaStream* stream);
QV_API DRESULT mha_setInsertPoint(MhaStream* stream, MhaFilter* filter);
/* 8: input already connected, input is host or an ancestor of it, or the
 * filter is not in host; 3 for a null argument. */
QV_API DRESULT mha_connectStream(MhaStream* host, MhaFilter* filter, MhaStream* input);
QV_API DRESULT mha_appendStream(MhaStream* input, MhaStream* host);
/* 8 for a stream that is not connected. */
QV_API DRESULT mha_disconnectStream(MhaStream* input);

/* ---- Filters -------------------------------------------------------------- */

QV_API DRESULT mha_createFilterDirect(MhaGraph* graph, IplConstructFn construct, int32_t one,
                                      MhaFilter** out);
QV_API DRESULT mha_createFilterFromIplfilter(IPLFilter* node, MhaFilter** out);
/* Null is accepted. 8 for a connection point (nothing changes). */
QV_API DRESULT mha_destroyFilter(MhaFilter* filter);
/* 8 for a filter that already has a host. */
QV_API DRESULT mha_insertFilter(MhaStream* stream, MhaFilter* filter, int32_t mode);
/* 7 when the filter is not in the stream, 8 for a connection point. */
QV_API DRESULT mha_removeFilter(MhaStream* stream, MhaFilter* filter);
QV_API DRESULT mha_removeAllFilters(MhaStream* stream);
QV_API DRESULT mha_destroyAllFilters(MhaStream* stream);
QV_API DRESULT mha_replaceFilter(MhaFilter* oldFilter, MhaFilter* newFilter);
QV_API DRESULT mha_replaceEndFilter(MhaStream* stream, MhaFilter* filter);
QV_API DRESULT mha_enableFilter(MhaFilter* filter, int32_t enable);
QV_API qvbbool mha_isEnabled(MhaFilter* filter);
QV_API void mhaSetFilterState(MhaFilter* filter, uint32_t bits);
QV_API void mhaUnsetFilterState(MhaFilter* filter, uint32_t bits);
QV_API uint32_t mhaFilterHasState(MhaFilter* filter, uint32_t bits);
QV_API MhaFilter* mha_getPreviousFilter(MhaFilter* filter);
QV_API MhaFilter* mha_getNextFilter(MhaFilter* filter);
QV_API MhaStream* mha_getHostStream(MhaFilter* filter);
QV_API qvbbool mha_isMemberOfStream(MhaStream* stream, MhaFilter* filter);
QV_API IPLFilter* mha_getIPLFilter(MhaFilter* filter);
QV_API MhaGraph* mha_getStreamEnvironment(MhaStream* stream);

/* Pass-throughs to the node. */
QV_API int32_t mha_getFilterType(MhaFilter* filter);
QV_API uint32_t mha_getTypeID(MhaFilter* filter);
QV_API DRESULT mha_setParams(MhaFilter* filter, const void* params);
QV_API DRESULT mha_getParams(MhaFilter* filter, void** a, void* b);
QV_API void* mha_getFilterData(MhaFilter* filter, void* a, void* b);
QV_API DRESULT mha_getViewport(MhaFilter* filter, DTRect* out);
QV_API DRESULT mha_setBackgroundColor(MhaFilter* filter, const uint8_t* argb);
QV_API DRESULT mha_getSourceRenderResult(MhaFilter* filter);
/* Text `index` (1 name, 2 to 4 the others) into buffer: a null text gives
 * an empty string; a text shorter than size is copied with its terminator,
 * a longer one as its first size bytes. Returns buffer. */
QV_API char* mha_getFilterMetaInfo(MhaFilter* filter, int32_t index, char* buffer, uint32_t size);

/* Connection points. */
QV_API MhaFilter* mhaGetConnectionPoint(MhaStream* stream);
QV_API void mhaSetConnectionPoint(MhaStream* stream, MhaFilter* filter);
QV_API void mhaRemoveConnectionPoint(MhaStream* stream);
QV_API qvbbool mhaFilterIsConnectionPoint(MhaFilter* filter);
QV_API void mhaRelayConnectionPoint(MhaStream* stream);
QV_API MhaFilter* mhaGetValidConnectionPoint(MhaStream* stream);

/* Pin helpers over the wrapped nodes. */
QV_API DRESULT mhaConnectFilters(MhaFilter* a, MhaFilter* b, int32_t pin);
QV_API void mhaDisconnectFilters(MhaFilter* a, MhaFilter* b);
QV_API void mhaDisconnectFilter(MhaFilter* filter, int32_t pin);
/* Cuts the disabled nodes (the stack's) out of the graph above node. */
QV_API DRESULT mhaTrimDisabledFilters(IPLFilter* node, util_stack* disabled);

/* ---- Rendering through a stream (each wires the tree first) -------------- */

QV_API DRESULT mha_updateScales(MhaStream* stream);
QV_API DRESULT mha_getRenderBlockCount(MhaStream* stream, uint32_t* count);
QV_API DRESULT mha_renderBegin(MhaStream* stream);
QV_API DRESULT mha_renderBlock(MhaStream* stream);
QV_API DRESULT mha_renderAbort(MhaStream* stream);
QV_API DRESULT mha_render(MhaStream* stream);
QV_API DRESULT mha_transformCoordinate(MhaGraph* graph, MhaFilter* a, MhaFilter* b,
                                       const IplPoint* in, IplPoint* out);

/* ---- Graph dump (debug facility: writes only the caller's path) ---------- */

QV_API void mhaGenerateDotGraph(IPLFilter* root, const char* path);
/* One node line per node, pre-order; *counter is the index of the next id. */
QV_API void mhaScanFilter(IPLFilter* node, oslfile* file, uint32_t* counter);
/* One link line per pin link; *counter holds node's own id index. */
QV_API void mhaScanConnection(IPLFilter* node, oslfile* file, uint32_t* counter);

/* ---- Undo module ---------------------------------------------------------- */

QV_API DRESULT MHAURInit(MhaGraph* owner, MhaUndoModule** out);
QV_API void MHAURDestroy(MhaUndoModule* module);
QV_API void MHAURSuspendModule(MhaUndoModule* module);
QV_API void MHAURResumeModule(MhaUndoModule* module);
QV_API void MHAUREnableModule(MhaUndoModule* module, int32_t on);
QV_API DRESULT MHAURAddSegment(MhaUndoModule* module, int32_t kind, MhaStream* stream,
                               MhaFilter* object, intptr_t value);
QV_API DRESULT MHAURAddCustomSegment(MhaUndoModule* module, MhaCustomURData* data);
QV_API DRESULT MHAURTagUndoStack(MhaUndoModule* module);
QV_API int32_t MHAURGetUndoOpCount(MhaUndoModule* module);
QV_API int32_t MHAURGetRedoOpCount(MhaUndoModule* module);
QV_API DRESULT MHAURUndoSegment(MhaUndoModule* module, MhaUndoSegment* segment);
QV_API DRESULT MHAURRedoSegment(MhaUndoModule* module, MhaUndoSegment* segment);
/* Undoes the whole step (best effort) and returns its first error. */
QV_API DRESULT MHAURUndoToTag(MhaUndoModule* module);
QV_API DRESULT MHAURRedoStep(MhaUndoModule* module);
QV_API void MHAURPurgeUndoStack(MhaUndoModule* module);
QV_API void MHAURPurgeRedoStack(MhaUndoModule* module);
/* Drops, without callbacks, the graph-edit segments of both stacks that
 * name the stream or the filter (either may be null). */
QV_API void MHAURDropSegmentsOf(MhaUndoModule* module, MhaStream* stream, MhaFilter* filter);

/* Hooks of the graph manager. */
QV_API void mha_suspendUR(MhaGraph* graph);
QV_API void mha_resumeUR(MhaGraph* graph);
QV_API void mha_enableUndo(MhaGraph* graph);
QV_API void mha_disableUndo(MhaGraph* graph);
QV_API void mha_purgeURStacks(MhaGraph* graph);
QV_API DRESULT mha_setUndoStep(MhaGraph* graph);
QV_API DRESULT mha_addCustomUndoOp(MhaGraph* graph, MhaCustomURData* data);
QV_API DRESULT mha_createCustomURData(MhaURCallback undo, MhaURCallback redo,
                                      MhaURDestroyCallback destroy, uintptr_t word3,
                                      uintptr_t word4, uintptr_t word5, MhaCustomURData** out);
QV_API void mha_destroyCustomURData(MhaCustomURData* data);
QV_API qvbbool mha_canUndo(MhaGraph* graph);
QV_API DRESULT mha_undo(MhaGraph* graph);
QV_API qvbbool mha_canRedo(MhaGraph* graph);
QV_API DRESULT mha_redo(MhaGraph* graph);

QV_END_DECLS

#endif
