/*
 * Parses strict semantic-version text into Version and orders two versions by precedence.
 * parse_version cuts build metadata at the first '+', then the pre-release at the first '-', and
 * requires exactly three numbers; every failure returns one invalid_input error quoting the text.
 */
#include "updates/version.h"

#include <algorithm>
#include <charconv>
#include <tuple>

namespace bv::updates {
namespace {

bool is_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_identifier(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
  });
}

bool parse_number(std::string_view s, std::uint64_t& out) {
  // Rejects leading zeros like "01" but accepts "0"; from_chars fails past the uint64 maximum, so
  // "18446744073709551616" is refused.
  if (!is_digits(s) || (s.size() > 1 && s[0] == '0')) return false;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size();
}

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  for (;;) {
    std::size_t at = s.find(sep);
    // Empty pieces are kept, so "a..b" or a trailing separator yields an empty identifier that
    // is_identifier rejects.
    parts.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return parts;
    s.remove_prefix(at + 1);
  }
}

}  // namespace

Result<Version> parse_version(std::string_view text) {
  auto bad = [&] {
    return fail("\"" + std::string(text) + "\" is not a semantic version",
                ErrorCode::invalid_input);
  };
  std::string_view rest = text;
  // Build metadata is removed first because its identifiers may contain '-', as in "1.0.0+a-b",
  // which must not start a pre-release.
  if (std::size_t plus = rest.find('+'); plus != std::string_view::npos) {
    for (auto id : split(rest.substr(plus + 1), '.')) {
      if (!is_identifier(id)) return bad();
    }
    rest = rest.substr(0, plus);
  }
  Version v;
  // Later '-' characters belong to identifiers, so only the first one splits.
  if (std::size_t dash = rest.find('-'); dash != std::string_view::npos) {
    for (auto id : split(rest.substr(dash + 1), '.')) {
      if (!is_identifier(id) || (is_digits(id) && id.size() > 1 && id[0] == '0')) return bad();
      v.prerelease.emplace_back(id);
    }
    rest = rest.substr(0, dash);
  }
  auto numbers = split(rest, '.');
  if (numbers.size() != 3 || !parse_number(numbers[0], v.major) ||
      !parse_number(numbers[1], v.minor) || !parse_number(numbers[2], v.patch)) {
    return bad();
  }
  return v;
}

std::strong_ordering compare_versions(const Version& a, const Version& b) {
  if (auto c = std::tie(a.major, a.minor, a.patch) <=> std::tie(b.major, b.minor, b.patch);
      c != 0) {
    return c;
  }
  if (a.prerelease.empty() || b.prerelease.empty()) {
    // A release is greater than any of its pre-releases.
    return a.prerelease.empty() <=> b.prerelease.empty();
  }
  const std::size_t n = std::min(a.prerelease.size(), b.prerelease.size());
  for (std::size_t i = 0; i < n; ++i) {
    const std::string& x = a.prerelease[i];
    const std::string& y = b.prerelease[i];
    const bool xn = is_digits(x), yn = is_digits(y);
    std::strong_ordering c = std::strong_ordering::equal;
    // The parser already excluded leading zeros, so a longer digit string is larger: "11" > "2".
    if (xn && yn) {
      // Equal-length digit strings without leading zeros compare like their numbers.
      c = x.size() != y.size() ? x.size() <=> y.size() : x.compare(y) <=> 0;
    } else if (xn != yn) {
      c = xn ? std::strong_ordering::less : std::strong_ordering::greater;
    } else {
      c = x.compare(y) <=> 0;
    }
    if (c != 0) return c;
  }
  // When every shared identifier matches, the longer list wins: "alpha" < "alpha.1".
  return a.prerelease.size() <=> b.prerelease.size();
}

}  // namespace bv::updates
