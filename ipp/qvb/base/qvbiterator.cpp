// qvbiterator: the public iterator over DTIterator.
//
// What needs care: the public functions receive any DTIterator, including
// plain ones whose context is smaller than ours, so a public iterator is
// recognised by its step function first and only then by the tag in its
// context. Progress is count / estimate capped at 99, so 100 comes only
// with the step that returns -254. Creation either yields a filled context
// or nothing: the user's destroy callback never runs for a failed create.
#include "qvb/base/qvbiterator.h"

#include "qvf/base/qvberror.h"

namespace {

struct PublicContext {
  uint32_t tag;
  qvbiterator_stepFn step;
  qvbiterator_abortFn abort;
  qvbiterator_destroyFn destroy;
  qvbiterator_estimateFn estimate;
  qvbiterator_getDataFn getData;
  void* userData;
  uint32_t count;
};

DRESULT defaultAbort(void*) { return QVB_OK; }
void defaultDestroy(void*) {}
DRESULT defaultEstimate(void*, uint32_t* estimate) {
  if (estimate) *estimate = 0;
  return QVB_OK;
}
DRESULT defaultGetData(void*, uintptr_t* out) {
  if (out) *out = 0;
  return QVB_OK;
}

DRESULT publicStep(DTIterator* it, int32_t* progress) {
  auto* c = static_cast<PublicContext*>(it->context);
  *progress = 0;
  const DRESULT r = c->step(c->userData);
  ++c->count;
  if (r == QVB_DONE) {
    *progress = 100;
  } else {
    uint32_t estimate = 0;
    if (c->estimate(c->userData, &estimate) == QVB_OK && estimate != 0) {
      const uint32_t pct = c->count / estimate;
      *progress = static_cast<int32_t>(pct < 99 ? pct : 99);
    }
  }
  return r;
}

void publicDeinit(DTIterator* it) {
  auto* c = static_cast<PublicContext*>(it->context);
  if (c && c->tag == QVBITERATOR_TAG && c->destroy) c->destroy(c->userData);
}

constexpr DTIteratorOps kPublicOps = {publicDeinit, publicStep};

// The context of a public iterator, or null for any other object.
PublicContext* publicContext(DTIterator* it) {
  if (!it || it->step != publicStep || !it->context) return nullptr;
  auto* c = static_cast<PublicContext*>(it->context);
  return c->tag == QVBITERATOR_TAG ? c : nullptr;
}

}  // namespace

DRESULT qvbiterator_create(DTIterator** out, qvbiterator_stepFn step,
                           qvbiterator_estimateFn estimate, qvbiterator_getDataFn getData,
                           qvbiterator_abortFn abort, qvbiterator_destroyFn destroy,
                           void* userData) {
  if (!out) return QVB_E_BAD_ARG;
  *out = nullptr;
  if (!step) return QVB_E_BAD_ARG;
  DTIterator* it = nullptr;
  const DRESULT r = dtiterator_create(&kPublicOps, sizeof(PublicContext), &it);
  if (r != QVB_OK) return r;
  auto* c = static_cast<PublicContext*>(it->context);
  c->tag = QVBITERATOR_TAG;
  c->step = step;
  c->abort = abort ? abort : defaultAbort;
  c->destroy = destroy ? destroy : defaultDestroy;
  c->estimate = estimate ? estimate : defaultEstimate;
  c->getData = getData ? getData : defaultGetData;
  c->userData = userData;
  c->count = 0;
  *out = it;
  return QVB_OK;
}

DRESULT qvbiterator_iterate(DTIterator* iterator) {
  if (!iterator) return QVB_E_BAD_ARG;
  return dtiterator_next(iterator, nullptr);
}

DRESULT qvbiterator_abort(DTIterator* iterator) {
  if (!iterator) return QVB_E_BAD_ARG;
  PublicContext* c = publicContext(iterator);
  return c ? c->abort(c->userData) : QVB_E_NOT_READY;
}

DRESULT qvbiterator_estimateCount(DTIterator* iterator, uint32_t* out) {
  if (!iterator || !out) return QVB_E_BAD_ARG;
  PublicContext* c = publicContext(iterator);
  return c ? c->estimate(c->userData, out) : QVB_E_NOT_READY;
}

DRESULT qvbiterator_getData(DTIterator* iterator, uintptr_t* out) {
  if (!iterator || !out) return QVB_E_BAD_ARG;
  PublicContext* c = publicContext(iterator);
  return c ? c->getData(c->userData, out) : QVB_E_NOT_READY;
}

DRESULT qvbiterator_getIterationCount(DTIterator* iterator, uint32_t* count) {
  if (!iterator || !count) return QVB_E_BAD_ARG;
  PublicContext* c = publicContext(iterator);
  if (!c) return QVB_E_NOT_READY;
  *count = c->count;
  return QVB_OK;
}

void* qvbiterator_getInternalData(DTIterator* iterator) {
  PublicContext* c = publicContext(iterator);
  return c ? c->userData : nullptr;
}

void qvbiterator_destroy(DTIterator* iterator) { dtiterator_destroy(iterator); }
