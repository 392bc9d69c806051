/* The chunked container: a tree of tagged entries stored as one block of
 * 12-byte big-endian headers {tag, word 2, word 3} in creation order, the
 * trailer header, then the data of every sub-chunk without padding. It is
 * the serialisation of the Kivo object.
 *
 *   super-chunk  {tag, entries counted into it, bytes of headers below it}
 *   attribute    {tag, 0, -value}            (word 3 <= 0 as a signed number)
 *   sub-chunk    {tag, 0, data length}       (word 3 > 0)
 *   trailer      {tag, 0, value}             (counted into the outermost)
 *
 * The writer (QvbContainer) builds in memory and stores once; the reader
 * (QvbContainerReader) loads every header (at most 4,096) and answers
 * queries by parent tag and occurrence, reading a sub-chunk's data from the
 * stream only when asked. */
#ifndef QVBCONTAINER_H
#define QVBCONTAINER_H

#include "qvb/base/dtbuffer.h"
#include "qvb/base/dtstream/dtstream.h"
#include "qvf/base/qvbdefs.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Most headers a stored container may hold (the trailer included). */
#define QVBCONTAINER_MAX_ENTRIES 4096u
/* Largest attribute value (stored negated, it is still <= 0 as signed). */
#define QVBCONTAINER_MAX_ATTRIBUTE 0x80000000u

/* Makes a four-character tag from its characters in file order. */
#define QVBCONTAINER_TAG(a, b, c, d) \
  (((uint32_t)(uint8_t)(a) << 24) | ((uint32_t)(uint8_t)(b) << 16) | ((uint32_t)(uint8_t)(c) << 8) | (uint32_t)(uint8_t)(d))

typedef struct QvbContainer QvbContainer;
typedef struct QvbContainerReader QvbContainerReader;

/* ---- writer ---- */
QV_API DRESULT qvbcontainer_createContainer(QvbContainer** out);
QV_API DRESULT qvbcontainer_beginSuperChunk(QvbContainer* c, uint32_t tag);
/* 3 for a value above 2^31 (it would read back as a sub-chunk length). */
QV_API DRESULT qvbcontainer_addAttribute(QvbContainer* c, uint32_t tag, uint32_t value);
/* The buffer is not copied: it must live until the container is stored.
 * 3 for a null buffer or one of 2^31 bytes or more. */
QV_API DRESULT qvbcontainer_addSubChunk(QvbContainer* c, uint32_t tag, const DTBuffer* data);
/* 3 when the innermost open super-chunk has another tag (or none is open). */
QV_API DRESULT qvbcontainer_endSuperChunk(QvbContainer* c, uint32_t tag);
/* 8 when no super-chunk is open or a trailer was added already. */
QV_API DRESULT qvbcontainer_addTrailer(QvbContainer* c, uint32_t tag, uint32_t value);
/* 12 per header, the data lengths, 12 for the trailer; 0xFFFFFFFF when the
 * sum does not fit 32 bits. */
QV_API uint32_t qvbcontainer_getCurrentStorageSize(const QvbContainer* c);
/* 8 while a super-chunk is open (nothing written); a stream code as it comes. */
QV_API DRESULT qvbcontainer_storeContainer(QvbContainer* c, DTStream* stream);
QV_API void qvbcontainer_destroyContainer(QvbContainer* c);

/* ---- reader ---- */
/* Reads every header from the stream's position. 9 for more than 4,096
 * headers, 6, or the stream's code (1539 for a stream ending in them). */
QV_API DRESULT qvbcontainer_createContainerReader(DTStream* stream, QvbContainerReader** out);
/* Attribute `tag` among the headers after the occurrence-th (from 0) entry
 * tagged `parent`; 7 when absent. */
QV_API DRESULT qvbcontainer_getAttribute(const QvbContainerReader* r, uint32_t parent, uint32_t tag,
                                         uint32_t occurrence, uint32_t* out);
/* *out = 1 when an entry tagged `tag` lies in that parent's subtree, else 0. */
QV_API void qvbcontainer_hasChunk(const QvbContainerReader* r, uint32_t parent, uint32_t tag,
                                  uint32_t occurrence, uint32_t* out);
/* A new buffer with the data of sub-chunk `tag` under that parent; 7 when
 * absent or empty, 16 when the stream holds fewer bytes than it claims. */
QV_API DRESULT qvbcontainer_getSubChunk(const QvbContainerReader* r, uint32_t parent, uint32_t tag,
                                        uint32_t occurrence, DTBuffer** out);
QV_API void qvbcontainer_destroyContainerReader(QvbContainerReader* r);

#ifdef __cplusplus
}
#endif

#endif
