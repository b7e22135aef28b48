#pragma once
// Small ASCII and UTF-8 checks used by the engine's name matching. Names on Linux are raw bytes,
// so comparisons here fold only ASCII letters and never depend on the locale.
#include <cstddef>
#include <string_view>

#include "base/utf8.h"

namespace lumaret::text {

inline char ascii_lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Equal but for the case of ASCII letters.
inline bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

// Whether the bytes are well-formed UTF-8 (overlong forms, surrogates and code points above
// U+10FFFF are not).
inline bool is_utf8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  while (p < end) {
    if (*p < 0x80) {
      ++p;
      continue;
    }
    std::size_t n = bv::utf8_sequence_length(p, end);
    if (n == 0) return false;
    p += n;
  }
  return true;
}

}  // namespace lumaret::text
