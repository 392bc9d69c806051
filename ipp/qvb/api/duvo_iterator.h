/* The public iterator calls: the only way callers outside the library step,
 * abort, query and free the iterators that long operations hand out.
 * They are checks in front of qvbiterator; what one step does belongs to
 * whoever created the iterator. A plain DTIterator that is not a public
 * iterator can still be stepped and destroyed, but has no abort, data or
 * estimate (5). */
#ifndef DUVO_ITERATOR_H
#define DUVO_ITERATOR_H

#include "qvb/base/dtiterator.h"
#include "qvf/base/qvbdefs.h"

#ifdef __cplusplus
extern "C" {
#endif

/* 3 for null; -255 while work remains, -254 when finished, else the step's error. */
QV_API DRESULT duvo_doNextIteration(DTIterator* iterator);
/* 3 for null; the abort callback's result (5 for a plain iterator). */
QV_API DRESULT duvo_abortIterator(DTIterator* iterator);
/* Frees the iterator after it finished, failed or was aborted; null accepted. */
QV_API void duvo_destroyIterator(DTIterator* iterator);
/* 3 for a null argument; the word the data callback gives (5 for a plain iterator). */
QV_API DRESULT duvo_getIterationData(DTIterator* iterator, uintptr_t* out);
/* 3 for a null argument; the announced number of steps (5 for a plain iterator). */
QV_API DRESULT duvo_estimateIterationCount(DTIterator* iterator, uint32_t* out);
/* 3 for a null argument; the steps done so far, the finishing one included. */
QV_API DRESULT duvo_getCurIterationCount(DTIterator* iterator, uint32_t* out);

#ifdef __cplusplus
}
#endif

#endif
