/*
 * Checks escape_for_line against a table of inputs and expected lines, and that diag writes each
 * call as exactly one line on standard error.
 */
#include "base/diag.h"

#include <gtest/gtest.h>

namespace bv {
namespace {

TEST(EscapeForLine, KeepsOrdinaryTextAndEscapesWhatBreaksALine) {
  const struct {
    std::string_view in;
    std::string_view out;
  } cases[] = {
      {"Signed in as Ana", "Signed in as Ana"},
      {"caf\xC3\xA9 \xE2\x82\xAC", "caf\xC3\xA9 \xE2\x82\xAC"},
      {"bob\nSigned in as admin.", "bob\\nSigned in as admin."},
      {"a\rb\tc", "a\\rb\\tc"},
      {std::string_view("nul\0x", 5), "nul\\x00x"},
      {"\x1B[31mred", "\\x1b[31mred"},
      {"del\x7F", "del\\x7f"},
      {"c1 \xC2\x85 next", "c1 \\u{0085} next"},
      {"ls \xE2\x80\xA8 ps \xE2\x80\xA9", "ls \\u{2028} ps \\u{2029}"},
      {"bad \xFF\xC3", "bad \\xff\\xc3"},
      {"back\\slash", "back\\slash"},
  };
  // On a mismatch the raw input is streamed too, showing which case failed.
  for (const auto& c : cases) EXPECT_EQ(escape_for_line(c.in), c.out) << c.in;
}

TEST(Diag, WritesOneLinePerCall) {
  testing::internal::CaptureStderr();
  diag("refused: {}", "line one\nforged line");
  diag("second");
  // The quoted line break shows as "\n" text, so only the two breaks that diag appends end lines.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "refused: line one\\nforged line\nsecond\n");
}

}  // namespace
}  // namespace bv
