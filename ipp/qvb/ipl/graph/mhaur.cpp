// The undo module of a filter graph: segments recorded by the graph edits
// (kinds 3 to 9), step marks that group them into user actions, and custom
// segments whose callbacks undo what the graph cannot see.
//
// What is hard: replays call back into the graph manager and into custom
// callbacks, which may destroy filters and so purge or prune these very
// stacks. Every loop therefore pops one segment, holds it locally, handles
// it and looks at the stack again; nothing caches a count or a pointer into
// a stack across a callback. Recording is off while a segment replays, so a
// replay never records. Graph edits are recorded only after the first step
// mark; `stepMarks` counts the marks on the undo stack so that the check
// costs nothing.
#include <cstdint>
#include <initializer_list>

#include "qvb/ipl/graph/mha.h"
#include "qvf/base/qvberror.h"
#include "qvb/ipl/graph/mharecord.h"
#include "qvf/osil/oslmem.h"

namespace {

MhaFilter* asFilter(intptr_t v) { return reinterpret_cast<MhaFilter*>(v); }

// On success the caller owns the segment until a push hands it to a stack; on failure out is left
// untouched. The record starts zeroed, so a step mark keeps a null owner and null pointers
// throughout.
DRESULT newSegment(MhaUndoModule* m, int32_t kind, MhaUndoSegment** out) {
  auto* seg = qv::mha::newRecord<MhaUndoSegment>();
  if (!seg) return QVB_E_NO_MEMORY;
  seg->kind = uint16_t(kind);
  if (kind != MHAUR_STEP_MARK) seg->owner = m->owner;
  *out = seg;
  return QVB_OK;
}

// Frees a segment that leaves the module unreplayed, with its custom data:
// through the destroy callback, or directly when there is none.
void discardSegment(MhaUndoModule* m, MhaUndoSegment* seg) {
  // The data is detached before the callback runs, because the destroy callback frees the record
  // itself and nothing may reach it through the segment afterwards. The segment must already be
  // off its stack.
  if (seg->kind == MHAUR_CUSTOM && seg->custom) {
    MhaCustomURData* data = seg->custom;
    seg->custom = nullptr;
    if (data->destroy) data->destroy(m->owner, data);
    else oslmem_free(data);
  }
  oslmem_free(seg);
}

// Popping the undo stack through here keeps stepMarks equal to the marks still stacked. A plain
// util_stackPop would leave the count too high, and graph edits would go on being recorded with no
// mark below them.
MhaUndoSegment* popUndo(MhaUndoModule* m) {
  auto* seg = static_cast<MhaUndoSegment*>(util_stackPop(m->undoStack));
  if (seg && seg->kind == MHAUR_STEP_MARK) --m->stepMarks;
  return seg;
}

// The mark is counted only once the push has succeeded. On failure the segment still belongs to
// the caller.
DRESULT pushUndo(MhaUndoModule* m, MhaUndoSegment* seg) {
  const DRESULT r = util_stackPush(m->undoStack, seg);
  if (r == QVB_OK && seg->kind == MHAUR_STEP_MARK) ++m->stepMarks;
  return r;
}

// Emptying the undo stack also brings stepMarks back to 0, so graph edits go unrecorded again
// until the next step mark.
void purge(MhaUndoModule* m, bool undoStack) {
  for (;;) {
    MhaUndoSegment* seg = undoStack ? popUndo(m)
                                    : static_cast<MhaUndoSegment*>(util_stackPop(m->redoStack));
    if (!seg) return;
    discardSegment(m, seg);  // may purge again (nested): the loop re-reads the stack
  }
}

bool names(const MhaUndoSegment* seg, const MhaStream* stream, const MhaFilter* filter) {
  // This relies on the numbering of the kinds: 1 and 2 are marks and custom segments, and the
  // graph edits start at 3.
  if (seg->kind < MHAUR_CONNECT) return false;  // step marks and custom segments name nothing
  // The object's host counts as well as the recorded stream, because replaying a connection reads
  // object->host to find the stream to connect into. The objects of stacked segments must
  // therefore still be allocated when this runs.
  if (stream && (seg->stream == stream || (seg->object && seg->object->host == stream))) return true;
  if (!filter) return false;
  if (seg->object == filter) return true;
  // Only these two kinds keep a filter pointer in value. For an insert it is a mode such as 2 and
  // for an enable a flag, so comparing those with a pointer would be meaningless.
  return (seg->kind == MHAUR_INSERT_POINT || seg->kind == MHAUR_REMOVE) && asFilter(seg->value) == filter;
}

void dropFrom(util_stack* stack, const MhaStream* stream, const MhaFilter* filter) {
  // Walking from the top down means a removal shifts only entries already visited. Marks and
  // custom segments never match, so stepMarks needs no correction and there is no custom data to
  // release.
  for (int32_t i = util_stackSize(stack) - 1; i >= 0; --i) {
    auto* seg = static_cast<MhaUndoSegment*>(util_stackGetAt(stack, i));
    if (!names(seg, stream, filter)) continue;
    util_stackRemove(stack, seg);
    oslmem_free(seg);
  }
}

// Runs one replay with recording off.
template <class Replay>
DRESULT replayed(MhaUndoModule* m, Replay&& replay) {
  // The former value is restored rather than 0, so a replay started while the module is suspended,
  // or from inside another replay, leaves recording off when it ends.
  const int32_t wasOff = m->off;
  m->off = 1;
  const DRESULT r = replay();
  m->off = wasOff;
  return r;
}

// Exchanges the recorded state with the current one, which lets undo and redo share this code.
// With value 1 and a disabled filter, the filter is enabled and value becomes 0; the next call
// disables it and stores 1. The state has to be read before the change.
DRESULT swapEnabled(MhaUndoSegment* seg) {
  const int32_t before = mha_isEnabled(seg->object);
  const DRESULT r = mha_enableFilter(seg->object, int32_t(seg->value));
  seg->value = before;
  return r;
}

}  // namespace

DRESULT MHAURInit(MhaGraph* owner, MhaUndoModule** out) {
  if (!out) return QVB_E_BAD_ARG;
  *out = nullptr;
  auto* m = qv::mha::newRecord<MhaUndoModule>();
  if (!m) return QVB_E_NO_MEMORY;
  m->owner = owner;
  if (util_stackConstruct(0, &m->undoStack) != QVB_OK ||
      util_stackConstruct(0, &m->redoStack) != QVB_OK) {
    util_stackDestruct(m->undoStack);
    oslmem_free(m);
    return QVB_E_NO_MEMORY;
  }
  *out = m;
  return QVB_OK;
}

void MHAURDestroy(MhaUndoModule* module) {
  if (!module) return;
  for (util_stack* s : {module->undoStack, module->redoStack}) {
    while (void* seg = util_stackPop(s)) oslmem_free(seg);
    util_stackDestruct(s);
  }
  oslmem_free(module);
}

// Suspending keeps both stacks. It is a flag, not a counter: after two suspends a single resume
// turns recording on again.
void MHAURSuspendModule(MhaUndoModule* module) { module->off = 1; }
void MHAURResumeModule(MhaUndoModule* module) { module->off = 0; }

// Unlike a suspend, switching off discards the whole history, running the destroy callbacks of
// custom segments, so switching on later starts from empty stacks.
void MHAUREnableModule(MhaUndoModule* module, int32_t on) {
  if (on) {
    module->off = 0;
    return;
  }
  MHAURPurgeRedoStack(module);
  MHAURPurgeUndoStack(module);
  module->off = 1;
}

DRESULT MHAURAddSegment(MhaUndoModule* module, int32_t kind, MhaStream* stream, MhaFilter* object,
                        intptr_t value) {
  if (!module) return QVB_E_BAD_ARG;
  // An edit that is not recorded still reports success, so callers need not know whether recording
  // is on.
  if (module->off) return QVB_OK;
  if (kind != MHAUR_STEP_MARK && module->stepMarks == 0) return QVB_OK;
  MhaUndoSegment* seg = nullptr;
  DRESULT r = newSegment(module, kind, &seg);
  if (r != QVB_OK) return r;
  if (kind != MHAUR_STEP_MARK) {
    seg->stream = stream;
    seg->object = object;
    seg->value = value;
  }
  // The push comes before the redo purge, so running out of memory leaves the redo stack intact.
  // After the purge the segment must not be touched, since a destroy callback may have dropped it.
  r = pushUndo(module, seg);
  if (r != QVB_OK) {
    oslmem_free(seg);
    return r;
  }
  MHAURPurgeRedoStack(module);
  return QVB_OK;
}

// Custom segments are recorded even before the first step mark, unlike graph edits. The module
// takes over the data only when the segment is pushed; if recording is off or a call fails, the
// data is neither kept nor freed here.
DRESULT MHAURAddCustomSegment(MhaUndoModule* module, MhaCustomURData* data) {
  if (!module || !data) return QVB_E_BAD_ARG;
  if (module->off) return QVB_OK;
  MhaUndoSegment* seg = nullptr;
  DRESULT r = newSegment(module, MHAUR_CUSTOM, &seg);
  if (r != QVB_OK) return r;
  seg->custom = data;
  r = pushUndo(module, seg);
  if (r != QVB_OK) oslmem_free(seg);
  MHAURPurgeRedoStack(module);
  return r;
}

DRESULT MHAURTagUndoStack(MhaUndoModule* module) {
  return MHAURAddSegment(module, MHAUR_STEP_MARK, nullptr, nullptr, 0);
}

// Counts segments, not user steps: one mark followed by two edits gives 3.
int32_t MHAURGetUndoOpCount(MhaUndoModule* module) { return util_stackSize(module->undoStack); }
int32_t MHAURGetRedoOpCount(MhaUndoModule* module) { return util_stackSize(module->redoStack); }

// Reverses one segment that the caller has already popped and still has to free. Custom data is
// consumed here, whatever the callback returns.
DRESULT MHAURUndoSegment(MhaUndoModule* module, MhaUndoSegment* seg) {
  return replayed(module, [&]() -> DRESULT {
    switch (seg->kind) {
      case MHAUR_CUSTOM: {
        MhaCustomURData* data = seg->custom;
        if (!data) return QVB_OK;
        // The record is freed directly after the undo callback, without the destroy callback, so
        // an undo callback must not free it itself.
        seg->custom = nullptr;
        const DRESULT r = data->undo ? data->undo(module->owner, data, 1) : QVB_OK;
        oslmem_free(data);
        return r;
      }
      case MHAUR_CONNECT:
        return mha_disconnectStream(seg->stream);
      case MHAUR_DISCONNECT:
        // The host is looked up at replay time, so the filter must be back in its stream first.
        // Replaying newest first ensures this for a filter removed after the disconnect.
        return mha_connectStream(seg->object->host, seg->object, seg->stream);
      case MHAUR_INSERT_POINT:
        return mha_setInsertPoint(seg->stream, asFilter(seg->value));
      case MHAUR_INSERT:
        return mha_removeFilter(seg->stream, seg->object);
      case MHAUR_REMOVE: {
        // The value is the filter that stood before the removed one, null if it was first. For a
        // stream A, B, C that lost B, the value is A, and B goes back in after A.
        MhaFilter* prev = asFilter(seg->value);
        if (!prev) return mha_insertFilter(seg->stream, seg->object, MHA_INSERT_FIRST);
        // Insertion after a filter works relative to the stream's insert point, so that is
        // borrowed for the call and then put back, keeping the user's own choice.
        MhaFilter* saved = seg->stream->insertPoint;
        seg->stream->insertPoint = prev;  // recording is off: no segment to write
        const DRESULT r = mha_insertFilter(seg->stream, seg->object, MHA_INSERT_AFTER);
        seg->stream->insertPoint = saved;
        return r;
      }
      case MHAUR_ENABLE:
        return swapEnabled(seg);
      default:
        return QVB_OK;  // step marks and unknown kinds
    }
  });
}

DRESULT MHAURRedoSegment(MhaUndoModule* module, MhaUndoSegment* seg) {
  return replayed(module, [&]() -> DRESULT {
    switch (seg->kind) {
      case MHAUR_CUSTOM:
        // The data stays with the segment here, because a redone segment returns to the undo stack
        // and needs it again.
        return seg->custom && seg->custom->redo ? seg->custom->redo(module->owner, seg->custom, 1)
                                                : QVB_OK;
      case MHAUR_CONNECT:
        return mha_connectStream(seg->object->host, seg->object, seg->stream);
      case MHAUR_DISCONNECT:
        return mha_disconnectStream(seg->stream);
      case MHAUR_INSERT_POINT:
        return mha_setInsertPoint(seg->stream, seg->object);
      case MHAUR_INSERT:
        // For an insert the value is the placement mode, so modes 1 and 2 depend on the insert
        // point the stream has at that moment.
        return mha_insertFilter(seg->stream, seg->object, int32_t(seg->value));
      case MHAUR_REMOVE:
        return mha_removeFilter(seg->stream, seg->object);
      case MHAUR_ENABLE:
        return swapEnabled(seg);
      default:
        return QVB_OK;
    }
  });
}

// With a mark, an insert and an enable on the stack, this reverts the enable, then the insert,
// then takes the mark and stops. Without a mark it runs until the stack is empty.
DRESULT MHAURUndoToTag(MhaUndoModule* module) {
  if (!module) return QVB_E_BAD_ARG;
  DRESULT first = QVB_OK;
  while (MhaUndoSegment* seg = popUndo(module)) {
    // The segment is off the stack before its replay, so a callback that purges or drops segments
    // cannot free it under this loop.
    const bool mark = seg->kind == MHAUR_STEP_MARK;
    const DRESULT r = MHAURUndoSegment(module, seg);
    if (first == QVB_OK && r != QVB_OK) first = r;
    oslmem_free(seg);  // the undo path has freed custom data
    if (mark) break;
  }
  return first;
}

DRESULT MHAURRedoStep(MhaUndoModule* module) {
  if (!module) return QVB_E_BAD_ARG;
  auto popRedo = [&] { return static_cast<MhaUndoSegment*>(util_stackPop(module->redoStack)); };
  auto redoOne = [&](MhaUndoSegment* seg) {
    DRESULT r = MHAURRedoSegment(module, seg);
    // Pushed directly rather than through MHAURAddSegment, which would purge the redo stack still
    // being worked through.
    if (r == QVB_OK) r = pushUndo(module, seg);
    if (r != QVB_OK) discardSegment(module, seg);  // a failed redo leaks nothing
    return r;
  };
  if (MhaUndoSegment* seg = popRedo()) {
    const DRESULT r = redoOne(seg);
    if (r != QVB_OK) return r;
  }
  for (;;) {
    // Peeking leaves the next step's mark in place as the boundary. The segment popped before the
    // loop is taken whatever its kind, so a leading mark does not end the step at once.
    auto* top = static_cast<MhaUndoSegment*>(util_stackPeek(module->redoStack));
    if (!top || top->kind == MHAUR_STEP_MARK) return QVB_OK;
    const DRESULT r = redoOne(popRedo());
    if (r != QVB_OK) return r;
  }
}

void MHAURPurgeUndoStack(MhaUndoModule* module) { purge(module, true); }
void MHAURPurgeRedoStack(MhaUndoModule* module) { purge(module, false); }

// Call this while the filter records still exist, since the matching reads them.
void MHAURDropSegmentsOf(MhaUndoModule* module, MhaStream* stream, MhaFilter* filter) {
  if (!module) return;
  dropFrom(module->undoStack, stream, filter);
  dropFrom(module->redoStack, stream, filter);
}

// ---- Hooks of the graph manager ----------------------------------------------

void mha_suspendUR(MhaGraph* graph) { MHAURSuspendModule(graph->undo); }
void mha_resumeUR(MhaGraph* graph) { MHAURResumeModule(graph->undo); }
void mha_enableUndo(MhaGraph* graph) { MHAUREnableModule(graph->undo, 1); }
void mha_disableUndo(MhaGraph* graph) { MHAUREnableModule(graph->undo, 0); }

void mha_purgeURStacks(MhaGraph* graph) {
  MHAURPurgeRedoStack(graph->undo);
  MHAURPurgeUndoStack(graph->undo);
}

DRESULT mha_setUndoStep(MhaGraph* graph) {
  return MHAURAddSegment(graph->undo, MHAUR_STEP_MARK, nullptr, nullptr, 0);
}

DRESULT mha_addCustomUndoOp(MhaGraph* graph, MhaCustomURData* data) {
  return MHAURAddCustomSegment(graph->undo, data);
}

DRESULT mha_createCustomURData(MhaURCallback undo, MhaURCallback redo, MhaURDestroyCallback destroy,
                               uintptr_t word3, uintptr_t word4, uintptr_t word5,
                               MhaCustomURData** out) {
  if (!out) return QVB_E_BAD_ARG;
  *out = nullptr;
  auto* d = qv::mha::newRecord<MhaCustomURData>();
  if (!d) return QVB_E_NO_MEMORY;
  d->undo = undo;
  d->redo = redo;
  d->destroy = destroy;
  d->word3 = word3;
  d->word4 = word4;
  d->word5 = word5;
  *out = d;
  return QVB_OK;
}

// Frees the record alone: the destroy callback is not run, and whatever the caller's words point
// to is left as it is.
void mha_destroyCustomURData(MhaCustomURData* data) { oslmem_free(data); }

// A lone step mark already counts as something to undo.
qvbbool mha_canUndo(MhaGraph* graph) { return util_stackIsEmpty(graph->undo->undoStack) ? 0 : 1; }
DRESULT mha_undo(MhaGraph* graph) { return MHAURUndoToTag(graph->undo); }
qvbbool mha_canRedo(MhaGraph* graph) { return util_stackIsEmpty(graph->undo->redoStack) ? 0 : 1; }
DRESULT mha_redo(MhaGraph* graph) { return MHAURRedoStep(graph->undo); }
