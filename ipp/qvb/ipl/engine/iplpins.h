/* Pins and wiring: the links that make IPLFilter nodes a tree whose root is
 * a sink. Every node has at most one consumer and up to two input pins.
 *
 * Invariant of a connected pair (producer P on pin k of consumer N):
 * N.inputs[k] == P, P.consumer == N, P.pinIndex == k and
 * P.consumerPin == &N.pins[k]. ipl_connectPins is the only function that
 * makes a link and refuses any that would break the invariant or close a
 * cycle; the engine's traversals follow the links without checking them. */
#ifndef QV_IPLPINS_H
#define QV_IPLPINS_H

#include "qvb/ipl/engine/iplfilter.h"

QV_BEGIN_DECLS

/* Connects producer's output to consumer's input pin and sets
 * IPL_FLAG_CHANGED on both. -255; 3 for a null node or a pin outside
 * 0 .. numInputPins - 1 (the -1 of a full node included); 8 for an occupied
 * pin, a producer that still has a consumer, or a link that would close a
 * cycle (the consumer lies downstream of the producer). Nothing is written
 * on a refusal. */
QV_API DRESULT ipl_connectPins(IPLFilter* producer, IPLFilter* consumer, int32_t pin);
/* Clears the lowest pin of consumer that holds producer, and the producer's
 * consumer, consumerPin and pinIndex (-1) when consumer is its consumer. */
QV_API void ipl_disconnectPins(IPLFilter* producer, IPLFilter* consumer);
/* Disconnects the node from its consumer and from every input it feeds. */
QV_API void ipl_disconnectFilter(IPLFilter* node);
/* Takes the whole connected graph apart; every node reached gets
 * IPL_FLAG_CHANGED. */
QV_API void ipl_disconnectAllFilters(IPLFilter* node);
/* The lowest empty pin below numInputPins; -1 when none. */
QV_API int32_t ipl_getFirstFreePin(const IPLFilter* node);
/* inputs[pin]; null for a pin outside the record. */
QV_API IPLFilter* ipl_getFilterOnPin(const IPLFilter* node, int32_t pin);
QV_API int32_t ipl_getNumInputPins(const IPLFilter* node);
/* pinIndex: the consumer pin this node feeds, -1 when unconnected. */
QV_API int32_t ipl_getConnectionPin(const IPLFilter* node);
/* 1 when other is node's consumer. */
QV_API qvbbool ipl_isConnected(const IPLFilter* node, const IPLFilter* other);
QV_API qvbbool ipl_areConnected(const IPLFilter* node, const IPLFilter* other);
/* 1 when consumer's inputs[pin] is producer. */
QV_API qvbbool ipl_isConnectedOnPin(const IPLFilter* producer, const IPLFilter* consumer,
                                    int32_t pin);
/* kind: 1 source, 2 filter, 3 sink. */
QV_API int32_t ipl_getFilterType(const IPLFilter* node);
/* 1 when the node has no input pins, or some input leads to such a node. */
QV_API qvbbool ipl_isConnectedToSource(const IPLFilter* node);
/* 1 when the graph below the node is complete: every pin below numInputPins
 * holds a node whose consumer is this node and which is complete itself; a
 * source or a node without pins is complete. */
QV_API qvbbool ipl_checkFilterInputs(const IPLFilter* node);
/* ipl_checkFilterInputs of the root: a graph rejected here is not rendered. */
QV_API qvbbool ipl_checkGraph(const IPLFilter* root);

QV_END_DECLS

#endif
