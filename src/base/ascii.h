#pragma once
// ASCII letter case, the same in every locale. Names, header fields, schemes and host names are
// compared by these: only A-Z and a-z fold; every other byte, UTF-8 included, stays as it is.
#include <algorithm>
#include <string>
#include <string_view>

namespace bv {

[[nodiscard]] constexpr char ascii_lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

[[nodiscard]] constexpr char ascii_upper(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

[[nodiscard]] inline std::string ascii_lowercase(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

// Equal when only the letter case of ASCII letters differs.
[[nodiscard]] constexpr bool ascii_equal_ignoring_case(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

// `text` begins with `prefix` when only the letter case of ASCII letters differs.
[[nodiscard]] constexpr bool ascii_starts_with_ignoring_case(std::string_view text,
                                                             std::string_view prefix) {
  return text.size() >= prefix.size() &&
         ascii_equal_ignoring_case(text.substr(0, prefix.size()), prefix);
}

}  // namespace bv
