#pragma once
// The one error type of the sync engine, and the file-system / network error that travels
// inside its `Io` kind. Every engine operation returns its result or an `Error`; the display
// text of an `Error` is the only form in which callers show an engine failure, so the texts
// here are part of the engine's contract and must not change.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include "base/result.h"

namespace lumaret {

// Kinds of file-system and network errors. Callers branch on a few of them (NotFound means
// "absent" for readers; InvalidInput / InvalidData / UnexpectedEof mean corrupt archive data).
enum class IoKind : uint8_t {
  NotFound,
  PermissionDenied,
  AlreadyExists,
  NotADirectory,
  IsADirectory,
  DirectoryNotEmpty,
  InvalidInput,
  InvalidData,
  UnexpectedEof,
  TimedOut,
  Interrupted,
  StorageFull,
  Unsupported,
  Other,
};

// The standard description of a kind ("entity not found", "unexpected end of file", ...),
// the text of an error that carries nothing but its kind.
[[nodiscard]] std::string_view io_kind_description(IoKind kind);

// The kind that an operating-system error number belongs to (errno on Linux).
[[nodiscard]] IoKind io_kind_from_os(int code);

// A file-system or network error: a kind, and either a message (errors that the engine, the
// HTTP client or a reader raised with a text), an operating-system error code, or neither.
class IoError {
 public:
  IoError() = default;
  // An error raised with its own text, shown unchanged.
  [[nodiscard]] static IoError with_message(IoKind kind, std::string message);
  // An operating-system failure: the kind follows from the code.
  [[nodiscard]] static IoError from_os(int code);
  // errno of the failed call just made.
  [[nodiscard]] static IoError last_os_error();
  // A std::error_code from <filesystem> or <system_error>; system and generic categories are
  // treated as OS codes, anything else keeps its message.
  [[nodiscard]] static IoError from_error_code(const std::error_code& ec);
  // An error that carries only its kind.
  [[nodiscard]] static IoError from_kind(IoKind kind);
  // A failure of the program that travels through an engine result (a library refusal inside an
  // install): to_bv_error gives back its text, system error number and code unchanged.
  [[nodiscard]] static IoError from_bv_error(const bv::Error& error);

  [[nodiscard]] IoKind kind() const { return kind_; }
  [[nodiscard]] std::optional<int> os_code() const { return os_code_; }
  [[nodiscard]] const std::optional<std::string>& message() const { return message_; }

  // The message alone; for an OS failure the system's message for the code followed by
  // " (os error N)"; else the kind's standard description.
  [[nodiscard]] std::string text() const;

  // The error as the program's error value: the display text, the system error number and
  // error_code's code.
  [[nodiscard]] bv::Error to_bv_error() const;

  friend bool operator==(const IoError&, const IoError&) = default;

 private:
  friend bv::ErrorCode error_code(const IoError& error);

  IoKind kind_ = IoKind::Other;
  std::optional<int> os_code_;
  std::optional<std::string> message_;
  // Only for an error made by from_bv_error: the program's own code, kept as it was.
  std::optional<bv::ErrorCode> code_;
};

template <class T>
using IoResult = std::expected<T, IoError>;

// A file that an install would take over: its game-relative path and the id of the mod that
// owns it.
struct OwnedPath {
  std::string path;
  std::string owner;
  friend bool operator==(const OwnedPath&, const OwnedPath&) = default;
};

// Kinds of engine errors, in their fixed order (the order is the kind's number).
enum class ErrorKind : uint8_t {
  Cancelled,
  Busy,
  UrlExpired,
  GameRunning,
  Conflict,
  Unmanaged,
  BadManifest,
  BadUrl,
  Corrupt,
  Io,
};

// Diagnostic name of a kind, exactly as the enumerator is spelled ("BadManifest").
[[nodiscard]] std::string_view error_kind_name(ErrorKind kind);

class [[nodiscard]] Error {
 public:
  [[nodiscard]] static Error cancelled() { return Error(ErrorKind::Cancelled, std::monostate{}); }
  [[nodiscard]] static Error busy() { return Error(ErrorKind::Busy, std::monostate{}); }
  [[nodiscard]] static Error url_expired() {
    return Error(ErrorKind::UrlExpired, std::monostate{});
  }
  [[nodiscard]] static Error game_running() {
    return Error(ErrorKind::GameRunning, std::monostate{});
  }
  [[nodiscard]] static Error conflict(std::vector<OwnedPath> files) {
    return Error(ErrorKind::Conflict, std::move(files));
  }
  [[nodiscard]] static Error unmanaged(std::vector<std::string> paths) {
    return Error(ErrorKind::Unmanaged, std::move(paths));
  }
  [[nodiscard]] static Error bad_manifest(std::string text) {
    return Error(ErrorKind::BadManifest, std::move(text));
  }
  [[nodiscard]] static Error bad_url(std::string text) {
    return Error(ErrorKind::BadUrl, std::move(text));
  }
  [[nodiscard]] static Error corrupt(std::string text) {
    return Error(ErrorKind::Corrupt, std::move(text));
  }
  [[nodiscard]] static Error io(IoError error) { return Error(ErrorKind::Io, std::move(error)); }

  [[nodiscard]] ErrorKind kind() const { return kind_; }

  // Payload accessors; each is empty (or a default IoError) for a kind without that payload.
  [[nodiscard]] const std::vector<OwnedPath>& conflicts() const;  // Conflict
  [[nodiscard]] const std::vector<std::string>& paths() const;    // Unmanaged
  [[nodiscard]] const std::string& detail() const;                // BadManifest, BadUrl, Corrupt
  [[nodiscard]] const IoError& io_error() const;                  // Io

  // The display text that every caller shows ("invalid manifest: bad mod id x").
  [[nodiscard]] std::string text() const;
  // Diagnostic rendering: the kind's name, and its payload in parentheses for kinds with one.
  [[nodiscard]] std::string debug_string() const;

  // The error where a file-system error is expected (listing, status, owner scan): kind
  // `kind` with the display text as its message. An `Io` error is returned as it is.
  [[nodiscard]] IoError to_io_error(IoKind kind = IoKind::Other) const;
  // The error as the program's error value: the display text, the system error number of an
  // `Io` error, and error_code's code.
  [[nodiscard]] bv::Error to_bv_error() const;

  friend bool operator==(const Error&, const Error&) = default;

 private:
  using Payload = std::variant<std::monostate, std::vector<OwnedPath>, std::vector<std::string>,
                               std::string, IoError>;
  Error(ErrorKind kind, Payload payload) : kind_(kind), payload_(std::move(payload)) {}

  ErrorKind kind_;
  Payload payload_;
};

// The program's code of an engine error, the one place where the engine's kinds meet the
// program's codes: callers of the program branch on the code, never on the text.
[[nodiscard]] bv::ErrorCode error_code(const Error& error);
// The same for a file-system or network error: the code it came with (from_bv_error), else its
// kind's.
[[nodiscard]] bv::ErrorCode error_code(const IoError& error);

template <class T>
using Result = std::expected<T, Error>;

// Shorthands for `return std::unexpected(...)`.
[[nodiscard]] inline std::unexpected<Error> fail(Error error) {
  return std::unexpected<Error>(std::move(error));
}
[[nodiscard]] inline std::unexpected<IoError> fail_io(IoError error) {
  return std::unexpected<IoError>(std::move(error));
}

}  // namespace lumaret
