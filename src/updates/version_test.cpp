/*
 * Checks that a ladder of versions parses and orders strictly ascending in both directions, and
 * that loose or malformed forms fail with invalid_input.
 */
#include "updates/version.h"

#include <gtest/gtest.h>

namespace bv::updates {
namespace {

TEST(Version, PrecedenceInAscendingOrder) {
  // Each is strictly less than the next.
  const char* ordered[] = {"0.9.9",         "1.0.0-alpha",
                           "1.0.0-alpha.1", "1.0.0-alpha.beta",
                           "1.0.0-beta",    "1.0.0-beta.2",
                           "1.0.0-beta.11", "1.0.0-rc.1",
                           "1.0.0",         "1.0.1",
                           "1.2.0",         "1.10.0",
                           "2.0.0",         "18446744073709551615.0.0"};
  // Only neighbours are compared, covering numeric against text identifiers, "beta.2" < "beta.11",
  // and the uint64 maximum as major.
  for (std::size_t i = 0; i + 1 < std::size(ordered); ++i) {
    auto a = parse_version(ordered[i]), b = parse_version(ordered[i + 1]);
    ASSERT_TRUE(a && b) << ordered[i] << " " << ordered[i + 1];
    EXPECT_EQ(compare_versions(*a, *b), std::strong_ordering::less) << ordered[i];
    EXPECT_EQ(compare_versions(*b, *a), std::strong_ordering::greater) << ordered[i];
  }
  // Different build metadata leaves two versions equal.
  EXPECT_EQ(compare_versions(parse_version("1.0.0+build.1").value(),
                             parse_version("1.0.0+build.2").value()),
            std::strong_ordering::equal);
}

TEST(Version, RefusesLooseForms) {
  // Covers missing or extra numbers, a "v" prefix, leading zeros, empty identifiers, a blank, an
  // overflowing major and a non-ASCII identifier.
  for (const char* text :
       {"", "1", "1.0", "v1.0.0", "01.0.0", "1.0.0-", "1.0.0-01", "1.0.0+", "1.0.0-a..b", " 1.0.0",
        "1.0.0.0", "1.0.x", "18446744073709551616.0.0", "1.0.0-é"}) {
    auto v = parse_version(text);
    ASSERT_FALSE(v) << text;
    EXPECT_EQ(v.error().code, ErrorCode::invalid_input);
  }
}

}  // namespace
}  // namespace bv::updates
