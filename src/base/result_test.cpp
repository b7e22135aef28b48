/*
 * Checks that context puts its own text before the lower error's text, joined by ": ", and that a
 * success passes its value through.
 */
#include "base/result.h"

#include <gtest/gtest.h>

namespace bv {
namespace {

Result<int> parse_positive(int v) {
  if (v <= 0) return fail("not positive", ErrorCode::other);
  return v;
}

TEST(Result, LowerErrorIsAppendedAfterColon) {
  auto r = parse_positive(-1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().context("Could not save the sign-in").text,
            "Could not save the sign-in: not positive");
  EXPECT_EQ(parse_positive(3).value(), 3);
}

}  // namespace
}  // namespace bv
