/* IPLFilter: the one record behind every node of a render graph (source,
 * filter or sink), and IplPinRequest, the request and response record of
 * one input pin. Every node kind, the render engine, the pin functions and
 * the graph manager include this header.
 *
 * Layout of a node (a kind's own record starts with this head):
 *   - four text pointers (`name` first) that GetMetaInfo callers read;
 *   - the 27 member-function slots, in the fixed order below. Slots are data:
 *     code may clear or rewrite them at run time, and a kind installs its own
 *     functions before IPLFilter_PostMemberFunctionSetup fills the rest with
 *     the IPLFilter_ defaults. OnTransformCoordinate, OnSetViewport and
 *     OnAnalyze are optional: they stay empty unless the kind provides them,
 *     and the engine treats an empty slot, or one holding the default, as
 *     "not provided";
 *   - the rest of the head: parameters, links, pin records, viewports and
 *     the settings through which a node tells the engine what it accepts.
 *
 * Pointer fields are real pointers on every target (auxData included);
 * integer fields have the widths written here. Callers reach a node through
 * its slots and the ipl_ functions; only the engine, the pin functions and
 * the graph manager (reading typeId, name, kind and the links) touch the head
 * directly. Writing a kind: see iplnode.h (construction, the shared SetParams
 * routine, destruction). */
#ifndef QV_IPLFILTER_H
#define QV_IPLFILTER_H

#include "qvf/base/qvbdefs.h"
#include "qvf/base/qvbgeom.h"

QV_BEGIN_DECLS

/* ---- Constants of the head ---------------------------------------------- */

/* kind */
#define IPL_KIND_SOURCE 1
#define IPL_KIND_FILTER 2
#define IPL_KIND_SINK 3

/* flags: changed since the last render (set by SetParams and by every pin
 * connection; the engine clears it at render set-up). */
#define IPL_FLAG_CHANGED 0x10u

/* internalFlags (engine) */
#define IPL_IFLAG_PREANALYSED 0x2u
#define IPL_IFLAG_PREPARED 0x8u

/* colourModeMask bits: the working colour modes a node accepts. Any of the
 * planar bits admits planar YUV 4:2:2 (0x1118). */
#define IPL_MODE_ARGB8888 0x4u
#define IPL_MODE_AYUV4444 0x40u
#define IPL_MODE_YUV422P_BITS 0x1118u
#define IPL_MODE_MASK_32BIT (IPL_MODE_ARGB8888 | IPL_MODE_AYUV4444) /* 68 */
#define IPL_MODE_MASK_ALL 0xFFFFu

/* engineFlags: downscale factors restricted to powers of two. */
#define IPL_ENGINE_POW2_DOWNSCALE 0x1u

/* Fixed point of scales: 16.16. */
#define IPL_SCALE_ONE 0x10000u

/* Input pins a record can hold (numInputPins is 0 .. this). */
#define IPL_MAX_INPUT_PINS 2

/* Pin requests keep four planes (Y, U, V and a spare). */
#define IPL_PLANE_COUNT 4

typedef struct IPLFilter IPLFilter;

/* A point, in the output or input coordinates of a node. */
typedef struct IplPoint {
  int32_t x;
  int32_t y;
} IplPoint;

/* One plane of a planar block: its first byte and its row stride. */
typedef struct IplPlane {
  uint8_t* data;
  int32_t stride;
} IplPlane;

/* The request made of one input pin, and the block that answers it. The
 * consumer owns the record (its `pins`); the producer's `consumerPin` points
 * at it, so the producer writes its output description straight into it. */
typedef struct IplPinRequest {
  DTRect rect;          /* block requested, in the coordinates of `scale` */
  DTRect requestedRect; /* the first request, kept when `rect` was clipped */
  int32_t clipped;      /* 1: `rect` is a clipped copy of `requestedRect` */
  uint8_t* data;        /* 32-bit working modes: w x h pixels of 4 bytes, rows back to back */
  int32_t block;        /* pool entry holding the pixels; -1 none */
  uint32_t scale;       /* 16.16 scale of the input relative to full resolution */
  uint32_t invScale;    /* 16.16: 0x80000000 / (scale >> 1) */
  int32_t isBackground; /* 1: the block holds only background colour */
  IplPlane planes[IPL_PLANE_COUNT]; /* planar mode: Y, U, V (data is 0 then) */
} IplPinRequest;

/* ---- The 27 slots, in their order ---------------------------------------- */

/* Frees the node's private storage and the record. */
typedef void (*IplDestructFn)(IPLFilter* filter);
/* The two words are the caller's (mha_getFilterData passes them on). */
typedef void* (*IplGetDataFn)(IPLFilter* filter, void* a, void* b);
/* Copies the caller's block (null: the kind's defaults); the caller keeps its
 * own block. -255, 3 (block refused, previous parameters stay), 6. */
typedef DRESULT (*IplSetParamsFn)(IPLFilter* filter, const void* params);
/* Stores `params` into *out (null before any SetParams); `extra` is the
 * second caller word of mha_getParams, unused by the default. */
typedef DRESULT (*IplGetParamsFn)(IPLFilter* filter, void** out, void* extra);
typedef uint32_t (*IplGetTypeIDFn)(IPLFilter* filter);
typedef void (*IplSetAuxDataFn)(IPLFilter* filter, void* aux);
typedef void* (*IplGetAuxDataFn)(IPLFilter* filter);
/* The record whose four leading text pointers the caller reads. */
typedef const IPLFilter* (*IplGetMetaInfoFn)(IPLFilter* filter);
typedef void (*IplFlagFn)(IPLFilter* filter, uint32_t bits);
typedef uint32_t (*IplGetFlagsFn)(IPLFilter* filter);
/* Maps a point of the node's output to the matching point of its input. */
typedef DRESULT (*IplTransformFn)(IPLFilter* filter, const IplPoint* point, IplPoint* result);
/* (filter, scalingPoint, 0): sets the node's viewport. */
typedef DRESULT (*IplSetViewportFn)(IPLFilter* filter, int32_t scalingPoint, int32_t reserved);
/* Passes that take the node alone (OnModifyViewport, OnPrepare,
 * OnPostAnalyze, OnPostRender). */
typedef DRESULT (*IplPassFn)(IPLFilter* filter);
/* (filter, the consumer's request of this node, the node's own pin records):
 * OnPreAnalyze and OnPreRender. */
typedef DRESULT (*IplPrePassFn)(IPLFilter* filter, IplPinRequest* request, IplPinRequest* pins);
/* (filter, pin 0 record) */
typedef DRESULT (*IplAnalyzeFn)(IPLFilter* filter, IplPinRequest* pin0);
/* (filter, own pin records): turns the output request into input requests. */
typedef DRESULT (*IplRenderRequestFn)(IPLFilter* filter, IplPinRequest* pins);
/* (filter, output request or null at the root, own pin records). */
typedef DRESULT (*IplRenderResponseFn)(IPLFilter* filter, IplPinRequest* out, IplPinRequest* pins);
/* Four bytes A, R, G, B. */
typedef DRESULT (*IplSetBackgroundFn)(IPLFilter* filter, const uint8_t* argb);

struct IPLFilter {
  /* Texts, read by GetMetaInfo callers; only `name` is set by this system. */
  const char* name;              /* constant string; "N/A" by default */
  const char* metaText[3];       /* texts 2 to 4; null */

  /* Member-function slots (order fixed; sessions patch them). */
  IplDestructFn Destruct;
  IplGetDataFn GetData;
  IplSetParamsFn SetParams;
  IplGetParamsFn GetParams;
  IplGetTypeIDFn GetTypeID;
  IplSetAuxDataFn SetAuxData;
  IplGetAuxDataFn GetAuxData;
  IplGetMetaInfoFn GetMetaInfo;
  IplFlagFn SetFlag;
  IplFlagFn UnsetFlag;
  IplGetFlagsFn GetFlags;
  IplFlagFn SetInternalFlag;
  IplFlagFn UnsetInternalFlag;
  IplGetFlagsFn GetInternalFlags;
  IplTransformFn OnTransformCoordinate;   /* optional */
  IplSetViewportFn OnSetViewport;         /* optional */
  IplPassFn OnModifyViewport;
  IplPassFn OnPrepare;
  IplPrePassFn OnPreAnalyze;
  IplAnalyzeFn OnAnalyze;                 /* optional */
  IplPassFn OnPostAnalyze;
  IplPrePassFn OnPreRender;
  IplRenderRequestFn OnRenderRequest;
  IplRenderResponseFn OnRenderResponse;
  IplPassFn OnPostRender;
  IplSetBackgroundFn SetBackgroundColor;
  IplPassFn GetSourceRenderResult;

  void* params;            /* current parameter block (GetParams hands it out); null until SetParams */
  uint32_t typeId;         /* type identifier of the kind */
  void* auxData;           /* the caller's word: the graph manager's filter record */
  int32_t pinIndex;        /* consumer pin this node feeds; -1 unconnected */
  int32_t followsScale;    /* 1: a scaling point or downstream of one (viewport pass) */
  uint32_t flags;          /* IPL_FLAG_CHANGED */
  uint32_t internalFlags;  /* IPL_IFLAG_* */
  int32_t pruned;          /* 1: the current tile misses the scaled viewport */
  IplPinRequest pins[IPL_MAX_INPUT_PINS];
  IplPinRequest* consumerPin;  /* the record this node's output goes to */
  IPLFilter* inputs[IPL_MAX_INPUT_PINS];
  IPLFilter* consumer;
  int32_t analysing;       /* 1 while the root of an analysis render */
  uint8_t background[4];   /* A, R, G, B outside the image */
  uint32_t backgroundWorking; /* background in the working mode; memory order A,R,G,B or A,Y,U,V */
  DRESULT renderResult;    /* last result of the decoder behind a source; -255 */
  int32_t quality;         /* engine render quality 1..3, copied at each render */
  int32_t colourMode;      /* the engine's working colour mode, copied at each render */
  DTRect viewport;         /* output rectangle at full scale */
  DTRect scaledViewport;   /* the viewport at the scale requested from this node */
  uint32_t analysisScale;  /* 16.16 */
  uint32_t colourModeMask; /* IPL_MODE_* bits accepted */
  int32_t scalingPoint;    /* non-zero: a new integer downscale is chosen here */
  int32_t mirrorEdges;     /* non-zero: clipped input borders are mirrored, not background */
  int32_t mirrorClearAlpha;/* non-zero: mirrored pixels get alpha 0 */
  int32_t inheritViewport; /* 1: a following node on pin 0 takes this node's size */
  uint32_t engineFlags;    /* ORed into the engine's flags (IPL_ENGINE_*) */
  uint32_t maxDownscale;   /* low byte: largest downscale allowed above; 255 no limit */
  int32_t numInputPins;    /* 0 sources, 1 filters and sinks; at most 2 */
  int32_t kind;            /* IPL_KIND_* */
};

/* ---- Construction --------------------------------------------------------- */

/* A kind's Construct: no argument, the new unconnected node or null. Nothing
 * registers kinds; the graph manager and the sessions are handed these. */
typedef IPLFilter* (*IplConstructFn)(void);

/* Writes the init values of the head into a zeroed record (both pin records
 * included); -255. */
QV_API DRESULT IPLFilter_Construct(IPLFilter* filter);
/* Fills every empty slot with its default, except the three optional ones. */
QV_API void IPLFilter_PostMemberFunctionSetup(IPLFilter* filter);

/* ---- The default slot functions ----------------------------------------- */

QV_API void IPLFilter_Destruct(IPLFilter* filter);                        /* nothing */
QV_API void* IPLFilter_GetData(IPLFilter* filter, void* a, void* b);      /* null */
QV_API DRESULT IPLFilter_SetParams(IPLFilter* filter, const void* params); /* -255 */
QV_API DRESULT IPLFilter_GetParams(IPLFilter* filter, void** out, void* extra);
QV_API uint32_t IPLFilter_GetTypeID(IPLFilter* filter);
QV_API void IPLFilter_SetAuxData(IPLFilter* filter, void* aux);
QV_API void* IPLFilter_GetAuxData(IPLFilter* filter);
QV_API const IPLFilter* IPLFilter_GetMetaInfo(IPLFilter* filter);         /* the filter */
QV_API void IPLFilter_SetFlag(IPLFilter* filter, uint32_t bits);
QV_API void IPLFilter_UnsetFlag(IPLFilter* filter, uint32_t bits);
QV_API uint32_t IPLFilter_GetFlags(IPLFilter* filter);
QV_API void IPLFilter_SetInternalFlag(IPLFilter* filter, uint32_t bits);
QV_API void IPLFilter_UnsetInternalFlag(IPLFilter* filter, uint32_t bits);
QV_API uint32_t IPLFilter_GetInternalFlags(IPLFilter* filter);
/* Copies the point. */
QV_API DRESULT IPLFilter_OnTransformCoordinate(IPLFilter* filter, const IplPoint* point,
                                               IplPoint* result);
/* followsScale = 1; -255. */
QV_API DRESULT IPLFilter_OnSetViewport(IPLFilter* filter, int32_t scalingPoint, int32_t reserved);
QV_API DRESULT IPLFilter_OnModifyViewport(IPLFilter* filter);             /* -255 */
QV_API DRESULT IPLFilter_OnPrepare(IPLFilter* filter);                    /* -255 */
QV_API DRESULT IPLFilter_OnPreAnalyze(IPLFilter* filter, IplPinRequest* request,
                                      IplPinRequest* pins);              /* -255 */
QV_API DRESULT IPLFilter_OnAnalyze(IPLFilter* filter, IplPinRequest* pin0); /* -255 */
QV_API DRESULT IPLFilter_OnPostAnalyze(IPLFilter* filter);                /* -255 */
QV_API DRESULT IPLFilter_OnPreRender(IPLFilter* filter, IplPinRequest* request,
                                     IplPinRequest* pins);               /* -255 */
/* -255: the inputs keep the output rectangle. */
QV_API DRESULT IPLFilter_OnRenderRequest(IPLFilter* filter, IplPinRequest* pins);
/* Passes pin 0's block through: its data and plane pointers go into `out`
 * (nothing at the root, where out is null); -255. */
QV_API DRESULT IPLFilter_OnRenderResponse(IPLFilter* filter, IplPinRequest* out,
                                          IplPinRequest* pins);
QV_API DRESULT IPLFilter_OnPostRender(IPLFilter* filter);                 /* -255 */
QV_API DRESULT IPLFilter_SetBackgroundColor(IPLFilter* filter, const uint8_t* argb);
QV_API DRESULT IPLFilter_GetSourceRenderResult(IPLFilter* filter);         /* renderResult */

QV_END_DECLS

#endif
