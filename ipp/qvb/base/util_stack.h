/* util_stack: a growable array of pointers, used as a stack and as a list.
 *
 * Index 0 is the bottom (the item that util_stackGetLast and
 * util_stackInsertLast name); the top is at index count - 1. The array grows
 * by a fixed step, not geometrically: the lists it holds are short. */
#ifndef UTIL_STACK_H
#define UTIL_STACK_H

#include "qvf/base/qvbdefs.h"

typedef void* (*util_stackAllocFn)(size_t size);
typedef void (*util_stackFreeFn)(void* block);

typedef struct util_stack {
  void** items;           /* the item array, null until the first push */
  uint32_t growthStep;    /* slots added when the array is full */
  uint32_t capacity;      /* slots allocated */
  uint32_t count;         /* items held */
  uint32_t itemSize;      /* sizeof(void*): the items are pointers */
  util_stackAllocFn allocHook; /* optional, instead of oslmem_alloc for the array */
  util_stackFreeFn freeHook;   /* optional, instead of oslmem_free (array, items, record) */
} util_stack;

/* An empty stack in *out; a growth step of 0 means 8. 3 for a null out, 6. */
QV_API DRESULT util_stackConstruct(uint32_t growthStep, util_stack** out);
/* Appends on top; 6 when the array cannot grow (the stack unchanged). */
QV_API DRESULT util_stackPush(util_stack* stack, void* item);
/* The top item, removed; null when empty. */
QV_API void* util_stackPop(util_stack* stack);
/* The top item; null when empty. */
QV_API void* util_stackPeek(util_stack* stack);
/* The item at index (0 = bottom); null when the index is out of range. */
QV_API void* util_stackGetAt(util_stack* stack, int32_t index);
/* The bottom item (index 0). */
QV_API void* util_stackGetLast(util_stack* stack);
/* Replaces the item at index; the index must be below the count. */
QV_API void util_stackSetAt(util_stack* stack, void* item, int32_t index);
/* Inserts so that the item stands at index, the items from there moving up;
 * an index at or past the end pushes on top. 6 when the array cannot grow. */
QV_API DRESULT util_stackInsertAt(util_stack* stack, int32_t index, void* item);
/* Inserts at the bottom. */
QV_API DRESULT util_stackInsertLast(util_stack* stack, void* item);
/* Removes every occurrence of item, keeping the others' order; 7 when none. */
QV_API DRESULT util_stackRemove(util_stack* stack, void* item);
/* The index of the first occurrence of item, or -1. */
QV_API int32_t util_stackLocate(util_stack* stack, void* item);
QV_API int32_t util_stackSize(util_stack* stack);
QV_API qvbbool util_stackIsEmpty(util_stack* stack);
/* Forgets the items (they are not freed). */
QV_API DRESULT util_stackClear(util_stack* stack);
/* Frees every item; the count stays as it was (clear or destruct next). */
QV_API DRESULT util_stackFreeAll(util_stack* stack);
/* Frees the array and the record, not the items; null is accepted. */
QV_API void util_stackDestruct(util_stack* stack);

#endif
