/* DTStream: the byte stream under every reader and writer of the library.
 *
 * A stream is a front end over a kind (a table of 14 operations and a private
 * context). Reading is request, lock, release:
 *
 *   dtstream_readRequest(s, n);
 *   r = dtstream_readLock(s, &p, &len);   // -255: len == n
 *                                         // 1539: end of data, len < n (maybe 0)
 *                                         // 1537: nothing locked; the request
 *                                         //       stays open, lock again later
 *   ... use p[0 .. len) ...
 *   dtstream_readRelease(s, consumed);    // the rest is handed out again
 *
 * A lock points into the kind's own memory when the kind can serve the whole
 * request, else into the front end's gathering buffer. Seeks are lazy (they
 * reach the kind at the next request, write lock or fill); positions are
 * relative to the innermost origin (dtstream_pushOrigin). Errors stored in
 * the status are sticky until dtstream_abort or the next read request.
 *
 * Writing is dtstream_writeLock(n) -> fill at most the granted length ->
 * dtstream_writeRespond(written) -> dtstream_writeRelease; a writer calls
 * dtstream_writeFlush before dtstream_destroy (destroy does not flush).
 *
 * Positions and lengths are 32-bit and unsigned; skips and seeks saturate at
 * 0xFFFFFFFF instead of wrapping, so a hostile length ends in 1539. */
#ifndef DTSTREAM_H
#define DTSTREAM_H

#include "qvb/base/dtbuffer.h"
#include "qvf/base/qvbdefs.h"
#include "qvf/osil/oslfile.h"

#ifdef __cplusplus
extern "C" {
#endif

struct DTStream;
struct util_stack;

/* The operation table of a kind. impl is the context given to
 * dtstream_create; positions given to and returned by a kind are absolute.
 * readRequest/readLock/readRelease are present together or absent together,
 * and so are writeLock/writeRelease/writeCommit/flush; at least one of the
 * two groups is present; skip, tell and remainingSize are always present;
 * seek, destroy, clone and fillBuffer are optional (null).
 *
 * readLock answers -255 with exactly the requested length, 1539 with a
 * shorter piece at the end of the data, 1537 with a shorter piece (maybe
 * empty) when more may come later; the piece stays valid until readRelease.
 * writeLock hands out a window of at most n bytes (-255, 1537, 1539). */
typedef struct DTStreamOps {
  DRESULT (*readRequest)(void* impl, uint32_t n);
  DRESULT (*readLock)(void* impl, const uint8_t** data, uint32_t* length);
  void (*readRelease)(void* impl, uint32_t consumed);
  DRESULT (*skip)(void* impl, uint32_t n);
  DRESULT (*seek)(void* impl, uint32_t position);
  DRESULT (*tell)(void* impl, uint32_t* position);
  DRESULT (*writeLock)(void* impl, uint32_t n, uint8_t** data, uint32_t* length);
  void (*writeRelease)(void* impl, uint32_t written);
  DRESULT (*writeCommit)(void* impl);
  DRESULT (*flush)(void* impl);
  void (*destroy)(void* impl);
  void (*remainingSize)(void* impl, uint32_t* n);
  DRESULT (*clone)(void* impl, struct DTStream** out);
  uint32_t (*fillBuffer)(void* impl, DTBuffer* buffer);
} DTStreamOps;

/* State bits of DTStream.state. */
#define DTSTREAM_READ_REQUESTED 0x1u
#define DTSTREAM_READ_LOCKED    0x2u
#define DTSTREAM_WRITE_LOCKED   0x4u
#define DTSTREAM_WRITE_PENDING  0x8u
#define DTSTREAM_BUFFER_IN_USE  0x10u

/* The stream record. Only impl (the kind's context, first field) is meant
 * for kind code; the rest belongs to the front end. */
typedef struct DTStream {
  void* impl;
  DTStreamOps ops;
  uint32_t requested;    /* n of the open read request */
  uint32_t outstanding;  /* asked of the kind (read) / length of the write lock */
  uint32_t locked;       /* length handed out by the last read lock */
  uint32_t pendingPos;   /* pending seek, relative to the current origin */
  uint32_t pendingFlag;
  uint8_t* buf;          /* gathering / oversized-write buffer */
  uint32_t bufCapacity;
  uint32_t bufFill;      /* end of valid bytes */
  uint32_t bufBase;      /* absolute stream position of buf[0] */
  uint32_t bufRead;      /* read index */
  uint32_t ready;        /* part of a request served by the buffer alone */
  uint32_t pieceShare;   /* bytes of the kind's locked piece copied into buf */
  uint32_t state;        /* DTSTREAM_* bits */
  uint8_t* writeWindow;  /* the kind's window while it is held */
  uint32_t writeWindowLength;
  uint32_t writeRemaining; /* buffered bytes still to be written out */
  uint32_t nativeOrder;  /* always 1 */
  uint32_t byteOrder;    /* 1 little-endian, anything else big-endian */
  uint32_t origin;       /* absolute position of the current origin */
  struct util_stack* origins;
  DRESULT status;        /* -255, or the sticky error */
  uintptr_t userData;
} DTStream;

/* ---- creation and ownership ---- */
QV_API DRESULT dtstream_create(const DTStreamOps* ops, void* impl, DTStream** out);
/* Null is accepted. Does not flush and does not end open reads or writes. */
QV_API void dtstream_destroy(DTStream* stream);
QV_API DRESULT dtstream_clone(DTStream* stream, DTStream** out);
QV_API qvbbool dtstream_canSeek(const DTStream* stream);
QV_API DRESULT dtstream_auxData(const DTStream* stream, uintptr_t* out);
QV_API DRESULT dtstream_setAuxData(DTStream* stream, uintptr_t word);
QV_API void dtstream_setByteOrder(DTStream* stream, uint32_t order);

/* ---- reading ---- */
/* No result: the outcome is left in the status (seen by the next lock). */
QV_API void dtstream_readRequest(DTStream* stream, uint32_t n);
QV_API DRESULT dtstream_readLock(DTStream* stream, const uint8_t** data, uint32_t* length);
/* consumed is clamped to the locked length. */
QV_API void dtstream_readRelease(DTStream* stream, uint32_t consumed);
/* Copies up to n bytes; *count = bytes copied. With a request open, n must
 * be its length (else 1543). */
QV_API DRESULT dtstream_readBytes(DTStream* stream, void* destination, uint32_t n, uint32_t* count);
QV_API DRESULT dtstream_readInt8(DTStream* stream, int8_t* value);
QV_API DRESULT dtstream_readUInt8(DTStream* stream, uint8_t* value);
QV_API DRESULT dtstream_readInt16(DTStream* stream, int16_t* value);
QV_API DRESULT dtstream_readUInt16(DTStream* stream, uint16_t* value);
QV_API DRESULT dtstream_readInt32(DTStream* stream, int32_t* value);
QV_API DRESULT dtstream_readUInt32(DTStream* stream, uint32_t* value);
/* Skip and seek return the stream's status afterwards (12 when the stream
 * cannot do it). Both saturate instead of wrapping. */
QV_API DRESULT dtstream_skip(DTStream* stream, uint32_t n);
QV_API DRESULT dtstream_seek(DTStream* stream, uint32_t position);
QV_API DRESULT dtstream_tell(DTStream* stream, uint32_t* position);
QV_API DRESULT dtstream_pushOrigin(DTStream* stream);
QV_API DRESULT dtstream_popOrigin(DTStream* stream);
QV_API DRESULT dtstream_getRemainingChunkSize(DTStream* stream, uint32_t* n);
/* A byte count; 0 on failure, with the code left in the status. A buffer of
 * size 0 receives a new oslmem block holding everything from the position. */
QV_API uint32_t dtstream_fillBuffer(DTStream* stream, DTBuffer* buffer);
/* Releases a lock unconsumed, drops an open request and clears the status. */
QV_API void dtstream_abort(DTStream* stream);

/* ---- writing ---- */
QV_API DRESULT dtstream_writeLock(DTStream* stream, uint32_t n, uint8_t** data, uint32_t* length);
QV_API void dtstream_writeRespond(DTStream* stream, uint32_t written);
QV_API DRESULT dtstream_writeRelease(DTStream* stream);
QV_API DRESULT dtstream_writeFlush(DTStream* stream);
/* Copies count bytes (0: up to the source's end) in blocks of blockSize
 * (0: as much as both sides take in one go). Returns the destination flush's
 * result, 1539 when the source ended before count, or the source's error. */
QV_API DRESULT dtstream_copy(DTStream* source, DTStream* destination, uint32_t count, uint32_t blockSize);

/* ---- kinds ---- */
/* Over a DTBuffer (not owned; it must outlive the stream). Reads hand out
 * pointers into it. Writes grow it up to sizeLimit (0: no limit) and update
 * its size (the capacity) and data in place: the data block of a buffer that
 * is written must come from oslmem_alloc (or be null with size 0). The
 * written length is dtstream_tell after the last write. */
QV_API DRESULT dtstream_createBufferStream(DTBuffer* buffer, uint32_t sizeLimit, DTStream** out);

/* A read-only stream fed piece by piece. A piece is accepted (-255) once the
 * previous one has been consumed, else 1542; its memory must stay valid until
 * the next piece is accepted or the stream destroyed. Both functions answer 3
 * for a stream of another kind and 1540 while a read lock is held. */
QV_API DRESULT dtstream_createChunkStream(DTStream** out);
QV_API DRESULT dtstream_addChunk(DTStream* stream, const DTBuffer* piece);
/* From now on a read beyond the data answers 1539 instead of 1537. */
QV_API DRESULT dtstream_endData(DTStream* stream);

/* Over a file through one window of windowSize bytes (32768 is usual).
 * The Ex form opens the file with oslfile_open flags and owns the handle;
 * the other works over the caller's handle from its current position.
 * Positions of 2 GiB and more cannot be sought to (2310). */
QV_API DRESULT dtstream_createFileStreamEx(const char* path, uint32_t flags, uint32_t windowSize, DTStream** out);
QV_API DRESULT dtstream_createFileStream(oslfile* handle, uint32_t windowSize, DTStream** out);

/* Read-only stream over the whole file mapped into memory; locks point into
 * the mapping. 4 when mapping is not supported. */
QV_API DRESULT dtstream_createMemFileStream(const char* path, DTStream** out);
/* A mapped stream, or a file stream for reading when mapping fails with
 * anything but 6 (an empty file, for instance) or is not supported. */
QV_API DRESULT dtstream_createMemFileOrFileStream(const char* path, uint32_t windowSize, DTStream** out);

#ifdef __cplusplus
}
#endif

#endif
