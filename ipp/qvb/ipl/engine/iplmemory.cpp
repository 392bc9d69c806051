// The engine's memory pool (16 reusable entries) and the four buffer
// operations of each working mode: allocate a block for a request, fill it,
// paste one block into another, mirror the border around a valid area.
//
// What needs care: reuse must hit the exact-size entry first so that a
// render of equal tiles stops allocating after its first tiles; block sizes
// come from request rectangles and are computed in 64 bits, refused with 6
// above the shared buffer limit (so they always fit size_t, 32 bits on
// armhf); the copy and mirror
// operations never reach outside the block whatever rectangles they are
// given. Fill and copy run at memset/memcpy speed (word stores, row copies).
#include "qvb/ipl/engine/iplmemory.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "qvf/base/qvberror.h"
#include "qvf/base/qvblimits.h"
#include "qvf/osil/oslmem.h"

namespace {

constexpr int32_t kFree = -1;

// No pool block is larger than the shared buffer limit (a tile of the
// largest render is a few MiB); this also keeps every size inside size_t on
// 32-bit targets.
bool blockTooLarge(uint64_t bytes) { return bytes > QVB_DECODE_BUFFER_LIMIT; }

IplMemoryEntry* take(IplMemory* pool, int32_t index) {
  IplMemoryEntry* e = &pool->entries[index];
  e->inUse = index;
  return e;
}

bool isFree(const IplMemoryEntry& e) { return e.inUse == kFree; }

// Rectangle sides as unsigned 64-bit counts; false for a negative side.
bool sides(const DTRect& r, uint64_t* w, uint64_t* h) {
  if (r.width < 0 || r.height < 0) return false;
  *w = static_cast<uint64_t>(r.width);
  *h = static_cast<uint64_t>(r.height);
  return true;
}

constexpr uint64_t roundUp4(uint64_t v) { return (v + 3) & ~uint64_t{3}; }

// True when s lies inside d (64-bit edges: no wrap-around).
bool inside(const DTRect& s, const DTRect& d) {
  return s.width >= 0 && s.height >= 0 && s.x >= d.x && s.y >= d.y &&
         int64_t{s.x} + s.width <= int64_t{d.x} + d.width &&
         int64_t{s.y} + s.height <= int64_t{d.y} + d.height;
}

// The valid area of a mirror operation in block coordinates, cut to the
// block: columns [x0, x1), rows [y0, y1). False when nothing is left.
struct Area {
  int64_t x0, y0, x1, y1;
};

bool validArea(const DTRect& block, int32_t x, int32_t y, int32_t w, int32_t h, Area* a) {
  if (block.width <= 0 || block.height <= 0 || w <= 0 || h <= 0) return false;
  const int64_t lx = int64_t{x} - block.x;
  const int64_t ly = int64_t{y} - block.y;
  a->x0 = std::max<int64_t>(lx, 0);
  a->y0 = std::max<int64_t>(ly, 0);
  a->x1 = std::min<int64_t>(lx + w, block.width);
  a->y1 = std::min<int64_t>(ly + h, block.height);
  return a->x0 < a->x1 && a->y0 < a->y1;
}

// Mirrors a plane of `width` x `height` samples (row pitch `pitch` samples)
// around the valid area: rows above and below from the area outwards,
// wrapping after its height, then columns left and right over the full
// height likewise. `put` writes one copied sample.
template <class T, class Put>
void mirrorPlane(T* base, size_t pitch, int64_t width, int64_t height, const Area& a, Put put) {
  const int64_t vw = a.x1 - a.x0;
  const int64_t vh = a.y1 - a.y0;
  auto row = [&](int64_t r) { return base + static_cast<size_t>(r) * pitch; };
  auto copyRow = [&](int64_t dst, int64_t src) {
    T* d = row(dst);
    const T* s = row(src);
    for (int64_t c = 0; c < width; ++c) put(d[c], s[c]);
  };
  for (int64_t i = 0; i < a.y0; ++i) copyRow(a.y0 - 1 - i, a.y0 + i % vh);
  for (int64_t i = 0; a.y1 + i < height; ++i) copyRow(a.y1 + i, a.y1 - 1 - i % vh);
  for (int64_t r = 0; r < height; ++r) {
    T* p = row(r);
    for (int64_t i = 0; i < a.x0; ++i) put(p[a.x0 - 1 - i], p[a.x0 + i % vw]);
    for (int64_t i = 0; a.x1 + i < width; ++i) put(p[a.x1 + i], p[a.x1 - 1 - i % vw]);
  }
}

// The word mask that clears the A byte, first in memory.
constexpr uint32_t kClearAlpha = std::endian::native == std::endian::little ? 0xFFFFFF00u : 0x00FFFFFFu;

uint8_t colourByte(uint32_t colour, int index) {
  uint8_t b[4];
  std::memcpy(b, &colour, sizeof b);
  return b[index];
}

}  // namespace

extern "C" {
const IplBufferOps interfaceNonPlanar = {iplEngineNonPlanarAlloc, iplEngineNonPlanarFill,
                                         iplEngineNonPlanarCopy, iplEngineNonPlanarOp4};
const IplBufferOps interfaceYUV422P = {iplEngineYuvPlanarAlloc, iplEngineYuvPlanarFill,
                                       iplEngineYuvPlanarCopy, iplEngineYuvPlanarOp4};
}

// ---- Pool -------------------------------------------------------------------

DRESULT ipl_createMemory(IplMemory** out) {
  if (!out) return QVB_E_BAD_ARG;
  *out = nullptr;
  void* mem = nullptr;
  if (oslmem_allocReset(sizeof(IplMemory), &mem) != QVB_OK) return QVB_E_NO_MEMORY;
  auto* pool = static_cast<IplMemory*>(mem);
  for (IplMemoryEntry& e : pool->entries) e.inUse = kFree;
  pool->lastFreed = kFree;
  *out = pool;
  return QVB_OK;
}

void ipl_freeMemory(IplMemory* pool) {
  if (!pool) return;
  for (IplMemoryEntry& e : pool->entries) {
    oslmem_free(e.buffer);
    e = IplMemoryEntry{nullptr, kFree, 0};
  }
  pool->lastFreed = kFree;
}

// A render begun twice (never ended) would otherwise forget its buffers.
void ipl_initMemory(IplMemory* pool) { ipl_freeMemory(pool); }

void ipl_destroyMemory(IplMemory* pool) {
  if (!pool) return;
  ipl_freeMemory(pool);
  oslmem_free(pool);
}

DRESULT iplAlloc(IplMemory* pool, size_t size, IplMemoryEntry** out) {
  if (!pool || !out) return QVB_E_BAD_ARG;
  if (blockTooLarge(size)) return QVB_E_NO_MEMORY;
  IplMemoryEntry* entries = pool->entries;

  // 1. The entry freed last, when its size matches exactly.
  const int32_t last = pool->lastFreed;
  if (last >= 0 && last < IPL_MEMORY_ENTRIES && isFree(entries[last]) && entries[last].buffer &&
      entries[last].size == size) {
    pool->lastFreed = kFree;
    *out = take(pool, last);
    return QVB_OK;
  }

  // 2. Best fit: the first exact size, else the smallest larger one (the
  //    later of equal ones).
  int32_t best = -1;
  for (int32_t i = 0; i < IPL_MEMORY_ENTRIES; ++i) {
    const IplMemoryEntry& e = entries[i];
    if (!isFree(e) || !e.buffer || e.size < size) continue;
    if (e.size == size) {
      best = i;
      break;
    }
    if (best < 0 || e.size <= entries[best].size) best = i;
  }
  if (best >= 0) {
    *out = take(pool, best);
    return QVB_OK;
  }

  // 3. Nothing fits: idle buffers go back to the system, the new buffer goes
  //    into the lowest free entry.
  int32_t lowest = -1;
  for (int32_t i = IPL_MEMORY_ENTRIES - 1; i >= 0; --i) {
    IplMemoryEntry& e = entries[i];
    if (!isFree(e)) continue;
    if (e.buffer) {
      oslmem_free(e.buffer);
      e.buffer = nullptr;
      e.size = 0;
    }
    lowest = i;
  }
  if (lowest < 0) return QVB_E_NO_MEMORY;
  IplMemoryEntry& e = entries[lowest];
  e.buffer = oslmem_alloc(size);
  if (!e.buffer) return QVB_E_NO_MEMORY;
  e.size = size;
  *out = take(pool, lowest);
  return QVB_OK;
}

void iplFree(IplMemory* pool, int32_t index) {
  if (!pool || index < 0 || index >= IPL_MEMORY_ENTRIES) return;
  pool->entries[index].inUse = kFree;
  pool->lastFreed = index;
}

// ---- ARGB8888 / AYUV4444 ------------------------------------------------------

DRESULT iplEngineNonPlanarAlloc(IplMemory* pool, IplPinRequest* request) {
  if (!pool || !request) return QVB_E_BAD_ARG;
  uint64_t w, h;
  if (!sides(request->rect, &w, &h)) return QVB_E_BAD_ARG;
  const uint64_t bytes = w * h * 4;  // below 2^64: both sides are below 2^31
  if (blockTooLarge(bytes)) return QVB_E_NO_MEMORY;
  IplMemoryEntry* e = nullptr;
  const DRESULT r = iplAlloc(pool, static_cast<size_t>(bytes), &e);
  if (r != QVB_OK) return r;
  request->data = static_cast<uint8_t*>(e->buffer);
  request->block = e->inUse;
  for (IplPlane& p : request->planes) p = IplPlane{nullptr, 0};
  return QVB_OK;
}

void iplEngineNonPlanarFill(IplPinRequest* request, uint32_t colour) {
  uint64_t w, h;
  if (!request || !request->data || !sides(request->rect, &w, &h)) return;
  // Pool buffers come from the system allocator: word aligned.
  auto* px = reinterpret_cast<uint32_t*>(request->data);
  std::fill_n(px, static_cast<size_t>(w * h), colour);
}

void iplEngineNonPlanarCopy(const IplPinRequest* source, IplPinRequest* destination) {
  if (!source || !destination || !source->data || !destination->data) return;
  const DTRect& s = source->rect;
  const DTRect& d = destination->rect;
  if (!inside(s, d)) return;
  const size_t rowBytes = static_cast<size_t>(s.width) * 4;
  const size_t dstPitch = static_cast<size_t>(d.width) * 4;
  const uint8_t* src = source->data;
  uint8_t* dst = destination->data + static_cast<size_t>(s.y - d.y) * dstPitch +
                 static_cast<size_t>(s.x - d.x) * 4;
  for (int32_t r = 0; r < s.height; ++r, src += rowBytes, dst += dstPitch)
    std::memcpy(dst, src, rowBytes);
}

void iplEngineNonPlanarOp4(int32_t x, int32_t y, int32_t w, int32_t h, int32_t clearAlpha,
                           IplPinRequest* request) {
  Area a;
  if (!request || !request->data || !validArea(request->rect, x, y, w, h, &a)) return;
  auto* px = reinterpret_cast<uint32_t*>(request->data);
  const DTRect& b = request->rect;
  const size_t pitch = static_cast<size_t>(b.width);
  if (clearAlpha)
    mirrorPlane(px, pitch, b.width, b.height, a,
                [](uint32_t& d, uint32_t s) { d = s & kClearAlpha; });
  else
    mirrorPlane(px, pitch, b.width, b.height, a, [](uint32_t& d, uint32_t s) { d = s; });
}

// ---- Planar YUV 4:2:2 ---------------------------------------------------------

namespace {

struct PlanarGeometry {
  uint64_t yStride, chromaWidth, chromaStride;
};

PlanarGeometry planarGeometry(uint64_t w) {
  const uint64_t chromaWidth = (w * 32768 + 32768) >> 16;  // (w + 1) / 2
  return {roundUp4(w), chromaWidth, roundUp4(chromaWidth)};
}

void putSample(uint8_t& d, uint8_t s) { d = s; }

}  // namespace

DRESULT iplEngineYuvPlanarAlloc(IplMemory* pool, IplPinRequest* request) {
  if (!pool || !request) return QVB_E_BAD_ARG;
  uint64_t w, h;
  if (!sides(request->rect, &w, &h)) return QVB_E_BAD_ARG;
  const PlanarGeometry g = planarGeometry(w);
  const uint64_t yBytes = g.yStride * h;
  const uint64_t cBytes = g.chromaStride * h;
  const uint64_t bytes = yBytes + 2 * cBytes;
  if (g.yStride > INT32_MAX || blockTooLarge(bytes)) return QVB_E_NO_MEMORY;
  IplMemoryEntry* e = nullptr;
  const DRESULT r = iplAlloc(pool, static_cast<size_t>(bytes), &e);
  if (r != QVB_OK) return r;
  auto* base = static_cast<uint8_t*>(e->buffer);
  const auto ys = static_cast<int32_t>(g.yStride);
  const auto cs = static_cast<int32_t>(g.chromaStride);
  request->data = nullptr;
  request->block = e->inUse;
  request->planes[0] = IplPlane{yBytes ? base : nullptr, ys};
  request->planes[1] = IplPlane{cBytes ? base + yBytes : nullptr, cs};
  request->planes[2] = IplPlane{cBytes ? base + yBytes + cBytes : nullptr, cs};
  request->planes[3] = IplPlane{nullptr, 0};
  return QVB_OK;
}

void iplEngineYuvPlanarFill(IplPinRequest* request, uint32_t colour) {
  uint64_t w, h;
  if (!request || !sides(request->rect, &w, &h)) return;
  for (int p = 0; p < 3; ++p) {
    const IplPlane& plane = request->planes[p];
    if (plane.data && plane.stride > 0)
      std::memset(plane.data, colourByte(colour, p + 1), static_cast<size_t>(plane.stride) * h);
  }
}

void iplEngineYuvPlanarCopy(const IplPinRequest* source, IplPinRequest* destination) {
  if (!source || !destination) return;
  const DTRect& s = source->rect;
  const DTRect& d = destination->rect;
  if (!inside(s, d)) return;
  const IplPlane* sp = source->planes;
  IplPlane* dp = destination->planes;
  if (!sp[0].data || !dp[0].data) return;
  const size_t dx = static_cast<size_t>(s.x - d.x);
  const size_t dy = static_cast<size_t>(s.y - d.y);
  for (int32_t r = 0; r < s.height; ++r)
    std::memcpy(dp[0].data + (dy + r) * dp[0].stride + dx, sp[0].data + size_t(r) * sp[0].stride,
                static_cast<size_t>(s.width));
  // Chroma at half horizontal resolution; plane 1's strides serve both.
  const size_t chromaBytes = (static_cast<size_t>(s.width) + 1) / 2;
  const size_t cx = dx >> 1;
  for (int p = 1; p <= 2; ++p) {
    if (!sp[p].data || !dp[p].data) continue;
    for (int32_t r = 0; r < s.height; ++r)
      std::memcpy(dp[p].data + (dy + r) * dp[1].stride + cx, sp[p].data + size_t(r) * sp[1].stride,
                  chromaBytes);
  }
}

void iplEngineYuvPlanarOp4(int32_t x, int32_t y, int32_t w, int32_t h, int32_t,
                           IplPinRequest* request) {
  Area a;
  if (!request || !request->planes[0].data || !validArea(request->rect, x, y, w, h, &a)) return;
  const DTRect& b = request->rect;
  const IplPlane* pl = request->planes;
  mirrorPlane(pl[0].data, static_cast<size_t>(pl[0].stride), b.width, b.height, a, putSample);
  const int64_t cw = (int64_t{b.width} + 1) / 2;
  const Area c{a.x0 >> 1, a.y0, std::min<int64_t>((a.x1 + 1) >> 1, cw), a.y1};
  for (int p = 1; p <= 2; ++p)
    if (pl[p].data)
      mirrorPlane(pl[p].data, static_cast<size_t>(pl[1].stride), cw, b.height, c, putSample);
}
