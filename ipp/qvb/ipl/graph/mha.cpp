// The filter-graph manager: streams of MhaFilter records in a tree, their
// edits (each recorded for undo), and the lazy wiring of the engine's pins.
//
// What is hard: the pin links must always match the structure when the
// engine walks them, or a render follows a null input or loops forever. So
// every edit first takes the whole tree's links apart (unwiring cannot fail)
// and the next render wires it again from the streams, then cuts disabled
// nodes out. A tree that did not change keeps `wired` set and is not touched
// again. The root search follows connection points upward, which only ends
// because mha_connectStream refuses cycles and connection points are never
// removed. Edits whose undo record fails are taken back where the design
// says so (insertion, connection); a removal stands.
#include "qvb/ipl/graph/mha.h"

#include <cstring>

#include "qvb/ipl/engine/iplpins.h"
#include "qvf/base/qvberror.h"
#include "qvb/ipl/graph/mharecord.h"
#include "qvf/osil/oslmem.h"

namespace {

// Both tile sizes are powers of two given as exponents: 7 and 4 stand for tiles of 1 << 7 = 128 by
// 1 << 4 = 16.
constexpr int32_t kDefaultLog2TileWidth = 7;
constexpr int32_t kDefaultLog2TileHeight = 4;
constexpr int32_t kDefaultQuality = IPL_ENGINE_QUALITY_BIASED;
constexpr uint32_t kDisabledStackStep = 8;

// These two getters pass the index on unchecked, and callers lean on that: mha_getEndFilter asks
// for index -1 on an empty stream and mha_getNextFilter asks for one past the last filter, both
// expecting null back.
MhaFilter* filterAt(util_stack* s, int32_t i) { return static_cast<MhaFilter*>(util_stackGetAt(s, i)); }
MhaStream* streamAt(util_stack* s, int32_t i) { return static_cast<MhaStream*>(util_stackGetAt(s, i)); }

MhaUndoModule* undoOf(MhaStream* s) { return s && s->graph ? s->graph->undo : nullptr; }

// Recording is optional: a stream without a graph, or a graph without an undo module, gives QVB_OK
// and the edit simply goes unrecorded. The history used is that of s, while stream names the
// stream the segment is about; for connections the two differ.
DRESULT record(MhaStream* s, int32_t kind, MhaStream* stream, MhaFilter* object, intptr_t value) {
  MhaUndoModule* m = undoOf(s);
  return m ? MHAURAddSegment(m, kind, stream, object, value) : QVB_OK;
}

// The root of the tree that holds s.
MhaStream* rootOf(MhaStream* s) {
  while (s->connectionPoint && s->connectionPoint->host) s = s->connectionPoint->host;
  return s;
}

// Each filter drops its pin 0 input and whatever consumer it has at the moment, not the next
// filter in the stack. That matters after trimming: with A, B, C and B disabled, A feeds C
// directly, and this link goes when A drops its consumer. Inputs on higher pins belong to input
// streams and go down with them.
void unwireOwn(MhaStream* s) {
  if (!s->wired) return;
  const int32_t n = util_stackSize(s->filters);
  for (int32_t i = 0; i < n; ++i) mhaDisconnectFilter(filterAt(s->filters, i), 0);
  s->wired = 0;
}

// Depth first through the input streams. The last check catches an end filter that still feeds its
// connection point although its stream was not marked wired, in which case unwireOwn returned
// without touching it.
void unwireInputs(MhaStream* s) {
  const int32_t n = util_stackSize(s->inputStreams);
  for (int32_t i = 0; i < n; ++i) {
    MhaStream* in = streamAt(s->inputStreams, i);
    unwireOwn(in);
    unwireInputs(in);
    MhaFilter* end = mha_getEndFilter(in);
    MhaFilter* cp = in->connectionPoint;
    if (end && cp && end->ipl->consumer == cp->ipl) ipl_disconnectPins(end->ipl, cp->ipl);
  }
}

// Takes the pin links of the tree that holds s apart.
void unwireTree(MhaStream* s) {
  // Null is accepted because mha_enableFilter passes the host of a filter that may be in no
  // stream.
  if (!s) return;
  MhaStream* root = rootOf(s);
  unwireOwn(root);
  unwireInputs(root);
}

// Links each filter to its predecessor on pin 0 and collects disabled nodes on the way. Disabled
// filters are wired like the others at first; mhaTrimDisabledFilters needs those links to find
// what to join around them. On failure the flag stays 0 although some links may exist, which
// wireTree cleans up.
DRESULT wireOwn(MhaStream* s, util_stack* disabled) {
  if (s->wired) return QVB_OK;
  const int32_t n = util_stackSize(s->filters);
  for (int32_t i = 0; i < n; ++i) {
    MhaFilter* f = filterAt(s->filters, i);
    if (!mha_isEnabled(f)) {
      const DRESULT r = util_stackPush(disabled, f->ipl);
      if (r != QVB_OK) return r;
    }
    // The first filter has no predecessor here; if it has inputs, wireInputs supplies them from
    // the input streams.
    if (i == 0) continue;
    IPLFilter* prev = filterAt(s->filters, i - 1)->ipl;
    IPLFilter* node = f->ipl;
    // A leftover input on pin 0 would keep the predecessor from taking that pin, so it is cut
    // first. An already correct link is kept.
    IPLFilter* in0 = ipl_getFilterOnPin(node, 0);
    if (in0 && in0 != prev) ipl_disconnectPins(in0, node);
    if (!ipl_isConnectedOnPin(prev, node, 0)) {
      const DRESULT r = ipl_connectPins(prev, node, 0);
      if (r != QVB_OK) return r;
    }
  }
  s->wired = 1;
  return QVB_OK;
}

// Must run after wireOwn on s: the chain of s needs pin 0 of every filter but the first, and an
// input stream takes the first free pin. In the other order an input stream could occupy the pin
// meant for the predecessor. An empty input stream has no end filter and is skipped.
DRESULT wireInputs(MhaStream* s, util_stack* disabled) {
  const int32_t n = util_stackSize(s->inputStreams);
  for (int32_t i = 0; i < n; ++i) {
    MhaStream* in = streamAt(s->inputStreams, i);
    DRESULT r = wireOwn(in, disabled);
    if (r == QVB_OK) r = wireInputs(in, disabled);
    if (r != QVB_OK) return r;
    MhaFilter* end = mha_getEndFilter(in);
    if (!end || end->ipl->consumer == in->connectionPoint->ipl) continue;
    const int32_t pin = ipl_getFirstFreePin(in->connectionPoint->ipl);
    if (pin < 0) return QVB_E_WRONG_STATE;  // the connection point has no free pin
    r = ipl_connectPins(end->ipl, in->connectionPoint->ipl, pin);
    if (r != QVB_OK) return r;
  }
  return QVB_OK;
}

void markWired(MhaStream* s) {
  s->wired = 1;
  const int32_t n = util_stackSize(s->inputStreams);
  for (int32_t i = 0; i < n; ++i) markWired(streamAt(s->inputStreams, i));
}

// Wires the tree that holds s when s is unwired. A failure leaves the tree
// unwired.
DRESULT wireTree(MhaStream* s) {
  // One flag can answer for the whole tree because edits unwire from the root down and this
  // function wires from the root down, so the streams of a tree change state together.
  if (s->wired) return QVB_OK;
  MhaStream* root = rootOf(s);
  util_stack* disabled = nullptr;
  DRESULT r = util_stackConstruct(kDisabledStackStep, &disabled);
  if (r != QVB_OK) return r;
  r = wireOwn(root, disabled);
  if (r == QVB_OK) r = wireInputs(root, disabled);
  MhaFilter* end = mha_getEndFilter(root);
  // Trimming waits until both steps are done, since the stack must hold the disabled nodes of all
  // streams and the walk from the end filter follows finished links.
  if (r == QVB_OK && end) r = mhaTrimDisabledFilters(end->ipl, disabled);
  util_stackDestruct(disabled);
  if (r != QVB_OK) {
    // A half-wired tree: mark every stream wired so that unwiring takes every
    // link down, and the next call starts again from a clean state.
    markWired(root);
    unwireTree(root);
  }
  return r;
}

// Insert point as modes 1 and 2 see it: a point outside the stream is none.
int32_t insertPointIndex(MhaStream* s) {
  // Located by address only: a foreign point is never dereferenced.
  return s->insertPoint ? util_stackLocate(s->filters, s->insertPoint) : -1;
}

// After f left s: the insert point moves to the end filter when it was f.
void repairInsertPoint(MhaStream* s, MhaFilter* f) {
  if (s->insertPoint == f) s->insertPoint = mha_getEndFilter(s);
}

// Bypass of one node of the disabled stack, seen after its pin lastPin.
DRESULT bypassIfDisabled(IPLFilter* node, int32_t lastPin, util_stack* disabled) {
  // Being on the stack means disabled and not yet bypassed. The node is taken off below, so the
  // second call from mhaTrimDisabledFilters for the same node does nothing.
  if (util_stackLocate(disabled, node) < 0) return QVB_OK;
  IPLFilter* up = lastPin >= 0 ? ipl_getFilterOnPin(node, lastPin) : nullptr;
  IPLFilter* consumer = node->consumer;
  // Both links go before the new one is made: the consumer's pin has to be free when
  // ipl_getFirstFreePin looks for one. For A, B, C with B disabled, A-B and B-C are cut and A is
  // then connected to C. A node without an input or without a consumer is only detached.
  if (up) ipl_disconnectPins(up, node);
  if (consumer) ipl_disconnectPins(node, consumer);
  util_stackRemove(disabled, node);
  if (up && consumer) {
    const int32_t pin = ipl_getFirstFreePin(consumer);
    if (pin < 0) return QVB_E_WRONG_STATE;
    return ipl_connectPins(up, consumer, pin);
  }
  return QVB_OK;
}

}  // namespace

// ---- Graph ------------------------------------------------------------------

DRESULT mha_init(MhaGraph** out) {
  if (!out) return QVB_E_BAD_ARG;
  *out = nullptr;
  auto* g = qv::mha::newRecord<MhaGraph>();
  if (!g) return QVB_E_NO_MEMORY;
  DRESULT r = ipl_createEngine(&g->engine);
  if (r == QVB_OK) r = MHAURInit(g, &g->undo);
  if (r != QVB_OK) {
    ipl_destroyEngine(g->engine);
    oslmem_free(g);
    return r;
  }
  *out = g;
  return QVB_OK;
}

// Streams and filters are not freed here and have to be destroyed earlier, because
// mha_destroyStream and mha_destroyFilter still reach the undo module through their graph pointer.
void mha_destroy(MhaGraph* graph) {
  if (!graph) return;
  mha_purgeURStacks(graph);
  MHAURDestroy(graph->undo);
  ipl_destroyEngine(graph->engine);
  oslmem_free(graph);
}

// ---- Streams ----------------------------------------------------------------

DRESULT mha_createStream(MhaGraph* graph, MhaStream** out) {
  if (!out) return QVB_E_BAD_ARG;
  *out = nullptr;
  auto* s = qv::mha::newRecord<MhaStream>();
  if (!s) return QVB_E_NO_MEMORY;
  s->graph = graph;
  mha_setRenderOptions(s, kDefaultLog2TileWidth, kDefaultLog2TileHeight, kDefaultQuality);
  DRESULT r = util_stackConstruct(0, &s->filters);
  if (r == QVB_OK) r = util_stackConstruct(0, &s->inputStreams);
  if (r != QVB_OK) {
    util_stackDestruct(s->filters);
    oslmem_free(s);
    return r;
  }
  *out = s;
  return QVB_OK;
}

// Frees the record and its two stacks, not the filters in them. Filters keep their host pointer,
// which mha_destroyFilter follows, so they should be removed or destroyed first, for instance with
// mha_destroyAllFilters. Undo segments naming the stream are dropped before the memory goes, so
// that no later undo step reaches it.
void mha_destroyStream(MhaStream* stream) {
  if (!stream) return;
  if (MhaUndoModule* m = undoOf(stream)) MHAURDropSegmentsOf(m, stream, nullptr);
  util_stackDestruct(stream->filters);
  util_stackDestruct(stream->inputStreams);
  oslmem_free(stream);
}

void mha_setRenderOptions(MhaStream* stream, int32_t log2TileWidth, int32_t log2TileHeight,
                          int32_t quality) {
  stream->log2TileWidth = log2TileWidth;
  stream->log2TileHeight = log2TileHeight;
  stream->quality = quality;
}

MhaFilter* mha_getInsertPoint(MhaStream* stream) { return stream->insertPoint; }
MhaFilter* mha_getStartFilter(MhaStream* stream) { return filterAt(stream->filters, 0); }
MhaFilter* mha_getEndFilter(MhaStream* stream) {
  return filterAt(stream->filters, util_stackSize(stream->filters) - 1);
}
int32_t mha_getFilterCount(MhaStream* stream) { return util_stackSize(stream->filters); }
qvbbool mha_streamIsEmpty(MhaStream* stream) { return util_stackIsEmpty(stream->filters); }
int32_t mha_getStreamConnectionCount(MhaStream* stream) { return util_stackSize(stream->inputStreams); }
MhaStream* mha_getInputStream(MhaStream* stream, int32_t index) {
  return streamAt(stream->inputStreams, index);
}
qvbbool mha_streamIsConnected(MhaStream* stream) { return stream->connectionPoint ? 1 : 0; }

// The filter is stored without a membership check; mha_insertFilter treats a point that is not in
// the stream as no point at all. The old point is the undo value. If recording fails, the error is
// returned but the new point stays.
DRESULT mha_setInsertPoint(MhaStream* stream, MhaFilter* filter) {
  if (!stream) return QVB_E_BAD_ARG;
  MhaFilter* old = stream->insertPoint;
  stream->insertPoint = filter;
  return record(stream, MHAUR_INSERT_POINT, stream, filter, reinterpret_cast<intptr_t>(old));
}

// Hangs the output of input onto a filter of host. An input stream can have one connection point
// at a time, while a filter can serve several streams.
DRESULT mha_connectStream(MhaStream* host, MhaFilter* filter, MhaStream* input) {
  if (!host || !filter || !input) return QVB_E_BAD_ARG;
  if (input->connectionPoint || filter->host != host) return QVB_E_WRONG_STATE;
  // The input must not be host nor lie above it: the root search would loop.
  for (MhaStream* s = host; s; s = s->connectionPoint ? s->connectionPoint->host : nullptr)
    if (s == input) return QVB_E_WRONG_STATE;
  // Before the link is made these are two separate trees with their own roots, so each is unwired
  // on its own.
  unwireTree(host);
  unwireTree(input);
  mhaSetConnectionPoint(input, filter);
  DRESULT r = util_stackPush(host->inputStreams, input);
  if (r != QVB_OK) {
    mhaRemoveConnectionPoint(input);
    return r;
  }
  r = record(host, MHAUR_CONNECT, input, filter, 0);
  if (r != QVB_OK) {
    // The pop takes off exactly the input pushed above, since nothing else was pushed in between.
    util_stackPop(host->inputStreams);
    mhaRemoveConnectionPoint(input);
  }
  return r;
}

// Attaches to the first filter of host. An empty host has none, so mha_connectStream gets null and
// answers QVB_E_BAD_ARG.
DRESULT mha_appendStream(MhaStream* input, MhaStream* host) {
  if (!host) return QVB_E_BAD_ARG;
  return mha_connectStream(host, mha_getStartFilter(host), input);
}

DRESULT mha_disconnectStream(MhaStream* input) {
  if (!input) return QVB_E_BAD_ARG;
  MhaFilter* cp = input->connectionPoint;
  if (!cp || !cp->host) return QVB_E_WRONG_STATE;
  MhaStream* host = cp->host;
  // Unwiring comes first because it finds input through the inputStreams of host; once taken off
  // that stack, the input's links would be out of reach. cp and host were read beforehand, as
  // mhaRemoveConnectionPoint clears the pointer. A failed record does not bring the connection
  // back.
  unwireTree(host);
  util_stackRemove(host->inputStreams, input);
  mhaRemoveConnectionPoint(input);
  return record(host, MHAUR_DISCONNECT, input, cp, 0);
}

// ---- Filters ----------------------------------------------------------------

namespace {

// The node gets the record as its aux data, a pointer back from engine to graph. A non-null owned
// is the node that mha_destroyFilter will destruct.
void wrap(MhaFilter* f, IPLFilter* node, IPLFilter* owned) {
  f->ipl = node;
  f->owned = owned;
  node->SetAuxData(node, f);
}

}  // namespace

// The record owns the node that construct returns. The unnamed integer argument is not used.
DRESULT mha_createFilterDirect(MhaGraph* graph, IplConstructFn construct, int32_t, MhaFilter** out) {
  if (!out || !construct) return QVB_E_BAD_ARG;
  *out = nullptr;
  auto* f = qv::mha::newRecord<MhaFilter>();
  if (!f) return QVB_E_NO_MEMORY;
  IPLFilter* node = construct();
  if (!node) {
    oslmem_free(f);
    return QVB_E_NO_MEMORY;
  }
  wrap(f, node, node);
  f->graph = graph;
  *out = f;
  return QVB_OK;
}

// The node stays the caller's: owned is null, so mha_destroyFilter frees only the record. The
// record has no graph until mha_insertFilter gives it that of its stream.
DRESULT mha_createFilterFromIplfilter(IPLFilter* node, MhaFilter** out) {
  if (!out || !node) return QVB_E_BAD_ARG;
  *out = nullptr;
  auto* f = qv::mha::newRecord<MhaFilter>();
  if (!f) return QVB_E_NO_MEMORY;
  wrap(f, node, nullptr);
  *out = f;
  return QVB_OK;
}

// A connection point is refused and stays alive, because input streams still point at it. For a
// filter inside a stream the removal comes first, which takes its pin links down before the node
// is destructed, and then the graph's whole history is purged. A filter outside any stream loses
// only the segments that name it.
DRESULT mha_destroyFilter(MhaFilter* filter) {
  if (!filter) return QVB_OK;
  if (mhaFilterIsConnectionPoint(filter)) return QVB_E_WRONG_STATE;
  if (MhaStream* host = filter->host) {
    const DRESULT r = mha_removeFilter(host, filter);
    if (r != QVB_OK && r != QVB_E_NO_MEMORY) return r;  // 6: the removal stood
    if (host->graph) mha_purgeURStacks(host->graph);
  } else if (filter->graph) {
    // Removed earlier: segments of earlier steps may still name it.
    MHAURDropSegmentsOf(filter->graph->undo, nullptr, filter);
  }
  if (filter->owned) filter->owned->Destruct(filter->owned);
  oslmem_free(filter);
  return QVB_OK;
}

// The insert point itself does not move. With the point at index 2, MHA_INSERT_BEFORE gives index
// 2 and MHA_INSERT_AFTER gives 3; without a valid point both fall back to 0, as does
// MHA_INSERT_FIRST. A filter can be in one stream at a time, so one that has a host is refused.
DRESULT mha_insertFilter(MhaStream* stream, MhaFilter* filter, int32_t mode) {
  if (!stream || !filter) return QVB_E_BAD_ARG;
  if (filter->host) return QVB_E_WRONG_STATE;
  unwireTree(stream);
  const int32_t ip = insertPointIndex(stream);
  int32_t index = 0;
  if (mode == MHA_INSERT_BEFORE && ip >= 0) index = ip;
  else if (mode == MHA_INSERT_AFTER && ip >= 0) index = ip + 1;
  else if (mode == MHA_INSERT_LAST) index = util_stackSize(stream->filters);
  DRESULT r = util_stackInsertAt(stream->filters, index, filter);
  if (r != QVB_OK) return r;
  filter->host = stream;
  // Kept after removal too: mha_destroyFilter uses this pointer to find the undo segments of a
  // filter that no longer has a host.
  if (!filter->graph) filter->graph = stream->graph;
  r = record(stream, MHAUR_INSERT, stream, filter, mode);
  if (r != QVB_OK) {
    unwireTree(stream);
    util_stackRemove(stream->filters, filter);
    filter->host = nullptr;
    repairInsertPoint(stream, filter);
  }
  return r;
}

DRESULT mha_removeFilter(MhaStream* stream, MhaFilter* filter) {
  if (!stream || !filter) return QVB_E_BAD_ARG;
  const int32_t index = util_stackLocate(stream->filters, filter);
  if (index < 0) return QVB_E_NOT_FOUND;
  if (mhaFilterIsConnectionPoint(filter)) return QVB_E_WRONG_STATE;
  // Has to precede the removal, as unwireOwn visits only filters still in the stack; a filter
  // taken out earlier would keep its pin links.
  unwireTree(stream);
  // The predecessor is the undo value and must be read while the index is still valid. Null means
  // the filter was the first.
  MhaFilter* prev = index > 0 ? filterAt(stream->filters, index - 1) : nullptr;
  util_stackRemove(stream->filters, filter);
  filter->host = nullptr;
  repairInsertPoint(stream, filter);
  return record(stream, MHAUR_REMOVE, stream, filter, reinterpret_cast<intptr_t>(prev));
}

// Works from the end backwards. A failed undo record does not stop it, since that removal has
// taken effect; a connection point does, and the filters before it stay in the stream. The result
// is that of the last removal tried.
DRESULT mha_removeAllFilters(MhaStream* stream) {
  if (!stream) return QVB_E_BAD_ARG;
  DRESULT r = QVB_OK;
  while (!mha_streamIsEmpty(stream)) {
    r = mha_removeFilter(stream, mha_getEndFilter(stream));
    if (r != QVB_OK && r != QVB_E_NO_MEMORY) break;
  }
  return r;
}

// Removing before destroying is deliberate in its effect: mha_destroyFilter then finds no host and
// drops only this filter's undo segments, where a filter still in the stream would cost the graph
// its whole history.
DRESULT mha_destroyAllFilters(MhaStream* stream) {
  if (!stream) return QVB_E_BAD_ARG;
  while (!mha_streamIsEmpty(stream)) {
    MhaFilter* end = mha_getEndFilter(stream);
    const DRESULT r = mha_removeFilter(stream, end);
    if (r != QVB_OK && r != QVB_E_NO_MEMORY) return r;
    mha_destroyFilter(end);
  }
  return QVB_OK;
}

// Built from recorded edits so that it can be undone step by step. The new filter is placed
// relative to a neighbour: in A, B, C, replacing B anchors on A and inserts after it, replacing A
// anchors on B and inserts before it. A sole filter has no anchor, and the new one goes in first.
// Later steps run even when a record fails; the first error is returned.
DRESULT mha_replaceFilter(MhaFilter* oldFilter, MhaFilter* newFilter) {
  if (!oldFilter || !newFilter) return QVB_E_BAD_ARG;
  MhaStream* h = oldFilter->host;
  if (!h) return QVB_E_NOT_FOUND;
  if (newFilter->host || mhaFilterIsConnectionPoint(oldFilter)) return QVB_E_WRONG_STATE;
  unwireTree(h);
  const int32_t index = util_stackLocate(h->filters, oldFilter);
  MhaFilter* anchor = nullptr;
  int32_t mode = MHA_INSERT_AFTER;
  if (index > 0) {
    anchor = filterAt(h->filters, index - 1);
  } else if (util_stackSize(h->filters) > 1) {
    anchor = filterAt(h->filters, 1);
    mode = MHA_INSERT_BEFORE;
  }
  // When oldFilter is the insert point, the point first moves to the anchor
  // and ends on newFilter, each move recorded, so that undo puts it back.
  MhaFilter* saved = h->insertPoint;
  const bool wasInsertPoint = saved == oldFilter;
  // An anchor works only as the insert point, since mha_insertFilter looks nowhere else, so the
  // point moves even when it was on some other filter and is put back at the end.
  const bool movePoint = anchor || wasInsertPoint;
  DRESULT first = movePoint ? mha_setInsertPoint(h, anchor) : QVB_OK;
  DRESULT r = mha_removeFilter(h, oldFilter);  // cannot be refused: checked above
  if (first == QVB_OK) first = r;
  r = mha_insertFilter(h, newFilter, anchor ? mode : MHA_INSERT_FIRST);
  if (first == QVB_OK) first = r;
  if (movePoint) {
    MhaFilter* point = saved;
    // newFilter has no host when its insertion failed; the point then falls back to the end
    // filter, which is null for an emptied stream.
    if (wasInsertPoint) point = newFilter->host == h ? newFilter : mha_getEndFilter(h);
    r = mha_setInsertPoint(h, point);
    if (first == QVB_OK) first = r;
  }
  return first;
}

DRESULT mha_replaceEndFilter(MhaStream* stream, MhaFilter* filter) {
  if (!stream) return QVB_E_BAD_ARG;
  if (mha_streamIsEmpty(stream)) return mha_insertFilter(stream, filter, MHA_INSERT_LAST);
  return mha_replaceFilter(mha_getEndFilter(stream), filter);
}

// The tree is unwired even when the state does not change, so the next render collects the
// disabled nodes afresh. The undo value is the state before the call, 1 for enabled. A filter
// outside any stream changes state without a record.
DRESULT mha_enableFilter(MhaFilter* filter, int32_t enable) {
  if (!filter) return QVB_E_BAD_ARG;
  const int32_t before = mha_isEnabled(filter);
  unwireTree(filter->host);
  if (enable) mhaUnsetFilterState(filter, MHA_FILTER_DISABLED);
  else mhaSetFilterState(filter, MHA_FILTER_DISABLED);
  if (!filter->host) return QVB_OK;
  return record(filter->host, MHAUR_ENABLE, filter->host, filter, before);
}

qvbbool mha_isEnabled(MhaFilter* filter) { return (filter->state & MHA_FILTER_DISABLED) ? 0 : 1; }
void mhaSetFilterState(MhaFilter* filter, uint32_t bits) { filter->state |= bits; }
void mhaUnsetFilterState(MhaFilter* filter, uint32_t bits) { filter->state &= ~bits; }
uint32_t mhaFilterHasState(MhaFilter* filter, uint32_t bits) { return filter->state & bits; }

MhaFilter* mha_getPreviousFilter(MhaFilter* filter) {
  if (!filter || !filter->host) return nullptr;
  const int32_t i = util_stackLocate(filter->host->filters, filter);
  return i > 0 ? filterAt(filter->host->filters, i - 1) : nullptr;
}

MhaFilter* mha_getNextFilter(MhaFilter* filter) {
  if (!filter || !filter->host) return nullptr;
  const int32_t i = util_stackLocate(filter->host->filters, filter);
  return i >= 0 ? filterAt(filter->host->filters, i + 1) : nullptr;
}

MhaStream* mha_getHostStream(MhaFilter* filter) { return filter->host; }
qvbbool mha_isMemberOfStream(MhaStream* stream, MhaFilter* filter) {
  return filter && stream && filter->host == stream ? 1 : 0;
}
IPLFilter* mha_getIPLFilter(MhaFilter* filter) { return filter->ipl; }
MhaGraph* mha_getStreamEnvironment(MhaStream* stream) { return stream->graph; }

// ---- Pass-throughs ----------------------------------------------------------

int32_t mha_getFilterType(MhaFilter* filter) { return ipl_getFilterType(filter->ipl); }
uint32_t mha_getTypeID(MhaFilter* filter) { return filter->ipl->GetTypeID(filter->ipl); }

// Negative results of the node count as success here; zero and positive codes are passed on.
DRESULT mha_setParams(MhaFilter* filter, const void* params) {
  const DRESULT r = filter->ipl->SetParams(filter->ipl, params);
  return r < 0 ? QVB_OK : r;
}

DRESULT mha_getParams(MhaFilter* filter, void** a, void* b) {
  return filter->ipl->GetParams(filter->ipl, a, b);
}

void* mha_getFilterData(MhaFilter* filter, void* a, void* b) {
  return filter->ipl->GetData(filter->ipl, a, b);
}

DRESULT mha_getViewport(MhaFilter* filter, DTRect* out) {
  if (!filter || !out) return QVB_E_BAD_ARG;
  *out = filter->ipl->viewport;
  return QVB_OK;
}

DRESULT mha_setBackgroundColor(MhaFilter* filter, const uint8_t* argb) {
  return filter->ipl->SetBackgroundColor(filter->ipl, argb);
}

DRESULT mha_getSourceRenderResult(MhaFilter* filter) {
  return filter->ipl->GetSourceRenderResult(filter->ipl);
}

// Index 1 is the name and 2 to 4 are metaText[0] to metaText[2]. An index outside 1 to 4 leaves
// the buffer untouched, while a text that is null gives an empty string.
char* mha_getFilterMetaInfo(MhaFilter* filter, int32_t index, char* buffer, uint32_t size) {
  if (!filter || !buffer || size == 0 || index < 1 || index > 4) return buffer;
  const IPLFilter* meta = filter->ipl->GetMetaInfo(filter->ipl);
  const char* text = meta ? (index == 1 ? meta->name : meta->metaText[index - 2]) : nullptr;
  if (!text) {
    buffer[0] = '\0';
    return buffer;
  }
  const size_t len = std::strlen(text);
  std::memcpy(buffer, text, len < size ? len + 1 : size);
  return buffer;
}

// ---- Connection points and pins ---------------------------------------------

MhaFilter* mhaGetConnectionPoint(MhaStream* stream) { return stream->connectionPoint; }

// Counts the streams hanging on a filter. The count of a previous connection point is not lowered,
// so the stream must have none when this is called; mha_connectStream checks that.
void mhaSetConnectionPoint(MhaStream* stream, MhaFilter* filter) {
  stream->connectionPoint = filter;
  if (filter) ++filter->connections;
}

void mhaRemoveConnectionPoint(MhaStream* stream) {
  if (stream->connectionPoint) --stream->connectionPoint->connections;
  stream->connectionPoint = nullptr;
  stream->relayedConnectionPoint = nullptr;
}

// A positive count blocks removal, replacement and destruction of the filter, which keeps the
// connectionPoint pointers of its input streams and the upward root search valid.
qvbbool mhaFilterIsConnectionPoint(MhaFilter* filter) { return filter->connections > 0 ? 1 : 0; }

// Searches downstream from the connection point for the first enabled filter. With the point on a
// disabled B followed by an enabled C, the result is C; when no enabled filter follows, it is
// null.
void mhaRelayConnectionPoint(MhaStream* stream) {
  stream->relayedConnectionPoint = nullptr;
  for (MhaFilter* f = stream->connectionPoint; f; f = mha_getNextFilter(f))
    if (mha_isEnabled(f)) {
      stream->relayedConnectionPoint = f;
      return;
    }
}

MhaFilter* mhaGetValidConnectionPoint(MhaStream* stream) {
  if (stream->relayedConnectionPoint) return stream->relayedConnectionPoint;
  MhaFilter* cp = stream->connectionPoint;
  return cp && mha_isEnabled(cp) ? cp : nullptr;
}

DRESULT mhaConnectFilters(MhaFilter* a, MhaFilter* b, int32_t pin) {
  return ipl_connectPins(a->ipl, b->ipl, pin);
}

void mhaDisconnectFilters(MhaFilter* a, MhaFilter* b) { ipl_disconnectPins(a->ipl, b->ipl); }

// A negative pin means all input pins, otherwise only the given one. The link to the consumer is
// cut in either case.
void mhaDisconnectFilter(MhaFilter* filter, int32_t pin) {
  IPLFilter* node = filter->ipl;
  for (int32_t p = 0; p < IPL_MAX_INPUT_PINS; ++p) {
    if (pin >= 0 && p != pin) continue;
    if (IPLFilter* in = ipl_getFilterOnPin(node, p)) ipl_disconnectPins(in, node);
  }
  if (node->consumer) ipl_disconnectPins(node, node->consumer);
}

// Goes upstream on pin 0 before handling the node itself, so runs of disabled nodes collapse one
// by one: in A, B, C, D with B and C disabled, B is bypassed first and A feeds C, then C is
// bypassed and A feeds D. The recursion can thus change what sits on pin 0, which is why
// bypassIfDisabled gets the pin number and reads the filter again.
DRESULT mhaTrimDisabledFilters(IPLFilter* node, util_stack* disabled) {
  if (util_stackIsEmpty(disabled)) return QVB_OK;
  int32_t lastPin = -1;
  if (IPLFilter* in = ipl_getFilterOnPin(node, 0)) {
    const DRESULT r = mhaTrimDisabledFilters(in, disabled);
    if (r != QVB_OK) return r;
    lastPin = 0;
  }
  DRESULT r = bypassIfDisabled(node, lastPin, disabled);
  if (r != QVB_OK) return r;
  if (IPLFilter* in = ipl_getFilterOnPin(node, 1)) {
    r = mhaTrimDisabledFilters(in, disabled);
    if (r == QVB_OK) r = bypassIfDisabled(node, 1, disabled);
  }
  return r;
}

// ---- Rendering ----------------------------------------------------------------

DRESULT mha_updateScales(MhaStream* stream) {
  if (!stream) return QVB_E_BAD_ARG;
  const DRESULT r = wireTree(stream);
  if (r != QVB_OK) return r;
  MhaFilter* end = mha_getEndFilter(stream);
  return ipl_runScalingLogic(stream->graph->engine, end ? end->ipl : nullptr);
}

DRESULT mha_getRenderBlockCount(MhaStream* stream, uint32_t* count) {
  if (!stream) return QVB_E_BAD_ARG;
  const DRESULT r = wireTree(stream);
  if (r != QVB_OK) return r;
  MhaFilter* end = mha_getEndFilter(stream);
  return ipl_getBlockCount(stream->graph->engine, end ? end->ipl : nullptr,
                           uint32_t(stream->log2TileWidth), uint32_t(stream->log2TileHeight),
                           stream->quality, count);
}

DRESULT mha_renderBegin(MhaStream* stream) {
  if (!stream) return QVB_E_BAD_ARG;
  DRESULT r = wireTree(stream);
  if (r != QVB_OK) return r;
  IplEngine* engine = stream->graph->engine;
  ipl_setBackgroundColor(engine, stream->background);
  MhaFilter* end = mha_getEndFilter(stream);
  r = ipl_renderBegin(engine, end ? end->ipl : nullptr, uint32_t(stream->log2TileWidth),
                      uint32_t(stream->log2TileHeight), stream->quality);
  // Set only after a successful begin, so mha_renderAbort does not end a render that never
  // started.
  if (r == QVB_OK) stream->rendering = 1;
  return r;
}

// Any result but QVB_IPL_MORE_BLOCKS finishes the render, errors included, so the caller must not
// end it again. An error from the block wins over one from ipl_renderEnd.
DRESULT mha_renderBlock(MhaStream* stream) {
  if (!stream) return QVB_E_BAD_ARG;
  IplEngine* engine = stream->graph->engine;
  const DRESULT r = ipl_renderBlock(engine);
  if (r == QVB_IPL_MORE_BLOCKS) return r;
  const DRESULT end = ipl_renderEnd(engine);
  stream->rendering = 0;
  return r == QVB_OK ? end : r;
}

DRESULT mha_renderAbort(MhaStream* stream) {
  if (!stream) return QVB_E_BAD_ARG;
  if (!stream->rendering) return QVB_OK;
  stream->rendering = 0;
  return ipl_renderEnd(stream->graph->engine);
}

DRESULT mha_render(MhaStream* stream) {
  DRESULT r = mha_renderBegin(stream);
  if (r != QVB_OK) return r;
  // No end call is needed after the loop, because mha_renderBlock has already ended the render
  // when it returns anything else.
  do r = mha_renderBlock(stream);
  while (r == QVB_IPL_MORE_BLOCKS);
  return r;
}

DRESULT mha_transformCoordinate(MhaGraph* graph, MhaFilter* a, MhaFilter* b, const IplPoint* in,
                                IplPoint* out) {
  // Both filters need a host: it leads to the tree to wire, and a being in its stream ensures that
  // the end filter read below exists.
  if (!graph || !a || !b || !a->host || !b->host) return QVB_E_BAD_ARG;
  DRESULT r = wireTree(b->host);
  if (r == QVB_OK) r = wireTree(a->host);
  if (r != QVB_OK) return r;
  return ipl_transformCoordinate(graph->engine, mha_getEndFilter(a->host)->ipl, a->ipl, b->ipl, in,
                                 out);
}
