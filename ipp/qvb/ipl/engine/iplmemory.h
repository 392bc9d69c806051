/* The engine's memory pool and the working-mode buffer operations.
 *
 * Every block that flows between two nodes during a tile lives in one of 16
 * pool entries, identified by its entry index (IplPinRequest.block). Freed
 * entries keep their buffers, and the next allocation reuses the entry freed
 * last when its size matches exactly, then the best fit, so a render of many
 * equal tiles allocates only for its first tiles. A request that fits no
 * free buffer first returns every idle buffer to the system. Buffers live
 * until ipl_freeMemory at the end of the render.
 *
 * Block layouts for a request of w x h pixels:
 *   - ARGB8888 (4) and AYUV4444 (64): w x h pixels of 4 bytes, rows back to
 *     back, in `data`; the plane pointers are 0;
 *   - planar YUV 4:2:2 (0x1118): one buffer with Y (w bytes per row, stride
 *     w rounded up to 4), then U and V ((w + 1) / 2 bytes per row, stride
 *     that rounded up to 4), each h rows; `data` is 0, planes 0, 1, 2 are
 *     Y, U, V. No node's mask admits this mode yet.
 * Sizes are computed in 64 bits; a block above QVB_DECODE_BUFFER_LIMIT
 * (1 GiB, which also keeps it inside size_t on 32-bit targets) gives 6
 * without allocating. */
#ifndef QV_IPLMEMORY_H
#define QV_IPLMEMORY_H

#include "qvb/ipl/engine/iplfilter.h"

QV_BEGIN_DECLS

#define IPL_MEMORY_ENTRIES 16

typedef struct IplMemoryEntry {
  void* buffer;   /* null when the entry holds no buffer */
  int32_t inUse;  /* -1 free; the entry's own index while a block lives in it */
  size_t size;    /* bytes of buffer */
} IplMemoryEntry;

typedef struct IplMemory {
  IplMemoryEntry entries[IPL_MEMORY_ENTRIES];
  int32_t lastFreed; /* entry freed last, tried first; -1 none */
} IplMemory;

/* The four operations of one working mode, in this order. */
typedef DRESULT (*IplBufferAllocFn)(IplMemory* pool, IplPinRequest* request);
typedef void (*IplBufferFillFn)(IplPinRequest* request, uint32_t colour);
typedef void (*IplBufferCopyFn)(const IplPinRequest* source, IplPinRequest* destination);
typedef void (*IplBufferMirrorFn)(int32_t x, int32_t y, int32_t w, int32_t h, int32_t clearAlpha,
                                  IplPinRequest* request);

typedef struct IplBufferOps {
  IplBufferAllocFn allocate;   /* a block sized by request->rect (-255, 3 negative size, 6) */
  IplBufferFillFn fill;        /* the whole block in one colour word (bytes A,R,G,B or A,Y,U,V) */
  IplBufferCopyFn copy;        /* pastes source into destination at its place */
  IplBufferMirrorFn mirrorBorder; /* fills the block around (x, y, w, h) by mirroring */
} IplBufferOps;

#if defined(__cplusplus)
#define IPLMEMORY_TABLE QV_API
#else
#define IPLMEMORY_TABLE extern __attribute__((visibility("default")))
#endif
IPLMEMORY_TABLE const IplBufferOps interfaceNonPlanar;
IPLMEMORY_TABLE const IplBufferOps interfaceYUV422P;

/* An initialised pool in *out; -255, 3 for a null out, 6. */
QV_API DRESULT ipl_createMemory(IplMemory** out);
/* Returns every held buffer to the system and marks all entries free
 * {null, -1, 0}; the engine calls it when a render begins. */
QV_API void ipl_initMemory(IplMemory* pool);
/* A block of at least size bytes in *out: -255, or 6 (all 16 entries in
 * use, a size above the limit, or the system allocator failed: the entry
 * stays free with size 0). */
QV_API DRESULT iplAlloc(IplMemory* pool, size_t size, IplMemoryEntry** out);
/* Marks the entry free (its buffer stays for reuse) and remembers it as
 * lastFreed; an index outside the pool is ignored. */
QV_API void iplFree(IplMemory* pool, int32_t index);
/* Frees the buffers of all entries and leaves them free and empty. */
QV_API void ipl_freeMemory(IplMemory* pool);
/* ipl_freeMemory, then the pool; null is accepted. */
QV_API void ipl_destroyMemory(IplMemory* pool);

/* The operations of interfaceNonPlanar (modes 4 and 64). */
QV_API DRESULT iplEngineNonPlanarAlloc(IplMemory* pool, IplPinRequest* request);
QV_API void iplEngineNonPlanarFill(IplPinRequest* request, uint32_t colour);
/* The source rectangle lies inside the destination rectangle; a source that
 * does not is not pasted. */
QV_API void iplEngineNonPlanarCopy(const IplPinRequest* source, IplPinRequest* destination);
/* Rows above, rows below, then columns left and right over the full block
 * height, each taken from the valid area outwards, wrapping after its size;
 * with clearAlpha the copied pixels get A = 0. (x, y, w, h) is in the
 * request's coordinates; an area outside the block is cut to it. */
QV_API void iplEngineNonPlanarOp4(int32_t x, int32_t y, int32_t w, int32_t h, int32_t clearAlpha,
                                  IplPinRequest* request);

/* The operations of interfaceYUV422P (mode 0x1118). */
QV_API DRESULT iplEngineYuvPlanarAlloc(IplMemory* pool, IplPinRequest* request);
/* Y, U and V planes filled whole (stride padding included) with the colour
 * word's bytes 1, 2 and 3 in memory order. */
QV_API void iplEngineYuvPlanarFill(IplPinRequest* request, uint32_t colour);
QV_API void iplEngineYuvPlanarCopy(const IplPinRequest* source, IplPinRequest* destination);
/* The same mirroring on Y and, at half horizontal resolution, on U and V;
 * clearAlpha is ignored. */
QV_API void iplEngineYuvPlanarOp4(int32_t x, int32_t y, int32_t w, int32_t h, int32_t clearAlpha,
                                  IplPinRequest* request);

QV_END_DECLS

#endif
