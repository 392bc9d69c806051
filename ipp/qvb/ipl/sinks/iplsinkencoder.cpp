// The encoder sink: each tile of the render engine becomes one encoder
// tile at the sink's running position.
//
// What needs care: planar tiles always carry their three plane pairs (Y, U
// and V from the pin, in 4:2:2 and 4:2:0 alike), since the encoder refuses
// a planar tile without chroma; a sink without an encoder answers 3 from
// the encoder layer in every pass instead of touching a null object.
#include "qvb/ipl/sinks/iplsinkencoder.h"

#include "qvb/ipl/engine/iplnode.h"
#include "qvf/base/qvberror.h"

namespace {

struct EncoderSinkNode {
  IPLFilter head;
  DTEncoder* encoder;  // the block's, not owned
};

EncoderSinkNode* nodeOf(IPLFilter* f) { return reinterpret_cast<EncoderSinkNode*>(f); }

constexpr IPLSinkEncoderParams kDefaults = {0, 0, 0x40, nullptr};

constexpr qv::ipl::KindSpec kEncoderSink{
    .typeId = IPLSINKENCODER_TYPE_ID,
    .name = "Sink encoder",
    .kind = IPL_KIND_SINK,
    .colourModeMask = IPL_MODE_AYUV4444,
    .numInputPins = 1,
};

void commitParams(IPLFilter* f, const IPLSinkEncoderParams* p) {
  f->colourModeMask = p->colorMode;
  nodeOf(f)->encoder = p->encoder;
}

const IPLSinkEncoderParams* paramsOf(IPLFilter* f) { return qv::ipl::paramsOf<IPLSinkEncoderParams>(f); }

bool isPlanar(int32_t mode) { return mode == 0x1118 || mode == 0x111f; }

}  // namespace

IPLFilter* IPLSinkEncoder_Construct(void) {
  IPLFilter* f = qv::ipl::constructNode(sizeof(EncoderSinkNode), kEncoderSink, [](IPLFilter* n) {
    n->Destruct = IPLSinkEncoder_Destruct;
    n->SetParams = IPLSinkEncoder_SetParams;
    n->OnSetViewport = IPLSinkEncoder_OnSetViewport;
    n->OnPreRender = IPLSinkEncoder_OnPreRender;
    n->OnRenderResponse = IPLSinkEncoder_OnRenderResponse;
    n->OnPostRender = IPLSinkEncoder_OnPostRender;
  });
  if (f) {
    f->colourModeMask = IPL_MODE_AYUV4444;
    nodeOf(f)->encoder = nullptr;
  }
  return f;
}

DRESULT IPLSinkEncoder_SetParams(IPLFilter* filter, const void* params) {
  return qv::ipl::storeParams<IPLSinkEncoderParams, nullptr, commitParams>(filter, params, kDefaults);
}

void IPLSinkEncoder_Destruct(IPLFilter* filter) { qv::ipl::destroyNode(filter); }

DRESULT IPLSinkEncoder_OnSetViewport(IPLFilter* filter, int32_t, int32_t) {
  if (!filter) return QVB_E_BAD_ARG;
  const IPLSinkEncoderParams* p = paramsOf(filter);
  if (p && p->width != 0) filter->viewport = DTRect{0, 0, int32_t(p->width), int32_t(p->height)};
  return QVB_OK;
}

DRESULT IPLSinkEncoder_OnPreRender(IPLFilter* filter, IplPinRequest*, IplPinRequest*) {
  if (!filter) return QVB_E_BAD_ARG;
  const IPLSinkEncoderParams* p = paramsOf(filter);
  DTEncoder* e = nodeOf(filter)->encoder;
  const int32_t w = p ? int32_t(p->width) : 0, h = p ? int32_t(p->height) : 0;
  DTTileSpec spec = gDefaultTileSpec;
  spec.colorMode = filter->colourMode;
  const DRESULT r = dtencoder_negotiateTileSpec(e, w, h, &spec);
  if (r != QVB_OK) return r;
  return dtencoder_beginEncoding(e, w, h, &spec);
}

DRESULT IPLSinkEncoder_OnRenderResponse(IPLFilter* filter, IplPinRequest*, IplPinRequest* pins) {
  if (!filter || !pins) return QVB_E_BAD_ARG;
  const IplPinRequest& in = pins[0];
  DTEncoderTile tile{};
  tile.colorMode = uint32_t(filter->colourMode);
  tile.width = uint32_t(in.rect.width);
  tile.height = uint32_t(in.rect.height);
  if (isPlanar(filter->colourMode)) {
    for (int k = 0; k < 3; ++k) tile.planes[k] = {uint32_t(in.planes[k].stride), in.planes[k].data};
  } else {
    tile.planes[0] = {4u * uint32_t(in.rect.width), in.data};
  }
  return dtencoder_encodeTile(nodeOf(filter)->encoder, &tile);
}

DRESULT IPLSinkEncoder_OnPostRender(IPLFilter* filter) {
  if (!filter) return QVB_E_BAD_ARG;
  DTEncoder* e = nodeOf(filter)->encoder;
  return e ? dtencoder_endEncoding(e) : QVB_OK;
}
