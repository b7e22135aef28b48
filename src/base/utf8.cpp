/*
 * Validates, repairs, encodes and cuts UTF-8 text. utf8_sequence_length is the one check of a
 * multi-byte sequence: utf8_valid stops at its first 0, and utf8_replace_invalid turns each
 * refused byte into U+FFFD. utf8_truncate builds on utf8_prefix, which finds sequence boundaries
 * from the continuation-byte pattern alone.
 */
#include "base/utf8.h"

namespace bv {

// Needs p < end. Lead bytes 0x80 to 0xC1 (continuations and two-byte overlongs) and 0xF5 up fall
// through to 0. The bounds on the second byte after E0, ED, F0 and F4 refuse what the lead byte
// alone cannot.
std::size_t utf8_sequence_length(const unsigned char* p, const unsigned char* end) {
  unsigned char c = p[0];
  std::size_t avail = static_cast<std::size_t>(end - p);
  if (c >= 0xC2 && c <= 0xDF) {
    return avail >= 2 && (p[1] & 0xC0) == 0x80 ? 2 : 0;
  }
  if (c >= 0xE0 && c <= 0xEF) {
    if (avail < 3 || (p[1] & 0xC0) != 0x80 || (p[2] & 0xC0) != 0x80) return 0;
    if (c == 0xE0 && p[1] < 0xA0) return 0;   // overlong
    if (c == 0xED && p[1] >= 0xA0) return 0;  // surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (avail < 4 || (p[1] & 0xC0) != 0x80 || (p[2] & 0xC0) != 0x80 || (p[3] & 0xC0) != 0x80)
      return 0;
    if (c == 0xF0 && p[1] < 0x90) return 0;   // overlong
    if (c == 0xF4 && p[1] >= 0x90) return 0;  // above U+10FFFF
    return 4;
  }
  return 0;
}

// The form is chosen by the code point's size: U+00E9 gives 0xC3 0xA9, and U+20AC gives 0xE2 0x82
// 0xAC.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

bool utf8_valid(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    if (*p < 0x80) {
      ++p;
      continue;
    }
    std::size_t n = utf8_sequence_length(p, end);
    if (n == 0) return false;
    p += n;
  }
  return true;
}

std::string utf8_replace_invalid(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    if (*p < 0x80) {
      out += static_cast<char>(*p++);
      continue;
    }
    std::size_t n = utf8_sequence_length(p, end);
    // Only the lead byte is replaced and skipped, so the bytes after it are looked at again. The
    // cut sequence E2 82 gives two U+FFFD, because 0x82 alone is no lead byte.
    if (n == 0) {
      append_utf8(out, 0xFFFD);
      ++p;
    } else {
      out.append(reinterpret_cast<const char*>(p), n);
      p += n;
    }
  }
  return out;
}

std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  const auto continuation = [&](std::size_t at) {
    return (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80;
  };
  // The byte after the cut continues a sequence: the cut moves back to that sequence's lead
  // byte, at most three bytes back. Ill-formed text (no lead byte there) is cut where asked.
  std::size_t cut = max_bytes;
  // Example: two euro signs (6 bytes) with max 4. Byte 4 is 0x82, a continuation, so cut becomes
  // 3, where 0xE2 leads, and one euro sign is kept. The cut > 0 guard keeps the index inside text.
  for (int step = 0; step < 3 && cut > 0 && continuation(cut); ++step) --cut;
  if (cut != max_bytes && static_cast<unsigned char>(text[cut]) < 0xC0) cut = max_bytes;
  return text.substr(0, cut);
}

std::string utf8_truncate(std::string_view text, std::size_t max_bytes) {
  static constexpr std::string_view kEllipsis = "\u2026";
  if (text.size() <= max_bytes) return std::string(text);
  // Below three bytes the ellipsis cannot fit, so a plain prefix is given: "abcdef" with 2 gives
  // "ab".
  if (max_bytes < kEllipsis.size()) return std::string(utf8_prefix(text, max_bytes));
  // The ellipsis's three bytes come out of the limit first: "longer text" with 8 keeps 5 bytes,
  // "longe", and ends at exactly 8.
  std::string out(utf8_prefix(text, max_bytes - kEllipsis.size()));
  out += kEllipsis;
  return out;
}

}  // namespace bv
