#pragma once
// Failures are values: every operation that can fail returns std::expected<T, Error>.
// Texts written for users are English sentences; a lower error is appended after ": ".
#include <expected>
#include <string>
#include <utility>

namespace bv {

struct [[nodiscard]] Error {
  std::string text;

  // "Could not save the sign-in" + ": " + lower error text.
  [[nodiscard]] Error context(std::string_view what) const {
    return Error{std::string(what) + ": " + text};
  }
};

template <class T>
using Result = std::expected<T, Error>;

// Shorthand for returning a failure: `return fail("Choose a game folder first.");`
[[nodiscard]] inline std::unexpected<Error> fail(std::string text) {
  return std::unexpected<Error>(Error{std::move(text)});
}

}  // namespace bv
