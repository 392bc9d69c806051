// The handle table: ids are never 0 and stay positive, turn stale when their
// object is removed (also when the slot is reused), answer only for their
// own kind, and a full table gives 0.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "glue/handle_table.h"

namespace {

using qv::glue::HandleKind;
using SmallTable = qv::glue::HandleTableOf<3>;  // 7 slots

// Fills the table to its last slot. The array holds one object more than the table does, so that
// the final add has a valid pointer and can only fail for want of a slot.
TEST(HandleTable, IdsAreNonZeroPositiveAndDistinctUntilFull) {
  SmallTable t;
  int objects[SmallTable::kCapacity + 1];
  std::set<std::uint32_t> ids;
  for (std::uint32_t i = 0; i < SmallTable::kCapacity; ++i) {
    const std::uint32_t id = t.add(&objects[i], HandleKind::kQuorvexBitmap);
    EXPECT_NE(id, 0u);
    // Ids travel through Java as a signed int, so the top bit must stay clear for them to be
    // positive there.
    EXPECT_LT(id, 0x80000000u);
    ids.insert(id);
    EXPECT_EQ(t.get(id, HandleKind::kQuorvexBitmap), &objects[i]);
  }
  // A set drops duplicates, so its size reaches the capacity only if no id was given out twice.
  EXPECT_EQ(ids.size(), SmallTable::kCapacity);
  EXPECT_EQ(t.add(&objects[SmallTable::kCapacity], HandleKind::kQuorvexBitmap), 0u) << "full table";
  EXPECT_EQ(t.liveCount(), SmallTable::kCapacity);
  // One removal makes room again.
  t.remove(*ids.begin(), HandleKind::kQuorvexBitmap);
  EXPECT_NE(t.add(&objects[SmallTable::kCapacity], HandleKind::kQuorvexBitmap), 0u);
}

TEST(HandleTable, StaleWrongKindAndForeignIdsReadAsNoObject) {
  SmallTable t;
  int a = 0, b = 0;
  EXPECT_EQ(t.add(nullptr, HandleKind::kPicture), 0u);
  EXPECT_EQ(t.add(&a, HandleKind::kNone), 0u);
  const std::uint32_t id = t.add(&a, HandleKind::kIteration);
  EXPECT_EQ(t.get(id, HandleKind::kQuorvexBitmap), nullptr) << "wrong kind";
  EXPECT_EQ(t.remove(id, HandleKind::kPicture), nullptr) << "wrong kind is not removed";
  EXPECT_EQ(t.get(id, HandleKind::kIteration), &a) << "still live";
  // With three slot bits, id ^ 0x8 keeps the slot and changes the lowest bit above it, while id +
  // 1 names another slot. Both must miss although the object itself is live.
  for (std::uint32_t foreign : {0u, 0xFFFFFFFFu, 0x7FFFFFFFu, id ^ 0x8u, id + 1}) {
    EXPECT_EQ(t.get(foreign, HandleKind::kIteration), nullptr) << std::hex << foreign;
  }
  EXPECT_EQ(t.remove(id, HandleKind::kIteration), &a);
  EXPECT_EQ(t.remove(id, HandleKind::kIteration), nullptr) << "twice";
  EXPECT_EQ(t.get(id, HandleKind::kIteration), nullptr) << "stale";
  // The freed slot is reused with a new generation: the old id stays stale.
  const std::uint32_t id2 = t.add(&b, HandleKind::kIteration);
  // The capacity of 7 is binary 111, so it also serves as the mask that cuts the slot number out
  // of an id.
  EXPECT_EQ(id2 & SmallTable::kCapacity, id & SmallTable::kCapacity) << "same slot";
  EXPECT_NE(id2, id);
  EXPECT_EQ(t.get(id, HandleKind::kIteration), nullptr);
  EXPECT_EQ(t.remove(id, HandleKind::kIteration), nullptr);
  EXPECT_EQ(t.get(id2, HandleKind::kIteration), &b);
}

// Four threads with eight handles each keep at most 32 live at once, which fits the table, so an
// id of 0 counts as an error here too.
TEST(HandleTable, ConcurrentUsersNeverSeeAnotherThreadsObject) {
  qv::glue::HandleTableOf<6> t;
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int k = 0; k < 4; ++k) {
    threads.emplace_back([&] {
      int mine[8];
      for (int round = 0; round < 2000; ++round) {
        std::uint32_t ids[8];
        for (int i = 0; i < 8; ++i) ids[i] = t.add(&mine[i], HandleKind::kPicture);
        for (int i = 0; i < 8; ++i) {
          // Each thread stores addresses in its own stack array, so a slot handed to two threads
          // at once would show as a foreign pointer in get or remove.
          if (ids[i] == 0 || t.get(ids[i], HandleKind::kPicture) != &mine[i]) ++wrong;
          if (t.remove(ids[i], HandleKind::kPicture) != &mine[i]) ++wrong;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(t.liveCount(), 0u);
}

}  // namespace
