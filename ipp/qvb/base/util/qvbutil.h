/* Small stateless helpers: fitting sizes to an aspect ratio, combining
 * rectangles, an in-place sort and a binary search over fixed-size elements
 * with a comparison callback, a byte-string comparison, and Adler-32 in two
 * forms (one call per range with a caller-held budget, or begin / iterate /
 * end with unreduced sums). Nothing here allocates or keeps state. */
#ifndef QVBUTIL_H
#define QVBUTIL_H

#include "qvf/base/qvbdefs.h"
#include "qvf/base/qvbgeom.h"

QV_BEGIN_DECLS

/* Negative, zero or positive as p sorts before, with or after q. */
typedef int (*util_compareFunc)(const void* p, const void* q);

/* Smallest (expand) or largest (shrink) size of the aspect ratio that
 * contains (fits in) size. 3 when out is null, any number is below 1, or the
 * result does not fit 32 bits; else -255. */
QV_API DRESULT util_expandToAspect(DTSize size, DTSize aspect, DTSize* out);
QV_API DRESULT util_shrinkToAspect(DTSize size, DTSize aspect, DTSize* out);

/* Each writes out and answers 1 when it is empty (width or height below 1),
 * 2 when it equals a, else 0. util_rectUnion writes the INTERSECTION of a and
 * b; FitHorizontal spans both horizontally and overlaps vertically,
 * FitVertical the other way round. Edges are computed in 64 bits and the
 * stored fields saturate to the 32-bit range. */
QV_API int32_t util_rectUnion(const DTRect* a, const DTRect* b, DTRect* out);
QV_API int32_t util_rectFitHorizontal(const DTRect* a, const DTRect* b, DTRect* out);
QV_API int32_t util_rectFitVertical(const DTRect* a, const DTRect* b, DTRect* out);

/* In-place ascending sort of count elements of width bytes (not stable). */
QV_API void util_quickSort(void* base, uint32_t count, uint32_t width, util_compareFunc compare);
QV_API void util_quickSort32(void* base, uint32_t count, uint32_t width, util_compareFunc compare);

/* Searches a sorted array; compare(key, element). -255 with the index found,
 * or 7 with the index of the last element probed (0 for an empty array). */
QV_API DRESULT util_binarySearch(const void* base, uint32_t count, uint32_t width, const void* key,
                                 util_compareFunc compare, uint32_t* outIndex);

/* -1, 0 or 1; bytes compared as unsigned, the terminators included. */
QV_API int32_t util_strcmp(const char* a, const char* b);

/* Continues the Adler-32 in *adler over length bytes. *budget is the
 * caller's word (start 5550, or 0) carried between calls. */
QV_API void util_updateAdler32(uint32_t* adler, const uint8_t* data, uint32_t length,
                               uint32_t* budget);
QV_API DRESULT util_updateAdler32Begin(uint32_t* a, uint32_t* b, uint32_t* budget);
QV_API DRESULT util_updateAdler32Iterate(uint32_t* a, uint32_t* b, const uint8_t* data,
                                         uint32_t length, uint32_t* budget);
QV_API DRESULT util_updateAdler32End(uint32_t* a, uint32_t* b, uint32_t* budget, uint32_t* out);

QV_END_DECLS

#endif
