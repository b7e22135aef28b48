#pragma once
// Failures are values: every operation that can fail returns std::expected<T, Error>.
// Texts written for users are English sentences; a lower error is appended after ": ".
// Callers branch on `code`, never on the text.
#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace bv {

// What kind of failure an error is, for callers that act on it. Texts are for people.
enum class ErrorCode {
  other,          // nothing more specific is known
  timed_out,      // a time limit ran out
  cancelled,      // the caller or the user asked to stop
  not_found,      // the thing asked for does not exist
  refused,        // a peer, a rule or a permission said no
  invalid_input,  // the input breaks a rule of its format
  io,             // the operating system or a device failed
  unavailable,    // the service or state needed is not there (yet, or any more)
  busy,           // another operation holds what this one needs: wait for it and ask again
};

struct [[nodiscard]] Error {
  std::string text;
  // The operating-system error number (errno) when the failure came from a system call, else 0.
  // Lets callers tell "the file does not exist" (ENOENT) from other failures without parsing text.
  int os_code = 0;
  ErrorCode code = ErrorCode::other;

  // "Could not save the sign-in" + ": " + lower error text. The os_code and code are kept.
  [[nodiscard]] Error context(std::string_view what) const {
    return Error{std::string(what) + ": " + text, os_code, code};
  }
};

template <class T>
using Result = std::expected<T, Error>;

// Shorthand for returning a failure:
// `return fail("Choose a game folder first.", ErrorCode::not_found);`. Every failure says what kind
// it is; a parse failure is `invalid_input`.
[[nodiscard]] inline std::unexpected<Error> fail(std::string text, ErrorCode code) {
  return std::unexpected<Error>(Error{std::move(text), 0, code});
}

}  // namespace bv
