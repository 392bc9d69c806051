// String helpers: comparison with prefixes, case folding, replacement, the
// wide conversions, and the clone under allocation failure.
#include <gtest/gtest.h>

#include <cstring>

#include "support/alloc_sweep.h"
#include "qvb/base/util/qvbstr.h"
#include "qvf/base/qvberror.h"
#include "qvf/osil/oslmem.h"

namespace {

TEST(QvbStr, CompareIncludesTheTerminators) {
  struct Case {
    const char *a, *b;
    int32_t r;
  } const cases[] = {
      {"jpg", "jpeg", 1}, {"", "", 0},     {"", "a", -1},   {"a", "", 1},
      {"ab", "a", 1},     {"a", "ab", -1}, {"\xE9", "e", 1}, {"IQvbDecoder", "IQvbDecoder", 0},
      {"IQvbDecoder", "IQvbDecoder2", -1},
  };
  for (const auto& c : cases) EXPECT_EQ(qvbstr_compare(c.a, c.b), c.r) << c.a << " / " << c.b;
}

TEST(QvbStr, CaseAndReplaceInPlace) {
  struct Case {
    DRESULT (*fn)(char*);
    const char *in, *out;
  } const cases[] = {
      {qvbstr_toUpper, "ab1z", "AB1Z"},
      {qvbstr_toLower, "JPG", "jpg"},
      {qvbstr_toUpper, "\xE9x@[`{", "\xE9X@[`{"},
      {qvbstr_toLower, "\xC9X@[`{", "\xC9x@[`{"},
      {qvbstr_toLower, "", ""},
      {qvbstr_toUpper, "abcdefghijklmnopqrstuvwxyz", "ABCDEFGHIJKLMNOPQRSTUVWXYZ"},
  };
  for (const auto& c : cases) {
    char buf[64];
    std::strcpy(buf, c.in);
    EXPECT_EQ(c.fn(buf), QVB_OK);
    EXPECT_STREQ(buf, c.out);
  }
  char s[] = "a.b.c";
  EXPECT_EQ(qvbstr_replace(s, '.', '_'), QVB_OK);
  EXPECT_STREQ(s, "a_b_c");
}

TEST(QvbStr, LengthsCopyConcat) {
  EXPECT_EQ(qvbstr_length("abc"), 3u);
  EXPECT_EQ(qvbstr_lengthAscii(""), 0u);
  EXPECT_EQ(qvbstr_byteLength("\xE9\xE9"), 2u);
  const std::uint16_t w0[] = {0}, w3[] = {0x141, 'b', 0xFFFF, 0};
  EXPECT_EQ(qvbstr_lengthWide(w0), 0u);
  EXPECT_EQ(qvbstr_lengthWide(w3), 3u);
  char buf[16];
  qvbstr_copy(buf, "ab");
  qvbstr_concat(buf, "cd");
  EXPECT_STREQ(buf, "abcd");
}

TEST(QvbStr, WideConversionsCopyLengthPlusOne) {
  const std::uint16_t wide[] = {0x0141, 0, 0x7777};
  char out[4] = {'x', 'x', 'x', 'x'};
  qvbstr_convertWideToAscii(wide, out, 1);
  EXPECT_EQ(out[0], 0x41);
  EXPECT_EQ(out[1], 0);
  EXPECT_EQ(out[2], 'x');  // exactly length + 1 units
  std::uint16_t back[4] = {9, 9, 9, 9};
  qvbstr_convertAsciiToWide("\xE9z", back, 2);
  EXPECT_EQ(back[0], 0xE9);
  EXPECT_EQ(back[1], 'z');
  EXPECT_EQ(back[2], 0);
  EXPECT_EQ(back[3], 9);
  qvbstr_convertAsciiToWide("q", back, 0xFFFFFFFFu);  // no room: nothing
  EXPECT_EQ(back[0], 0xE9);
}

TEST(QvbStr, CloneUnderAllocationFailure) {
  qvtest::allocFailSweep([] {
    char* copy = reinterpret_cast<char*>(1);
    const DRESULT r = qvbstr_clone(&copy, "jpeg");
    if (r != QVB_OK) {
      EXPECT_EQ(copy, nullptr);
      return r;
    }
    EXPECT_STREQ(copy, "jpeg");
    oslmem_free(copy);
    return r;
  });
  char* copy = nullptr;
  EXPECT_EQ(qvbstr_clone(&copy, nullptr), QVB_E_BAD_ARG);
  EXPECT_EQ(qvbstr_clone(nullptr, "a"), QVB_E_BAD_ARG);
}

}  // namespace
