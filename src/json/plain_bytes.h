#pragma once
// The word-at-a-time test that lets the reader and the writer pass over string bytes that need
// no escape eight at a time.
#include <cstdint>
#include <cstring>

namespace bv::json::detail {

// Whether any of the eight bytes at `p` is a quotation mark, a backslash or a control character
// (below 0x20), or, with `non_ascii`, a byte from 0x80 on. Exact for the eight bytes as a whole:
// a borrow can only carry out of a byte that is itself flagged.
inline bool any_needs_look(const unsigned char* p, bool non_ascii) noexcept {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
  std::uint64_t w;
  std::memcpy(&w, p, 8);
  const std::uint64_t quote = w ^ (kOnes * '"');
  const std::uint64_t backslash = w ^ (kOnes * '\\');
  std::uint64_t flagged =
      ((w - kOnes * 0x20) & ~w) | ((quote - kOnes) & ~quote) | ((backslash - kOnes) & ~backslash);
  if (non_ascii) flagged |= w;
  return (flagged & kHighs) != 0;
}

}  // namespace bv::json::detail
