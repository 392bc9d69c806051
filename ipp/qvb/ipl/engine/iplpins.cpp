// Pins and wiring of the render graph.
//
// What needs care: the engine walks `inputs` up to numInputPins without
// looking, so a wrong link is a hung traversal or a write through a bad
// pin. Connecting therefore refuses, without writing anything, a pin outside
// the node, an occupied pin, a producer that already feeds a node and a link
// that would close a cycle; disconnecting never leaves one side of a link
// behind. The pin count is read through pinCount, which keeps a corrupted
// count inside the two records the head has.
#include "qvb/ipl/engine/iplpins.h"

#include "qvf/base/qvberror.h"

namespace {

int32_t pinCount(const IPLFilter* node) {
  const int32_t n = node->numInputPins;
  return n < 0 ? 0 : (n > IPL_MAX_INPUT_PINS ? IPL_MAX_INPUT_PINS : n);
}

void markChanged(IPLFilter* node) {
  if (node->SetFlag)
    node->SetFlag(node, IPL_FLAG_CHANGED);
  else
    node->flags |= IPL_FLAG_CHANGED;
}

void clearOutputLink(IPLFilter* node) {
  node->consumer = nullptr;
  node->consumerPin = nullptr;
  node->pinIndex = -1;
}

// True when `node` is `start` or lies downstream of it.
bool isDownstreamOf(const IPLFilter* node, const IPLFilter* start) {
  for (const IPLFilter* n = start; n; n = n->consumer)
    if (n == node) return true;
  return false;
}

}  // namespace

DRESULT ipl_connectPins(IPLFilter* producer, IPLFilter* consumer, int32_t pin) {
  if (!producer || !consumer) return QVB_E_BAD_ARG;
  if (pin < 0 || pin >= pinCount(consumer)) return QVB_E_BAD_ARG;
  if (consumer->inputs[pin] || producer->consumer) return QVB_E_WRONG_STATE;
  if (isDownstreamOf(producer, consumer)) return QVB_E_WRONG_STATE;
  markChanged(producer);
  markChanged(consumer);
  producer->consumer = consumer;
  consumer->inputs[pin] = producer;
  producer->consumerPin = &consumer->pins[pin];
  producer->pinIndex = pin;
  return QVB_OK;
}

void ipl_disconnectPins(IPLFilter* producer, IPLFilter* consumer) {
  if (!producer) return;
  if (consumer) {
    for (int32_t k = 0; k < pinCount(consumer); ++k) {
      if (consumer->inputs[k] == producer) {
        consumer->inputs[k] = nullptr;
        break;
      }
    }
  }
  // A producer that feeds another node keeps that link: clearing it would
  // leave the other node's pin pointing at a producer that no longer knows it.
  if (producer->consumer == consumer || !producer->consumer) clearOutputLink(producer);
}

void ipl_disconnectFilter(IPLFilter* node) {
  if (!node) return;
  if (node->consumer) ipl_disconnectPins(node, node->consumer);
  for (int32_t k = 0; k < pinCount(node); ++k) {
    IPLFilter* input = node->inputs[k];
    if (input && input->consumer == node) ipl_disconnectPins(input, node);
  }
}

void ipl_disconnectAllFilters(IPLFilter* node) {
  if (!node) return;
  markChanged(node);
  if (IPLFilter* consumer = node->consumer) {
    clearOutputLink(node);
    ipl_disconnectAllFilters(consumer);
  }
  for (int32_t k = 0; k < pinCount(node); ++k) {
    IPLFilter* input = node->inputs[k];
    if (!input) continue;
    const bool linked = input->consumer != nullptr;
    clearOutputLink(input);
    node->inputs[k] = nullptr;
    if (linked) ipl_disconnectAllFilters(input);
  }
}

int32_t ipl_getFirstFreePin(const IPLFilter* node) {
  if (!node) return -1;
  for (int32_t k = 0; k < pinCount(node); ++k)
    if (!node->inputs[k]) return k;
  return -1;
}

IPLFilter* ipl_getFilterOnPin(const IPLFilter* node, int32_t pin) {
  if (!node || pin < 0 || pin >= IPL_MAX_INPUT_PINS) return nullptr;
  return node->inputs[pin];
}

int32_t ipl_getNumInputPins(const IPLFilter* node) { return node ? node->numInputPins : 0; }

int32_t ipl_getConnectionPin(const IPLFilter* node) { return node ? node->pinIndex : -1; }

qvbbool ipl_isConnected(const IPLFilter* node, const IPLFilter* other) {
  return node && node->consumer == other ? 1 : 0;
}

qvbbool ipl_areConnected(const IPLFilter* node, const IPLFilter* other) {
  return ipl_isConnected(node, other);
}

qvbbool ipl_isConnectedOnPin(const IPLFilter* producer, const IPLFilter* consumer, int32_t pin) {
  return ipl_getFilterOnPin(consumer, pin) == producer && producer ? 1 : 0;
}

int32_t ipl_getFilterType(const IPLFilter* node) { return node ? node->kind : 0; }

qvbbool ipl_isConnectedToSource(const IPLFilter* node) {
  if (!node) return 0;
  if (node->numInputPins <= 0) return 1;
  for (int32_t k = 0; k < pinCount(node); ++k)
    if (node->inputs[k] && ipl_isConnectedToSource(node->inputs[k])) return 1;
  return 0;
}

qvbbool ipl_checkFilterInputs(const IPLFilter* node) {
  if (!node) return 0;
  if (node->kind == IPL_KIND_SOURCE || node->numInputPins <= 0) return 1;
  if (node->numInputPins > IPL_MAX_INPUT_PINS) return 0;
  // Every pin the engine will follow must hold a node that feeds this one
  // and is complete itself.
  for (int32_t k = 0; k < pinCount(node); ++k) {
    const IPLFilter* input = node->inputs[k];
    if (!input || input->consumer != node) return 0;
    if (!ipl_checkFilterInputs(input)) return 0;
  }
  return 1;
}

qvbbool ipl_checkGraph(const IPLFilter* root) { return ipl_checkFilterInputs(root); }
