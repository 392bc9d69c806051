/* The source configuration: the session source's node tree mirrored into
 * streams of the session's graph, so that the graph manager can rewire the
 * source nodes like any other filters.
 *
 * The pin-0 chain below the source's downstream node becomes one stream in
 * data-flow order; every pin-1 input starts a further stream, connected at
 * the node that consumes it. The stack of streams grows while it is walked.
 * The node links are read before a wrapper is inserted, since edits of a
 * wired stream take its links apart. The wrappers do not own the nodes:
 * those belong to the session source. */
#include <new>

#include "qvb/api/duvo_session_internal.h"
#include "qvb/codecs/jpeg/randomaccess/lojpeg_decoder.h"
#include "qvf/base/qvberror.h"
#include "qvf/osil/oslmem.h"

namespace {

constexpr uint32_t kConfigStreamRoom = 16;

// Wraps node and inserts it first into stream; the wrapper goes again when
// the insertion fails.
DRESULT insertWrapped(MhaStream* stream, IPLFilter* node, MhaFilter** out) {
  MhaFilter* f = nullptr;
  DRESULT r = mha_createFilterFromIplfilter(node, &f);
  if (r != QVB_OK) return r;
  r = mha_insertFilter(stream, f, MHA_INSERT_FIRST);
  if (r != QVB_OK) {
    mha_destroyFilter(f);
    return r;
  }
  *out = f;
  return QVB_OK;
}

// A new stream holding node, pushed onto the configuration's stack; on
// failure nothing of it is left.
DRESULT newConfigStream(MhaGraph* graph, DTSessionSourceConfig* config, IPLFilter* node,
                        MhaStream** out) {
  MhaStream* stream = nullptr;
  DRESULT r = mha_createStream(graph, &stream);
  if (r != QVB_OK) return r;
  MhaFilter* f = nullptr;
  r = insertWrapped(stream, node, &f);
  if (r == QVB_OK) r = util_stackPush(config->streams, stream);
  if (r != QVB_OK) {
    mha_destroyAllFilters(stream);
    mha_destroyStream(stream);
    return r;
  }
  *out = stream;
  return QVB_OK;
}

DRESULT mirrorTree(MhaGraph* graph, DTSessionSourceConfig* config) {
  for (int32_t i = 0; i < util_stackSize(config->streams); ++i) {
    auto* stream = static_cast<MhaStream*>(util_stackGetAt(config->streams, i));
    MhaFilter* f = mha_getStartFilter(stream);
    while (f) {
      IPLFilter* node = mha_getIPLFilter(f);
      IPLFilter* up0 = node->numInputPins > 0 ? node->inputs[0] : nullptr;
      IPLFilter* up1 = node->numInputPins > 1 ? node->inputs[1] : nullptr;
      if (up1) {
        MhaStream* side = nullptr;
        DRESULT r = newConfigStream(graph, config, up1, &side);
        if (r != QVB_OK) return r;
        r = mha_connectStream(stream, f, side);
        if (r != QVB_OK) return r;  // the stream is on the stack: the record's teardown takes it
      }
      if (!up0) break;
      MhaFilter* upper = nullptr;
      const DRESULT r = insertWrapped(stream, up0, &upper);
      if (r != QVB_OK) return r;
      f = upper;
    }
  }
  return QVB_OK;
}

}  // namespace

extern "C" {

DRESULT baseapiCreateSourceConfig(DTSession* session, DTSessionSourceConfig** out) {
  if (!out) return QVB_E_BAD_ARG;
  *out = nullptr;
  if (!session || !session->graph) return QVB_E_BAD_ARG;
  IPLFilter* node = nullptr;
  DRESULT r = dtsessionsource_getFilter(session->source, &node);
  if (r != QVB_OK) return r;
  if (!node) return QVB_E_NOT_READY;
  auto* config = static_cast<DTSessionSourceConfig*>(oslmem_alloc(sizeof(DTSessionSourceConfig)));
  if (!config) return QVB_E_NO_MEMORY;
  *config = DTSessionSourceConfig{};
  r = util_stackConstruct(kConfigStreamRoom, &config->streams);
  if (r == QVB_OK) r = newConfigStream(session->graph, config, node, &config->firstStream);
  if (r == QVB_OK) r = mirrorTree(session->graph, config);
  if (r != QVB_OK) {
    baseapiDestroySourceConfig(config);
    return r;
  }
  *out = config;
  return QVB_OK;
}

void baseapiDestroySourceConfig(DTSessionSourceConfig* config) {
  if (!config) return;
  if (config->streams) {
    // Newest first: a side stream is disconnected before the filter it
    // hangs at is removed.
    while (auto* stream = static_cast<MhaStream*>(util_stackPop(config->streams))) {
      if (mha_streamIsConnected(stream)) mha_disconnectStream(stream);
      mha_destroyAllFilters(stream);
      mha_destroyStream(stream);
    }
    util_stackDestruct(config->streams);
  }
  oslmem_free(config);
}

DRESULT baseapiUpdateSourceFilterParams(DTSession* session) {
  if (!session) return QVB_E_BAD_ARG;
  const int32_t mode = qv::api::_checkSessionFlag(session, DTSESSION_NO_BLENDING) ? 0 : 1;
  return dtsessionsource_setBackgroundBlendingMode(session->source, mode);
}

DTSessionSourceLojpeg* baseapi_getLojpegSource(DTSession* session) {
  if (!session || !session->source) return nullptr;
  void* context = nullptr;
  if (dtsessionsource_interfaceContext(session->source, DTSESSIONSOURCELOJPEG_IID, &context) != QVB_OK)
    return nullptr;
  return static_cast<DTSessionSourceLojpeg*>(context);
}

LojpegDecoder* baseapi_getLojpegDecoder(DTSession* session) {
  LojpegDecoder* decoder = nullptr;
  DTSessionSourceLojpeg* source = baseapi_getLojpegSource(session);
  if (source) dtsessionsourcelojpeg_getMainDecoder(source, &decoder);
  return decoder;
}

}  // extern "C"
