// The MCU cache: bucket counts from the decoder's sizing, strict first in,
// first out replacement (hits do not reorder), keys of (block, scale),
// buffer groups of 32, keeping the cache on equal re-sizing, the block size
// following the subsampling mode, and a model check of the chains.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <map>
#include <random>
#include <utility>

#include "lojpeg_test_support.h"
#include "support/alloc_sweep.h"
#include "qvb/codecs/jpeg/randomaccess/lojpeg_cache.h"
#include "qvb/codecs/jpeg/randomaccess/lojpeg_internal.h"
#include "qvf/osil/oslmem_testhook.h"

namespace {

using qvtest::FixtureDecoder;

bool hit(LojpegCache* c, uint32_t key, uint32_t scale) {
  uint8_t* b = nullptr;
  return lojpegCache_getMcu(c, key, scale, &b) == 1;
}

uint8_t* claim(LojpegCache* c, uint32_t key, uint32_t scale) {
  uint8_t* b = nullptr;
  EXPECT_EQ(lojpeg_getCachedMcu(c, key, scale, &b), 0) << "key " << key << " was cached";
  return b;
}

TEST(LojpegCache, SizingByTheDecoder) {
  QV_REQUIRE_FIXTURES("base420.jpg", "base444.jpg");
  FixtureDecoder f("base420.jpg");
  ASSERT_EQ(f.result, QVB_OK);
  LojpegDecoder* d = f.decoder;
  struct Case {
    uint16_t n;
    uint16_t entries;
    uint32_t buckets;
  } cases[] = {{0, 1, 1}, {1, 1, 1}, {2, 2, 1}, {3, 3, 1}, {4, 4, 1}, {5, 5, 2}, {16, 16, 8}, {100, 100, 32}};
  for (const Case& c : cases) {
    ASSERT_EQ(lojpeg_setCacheSize(d, c.n, 1), QVB_OK);
    EXPECT_EQ(lojpeg_getCacheSize(d->cache), c.entries) << c.n;
    EXPECT_EQ(d->cache->bucketCount, c.buckets) << c.n;
    EXPECT_EQ(d->cache->hashShift, 32u - __builtin_ctz(c.buckets)) << c.n;
  }

  // Equal re-sizing keeps the cache and its blocks; another scale does not.
  ASSERT_EQ(lojpeg_setCacheSize(d, 16, 2), QVB_OK);
  LojpegCache* before = d->cache;
  claim(before, 42, 2);
  const auto blocks = qv::testhook::liveBlocks();
  ASSERT_EQ(lojpeg_setCacheSize(d, 16, 2), QVB_OK);
  EXPECT_EQ(d->cache, before);
  EXPECT_EQ(qv::testhook::liveBlocks(), blocks);  // nothing re-allocated
  EXPECT_TRUE(hit(d->cache, 42, 2));
  ASSERT_EQ(lojpeg_setCacheSize(d, 16, 4), QVB_OK);
  EXPECT_FALSE(hit(d->cache, 42, 2));

  // A 4:4:4 picture keeps 192-byte blocks in either subsampling mode.
  FixtureDecoder g("base444.jpg");
  ASSERT_EQ(g.result, QVB_OK);
  LojpegCache* kept = g.decoder->cache;
  EXPECT_EQ(lojpeg_setSubsamplingMode(g.decoder, 0), QVB_OK);
  EXPECT_EQ(g.decoder->cache, kept);
  EXPECT_EQ(lojpeg_getCacheMcuSize(g.decoder->cache), 192u);
}

TEST(LojpegCache, ReplacementAndKeys) {
  qvtest::LeakCheck leaks;
  // One entry holds the block decoded last and nothing else.
  LojpegCache* one = nullptr;
  ASSERT_EQ(lojpeg_createCache(1, 1, 64, 1, &one), QVB_OK);
  uint8_t* b1 = claim(one, 3, 1);
  EXPECT_TRUE(hit(one, 3, 1));
  EXPECT_EQ(claim(one, 4, 1), b1);
  EXPECT_FALSE(hit(one, 3, 1));
  EXPECT_TRUE(hit(one, 4, 1));
  lojpeg_destroyCache(one);

  // N = 3: the fourth block replaces the first stored, even after a hit.
  LojpegCache* c = nullptr;
  ASSERT_EQ(lojpeg_createCache(3, 1, 64, 1, &c), QVB_OK);
  uint8_t* first = claim(c, 10, 1);
  claim(c, 11, 1);
  claim(c, 12, 1);
  uint8_t* got = nullptr;
  EXPECT_EQ(lojpeg_getCachedMcu(c, 10, 1, &got), 1);
  EXPECT_EQ(got, first);
  EXPECT_EQ(claim(c, 13, 1), first);
  EXPECT_FALSE(hit(c, 10, 1));
  EXPECT_TRUE(hit(c, 11, 1) && hit(c, 12, 1) && hit(c, 13, 1));

  // The same block index at two scales takes two entries.
  uint8_t* s1 = claim(c, 7, 1);
  uint8_t* s2 = claim(c, 7, 2);
  EXPECT_NE(s1, s2);
  EXPECT_TRUE(hit(c, 7, 1) && hit(c, 7, 2));
  EXPECT_FALSE(hit(c, 7, 4));
  lojpeg_destroyCache(c);

  // No cache: nothing is touched.
  uint8_t* none = reinterpret_cast<uint8_t*>(1);
  EXPECT_EQ(lojpeg_getCachedMcu(nullptr, 1, 1, &none), 0);
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ(lojpeg_getCacheSize(nullptr), 0u);
}

TEST(LojpegCache, BuffersInGroupsOf32) {
  qvtest::LeakCheck leaks;
  const auto before = qv::testhook::liveBlocks();
  LojpegCache* c = nullptr;
  ASSERT_EQ(lojpeg_createCache(40, 16, 384, 1, &c), QVB_OK);
  // Record, entry table, bucket table, one group of 32 and one of 8.
  EXPECT_EQ(qv::testhook::liveBlocks() - before, 5);
  for (uint32_t i = 0; i < 40; ++i) {
    const uint32_t group = i < 32 ? 0 : 32;
    EXPECT_EQ(c->entries[i].buffer, c->entries[group].buffer + size_t(i - group) * 384) << i;
  }
  const uint8_t* g0 = c->entries[0].buffer;
  const uint8_t* g1 = c->entries[32].buffer;
  EXPECT_TRUE(g1 >= g0 + 32 * 384 || g1 + 8 * 384 <= g0);  // separate blocks
  for (uint32_t i = 0; i < 40; ++i) std::fill_n(c->entries[i].buffer, 384, uint8_t(i));  // writable, in bounds
  lojpeg_destroyCache(c);

  qvtest::allocFailSweep([] {
    LojpegCache* x = nullptr;
    const DRESULT r = lojpeg_createCache(70, 32, 256, 2, &x);
    if (r == QVB_OK) EXPECT_NE(x, nullptr);
    else EXPECT_EQ(x, nullptr);
    lojpeg_destroyCache(x);
    return r;
  });
}

// The chains against a plain model: a FIFO of N keys. Keys collide often
// (few buckets, many keys), so every unlink and relink path runs.
TEST(LojpegCache, ChainsAgreeWithAModel) {
  std::mt19937 rng(1234);
  for (uint16_t n : {1, 2, 5, 16, 40, 100}) {
    SCOPED_TRACE(n);
    const uint32_t buckets = n >= 5 ? 1u << (31 - __builtin_clz(n / 2u)) : 1u;
    LojpegCache* c = nullptr;
    ASSERT_EQ(lojpeg_createCache(n, buckets, 64, 1, &c), QVB_OK);
    std::deque<std::pair<uint32_t, uint32_t>> fifo;
    std::map<std::pair<uint32_t, uint32_t>, uint8_t*> where;
    for (int step = 0; step < 20000; ++step) {
      const std::pair<uint32_t, uint32_t> key{rng() % (3u * n + 3u), 1u << (rng() % 2)};
      const bool modelHit = std::find(fifo.begin(), fifo.end(), key) != fifo.end();
      uint8_t* b = nullptr;
      const int32_t got = lojpeg_getCachedMcu(c, key.first, key.second, &b);
      ASSERT_EQ(got, modelHit ? 1 : 0) << "step " << step;
      if (modelHit) {
        ASSERT_EQ(b, where[key]);
      } else {
        if (fifo.size() == n) {
          where.erase(fifo.front());
          fifo.pop_front();
        }
        fifo.push_back(key);
        where[key] = b;
      }
    }
    lojpeg_destroyCache(c);
  }
}

// Blocks decoded under one coefficient limit or one block layout are not
// handed out under another.
TEST(LojpegCache, SettingsThatChangeBlocksDropThem) {
  QV_REQUIRE_FIXTURES("base420.jpg");
  FixtureDecoder f("base420.jpg");
  ASSERT_EQ(f.result, QVB_OK);
  LojpegDecoder* d = f.decoder;
  ASSERT_EQ(lojpeg_setCacheSize(d, 8, 2), QVB_OK);
  claim(d->cache, 5, 2);
  lojpeg_setDecodeMode(d, 0);  // unchanged: kept
  EXPECT_TRUE(hit(d->cache, 5, 2));
  lojpeg_setDecodeMode(d, 1);
  EXPECT_FALSE(hit(d->cache, 5, 2));

  // Best subsampling on 4:2:0: AYUV4444 and ARGB8888 blocks use the
  // 768-byte layout, the other modes the ordinary one.
  ASSERT_EQ(lojpeg_setSubsamplingMode(d, 0), QVB_OK);
  claim(d->cache, 6, 2);
  d->outputColorMode = 4;
  setupColorConversionFunctions(d);
  EXPECT_TRUE(hit(d->cache, 6, 2));  // same layout group
  d->outputColorMode = 0x20;
  setupColorConversionFunctions(d);
  EXPECT_FALSE(hit(d->cache, 6, 2));
  claim(d->cache, 6, 2);
  d->outputColorMode = 0x100;
  setupColorConversionFunctions(d);
  EXPECT_TRUE(hit(d->cache, 6, 2));
  d->outputColorMode = 64;
  setupColorConversionFunctions(d);
  EXPECT_FALSE(hit(d->cache, 6, 2));
}

}  // namespace
