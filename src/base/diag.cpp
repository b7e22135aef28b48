/*
 * Turns any text into one printable line and writes it to standard error. escape_for_line scans
 * byte by byte: printable ASCII is copied, other ASCII bytes become "\n", "\r", "\t" or "\xNN",
 * and bytes from 0x80 up go through utf8_sequence_length to be copied or escaped.
 * write_diagnostic_line escapes its text, appends the one real line break and keeps writing until
 * every byte is out.
 */
#include "base/diag.h"

#include <unistd.h>

#include <cerrno>

#include "base/utf8.h"

namespace bv {

namespace {

void append_hex_byte(std::string& out, unsigned char byte) {
  static constexpr char kDigits[] = "0123456789abcdef";
  out += "\\x";
  out += kDigits[byte >> 4];
  out += kDigits[byte & 0xF];
}

}  // namespace

std::string escape_for_line(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    const unsigned char c = *p;
    if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
      ++p;
      continue;
    }
    if (c < 0x80) {
      switch (c) {
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          append_hex_byte(out, c);
      }
      ++p;
      continue;
    }
    // A zero length escapes only the lead byte, and the scan resumes at the next one, so
    // "\xFF\xC3" becomes "\xff\xc3".
    const std::size_t n = utf8_sequence_length(p, end);
    if (n == 0) {
      append_hex_byte(out, c);
      ++p;
      continue;
    }
    // Decode just enough to recognise the code points that act on lines.
    char32_t cp = 0;
    // For "\xC2\x85": (0x02 << 6) | 0x05 = 0x85, a C1 control. Four-byte sequences leave cp at 0
    // and are copied.
    if (n == 2) cp = ((c & 0x1F) << 6) | (p[1] & 0x3F);
    if (n == 3) cp = ((c & 0x0F) << 12) | ((p[1] & 0x3F) << 6) | (p[2] & 0x3F);
    if ((cp >= 0x80 && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029) {
      out += fmt::format("\\u{{{:04X}}}", static_cast<unsigned>(cp));
    } else {
      out.append(reinterpret_cast<const char*>(p), n);
    }
    p += n;
  }
  return out;
}

void write_diagnostic_line(std::string_view line) {
  std::string out = escape_for_line(line);
  out += '\n';
  const char* p = out.data();
  std::size_t left = out.size();
  while (left > 0) {
    const ssize_t n = ::write(STDERR_FILENO, p, left);
    // An interrupted write is retried; a short one advances p and loops.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // Nowhere to write a diagnostic to: nothing else to do.
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

}  // namespace bv
