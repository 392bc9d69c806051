/* qvbcrt: the frame record of resumable functions.
 *
 * A resumable function (a decoder, transcoder or writer that returns 1537 in
 * the middle of its work and is called again later at the same point) keeps,
 * for each of up to QVBCRT_LEVELS nested levels of its own calls, a resume
 * label (0 = fresh start), one saved word, and at most one owned resource
 * with the function that frees it. Destroying the record frees every
 * resource still owned, innermost level first, so abandoning work midway
 * leaks nothing. Library code moves through the levels with the helpers of
 * qvbresume.h rather than by touching the fields. */
#ifndef QVBCRT_H
#define QVBCRT_H

#include "qvf/base/qvbdefs.h"

#define QVBCRT_LEVELS 8

typedef void (*qvbcrt_destroyFn)(void* resource);

typedef struct qvbcrt {
  int32_t level;                            /* innermost active level, -1 when none */
  int32_t labels[QVBCRT_LEVELS];            /* resume point per level, 0 = fresh */
  uintptr_t saved[QVBCRT_LEVELS];           /* one pointer or value per level */
  qvbcrt_destroyFn destroy[QVBCRT_LEVELS];  /* frees the level's resource, or null */
  void* resources[QVBCRT_LEVELS];           /* the level's owned resource, or null */
} qvbcrt;

/* A zeroed record at level -1 in *out (null with 6 when memory is short). */
QV_API DRESULT qvbcrt_create(qvbcrt** out);
/* Stores resource and destroy at the current level, replacing what was
 * there (without freeing it). 8 when no level 0..7 is entered. */
QV_API DRESULT qvbcrt_takeOwnership(qvbcrt* crt, void* resource, qvbcrt_destroyFn destroy);
/* Forgets the current level's resource without freeing it. 8 as above. */
QV_API DRESULT qvbcrt_removeOwnership(qvbcrt* crt);
/* The destroy function for plain oslmem blocks. */
QV_API void qvbcrt_genericDestroyer(void* resource);
/* Frees the resources still owned, level 7 first, then the record; null is
 * accepted. Labels and saved words are not looked at. */
QV_API void qvbcrt_destroy(qvbcrt* crt);

#endif
