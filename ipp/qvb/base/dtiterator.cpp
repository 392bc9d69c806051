// DTIterator: the step driver and its time budget.
//
// What needs care: the budget is measured with unsigned differences so a
// clock that wraps still works; a run stops only after a step that returned
// -255 has spent the budget, so every run makes progress; dtiterator_next
// installs a continue test that says no, so a step that loops on
// dtiterator_continue does exactly one piece of work per call. The context
// block starts at alignof(max_align_t) after the header.
#include "qvb/base/dtiterator.h"

#include <cstddef>

#include "qvf/base/qvberror.h"
#include "qvf/osil/oslmem.h"

namespace {

constexpr size_t kAlign = alignof(std::max_align_t);
constexpr size_t kHeaderBytes = (sizeof(DTIterator) + kAlign - 1) / kAlign * kAlign;

uint32_t zeroClock(DTIterator*) { return 0; }
int32_t neverContinue(DTIterator*) { return 0; }
int32_t alwaysContinue(DTIterator*) { return 1; }
int32_t withinBudget(DTIterator* it) {
  return it->timeLimit > static_cast<uint32_t>(it->clock(it) - it->startTime);
}

bool opsValid(const DTIteratorOps* ops) { return ops && ops->deinit && ops->step; }

}  // namespace

size_t dtiterator_sizeOf(const DTIteratorOps*, uint32_t dataSize) {
  const uint64_t bytes = uint64_t{kHeaderBytes} + dataSize;
  return bytes > SIZE_MAX ? 0 : static_cast<size_t>(bytes);
}

DRESULT dtiterator_init(DTIterator* iterator, const DTIteratorOps* ops) {
  if (!iterator || !opsValid(ops)) return QVB_E_BAD_ARG;
  iterator->timeLimit = 0;
  iterator->startTime = 0;
  iterator->clock = zeroClock;
  iterator->continueTest = neverContinue;
  iterator->context = reinterpret_cast<uint8_t*>(iterator) + kHeaderBytes;
  iterator->deinit = ops->deinit;
  iterator->step = ops->step;
  return QVB_OK;
}

DRESULT dtiterator_create(const DTIteratorOps* ops, uint32_t dataSize, DTIterator** out) {
  if (!out) return QVB_E_BAD_ARG;
  *out = nullptr;
  if (!opsValid(ops)) return QVB_E_BAD_ARG;
  const size_t bytes = dtiterator_sizeOf(ops, dataSize);
  void* mem = nullptr;
  if (bytes == 0 || oslmem_allocReset(bytes, &mem) != QVB_OK) return QVB_E_NO_MEMORY;
  auto* it = static_cast<DTIterator*>(mem);
  dtiterator_init(it, ops);
  *out = it;
  return QVB_OK;
}

void* dtiterator_context(const DTIterator* iterator) {
  return iterator ? iterator->context : nullptr;
}

int32_t dtiterator_continue(DTIterator* iterator) {
  if (!iterator || !iterator->continueTest) return 0;
  return iterator->continueTest(iterator);
}

DRESULT dtiterator_next(DTIterator* iterator, int32_t* value) {
  if (!iterator || !iterator->step) return QVB_E_BAD_ARG;
  iterator->continueTest = neverContinue;
  iterator->clock = zeroClock;
  int32_t v = 0;
  const DRESULT r = iterator->step(iterator, &v);
  if (value) *value = v;
  return r;
}

DRESULT dtiterator_run(DTIterator* iterator, uint32_t timeLimit, DTIteratorClockFn clock,
                       int32_t* value) {
  if (!iterator || !iterator->step || (timeLimit && !clock)) return QVB_E_BAD_ARG;
  if (timeLimit == 0) {
    iterator->timeLimit = 0;
    iterator->startTime = 0;
    iterator->clock = zeroClock;
    iterator->continueTest = alwaysContinue;
  } else {
    iterator->clock = clock;
    iterator->startTime = clock(iterator);
    iterator->timeLimit = timeLimit < DTITERATOR_MAX_TIME_LIMIT ? timeLimit : DTITERATOR_MAX_TIME_LIMIT;
    iterator->continueTest = withinBudget;
  }
  int32_t v = 0;
  DRESULT r;
  do {
    v = 0;
    r = iterator->step(iterator, &v);
  } while (r == QVB_OK && dtiterator_continue(iterator));
  if (value) *value = v;
  return r;
}

void dtiterator_deinit(DTIterator* iterator) {
  if (!iterator || !iterator->context) return;
  if (iterator->deinit) iterator->deinit(iterator);
  iterator->context = nullptr;
}

void dtiterator_destroy(DTIterator* iterator) {
  if (!iterator) return;
  dtiterator_deinit(iterator);
  oslmem_free(iterator);
}
