// util_stack: growable pointer array used as stack and list.
//
// What needs care: a failed growth must leave the stack exactly as it was
// (the new array is allocated before the old one is released), capacity
// arithmetic is done in 64 bits so a huge step cannot wrap, and the optional
// allocate/free hooks replace oslmem for the array (the free hook also for
// the items and the record). The index-taking setters trust the caller, as
// their callers keep the index in range; debug builds assert it.
#include "qvb/base/util_stack.h"

#include <cassert>
#include <cstring>

#include "qvf/base/qvberror.h"
#include "qvf/osil/oslmem.h"

namespace {

constexpr uint32_t kDefaultGrowthStep = 8;

void* allocArray(const util_stack* s, size_t bytes) {
  return s->allocHook ? s->allocHook(bytes) : oslmem_alloc(bytes);
}

void freeBlock(const util_stack* s, void* block) {
  if (s->freeHook)
    s->freeHook(block);
  else
    oslmem_free(block);
}

}  // namespace

DRESULT util_stackConstruct(uint32_t growthStep, util_stack** out) {
  if (!out) return QVB_E_BAD_ARG;
  void* mem = nullptr;
  if (oslmem_allocReset(sizeof(util_stack), &mem) != QVB_OK) return QVB_E_NO_MEMORY;
  auto* s = static_cast<util_stack*>(mem);
  s->growthStep = growthStep ? growthStep : kDefaultGrowthStep;
  s->itemSize = sizeof(void*);
  *out = s;
  return QVB_OK;
}

DRESULT util_stackPush(util_stack* stack, void* item) {
  if (!stack) return QVB_E_BAD_ARG;
  if (stack->count == stack->capacity) {
    const uint64_t slots = uint64_t{stack->capacity} + stack->growthStep;
    const uint64_t bytes = slots * sizeof(void*);
    if (slots > UINT32_MAX || slots > INT32_MAX || bytes > SIZE_MAX) return QVB_E_NO_MEMORY;
    auto* grown = static_cast<void**>(allocArray(stack, static_cast<size_t>(bytes)));
    if (!grown) return QVB_E_NO_MEMORY;
    if (stack->count) std::memcpy(grown, stack->items, stack->count * sizeof(void*));
    if (stack->items) freeBlock(stack, stack->items);
    stack->items = grown;
    stack->capacity = static_cast<uint32_t>(slots);
  }
  stack->items[stack->count++] = item;
  return QVB_OK;
}

void* util_stackPop(util_stack* stack) {
  if (!stack || stack->count == 0) return nullptr;
  return stack->items[--stack->count];
}

void* util_stackPeek(util_stack* stack) {
  if (!stack || stack->count == 0) return nullptr;
  return stack->items[stack->count - 1];
}

void* util_stackGetAt(util_stack* stack, int32_t index) {
  if (!stack || index < 0 || static_cast<uint32_t>(index) >= stack->count) return nullptr;
  return stack->items[index];
}

void* util_stackGetLast(util_stack* stack) { return util_stackGetAt(stack, 0); }

void util_stackSetAt(util_stack* stack, void* item, int32_t index) {
  assert(stack && index >= 0 && static_cast<uint32_t>(index) < stack->count);
  stack->items[index] = item;
}

DRESULT util_stackInsertAt(util_stack* stack, int32_t index, void* item) {
  const DRESULT r = util_stackPush(stack, item);
  if (r != QVB_OK) return r;
  // Move the new top down to the index; a negative index means the bottom.
  uint32_t at = stack->count - 1;
  const uint32_t target = index < 0 ? 0 : static_cast<uint32_t>(index);
  if (target < at) {
    std::memmove(stack->items + target + 1, stack->items + target,
                 (at - target) * sizeof(void*));
    stack->items[target] = item;
  }
  return QVB_OK;
}

DRESULT util_stackInsertLast(util_stack* stack, void* item) {
  return util_stackInsertAt(stack, 0, item);
}

DRESULT util_stackRemove(util_stack* stack, void* item) {
  if (!stack || stack->count == 0) return QVB_E_NOT_FOUND;
  uint32_t w = 0;
  for (uint32_t r = 0; r < stack->count; ++r)
    if (stack->items[r] != item) stack->items[w++] = stack->items[r];
  if (w == stack->count) return QVB_E_NOT_FOUND;
  stack->count = w;
  return QVB_OK;
}

int32_t util_stackLocate(util_stack* stack, void* item) {
  if (!stack) return -1;
  for (uint32_t i = 0; i < stack->count; ++i)
    if (stack->items[i] == item) return static_cast<int32_t>(i);
  return -1;
}

int32_t util_stackSize(util_stack* stack) {
  return stack ? static_cast<int32_t>(stack->count) : 0;
}

qvbbool util_stackIsEmpty(util_stack* stack) { return !stack || stack->count == 0; }

DRESULT util_stackClear(util_stack* stack) {
  if (!stack) return QVB_E_BAD_ARG;
  stack->count = 0;
  return QVB_OK;
}

DRESULT util_stackFreeAll(util_stack* stack) {
  if (!stack) return QVB_E_BAD_ARG;
  for (uint32_t i = 0; i < stack->count; ++i) freeBlock(stack, stack->items[i]);
  return QVB_OK;
}

void util_stackDestruct(util_stack* stack) {
  if (!stack) return;
  if (stack->items) freeBlock(stack, stack->items);
  freeBlock(stack, stack);
}
