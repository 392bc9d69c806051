// Image channel sets: the channel view of a bitmap for callers that think in
// channels. Each function is a thin layer over the bitmap functions; the one
// with logic of its own is createFromImages, which checks every caller
// channel (size, mode, data, stride) against the set's mode before building
// a bitmap over them. Channel indices are signed; negative ones are refused.
#include "qvb/base/dtimage/dtimagechannels.h"

#include "qvf/base/qvberror.h"

namespace {

// What createFromImages accepts: channel count and the minimum stride rule.
struct ChannelRule {
  int32_t mode;
  int32_t channels;
  uint32_t bytesPerPixel;  // 0: planar, stride = width rounded up to 4
};

constexpr ChannelRule kRules[] = {
    {argb8888, 1, 4}, {ayuv4444, 1, 4}, {rgb565, 1, 2}, {bgra8888, 1, 4},
    {rgba8888, 1, 4}, {yuv422p, 3, 0},  {yuv420p, 3, 0},
};

const ChannelRule* ruleFor(int32_t mode) {
  for (const ChannelRule& r : kRules)
    if (r.mode == mode) return &r;
  return nullptr;
}

bool channelMatches(const ChannelRule& rule, int32_t width, int32_t height, int32_t i,
                    const DTImageChannel& c) {
  int32_t w = width, h = height, mode = rule.mode;
  if (rule.channels == 3) {
    static constexpr int32_t kPlaneModes[] = {plane_y, plane_u, plane_v};
    mode = kPlaneModes[i];
    if (i > 0) {
      w = width / 2 + (width & 1);
      if (rule.mode == yuv420p) h = height / 2 + (height & 1);
    }
  }
  if (c.width != w || c.height != h || c.mode != mode || !c.data) return false;
  const uint64_t minimum = rule.bytesPerPixel
                               ? uint64_t{rule.bytesPerPixel} * static_cast<uint64_t>(w)
                               : (static_cast<uint64_t>(w) + 3) & ~uint64_t{3};
  return c.stride >= minimum && (c.stride & 1) == 0;
}

}  // namespace

DRESULT dtimagechannels_create(int32_t width, int32_t height, int32_t mode,
                               DTImageChannels** out) {
  if (!out) return QVB_E_BAD_ARG;
  DTBitmap* set = nullptr;
  const DRESULT r = dtbitmap_create(width, height, mode, &set);
  if (r != QVB_OK) return r;  // out left as it was
  *out = set;
  return QVB_OK;
}

DRESULT dtimagechannels_createFromImages(int32_t width, int32_t height, int32_t mode,
                                         const DTImageChannel* channels,
                                         DTImageChannels** out) {
  const ChannelRule* rule = ruleFor(mode);
  if (!rule || !channels || !out) return QVB_E_BAD_ARG;
  uint8_t* data[DT_MAX_PLANES] = {};
  uint32_t strides[DT_MAX_PLANES] = {};
  for (int32_t i = 0; i < rule->channels; ++i) {
    if (!channelMatches(*rule, width, height, i, channels[i])) return QVB_E_BAD_ARG;
    data[i] = channels[i].data;
    strides[i] = channels[i].stride;
  }
  return dtbitmap_createFromDataPlanar(data, strides, width, height, mode, out);
}

void dtimagechannels_destroy(DTImageChannels* set) { dtbitmap_destroy(set); }

int32_t dtimagechannels_getNumChannels(const DTImageChannels* set) {
  return dtbitmap_getPlaneCount(set);
}

DRESULT dtimagechannels_getDims(const DTImageChannels* set, DTSize* out) {
  if (!set || !out) return QVB_E_BAD_ARG;
  *out = dtbitmap_getDims(set);
  return QVB_OK;
}

DRESULT dtimagechannels_getColorMode(const DTImageChannels* set, int32_t* out) {
  if (!set || !out) return QVB_E_BAD_ARG;
  *out = dtbitmap_getColorMode(set);
  return QVB_OK;
}

DRESULT dtimagechannels_getChannel(const DTImageChannels* set, int32_t i, DTImageChannel* out) {
  if (!set || !out || i < 0 || i >= DT_MAX_PLANES) return QVB_E_BAD_ARG;
  DTBitmapPlane p;
  dtbitmap_getPlane(&p, set, i);
  *out = DTImageChannel{p.mode, p.width, p.height, p.stride, p.data};
  return QVB_OK;
}
