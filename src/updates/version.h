#pragma once
// Semantic versions ("1.4.0", "2.0.0-rc.1+build.5") and their precedence: a release is offered
// only when its version is strictly greater than the running program's.
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace bv::updates {

struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> prerelease;  // the dot-separated identifiers after "-"
  // Build metadata ("+...") is checked for form and plays no part in the order.
};

// Strict form: three numbers without leading zeros, optional "-" identifiers (letters, digits,
// "-"; numeric ones without leading zeros) and optional "+" identifiers. No "v" prefix, no blanks.
[[nodiscard]] Result<Version> parse_version(std::string_view text);

// Semantic-version precedence: numbers first; a pre-release sorts before its release; pre-release
// identifiers compare numerically when both are numbers, numbers before text, else by ASCII.
[[nodiscard]] std::strong_ordering compare_versions(const Version& a, const Version& b);

}  // namespace bv::updates
