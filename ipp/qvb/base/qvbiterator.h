/* qvbiterator: the public iteration object handed to callers of long
 * operations. A DTIterator whose steps call the creator's step callback with
 * its user data, count the steps and report progress as a percentage that
 * stays at 99 until the finishing step gives 100. */
#ifndef QVBITERATOR_H
#define QVBITERATOR_H

#include "qvb/base/dtiterator.h"
#include "qvf/base/qvbdefs.h"

#define QVBITERATOR_TAG 0xBA1701A8u

/* -255 while work remains, -254 when finished, else an error. */
typedef DRESULT (*qvbiterator_stepFn)(void* userData);
/* Stores the expected number of steps divided by 100 (0: unknown). */
typedef DRESULT (*qvbiterator_estimateFn)(void* userData, uint32_t* estimate);
typedef DRESULT (*qvbiterator_getDataFn)(void* userData, uintptr_t* out);
typedef DRESULT (*qvbiterator_abortFn)(void* userData);
/* Runs once, when the iterator is destroyed. */
typedef void (*qvbiterator_destroyFn)(void* userData);

/* 3 for a null out or step; missing callbacks get defaults (estimate and
 * data store 0 and give -255, abort gives -255, destroy does nothing).
 * On failure *out is null and the destroy callback is not called. */
QV_API DRESULT qvbiterator_create(DTIterator** out, qvbiterator_stepFn step,
                                  qvbiterator_estimateFn estimate, qvbiterator_getDataFn getData,
                                  qvbiterator_abortFn abort, qvbiterator_destroyFn destroy,
                                  void* userData);
/* One step (dtiterator_next); 3 for a null iterator. */
QV_API DRESULT qvbiterator_iterate(DTIterator* iterator);
/* The functions below give 3 for a null argument and 5 for an iterator that
 * is not a public iterator (or was deinitialised). */
QV_API DRESULT qvbiterator_abort(DTIterator* iterator);
QV_API DRESULT qvbiterator_estimateCount(DTIterator* iterator, uint32_t* out);
QV_API DRESULT qvbiterator_getData(DTIterator* iterator, uintptr_t* out);
QV_API DRESULT qvbiterator_getIterationCount(DTIterator* iterator, uint32_t* count);
/* The user data, or null for anything but a public iterator. */
QV_API void* qvbiterator_getInternalData(DTIterator* iterator);
/* Runs the destroy callback and frees the iterator; null accepted. */
QV_API void qvbiterator_destroy(DTIterator* iterator);

#endif
