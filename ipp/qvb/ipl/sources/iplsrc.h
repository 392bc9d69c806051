/* Source nodes: the leaves of every render graph (kind 1, no input pins).
 * A source answers each tile request with a block in the engine's working
 * mode, read from the picture it stands for at the integer downscale d that
 * the engine chose at the scaling point above it: d is the output request's
 * invScale >> 16, and the request rectangle is in pixels of the picture
 * divided by d. After SetParams the viewport is (0, 0, picture size).
 *
 * Kinds here: a solid colour (IPLSrcColor), a caller's pixel buffer
 * (IPLSrcMemory), a DTBitmap (IPLSrcBitmap), a region decoder of the
 * decoder framework (IPLSrcDTRegionDec) and the random-access JPEG decoder
 * (IPLSrcLojpegDec). The memory and bitmap
 * sources share one node record, type id, response and Destruct; they read
 * the caller's pixels in place (no copy, nothing owned: the caller keeps
 * them alive and unchanged while the node may render) through the canvas
 * reader of the pair (working mode, picture mode). A pair without a reader
 * gives 5 from the response.
 *
 * Sides of 32,768 or more are refused with 15 by every source, since the
 * engine's 16.16 viewport arithmetic is signed. */
#ifndef QV_IPLSRC_H
#define QV_IPLSRC_H

#include "qvb/base/dtbitmap/dtbitmap.h"
#include "qvb/ipl/engine/iplfilter.h"

QV_BEGIN_DECLS

#define IPLSRCCOLOR_TYPE_ID 0xA1B71CD3u
#define IPLSRCMEMORY_TYPE_ID 0xC8DF284Eu /* memory and bitmap sources */
#define IPLSRCDTREGIONDEC_TYPE_ID 0x1A291F21u
#define IPLSRCLOJPEGDEC_TYPE_ID 0xB13ADF34u

/* Largest side + 1 of a source picture. */
#define IPLSRC_SIDE_LIMIT 32768

/* IPLSrcColor parameter block (12 bytes). */
typedef struct IPLSrcColorParams {
  uint32_t width;
  uint32_t height;
  uint8_t colour[4]; /* unused, R, G, B */
} IPLSrcColorParams;

/* IPLSrcMemory parameter block: the caller's pixels. For planar and
 * semi-planar modes the planes follow each other in the buffer, which is
 * scanline x height bytes in all. */
typedef struct IPLSrcMemoryParams {
  uint32_t width;
  uint32_t height;
  void* data;
  uint32_t scanline; /* bytes from one row start to the next */
  uint32_t mode;     /* colour mode */
} IPLSrcMemoryParams;

/* IPLSrcBitmap parameter block. After SetParams the node's copy points at
 * the node's own description of the caller's planes (sharing the pixels). */
typedef struct IPLSrcBitmapParams {
  DTBitmap* bitmap;
} IPLSrcBitmapParams;

/* Constructors: a new unconnected node, or null. The colour source starts
 * with a 0 x 0 picture (its defaults are refused with 3), the memory and
 * bitmap sources with none. */
QV_API IPLFilter* IPLSrcColor_Construct(void);
QV_API IPLFilter* IPLSrcMemory_Construct(void);
QV_API IPLFilter* IPLSrcBitmap_Construct(void);

/* Copies the block (null: all zero); the viewport becomes width x height.
 * 3 for a width or height of 0, 15 for 32,768 or more (previous parameters
 * stay). */
QV_API DRESULT IPLSrcColor_SetParams(IPLFilter* filter, const void* params);
/* Fills the block with bytes 255, R, G, B (mode 4) or 255, Y, U, V (modes
 * 64 and planar 0x1118). -255, 3 for a null block. */
QV_API DRESULT IPLSrcColor_OnRenderResponse(IPLFilter* filter, IplPinRequest* out,
                                            IplPinRequest* pins);
QV_API void IPLSrcColor_Destruct(IPLFilter* filter);

/* Null: no picture (-255). Otherwise describes the caller's buffer
 * (nothing copied, nothing owned) and goes on as IPLSrcBitmap_SetParams;
 * errors of the description (17 unknown mode, 5 a buffer too small for the
 * layout) and the bitmap refusals below are returned. */
QV_API DRESULT IPLSrcMemory_SetParams(IPLFilter* filter, const void* params);
/* Null block: no picture, -255. Refusals: 3 for a null or invalid bitmap,
 * an odd width for the 4:2:2 modes 4376, 4381, 4382, 4480 and 8288, an odd
 * width or height for the 4:2:0 modes 4378, 4380 and 4383, plane 0 off a
 * 4-byte boundary, 5 planes or more; 15 for a side of 32,768 or more; 6.
 * colourModeMask becomes 64 for the YUV and AYUV modes (those without an
 * ARGB reader), else 68. */
QV_API DRESULT IPLSrcBitmap_SetParams(IPLFilter* filter, const void* params);
/* Reads the request (every d-th pixel of every d-th row from (d x, d y);
 * NV12 at d > 1: the average of each d x d cell). 5 for a pair without a
 * reader or no picture; 3 for a null block or a request outside the
 * picture divided by d. */
QV_API DRESULT IPLSrcMemory_OnRenderResponse(IPLFilter* filter, IplPinRequest* out,
                                             IplPinRequest* pins);
/* Both kinds; frees the node's bitmap description, never the pixels. */
QV_API void IPLSrcMemory_Destruct(IPLFilter* filter);

/* ---- Decoder-backed sources ---------------------------------------------- */

struct LojpegDecoder;
struct DTStream;
struct DTRegionDecoder;

/* IPLSrcDTRegionDec parameter block: a prepared-or-preparable region
 * decoder (the caller's; it must outlive the node's renders) and the blend
 * flag: non-zero composes the decoded pixels over the node's background by
 * their alpha. */
typedef struct IPLSrcDTRegionDecParams {
  struct DTRegionDecoder* decoder;
  uint32_t blend;
} IPLSrcDTRegionDecParams;

/* A new node (mask 64, power-of-two downscales), or null. */
QV_API IPLFilter* IPLSrcDTRegionDec_Construct(void);
/* Null block: no picture, -255. Otherwise 3 for a null decoder or a
 * picture side below 1, the size query's error, 15 for a side of 32,768 or
 * more (previous parameters stay); the viewport becomes the picture. */
QV_API DRESULT IPLSrcDTRegionDec_SetParams(IPLFilter* filter, const void* params);
/* Runs the decoder's preparation to its end (its error is returned) and
 * takes renderResult from the decoder's decode result; with blending, the
 * blend colour is the background in the working mode. */
QV_API DRESULT IPLSrcDTRegionDec_OnPreRender(IPLFilter* filter, IplPinRequest* request,
                                             IplPinRequest* pins);
/* The request at d from the decoder (its error is returned), blended when
 * asked: c = blend + floor(A (c - blend) / 256) per colour byte, A kept.
 * 5 without a decoder or in a working mode other than 4 and 64. */
QV_API DRESULT IPLSrcDTRegionDec_OnRenderResponse(IPLFilter* filter, IplPinRequest* out,
                                                  IplPinRequest* pins);
QV_API void IPLSrcDTRegionDec_Destruct(IPLFilter* filter);

/* IPLSrcLojpegDec parameter block. The decoders and the stream belong to
 * the caller and must outlive the node's renders. */
typedef struct IPLSrcLojpegDecParams {
  struct LojpegDecoder* main;    /* the picture; null: no picture */
  struct LojpegDecoder* preview; /* a smaller version of it, or null */
  void* callerWord;              /* not read by the source */
  uint32_t cacheKiB;             /* MCU cache size in KiB (low 16 bits); 0: by cacheMode */
  uint32_t callerCheck;          /* not read by the source */
  uint32_t cacheMode;            /* IPLSRCLOJPEG_CACHE_* when cacheKiB is 0 */
  struct DTStream* prepareArg;   /* handed to lojpeg_prepareDecoder */
} IPLSrcLojpegDecParams;

/* Cache modes: one entry, one screen of MCUs, three MCU rows. */
#define IPLSRCLOJPEG_CACHE_ONE 0u
#define IPLSRCLOJPEG_CACHE_SCREEN 1u
#define IPLSRCLOJPEG_CACHE_ROWS 2u
/* Rows of MCUs kept by cache mode 2 and by the preview's cache. */
#define IPLSRCLOJPEG_CACHE_ROW_COUNT 3u

/* A new node (mask 68, power-of-two downscales, maxDownscale 32, which the
 * engine's render set-up overrides), or null. */
QV_API IPLFilter* IPLSrcLojpegDec_Construct(void);
/* Null block: no picture (all words 0), -255. With a main decoder the
 * viewport becomes its picture size; 15 for a side of 32,768 or more
 * (previous parameters stay); 3 for a null filter. */
QV_API DRESULT IPLSrcLojpegDec_SetParams(IPLFilter* filter, const void* params);
/* Chooses the decoder of the render: the preview at d >> k while the node
 * has not seen the main decoder prepared (k: the preview's power-of-two
 * reduction; a preview of another size is ignored), else the main decoder
 * at d, prepared here when it is not (results 774 and 18 render on with
 * renderResult 18). Sizes the chosen decoder's MCU cache. Errors are
 * stored in renderResult and returned. */
QV_API DRESULT IPLSrcLojpegDec_OnPreRender(IPLFilter* filter, IplPinRequest* request,
                                           IplPinRequest* pins);
/* The request from the decoder in use; what lies outside that decoder's
 * scaled picture is background. 5 without a decoder, or the decoder's
 * error. */
QV_API DRESULT IPLSrcLojpegDec_OnRenderResponse(IPLFilter* filter, IplPinRequest* out,
                                                IplPinRequest* pins);
/* -255. */
QV_API DRESULT IPLSrcLojpegDec_OnPostRender(IPLFilter* filter);
QV_API void IPLSrcLojpegDec_Destruct(IPLFilter* filter);

QV_END_DECLS

#endif
