#pragma once
#include <algorithm>
#include <string_view>

namespace bv::library {

// Equal when only the letter case of ASCII letters differs.
[[nodiscard]] inline bool ascii_equal_ignoring_case(std::string_view a, std::string_view b) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
  return std::ranges::equal(a, b, [&](char x, char y) { return lower(x) == lower(y); });
}

}  // namespace bv::library
