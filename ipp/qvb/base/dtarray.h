/* dtarray: a growable array of fixed-size objects kept in a chain of chunks.
 *
 * A chunk never moves once allocated, so a pointer from dtarray_object or
 * dtarray_peek stays valid while the array grows, until that object is
 * popped. The first chunk lives in the array's own block (dtarray_sizeOf
 * bytes, which a caller may also provide and set up with dtarray_init);
 * every further chunk holds the growth count of objects. Objects start at an
 * address aligned for any type. */
#ifndef DTARRAY_H
#define DTARRAY_H

#include "qvb/base/dtbuffer.h"
#include "qvf/base/qvbdefs.h"

typedef struct dtarray dtarray;

/* Bytes of an array whose first chunk holds count objects; 0 when that
 * cannot be represented (more than 4 GiB). */
QV_API size_t dtarray_sizeOf(uint32_t count, uint32_t objectSize);
/* Sets up an array in caller memory of dtarray_sizeOf(count, objectSize)
 * bytes, aligned like an oslmem block. A growth count of 0 means 1.
 * 3 for null memory, an object size of 0 or a size too large. */
QV_API DRESULT dtarray_init(void* memory, uint32_t count, uint32_t objectSize,
                            uint32_t growthCount);
/* An allocated array in *out (null on failure); 3, 6. */
QV_API DRESULT dtarray_create(uint32_t count, uint32_t objectSize, uint32_t growthCount,
                              dtarray** out);
/* Frees every chunk after the first; the array is then empty. */
QV_API void dtarray_deinit(dtarray* array);
/* Deinit, then frees an array made by dtarray_create; null is accepted. */
QV_API void dtarray_destroy(dtarray* array);

/* Copies one object in at the end. 3 when objectSize differs from the
 * array's; 6 when a chunk cannot be added (the array unchanged). */
QV_API DRESULT dtarray_append(dtarray* array, uint32_t objectSize, const void* object);
/* Appends n objects stored one after another. 3, 6 (the array unchanged). */
QV_API DRESULT dtarray_appendObjects(dtarray* array, uint32_t objectSize, uint32_t n,
                                     const void* objects);
/* Appends n objects without writing them (their bytes are undefined). 3, 6. */
QV_API DRESULT dtarray_reserve(dtarray* array, uint32_t objectSize, uint32_t n);
/* Copies the last object to out (when not null) and removes it. The array
 * must not be empty (7 when it is). */
QV_API DRESULT dtarray_pop(dtarray* array, void* out);
/* *out = the last object, or null with 7 when the array is empty. */
QV_API DRESULT dtarray_peek(dtarray* array, void** out);
QV_API uint32_t dtarray_getNumObjects(const dtarray* array);
QV_API uint32_t dtarray_getByteSize(const dtarray* array);
/* *out = the object at index, or null with 7 when there is none. */
QV_API DRESULT dtarray_object(dtarray* array, uint32_t index, void** out);
/* Reserved entry point; does nothing. */
QV_API DRESULT dtarray_getObject(dtarray* array, uint32_t index, void* out);

/* Chunk iteration: beginIterator, then nextChunk until it returns -254.
 * Each chunk gives its objects' bytes in buffer and their number in count;
 * at the end buffer is {0, null} and count 0. The buffer describes memory
 * owned by the array. */
QV_API DRESULT dtarray_beginIterator(dtarray* array);
QV_API DRESULT dtarray_nextChunk(dtarray* array, DTBuffer* buffer, uint32_t* count);
/* The current (last used) chunk: its data and whole capacity in bytes. */
QV_API DRESULT dtarray_getCurrentChunk(dtarray* array, DTBuffer* buffer);
/* Copies the first n bytes of the objects into buffer->data; n is clamped to
 * the array's byte size and to buffer->size. 3 for a null argument. */
QV_API DRESULT dtarray_copyToBuffer(const dtarray* array, uint32_t n, DTBuffer* buffer);

#endif
