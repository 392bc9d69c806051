// qvbcrt: creation, ownership and destruction of the frame record.
//
// The level index is the caller's to move, so every function here checks it
// before indexing the per-level arrays: a record with no level entered (-1)
// or a corrupted index must not turn into a write outside the record.
#include "qvb/base/qvbcrt.h"

#include <cassert>

#include "qvf/base/qvberror.h"
#include "qvf/osil/oslmem.h"

namespace {

bool levelInRange(const qvbcrt* crt) {
  return crt && crt->level >= 0 && crt->level < QVBCRT_LEVELS;
}

}  // namespace

DRESULT qvbcrt_create(qvbcrt** out) {
  if (!out) return QVB_E_BAD_ARG;
  void* mem = nullptr;
  if (oslmem_allocReset(sizeof(qvbcrt), &mem) != QVB_OK) {
    *out = nullptr;
    return QVB_E_NO_MEMORY;
  }
  auto* crt = static_cast<qvbcrt*>(mem);
  crt->level = -1;
  *out = crt;
  return QVB_OK;
}

DRESULT qvbcrt_takeOwnership(qvbcrt* crt, void* resource, qvbcrt_destroyFn destroy) {
  assert(levelInRange(crt) && "takeOwnership outside a level");
  if (!levelInRange(crt)) return QVB_E_WRONG_STATE;
  crt->resources[crt->level] = resource;
  crt->destroy[crt->level] = destroy;
  return QVB_OK;
}

DRESULT qvbcrt_removeOwnership(qvbcrt* crt) {
  assert(levelInRange(crt) && "removeOwnership outside a level");
  if (!levelInRange(crt)) return QVB_E_WRONG_STATE;
  crt->resources[crt->level] = nullptr;
  crt->destroy[crt->level] = nullptr;
  return QVB_OK;
}

void qvbcrt_genericDestroyer(void* resource) { oslmem_free(resource); }

void qvbcrt_destroy(qvbcrt* crt) {
  if (!crt) return;
  for (int level = QVBCRT_LEVELS - 1; level >= 0; --level) {
    if (crt->destroy[level] && crt->resources[level]) crt->destroy[level](crt->resources[level]);
  }
  oslmem_free(crt);
}
