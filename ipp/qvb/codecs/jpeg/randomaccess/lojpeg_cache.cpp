// The MCU cache: lookup by a multiplicative hash and a short chain walk,
// claim by strict round robin (no victim search), buffers in groups of 32.
//
// What is hard: the chains are 16-bit index links kept consistent through
// every claim (the victim leaves its old chain before it joins the new one,
// and the new chain's head is read after the unlink, since both may be the
// same bucket), and a half-built cache is torn down through the same destroy
// as a whole one.
#include "qvb/codecs/jpeg/randomaccess/lojpeg_cache.h"

#include "qvb/codecs/jpeg/randomaccess/lojpeg_internal.h"
#include "qvf/base/qvberror.h"
#include "qvf/base/qvbmath.h"
#include "qvf/osil/oslmem.h"

namespace {

constexpr uint32_t kGoldenHash = 0x9E3779B9u;
constexpr uint32_t kNoBucket = 0xFFFFFFFFu;

// The top log2(bucketCount) bits of the 32-bit product pick the bucket: with 64 buckets the shift
// is 26, and key 1 gives 0x9E3779B9 >> 26 = 39. One bucket gives a shift of 32, which C++ leaves
// undefined for a 32-bit value, hence the fixed 0. The scale is not hashed, so one block at two
// scales shares a chain.
inline uint32_t bucketOf(const LojpegCache* c, uint32_t key) {
  const uint32_t h = key * kGoldenHash;
  return (c->hashShift >= 1 && c->hashShift <= 31) ? h >> c->hashShift : 0u;
}

// Forgets every cached block but keeps the buffers, so it serves both a new cache and one being
// emptied.
void resetEntries(LojpegCache* c) {
  for (uint32_t b = 0; b < c->bucketCount; ++b) c->buckets[b] = LOJPEG_CACHE_NONE;
  for (uint32_t i = 0; i < c->bound; ++i) {
    LojpegCacheEntry& e = c->entries[i];
    e.key = LOJPEG_CACHE_NO_KEY;
    e.scale = 0;
    e.previous = e.next = LOJPEG_CACHE_NONE;
    e.bucket = kNoBucket;
  }
  c->nextVictim = 0;
}

}  // namespace

DRESULT lojpeg_createCache(uint16_t entries, uint32_t buckets, uint16_t blockBytes, uint32_t scale,
                           LojpegCache** out) {
  if (!out) return QVB_E_BAD_ARG;
  *out = nullptr;
  if (entries == 0 || buckets == 0 || blockBytes == 0) return QVB_E_BAD_ARG;
  void* block = nullptr;
  if (oslmem_allocReset(sizeof(LojpegCache), &block) != QVB_OK) return QVB_E_NO_MEMORY;
  auto* c = static_cast<LojpegCache*>(block);
  // The bound is set before any further allocation because lojpeg_destroyCache walks the entries
  // by it.
  c->size = c->bound = entries;
  c->blockBytes = blockBytes;
  c->bucketCount = buckets;
  c->hashShift = 32u - qvbmath_ilog2(buckets);
  c->scale = uint8_t(scale);
  // Zeroed memory matters here: if a later group cannot be allocated, the teardown finds null
  // buffers for the groups not yet made.
  if (oslmem_allocReset(sizeof(LojpegCacheEntry) * entries, &block) != QVB_OK) {
    lojpeg_destroyCache(c);
    return QVB_E_NO_MEMORY;
  }
  c->entries = static_cast<LojpegCacheEntry*>(block);
  c->buckets = static_cast<uint16_t*>(oslmem_alloc(sizeof(uint16_t) * size_t(buckets)));
  if (!c->buckets) {
    lojpeg_destroyCache(c);
    return QVB_E_NO_MEMORY;
  }
  for (uint32_t first = 0; first < entries; first += LOJPEG_CACHE_GROUP) {
    // The last group may be short: 70 entries make groups of 32, 32 and 6.
    const uint32_t n = entries - first < LOJPEG_CACHE_GROUP ? entries - first : LOJPEG_CACHE_GROUP;
    auto* group = static_cast<uint8_t*>(oslmem_alloc(size_t(n) * blockBytes));
    if (!group) {
      lojpeg_destroyCache(c);
      return QVB_E_NO_MEMORY;
    }
    for (uint32_t i = 0; i < n; ++i) c->entries[first + i].buffer = group + size_t(i) * blockBytes;
  }
  // Zero is a valid entry index, so the zeroed links and the unset bucket heads must become
  // LOJPEG_CACHE_NONE before the first lookup.
  resetEntries(c);
  *out = c;
  return QVB_OK;
}

void lojpeg_destroyCache(LojpegCache* c) {
  if (!c) return;
  if (c->entries)
    for (uint32_t first = 0; first < c->bound; first += LOJPEG_CACHE_GROUP) oslmem_free(c->entries[first].buffer);
  oslmem_free(c->entries);
  oslmem_free(c->buckets);
  oslmem_free(c);
}

uint16_t lojpeg_getCacheSize(const LojpegCache* c) { return c ? c->size : 0; }
uint8_t lojpeg_getCacheScale(const LojpegCache* c) { return c ? c->scale : 0; }
uint16_t lojpeg_getCacheMcuSize(const LojpegCache* c) { return c ? c->blockBytes : 0; }

// A hit changes nothing in the cache, so frequent use does not delay an entry's replacement.
int32_t lojpegCache_getMcu(const LojpegCache* c, uint32_t key, uint32_t scale, uint8_t** out) {
  if (!c) return 0;
  for (uint32_t i = c->buckets[bucketOf(c, key)]; i != LOJPEG_CACHE_NONE; i = c->entries[i].next) {
    const LojpegCacheEntry& e = c->entries[i];
    if (e.key == key && e.scale == scale) {
      *out = e.buffer;
      return 1;
    }
  }
  return 0;
}

// Does not check for an existing entry, so call it only after a miss. The entry counts as a hit
// from now on, though its buffer holds old bytes until the caller fills it.
void lojpegCache_getFreeMcu(LojpegCache* c, uint32_t key, uint32_t scale, uint8_t** out) {
  if (!c) {
    *out = nullptr;
    return;
  }
  const uint32_t v = c->nextVictim;
  // With a bound of 3 the victims run 0, 1, 2, 0, so a buffer handed out is reused after bound
  // further claims.
  c->nextVictim = uint16_t(v + 1 == c->bound ? 0 : v + 1);
  LojpegCacheEntry* const es = c->entries;
  LojpegCacheEntry& victim = es[v];
  // An entry without a bucket is in no chain, so there is nothing to unlink.
  if (victim.bucket != kNoBucket) {
    if (victim.previous != LOJPEG_CACHE_NONE)
      es[victim.previous].next = victim.next;
    else
      c->buckets[victim.bucket] = victim.next;
    if (victim.next != LOJPEG_CACHE_NONE) {
      es[victim.next].previous = victim.previous;
      es[victim.next].bucket = victim.bucket;
    }
    victim.next = LOJPEG_CACHE_NONE;
  }
  const uint32_t b = bucketOf(c, key);
  // If the victim headed this same bucket, a head read before the unlink would be v itself, and
  // the entry would link to itself and trap lookups in a loop.
  const uint16_t head = c->buckets[b];
  if (head != LOJPEG_CACHE_NONE) es[head].previous = uint16_t(v);
  victim.next = head;
  victim.previous = LOJPEG_CACHE_NONE;
  victim.bucket = b;
  c->buckets[b] = uint16_t(v);
  victim.key = key;
  victim.scale = scale;
  *out = victim.buffer;
}

int32_t lojpeg_getCachedMcu(LojpegCache* c, uint32_t key, uint32_t scale, uint8_t** out) {
  if (!c) {
    *out = nullptr;
    return 0;
  }
  if (lojpegCache_getMcu(c, key, scale, out)) return 1;
  lojpegCache_getFreeMcu(c, key, scale, out);
  return 0;
}

// setupColorConversionFunctions calls this when the block layout changes, since key and scale
// alone would still match blocks in the old layout.
void dropCachedBlocks(LojpegCache* c) {
  if (c) resetEntries(c);
}
