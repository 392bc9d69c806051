// Internal to the graph module: zeroed records from oslmem, the one
// allocation pattern of the graph, stream, filter, segment and undo records.
#ifndef QV_MHARECORD_H
#define QV_MHARECORD_H

#include "qvf/base/qvberror.h"
#include "qvf/osil/oslmem.h"

namespace qv::mha {

// A zeroed T, or null when memory is short. Free with oslmem_free.
template <class T>
T* newRecord() {
  void* mem = nullptr;
  return oslmem_allocReset(sizeof(T), &mem) == QVB_OK ? static_cast<T*>(mem) : nullptr;
}

}  // namespace qv::mha

#endif
