// The pointer stack: fixed-step growth, stack and list order, removal of
// every occurrence, freeing with the items, allocator hooks, allocation
// failures that leave the stack unchanged, and null arguments.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "qvb/base/util_stack.h"
#include "qvf/base/qvberror.h"
#include "qvf/osil/oslmem.h"
#include "support/alloc_sweep.h"

namespace {

// Readable item pointers: the addresses of the letters of a static string.
const char kItems[] = "abcdexyz";
void* item(char c) { return const_cast<char*>(std::strchr(kItems, c)); }

std::string contents(util_stack* s) {
  std::string out;
  for (int32_t i = 0; i < util_stackSize(s); ++i)
    out += *static_cast<const char*>(util_stackGetAt(s, i));
  return out;
}

struct StackDeleter {
  void operator()(util_stack* s) const { util_stackDestruct(s); }
};
using StackPtr = std::unique_ptr<util_stack, StackDeleter>;

StackPtr make(uint32_t step = 0) {
  util_stack* s = nullptr;
  EXPECT_EQ(util_stackConstruct(step, &s), QVB_OK);
  return StackPtr(s);
}

TEST(UtilStack, GrowsByFixedStep) {
  qvtest::LeakCheck leaks;
  auto s = make(0);
  EXPECT_EQ(s->itemSize, sizeof(void*));
  EXPECT_EQ(s->items, nullptr);
  std::vector<uint32_t> caps;
  for (int i = 0; i < 24; ++i) {
    ASSERT_EQ(util_stackPush(s.get(), &caps), QVB_OK);
    if (caps.empty() || caps.back() != s->capacity) caps.push_back(s->capacity);
  }
  EXPECT_EQ(caps, (std::vector<uint32_t>{8, 16, 24}));
  auto t = make(3);
  for (int i = 0; i < 4; ++i) util_stackPush(t.get(), nullptr);
  EXPECT_EQ(t->capacity, 6u);
}

TEST(UtilStack, StackAndListOrder) {
  qvtest::LeakCheck leaks;
  auto s = make();
  for (char c : {'a', 'b', 'c'}) ASSERT_EQ(util_stackPush(s.get(), item(c)), QVB_OK);
  ASSERT_EQ(util_stackInsertAt(s.get(), 1, item('d')), QVB_OK);
  EXPECT_EQ(contents(s.get()), "adbc");
  ASSERT_EQ(util_stackInsertLast(s.get(), item('e')), QVB_OK);
  EXPECT_EQ(contents(s.get()), "eadbc");
  EXPECT_EQ(util_stackGetLast(s.get()), item('e'));
  EXPECT_EQ(util_stackPeek(s.get()), item('c'));
  // An index at or past the end, and a negative one, stay in bounds.
  ASSERT_EQ(util_stackInsertAt(s.get(), 99, item('x')), QVB_OK);
  ASSERT_EQ(util_stackInsertAt(s.get(), -3, item('y')), QVB_OK);
  EXPECT_EQ(contents(s.get()), "yeadbcx");
  util_stackSetAt(s.get(), item('z'), 2);
  EXPECT_EQ(contents(s.get()), "yezdbcx");
  EXPECT_EQ(util_stackLocate(s.get(), item('d')), 3);
  EXPECT_EQ(util_stackLocate(s.get(), item('a')), -1);
  EXPECT_EQ(util_stackGetAt(s.get(), -1), nullptr);
  EXPECT_EQ(util_stackGetAt(s.get(), 7), nullptr);
  EXPECT_EQ(util_stackPop(s.get()), item('x'));
  EXPECT_EQ(util_stackSize(s.get()), 6);
  EXPECT_EQ(util_stackClear(s.get()), QVB_OK);
  EXPECT_TRUE(util_stackIsEmpty(s.get()));
  EXPECT_EQ(util_stackPop(s.get()), nullptr);
  EXPECT_EQ(util_stackPeek(s.get()), nullptr);
  EXPECT_EQ(util_stackGetLast(s.get()), nullptr);
  EXPECT_EQ(util_stackSize(s.get()), 0);
}

TEST(UtilStack, RemoveEveryOccurrence) {
  qvtest::LeakCheck leaks;
  auto s = make();
  EXPECT_EQ(util_stackRemove(s.get(), item('x')), QVB_E_NOT_FOUND);
  for (char c : {'a', 'x', 'b', 'x'}) util_stackPush(s.get(), item(c));
  EXPECT_EQ(util_stackRemove(s.get(), item('x')), QVB_OK);
  EXPECT_EQ(contents(s.get()), "ab");
  EXPECT_EQ(util_stackRemove(s.get(), item('x')), QVB_E_NOT_FOUND);
  EXPECT_EQ(contents(s.get()), "ab");
}

TEST(UtilStack, FreeAllFreesItemsAndKeepsCount) {
  qvtest::LeakCheck leaks;
  auto s = make();
  for (int i = 0; i < 10; ++i) ASSERT_EQ(util_stackPush(s.get(), oslmem_alloc(5)), QVB_OK);
  EXPECT_EQ(util_stackFreeAll(s.get()), QVB_OK);
  EXPECT_EQ(util_stackSize(s.get()), 10);
  util_stackClear(s.get());
}

// Hooks, when set, take the place of oslmem for the array and the record.
int gHookAllocs = 0, gHookFrees = 0;
void* hookAlloc(size_t n) { ++gHookAllocs; return oslmem_alloc(n); }
void hookFree(void* p) { ++gHookFrees; oslmem_free(p); }

TEST(UtilStack, HooksReplaceTheAllocator) {
  qvtest::LeakCheck leaks;
  util_stack* s = nullptr;
  ASSERT_EQ(util_stackConstruct(2, &s), QVB_OK);
  s->allocHook = hookAlloc;
  s->freeHook = hookFree;
  gHookAllocs = gHookFrees = 0;
  for (int i = 0; i < 5; ++i) util_stackPush(s, nullptr);  // arrays of 2, 4, 6
  EXPECT_EQ(gHookAllocs, 3);
  EXPECT_EQ(gHookFrees, 2);
  util_stackDestruct(s);
  EXPECT_EQ(gHookFrees, 4);  // the last array and the record
}

TEST(UtilStack, AllocationFailureLeavesStackUnchanged) {
  qvtest::allocFailSweep([] {
    util_stack* s = nullptr;
    DRESULT r = util_stackConstruct(2, &s);
    if (r != QVB_OK) {
      EXPECT_EQ(s, nullptr);
      return r;
    }
    for (int i = 0; i < 7 && r == QVB_OK; ++i) {
      const auto before = s->count;
      r = util_stackInsertLast(s, item('a' + i % 5));
      if (r != QVB_OK) {
        EXPECT_EQ(s->count, before);
        EXPECT_EQ(contents(s).size(), before);
      }
    }
    util_stackDestruct(s);
    return r;
  });
}

TEST(UtilStack, NullArguments) {
  EXPECT_EQ(util_stackConstruct(0, nullptr), QVB_E_BAD_ARG);
  EXPECT_EQ(util_stackPush(nullptr, nullptr), QVB_E_BAD_ARG);
  EXPECT_EQ(util_stackPop(nullptr), nullptr);
  EXPECT_EQ(util_stackLocate(nullptr, nullptr), -1);
  EXPECT_TRUE(util_stackIsEmpty(nullptr));
  util_stackDestruct(nullptr);
}

}  // namespace
