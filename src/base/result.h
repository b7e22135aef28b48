#pragma once
// Failures are values: every operation that can fail returns std::expected<T, Error>.
// Texts written for users are English sentences; a lower error is appended after ": ".
#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace bv {

struct [[nodiscard]] Error {
  std::string text;
  // The operating-system error number (errno) when the failure came from a system call, else 0.
  // Lets callers tell "the file does not exist" (ENOENT) from other failures without parsing text.
  int os_code = 0;

  // "Could not save the sign-in" + ": " + lower error text. The os_code is kept.
  [[nodiscard]] Error context(std::string_view what) const {
    return Error{std::string(what) + ": " + text, os_code};
  }
};

template <class T>
using Result = std::expected<T, Error>;

// Shorthand for returning a failure: `return fail("Choose a game folder first.");`
[[nodiscard]] inline std::unexpected<Error> fail(std::string text) {
  return std::unexpected<Error>(Error{std::move(text)});
}

}  // namespace bv
