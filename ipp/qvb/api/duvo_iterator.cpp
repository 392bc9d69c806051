/* The public iterator calls over qvbiterator. The only thing to get right is
 * the order of the checks: a null iterator or a null out-parameter gives 3
 * before any callback runs, and everything else is the iterator's answer. */
#include "qvb/api/duvo_iterator.h"

#include "qvb/base/qvbiterator.h"
#include "qvf/base/qvberror.h"

extern "C" {

DRESULT duvo_doNextIteration(DTIterator* iterator) {
  if (!iterator) return QVB_E_BAD_ARG;
  return dtiterator_next(iterator, nullptr);
}

DRESULT duvo_abortIterator(DTIterator* iterator) {
  if (!iterator) return QVB_E_BAD_ARG;
  return qvbiterator_abort(iterator);
}

void duvo_destroyIterator(DTIterator* iterator) { qvbiterator_destroy(iterator); }

DRESULT duvo_getIterationData(DTIterator* iterator, uintptr_t* out) {
  if (!iterator || !out) return QVB_E_BAD_ARG;
  return qvbiterator_getData(iterator, out);
}

DRESULT duvo_estimateIterationCount(DTIterator* iterator, uint32_t* out) {
  if (!iterator || !out) return QVB_E_BAD_ARG;
  return qvbiterator_estimateCount(iterator, out);
}

DRESULT duvo_getCurIterationCount(DTIterator* iterator, uint32_t* out) {
  if (!iterator || !out) return QVB_E_BAD_ARG;
  return qvbiterator_getIterationCount(iterator, out);
}

}  // extern "C"
