/* Limits shared by every codec and index of the library.
 *
 * Sizes read from files are checked against these in 64-bit arithmetic
 * before anything is allocated; a size above a limit is refused with 6
 * (out of memory), so a hostile header never drives a huge allocation. */
#ifndef QVBLIMITS_H
#define QVBLIMITS_H

#include <stdint.h>

/* Largest buffer any decoder sizes from file fields (pixels, rows, strips,
 * deinterlacing copies, decompressed data): 1 GiB. */
#define QVB_DECODE_BUFFER_LIMIT ((uint64_t)1 << 30)

/* Budget of the random-access decoder's index tables, shared by scanned,
 * blob-loaded and Kivo-recorded indexes: 256 MiB. Above it: 15. */
#define QVB_LOJPEG_INDEX_BUDGET ((uint64_t)256 << 20)

#endif
