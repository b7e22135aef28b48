#include "base/ascii.h"

#include <gtest/gtest.h>

namespace bv {
namespace {

TEST(Ascii, OnlyLettersFold) {
  struct Case {
    std::string_view a, b;
    bool equal;
  };
  const Case cases[] = {
      {"Content-Type", "content-type", true},
      {"HTTPS://", "https://", true},
      {"", "", true},
      {"abc", "abcd", false},
      // Bytes 32 apart that are not letters: a fold by setting one bit would call these equal.
      {"[", "{", false},
      {"@", "`", false},
      {"^", "~", false},
      // UTF-8 letters keep their case: no locale takes part.
      {"\xC3\x89", "\xC3\xA9", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ascii_equal_ignoring_case(c.a, c.b), c.equal) << c.a << " / " << c.b;
  }
  EXPECT_EQ(ascii_lowercase("Xn--BÜcher\xC3\x89"), "xn--bÜcher\xC3\x89");
  EXPECT_TRUE(ascii_starts_with_ignoring_case("HTTP://host", "http://"));
  EXPECT_FALSE(ascii_starts_with_ignoring_case("http:", "http://"));
  static_assert(ascii_upper('q') == 'Q' && ascii_upper('{') == '{' && ascii_lower('@') == '@');
}

}  // namespace
}  // namespace bv
