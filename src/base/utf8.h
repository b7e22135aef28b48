#pragma once
// UTF-8 checks, encoding and cutting shared by the JSON reader, the URL module, the shell and the
// updates.
#include <cstddef>
#include <string>
#include <string_view>

namespace bv {

// Length (2 to 4) of the well-formed UTF-8 sequence that starts at p[0] (a byte >= 0x80), or 0
// for an ill-formed one: overlong forms, surrogates and code points above U+10FFFF are refused.
std::size_t utf8_sequence_length(const unsigned char* p, const unsigned char* end);

// Appends one code point (at most U+10FFFF) as UTF-8; a surrogate gets its three-byte form.
void append_utf8(std::string& out, char32_t cp);

// True when `text` is well-formed UTF-8.
bool utf8_valid(std::string_view text);

// `text` with every ill-formed byte sequence replaced by U+FFFD.
std::string utf8_replace_invalid(std::string_view text);

// The longest prefix of `text` of at most `max_bytes` bytes that does not end inside a UTF-8
// sequence (`text` itself when it fits).
std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes);

// `text` when it has at most `max_bytes` bytes; else its longest prefix that leaves room for "…"
// (three bytes) within `max_bytes`, cut on a UTF-8 boundary, followed by "…".
std::string utf8_truncate(std::string_view text, std::size_t max_bytes);

}  // namespace bv
