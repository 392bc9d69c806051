/* The MCU cache of the random-access decoder: a fixed number of decoded
 * blocks (the samples as the block decoder wrote them, before colour
 * conversion), keyed by (block index, scale), looked up through a small
 * power-of-two hash table of 16-bit chains and replaced strictly first in,
 * first out.
 *
 * Entry buffers are made in groups of 32 (one allocation per group, held by
 * the group's first entry), so a cache of N entries costs N / 32 + 1 buffer
 * allocations and nothing is allocated while decoding. 0xFFFF is "no entry"
 * in the chains, so at most 65,535 entries. */
#ifndef LOJPEG_CACHE_H
#define LOJPEG_CACHE_H

#include "qvf/base/qvbdefs.h"

QV_BEGIN_DECLS

#define LOJPEG_CACHE_NONE 0xFFFFu
#define LOJPEG_CACHE_NO_KEY 0xFFFFFFFFu
#define LOJPEG_CACHE_GROUP 32u

typedef struct LojpegCacheEntry {
  uint8_t* buffer; /* block byte size bytes (the group's allocation, not the entry's) */
  uint32_t key;    /* block index; LOJPEG_CACHE_NO_KEY when never used */
  uint32_t scale;  /* scale the block was stored under */
  uint16_t previous;
  uint16_t next;
  uint32_t bucket; /* bucket whose chain holds the entry; 0xFFFFFFFF before first use */
} LojpegCacheEntry;

typedef struct LojpegCache {
  uint16_t* buckets;          /* chain heads, LOJPEG_CACHE_NONE when empty */
  LojpegCacheEntry* entries;
  uint16_t nextVictim;
  uint16_t size;              /* N as given at creation */
  uint16_t bound;             /* N, the bound of the round-robin index */
  uint16_t blockBytes;        /* every entry buffer's size, a multiple of 64 */
  uint32_t bucketCount;       /* a power of two */
  uint32_t hashShift;         /* 32 - log2(bucketCount) */
  uint8_t scale;              /* the scale the cache was sized for */
} LojpegCache;

/* -255 with the cache in *out; 6 with *out null (nothing left allocated); 3
 * for a count of 0, a bucket count of 0 or a block size of 0. */
QV_API DRESULT lojpeg_createCache(uint16_t entries, uint32_t buckets, uint16_t blockBytes, uint32_t scale,
                                  LojpegCache** out);
/* Null is accepted. */
QV_API void lojpeg_destroyCache(LojpegCache* cache);
/* The fields (0 for a null cache). */
QV_API uint16_t lojpeg_getCacheSize(const LojpegCache* cache);
QV_API uint8_t lojpeg_getCacheScale(const LojpegCache* cache);
QV_API uint16_t lojpeg_getCacheMcuSize(const LojpegCache* cache);
/* Lookup and claim: 1 and the entry's buffer on a hit; 0 and the buffer of
 * an entry now registered under (key, scale), to be filled, on a miss. A
 * null cache gives 0 and a null buffer. */
QV_API int32_t lojpeg_getCachedMcu(LojpegCache* cache, uint32_t key, uint32_t scale, uint8_t** out);
/* The lookup alone: 1 and the buffer on a hit, else 0 with *out untouched. */
QV_API int32_t lojpegCache_getMcu(const LojpegCache* cache, uint32_t key, uint32_t scale, uint8_t** out);
/* The claim alone (after a missed lookup): takes the next victim, registers
 * it under (key, scale) and hands out its buffer (null for a null cache). */
QV_API void lojpegCache_getFreeMcu(LojpegCache* cache, uint32_t key, uint32_t scale, uint8_t** out);

QV_END_DECLS

#endif
