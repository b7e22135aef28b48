/*
 * Checks that cutting never splits a sequence of one to four bytes and that ill-formed bytes are
 * cut where asked. Also checks that utf8_truncate's marked result stays within the byte limit and
 * stays well-formed.
 */
#include "base/utf8.h"

#include <gtest/gtest.h>

namespace bv {
namespace {

TEST(Utf8Cut, NeverEndsInsideACharacter) {
  const std::string e_acute = "\xC3\xA9";        // 2 bytes
  const std::string euro = "\xE2\x82\xAC";       // 3 bytes
  const std::string emoji = "\xF0\x9F\x9A\x97";  // 4 bytes
  struct Case {
    std::string text;
    std::size_t max;
    std::string prefix;
  };
  // In the ill-formed case the walk back from byte 3 reaches the "a", which is no lead byte, so
  // the cut stays at 3.
  const Case cases[] = {
      {"abc", 3, "abc"},
      {"abc", 10, "abc"},
      {"abcd", 3, "abc"},
      {"", 0, ""},
      {"a" + e_acute, 2, "a"},
      {"a" + e_acute, 3, "a" + e_acute},
      {euro + euro, 4, euro},
      {euro + euro, 5, euro},
      {euro + euro, 6, euro + euro},
      {emoji, 3, ""},
      {"x" + emoji, 4, "x"},
      {"x" + emoji + "y", 5, "x" + emoji},
      {"a\x80\x80\x80\x80\x80", 3, "a\x80\x80"},  // ill-formed: cut where asked
  };
  for (const Case& c : cases) {
    EXPECT_EQ(utf8_prefix(c.text, c.max), c.prefix) << c.text << " / " << c.max;
  }
}

TEST(Utf8Cut, TruncateMarksTheCutWithinTheLimit) {
  const std::string ellipsis = "\xE2\x80\xA6";
  EXPECT_EQ(utf8_truncate("short", 5), "short");
  EXPECT_EQ(utf8_truncate("longer text", 8), "longe" + ellipsis);
  // The cut at 2 bytes lands on 0xC3, a lead byte, so only "ab" is kept before the ellipsis.
  EXPECT_EQ(utf8_truncate("ab\xC3\xA9"
                          "cd",
                          5),
            "ab" + ellipsis);
  EXPECT_EQ(utf8_truncate("abcdef", 2), "ab");
  std::string big;
  for (int i = 0; i < 10000; ++i) big += "\xE2\x82\xAC";
  // The prefix may use 4093 bytes, which would split the last euro sign, so 1364 whole ones (4092
  // bytes) plus the ellipsis give 4095.
  const std::string cut = utf8_truncate(big, 4096);
  EXPECT_LE(cut.size(), 4096u);
  EXPECT_GE(cut.size(), 4096u - 5);
  EXPECT_TRUE(utf8_valid(cut));
  EXPECT_TRUE(cut.ends_with(ellipsis));
}

}  // namespace
}  // namespace bv
