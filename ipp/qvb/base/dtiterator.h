/* DTIterator: a unit of resumable work driven step by step by its caller.
 *
 * A step returns -255 while work remains, -254 when the work is finished,
 * anything else as an error. dtiterator_next runs one step; dtiterator_run
 * steps within a time budget measured by a clock that the caller supplies,
 * and a step may ask dtiterator_continue whether the budget allows more work
 * in the same call. The iterator is one block: this header, then a context
 * block (aligned for any type) of the size given at creation. */
#ifndef DTITERATOR_H
#define DTITERATOR_H

#include "qvf/base/qvbdefs.h"

typedef struct DTIterator DTIterator;

/* Milliseconds from an arbitrary origin; differences are taken unsigned. */
typedef uint32_t (*DTIteratorClockFn)(DTIterator* iterator);
/* Non-zero while the budget allows more work. */
typedef int32_t (*DTIteratorContinueFn)(DTIterator* iterator);
/* Frees what the context holds (not the iterator). */
typedef void (*DTIteratorDeinitFn)(DTIterator* iterator);
/* One step; may store a value (a progress percentage for public iterators). */
typedef DRESULT (*DTIteratorStepFn)(DTIterator* iterator, int32_t* value);

/* Both functions are required. */
typedef struct DTIteratorOps {
  DTIteratorDeinitFn deinit;
  DTIteratorStepFn step;
} DTIteratorOps;

struct DTIterator {
  uint32_t timeLimit;  /* ms, 0 when untimed */
  uint32_t startTime;  /* the clock's value when the run began */
  DTIteratorClockFn clock;
  DTIteratorContinueFn continueTest;
  void* context;       /* the block after this header; null after deinit */
  DTIteratorDeinitFn deinit;
  DTIteratorStepFn step;
};

/* The longest budget of dtiterator_run: one hour. */
#define DTITERATOR_MAX_TIME_LIMIT 3600000u

/* Bytes of the header plus a context block of dataSize bytes (0 when too
 * large to represent). */
QV_API size_t dtiterator_sizeOf(const DTIteratorOps* ops, uint32_t dataSize);
/* Sets up an iterator in memory of dtiterator_sizeOf bytes (aligned like an
 * oslmem block); the context block is left as it is. 3 for a null argument
 * or a missing function in ops. */
QV_API DRESULT dtiterator_init(DTIterator* iterator, const DTIteratorOps* ops);
/* An iterator with a zero-filled context block in *out; 3, 6 (out null). */
QV_API DRESULT dtiterator_create(const DTIteratorOps* ops, uint32_t dataSize, DTIterator** out);
/* The context block; null for a null or deinitialised iterator. */
QV_API void* dtiterator_context(const DTIterator* iterator);
/* The continue test's answer; 0 for a null iterator. */
QV_API int32_t dtiterator_continue(DTIterator* iterator);
/* One step, untimed (dtiterator_continue answers 0 inside it). The step's
 * value goes to value when it is not null. 3 for a null iterator. */
QV_API DRESULT dtiterator_next(DTIterator* iterator, int32_t* value);
/* Steps while the step returns -255 and the budget allows. timeLimit 0 runs
 * to the end; a limit is clamped to one hour and needs a clock (else 3). */
QV_API DRESULT dtiterator_run(DTIterator* iterator, uint32_t timeLimit, DTIteratorClockFn clock,
                              int32_t* value);
/* Calls the deinit function once and clears the context; null accepted. */
QV_API void dtiterator_deinit(DTIterator* iterator);
/* Deinit, then frees an iterator made by dtiterator_create; null accepted. */
QV_API void dtiterator_destroy(DTIterator* iterator);

#endif
