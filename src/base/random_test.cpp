/*
 * Checks that two draws differ, that uniform draws stay inside a small range and cover it, and how
 * the single-value, full-range and empty-range cases come out.
 */
#include "base/random.h"

#include <gtest/gtest.h>

#include <limits>
#include <set>

namespace bv {
namespace {

TEST(Random, BytesDifferBetweenDraws) {
  auto a = random_bytes(32).value();
  auto b = random_bytes(32).value();
  EXPECT_EQ(a.size(), 32u);
  EXPECT_NE(a, b);
  EXPECT_TRUE(random_bytes(0).value().empty());
}

TEST(Random, UniformStaysInRangeAndReachesEveryValue) {
  std::set<std::uint64_t> seen;
  // With 400 draws over 4 values, it is vanishingly unlikely that any value is never seen.
  for (int i = 0; i < 400; ++i) {
    auto v = random_uniform(5, 8).value();
    ASSERT_GE(v, 5u);
    ASSERT_LE(v, 8u);
    seen.insert(v);
  }
  EXPECT_EQ(seen.size(), 4u);
  EXPECT_EQ(random_uniform(7, 7).value(), 7u);
  EXPECT_TRUE(random_uniform(0, std::numeric_limits<std::uint64_t>::max()));
  EXPECT_EQ(random_uniform(9, 8).error().text, "empty random range");
}

}  // namespace
}  // namespace bv
