// Aspect fitting, rectangle combinations, the sort, the binary search and
// both Adler-32 forms, against brute-force or library references.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "qvb/base/util/qvbutil.h"
#include "support/checksum_ref.h"
#include "qvf/base/qvberror.h"

namespace {

TEST(UtilAspect, FitsTable) {
  struct Case {
    DTSize size, aspect, expand, shrink;
  } const cases[] = {
      {{640, 480}, {16, 9}, {853, 480}, {640, 360}},
      {{320, 480}, {3, 4}, {360, 480}, {320, 426}},
      {{100, 100}, {1, 1}, {100, 100}, {100, 100}},
      // products beyond 32 bits are formed exactly
      {{2000000000, 3}, {1000000, 1}, {2000000000, 2000}, {3000000, 3}},
      {{1500000000, 2000000000}, {3, 4}, {1500000000, 2000000000}, {1500000000, 2000000000}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.size.width << "x" << c.size.height);
    DTSize out{};
    ASSERT_EQ(util_expandToAspect(c.size, c.aspect, &out), QVB_OK);
    EXPECT_EQ(out.width, c.expand.width);
    EXPECT_EQ(out.height, c.expand.height);
    ASSERT_EQ(util_shrinkToAspect(c.size, c.aspect, &out), QVB_OK);
    EXPECT_EQ(out.width, c.shrink.width);
    EXPECT_EQ(out.height, c.shrink.height);
  }
  DTSize out{};
  EXPECT_EQ(util_expandToAspect({0, 480}, {16, 9}, &out), QVB_E_BAD_ARG);
  EXPECT_EQ(util_shrinkToAspect({640, 480}, {16, -9}, &out), QVB_E_BAD_ARG);
  EXPECT_EQ(util_expandToAspect({640, 480}, {16, 9}, nullptr), QVB_E_BAD_ARG);
  // a result beyond the 32-bit range is refused, not wrapped
  EXPECT_EQ(util_expandToAspect({1, INT32_MAX}, {INT32_MAX, 1}, &out), QVB_E_BAD_ARG);
  EXPECT_EQ(util_expandToAspect({2000000000, 2000000000}, {3, 2}, &out), QVB_E_BAD_ARG);
  ASSERT_EQ(util_shrinkToAspect({2000000000, 2000000000}, {3, 2}, &out), QVB_OK);
  EXPECT_EQ(out.width, 2000000000);
  EXPECT_EQ(out.height, 1333333333);  // w * 2 needs 33 bits
}

TEST(UtilRect, CombinationsTable) {
  using Fn = int32_t (*)(const DTRect*, const DTRect*, DTRect*);
  struct Case {
    Fn fn;
    DTRect a, b, out;
    int32_t result;
  } const cases[] = {
      {util_rectUnion, {0, 0, 10, 10}, {5, 5, 10, 10}, {5, 5, 5, 5}, 0},
      {util_rectUnion, {2, 2, 4, 4}, {0, 0, 10, 10}, {2, 2, 4, 4}, 2},
      {util_rectUnion, {0, 0, 10, 10}, {2, 2, 4, 4}, {2, 2, 4, 4}, 0},
      {util_rectUnion, {0, 0, 10, 10}, {10, 0, 5, 5}, {10, 0, 0, 5}, 1},
      {util_rectUnion, {0, 0, 10, 10}, {20, 0, 5, 5}, {20, 0, -10, 5}, 1},
      {util_rectFitHorizontal, {0, 0, 10, 10}, {20, 0, 5, 5}, {0, 0, 25, 5}, 0},
      {util_rectFitVertical, {-5, -5, 10, 10}, {0, 0, 3, 20}, {0, -5, 3, 25}, 0},
      {util_rectFitHorizontal, {0, 0, 10, 10}, {0, 0, 10, 10}, {0, 0, 10, 10}, 2},
      // edges beyond 32 bits: computed exactly, stored saturated
      {util_rectUnion, {INT32_MAX - 5, 0, INT32_MAX, 10}, {INT32_MAX - 3, 0, 100, 10},
       {INT32_MAX - 3, 0, 100, 10}, 0},
      {util_rectFitHorizontal, {INT32_MIN, 0, INT32_MAX, 1}, {INT32_MAX - 1, 0, INT32_MAX, 1},
       {INT32_MIN, 0, INT32_MAX, 1}, 2},
      {util_rectUnion, {INT32_MIN, INT32_MIN, 1, 1}, {INT32_MAX, INT32_MAX, INT32_MAX, 1},
       {INT32_MAX, INT32_MAX, INT32_MIN, INT32_MIN}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.a.x << "," << c.a.y << "," << c.a.width << ","
                                    << c.a.height << " / " << c.b.x << "," << c.b.y);
    DTRect out{};
    EXPECT_EQ(c.fn(&c.a, &c.b, &out), c.result);
    EXPECT_EQ(out.x, c.out.x);
    EXPECT_EQ(out.y, c.out.y);
    EXPECT_EQ(out.width, c.out.width);
    EXPECT_EQ(out.height, c.out.height);
  }
}

// Keys compared on their first 4 bytes (little-endian), so wide elements
// carry payload that must travel with their key.
int compareKey(const void* p, const void* q) {
  std::uint32_t a = 0, b = 0;
  std::memcpy(&a, p, 4);
  std::memcpy(&b, q, 4);
  return a < b ? -1 : a > b ? 1 : 0;
}
int compareByte(const void* p, const void* q) {
  return int(*static_cast<const std::uint8_t*>(p)) - int(*static_cast<const std::uint8_t*>(q));
}

TEST(UtilSort, MatchesStdSortOverWidthsAndCounts) {
  std::mt19937 rng(17);
  for (std::uint32_t width : {1u, 2u, 3u, 4u, 8u, 13u, 24u}) {
    for (std::uint32_t count : {0u, 1u, 2u, 8u, 9u, 1000u, 100000u}) {
      for (std::uint32_t keys : {4u, 0xFFFFFFFFu}) {  // many equal keys, or few
        SCOPED_TRACE(testing::Message() << width << " " << count << " " << keys);
        // each element: its key bytes, then bytes derived from the key
        std::vector<std::uint8_t> v(std::size_t(count) * width);
        for (std::uint32_t i = 0; i < count; ++i) {
          const std::uint32_t k = rng() % (keys == 4 ? 4 : 0xFFFFFFFFu);
          std::uint8_t* e = &v[std::size_t(i) * width];
          for (std::uint32_t j = 0; j < width; ++j)
            e[j] = j < 4 ? std::uint8_t(k >> (8 * j)) : std::uint8_t(k * 31 + j);
        }
        auto elems = [&](const std::vector<std::uint8_t>& bytes) {
          std::vector<std::string> r;
          for (std::uint32_t i = 0; i < count; ++i)
            r.emplace_back(reinterpret_cast<const char*>(bytes.data()) + std::size_t(i) * width,
                           width);
          return r;
        };
        auto want = elems(v);
        std::sort(want.begin(), want.end());
        util_compareFunc cmp = width >= 4 ? compareKey : compareByte;
        util_quickSort(v.data(), count, width, cmp);
        auto got = elems(v);
        for (std::uint32_t i = 1; i < count; ++i)
          ASSERT_LE(cmp(got[i - 1].data(), got[i].data()), 0) << i;
        std::sort(got.begin(), got.end());
        ASSERT_EQ(got, want);  // the same multiset, payload intact
      }
    }
  }
}

TEST(UtilSort, NothingHappensForWidthZeroOrOneElement) {
  std::uint8_t v[3] = {3, 2, 1};
  util_quickSort32(v, 3, 0, compareByte);
  util_quickSort32(v, 1, 1, compareByte);
  EXPECT_EQ(v[0], 3);
  EXPECT_EQ(v[1], 2);
}

TEST(UtilSearch, AgreesWithLowerBound) {
  std::vector<std::uint32_t> v;
  for (std::uint32_t i = 0; i < 37; ++i) v.push_back(i * 3 + 1);
  for (std::uint32_t n : {1u, 2u, 5u, 37u}) {
    for (std::uint32_t key = 0; key < 120; ++key) {
      std::uint32_t idx = 0xDEAD;
      const DRESULT r = util_binarySearch(v.data(), n, 4, &key, compareKey, &idx);
      const auto it = std::lower_bound(v.begin(), v.begin() + n, key);
      if (it != v.begin() + n && *it == key) {
        EXPECT_EQ(r, QVB_OK);
        EXPECT_EQ(idx, std::uint32_t(it - v.begin()));
      } else {
        EXPECT_EQ(r, QVB_E_NOT_FOUND) << n << " " << key;
        // the last probe is next to where the key would go
        EXPECT_LT(idx, n);
        EXPECT_LE(std::int64_t(idx), std::int64_t(it - v.begin()));
        EXPECT_GE(std::int64_t(idx), std::int64_t(it - v.begin()) - 1);
      }
    }
  }
  const std::uint32_t two[] = {10, 20}, below = 5, above = 25;
  std::uint32_t idx = 99;
  EXPECT_EQ(util_binarySearch(two, 2, 4, &below, compareKey, &idx), QVB_E_NOT_FOUND);
  EXPECT_EQ(idx, 0u);
  EXPECT_EQ(util_binarySearch(two, 2, 4, &above, compareKey, &idx), QVB_E_NOT_FOUND);
  EXPECT_EQ(idx, 1u);
  // an empty array is not read
  idx = 99;
  EXPECT_EQ(util_binarySearch(nullptr, 0, 4, &above, compareKey, &idx), QVB_E_NOT_FOUND);
  EXPECT_EQ(idx, 0u);
}

TEST(UtilStrcmp, UnsignedBytesAndPrefixes) {
  struct Case {
    const char *a, *b;
    int32_t r;
  } const cases[] = {
      {"a", "ab", -1}, {"ab", "a", 1}, {"", "", 0}, {"", "a", -1}, {"a", "", 1},
      {"\x80", "\x7F", 1}, {"jpg", "jpeg", 1}, {"same", "same", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(util_strcmp(c.a, c.b), c.r) << c.a << " " << c.b;
}

using qvtest::adlerReference;

TEST(UtilAdler32, BothFormsMatchOverSplitsAndBudgets) {
  std::mt19937 rng(23);
  std::vector<std::uint8_t> rnd(200000);
  for (auto& b : rnd) b = std::uint8_t(rng());
  std::vector<std::uint8_t> ff(1 << 20, 0xFF);
  for (const auto* v : {&rnd, &ff}) {
    const std::uint32_t want = adlerReference(v->data(), v->size());
    // the budget a caller keeps at the start: 5550, 0 (a fresh count), or
    // nonsense; splits at random and around the run length
    for (std::uint32_t startBudget : {5550u, 0u, 1u, 100u, 5549u, 0xFFFFFFFFu}) {
      for (int mode = 0; mode < 3; ++mode) {
        SCOPED_TRACE(testing::Message() << v->size() << " " << startBudget << " " << mode);
        std::uint32_t adler = 1, budget = startBudget;
        std::uint32_t a, b, itBudget;
        util_updateAdler32Begin(&a, &b, &itBudget);
        if (startBudget != 5550) itBudget = startBudget;
        static const std::size_t kEdges[] = {5549, 5550, 5551, 1, 0, 11101};
        std::size_t e = 0;
        for (std::size_t i = 0; i < v->size();) {
          std::size_t n = mode == 0 ? v->size() : mode == 1 ? rng() % 20000 : kEdges[e++ % 6];
          n = std::min(n, v->size() - i);
          util_updateAdler32(&adler, v->data() + i, std::uint32_t(n), &budget);
          ASSERT_EQ(util_updateAdler32Iterate(&a, &b, v->data() + i, std::uint32_t(n), &itBudget),
                    QVB_OK);
          i += n;
        }
        std::uint32_t out = 0;
        ASSERT_EQ(util_updateAdler32End(&a, &b, &itBudget, &out), QVB_OK);
        EXPECT_EQ(adler, want);
        EXPECT_EQ(out, want);
      }
    }
  }
}

TEST(UtilAdler32, LengthZeroReducesAndBadArguments) {
  std::uint32_t adler = 0x1234ABCDu, budget = 5550;
  util_updateAdler32(&adler, nullptr, 0, &budget);
  EXPECT_EQ(adler, 0x1234ABCDu);  // halves already below 65521
  adler = 0xFFF5FFF3u;            // 65525, 65523
  util_updateAdler32(&adler, nullptr, 0, &budget);
  EXPECT_EQ(adler, 0x00040002u);
  std::uint32_t a = 1, b = 0;
  const std::uint8_t byte = 1;
  EXPECT_EQ(util_updateAdler32Iterate(&a, &b, nullptr, 1, &budget), QVB_E_BAD_ARG);
  EXPECT_EQ(util_updateAdler32Iterate(&a, &b, &byte, 1, nullptr), QVB_E_BAD_ARG);
}

}  // namespace
