#pragma once
#include <algorithm>
#include <string_view>

namespace bv::library {

// Equal when only the letter case of ASCII letters differs.
[[nodiscard]] inline bool ascii_equal_ignoring_case(std::string_view a, std::string_view b) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
  return std::ranges::equal(a, b, [&](char x, char y) { return lower(x) == lower(y); });
}

// `text` begins with `prefix` when only the letter case of ASCII letters differs.
[[nodiscard]] inline bool ascii_starts_with_ignoring_case(std::string_view text,
                                                          std::string_view prefix) {
  return text.size() >= prefix.size() &&
         ascii_equal_ignoring_case(text.substr(0, prefix.size()), prefix);
}

}  // namespace bv::library
