// Render-engine overhead: the colour source rendered tile by tile into a
// 1080 x 810 ARGB screen (459 tiles of 128 x 16) by a minimal sink that
// copies each tile's rows, with 0 and with 5 bridges between them. The
// peer is the same work without the engine: fill a tile buffer, copy its
// rows into the screen, 459 times. Prints µs per tile, the overhead per
// tile above the peer (goal: under 2 µs), the time ratio and the number of
// allocations one render makes (found with the allocator's failure hook:
// the first k at which a render meets no failure).
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "bench_support.h"
#include "qvb/ipl/engine/iplengine.h"
#include "qvb/ipl/engine/iplfbridge.h"
#include "qvb/ipl/engine/iplnode.h"
#include "qvb/ipl/engine/iplpins.h"
#include "qvb/ipl/sources/iplsrc.h"
#include "qvf/base/qvberror.h"
#include "qvf/osil/oslmem_testhook.h"

namespace {

constexpr int kW = 1080, kH = 810;
constexpr uint32_t kTileW = 7, kTileH = 4;
std::vector<uint32_t> g_screen(size_t(kW) * kH);

DRESULT screenResponse(IPLFilter*, IplPinRequest*, IplPinRequest* pins) {
  const IplPinRequest& p = pins[0];
  const auto* src = reinterpret_cast<const uint32_t*>(p.data);
  for (int y = 0; y < p.rect.height; ++y)
    std::memcpy(&g_screen[size_t(p.rect.y + y) * kW + p.rect.x], src + size_t(y) * p.rect.width,
                size_t(p.rect.width) * 4);
  return QVB_OK;
}

IPLFilter* makeScreenSink() {
  qv::ipl::KindSpec spec;
  spec.name = "bench sink";
  spec.kind = IPL_KIND_SINK;
  spec.colourModeMask = IPL_MODE_MASK_32BIT;
  spec.defaults = qv::ipl::DefaultParams::kNone;
  return qv::ipl::constructNode(sizeof(IPLFilter), spec,
                                [](IPLFilter* f) { f->OnRenderResponse = screenResponse; });
}

struct Graph {
  IplEngine* engine = nullptr;
  std::vector<IPLFilter*> nodes;
  explicit Graph(int bridges) {
    ipl_createEngine(&engine);
    IPLFilter* src = IPLSrcColor_Construct();
    const IPLSrcColorParams p{kW, kH, {0, 40, 90, 200}};
    src->SetParams(src, &p);
    nodes.push_back(src);
    for (int i = 0; i < bridges; ++i) nodes.push_back(IPLFBridge_Construct());
    nodes.push_back(makeScreenSink());
    for (size_t i = 1; i < nodes.size(); ++i) ipl_connectPins(nodes[i - 1], nodes[i], 0);
  }
  ~Graph() {
    ipl_disconnectAllFilters(nodes.back());
    for (IPLFilter* n : nodes) n->Destruct(n);
    ipl_destroyEngine(engine);
  }
  DRESULT render() { return ipl_render(engine, nodes.back(), kTileW, kTileH, 1); }
};

void peerFill() {
  static std::vector<uint32_t> tile(128 * 16);
  const uint32_t word = 0xC85A28FFu;
  for (int ty = 0; ty < kH; ty += 16)
    for (int tx = 0; tx < kW; tx += 128) {
      const int w = std::min(128, kW - tx), h = std::min(16, kH - ty);
      std::fill(tile.begin(), tile.begin() + w * h, word);
      for (int y = 0; y < h; ++y)
        std::memcpy(&g_screen[size_t(ty + y) * kW + tx], &tile[size_t(y) * w], size_t(w) * 4);
    }
  benchmark::DoNotOptimize(g_screen.data());
}

uint32_t allocationsPerRender(int bridges) {
  Graph g(bridges);
  for (uint32_t k = 1; k < 10000; ++k) {
    qv::testhook::failAllocation(k);
    g.render();
    const bool failed = qv::testhook::allocationFailed();
    qv::testhook::failAllocation(0);
    if (!failed) return k - 1;
  }
  return 0;
}

}  // namespace

int main() {
  const int tiles = ((kW + 127) / 128) * ((kH + 15) / 16);
  const double peer = qvbench::bestOf(peerFill, 20);
  std::printf("tiles per render: %d\n", tiles);
  for (int bridges : {0, 5}) {
    Graph g(bridges);
    const double ours = qvbench::bestOf([&] { g.render(); }, 20);
    const double usTile = ours * 1e6 / tiles;
    const double overhead = (ours - peer) * 1e6 / tiles;
    std::printf("bridges %d: %.3f us per tile, overhead %.3f us per tile above the fill, "
                "%u allocations per render\n",
                bridges, usTile, overhead, allocationsPerRender(bridges));
    std::printf("ratio render_colour_%dbridges %.3f %.3f %.3f\n", bridges, ours * 1e3, peer * 1e3,
                ours / peer);
  }
  return 0;
}
