#pragma once
// The one writer of diagnostic lines. Every diagnostic of the program and of the engine's tool goes
// through it, so that one call is one line on standard error, whatever it quotes: a server's error
// text or a user's name with a line break in it is shown escaped, never as a second line that a
// reader could take for one of ours.
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace bv {

// `text` with every byte that could break or restyle a line shown as an escape: C0 controls and
// DEL as "\n", "\r", "\t" or "\xNN", C1 controls (U+0080..U+009F) and the Unicode line and
// paragraph separators as "\u{NNNN}", and bytes that are not well-formed UTF-8 as "\xNN". A
// backslash stays as it is. Text without any of these comes back unchanged.
[[nodiscard]] std::string escape_for_line(std::string_view text);

// Writes `line`, escaped as above, and one line break to standard error in a single write, so that
// lines from several threads never interleave.
void write_diagnostic_line(std::string_view line);

// Formats and writes one diagnostic line: diag("sign-in failed: {}", text).
template <typename... Args>
void diag(fmt::format_string<Args...> format, Args&&... args) {
  write_diagnostic_line(fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace bv
