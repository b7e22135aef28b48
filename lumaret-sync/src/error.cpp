/*
 * Turns OS error numbers and std::error_code values into I/O error kinds, renders IoError and
 * Error as user text and as quoted debug strings, and converts both into bv::Error with a
 * bv::ErrorCode. An IoError holds a kind plus an optional message, OS code and preset bv code, and
 * its text prefers them in that order: message, then the system's text for the OS code, then the
 * kind's description. Error keeps one payload variant, and its accessors hand back a shared empty
 * value when the payload holds another alternative, so text() and debug_string() never fail on a
 * mismatched payload. error_code(const Error&) defers to error_code(const IoError&) for the Io
 * kind.
 */
#include "lumaret/error.h"

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace lumaret {

std::string_view io_kind_description(IoKind kind) {
  switch (kind) {
    case IoKind::NotFound:
      return "entity not found";
    case IoKind::PermissionDenied:
      return "permission denied";
    case IoKind::AlreadyExists:
      return "entity already exists";
    case IoKind::NotADirectory:
      return "not a directory";
    case IoKind::IsADirectory:
      return "is a directory";
    case IoKind::DirectoryNotEmpty:
      return "directory not empty";
    case IoKind::InvalidInput:
      return "invalid input parameter";
    case IoKind::InvalidData:
      return "invalid data";
    case IoKind::UnexpectedEof:
      return "unexpected end of file";
    case IoKind::TimedOut:
      return "timed out";
    case IoKind::Interrupted:
      return "operation interrupted";
    case IoKind::StorageFull:
      return "no storage space";
    case IoKind::Unsupported:
      return "unsupported";
    case IoKind::Other:
      return "other error";
  }
  // Reached only for a value outside the listed enumerators, such as one cast from an integer; it
  // gives the same text as Other.
  return "other error";
}

// Any number not in this table, EIO for one, becomes Other; from_os still keeps the raw number, so
// the text shows it.
IoKind io_kind_from_os(int code) {
  switch (code) {
    case ENOENT:
      return IoKind::NotFound;
    case EACCES:
    case EPERM:
      return IoKind::PermissionDenied;
    case EEXIST:
      return IoKind::AlreadyExists;
    case ENOTDIR:
      return IoKind::NotADirectory;
    case EISDIR:
      return IoKind::IsADirectory;
    case ENOTEMPTY:
      return IoKind::DirectoryNotEmpty;
    case EINVAL:
      return IoKind::InvalidInput;
    case ETIMEDOUT:
      return IoKind::TimedOut;
    case EINTR:
      return IoKind::Interrupted;
    case ENOSPC:
    case EDQUOT:
      return IoKind::StorageFull;
    case ENOSYS:
    case EOPNOTSUPP:
      return IoKind::Unsupported;
    default:
      return IoKind::Other;
  }
}

// No OS code is set, so text() returns the message as given and error_code falls back to the kind
// alone.
IoError IoError::with_message(IoKind kind, std::string message) {
  IoError e;
  e.kind_ = kind;
  e.message_ = std::move(message);
  return e;
}

IoError IoError::from_os(int code) {
  IoError e;
  e.kind_ = io_kind_from_os(code);
  e.os_code_ = code;
  return e;
}

IoError IoError::last_os_error() { return from_os(errno); }

// Only the system and generic categories carry errno values. Any other category is kept as its
// message under Other, with no OS code, so error_code maps it to other rather than io.
IoError IoError::from_error_code(const std::error_code& ec) {
  if (ec.category() == std::system_category() || ec.category() == std::generic_category()) {
    return from_os(ec.value());
  }
  return with_message(IoKind::Other, ec.message());
}

IoError IoError::from_kind(IoKind kind) {
  IoError e;
  e.kind_ = kind;
  return e;
}

// An os_code of 0 means none: the kind falls back to Other and os_code_ stays empty. message_ is
// always set, so text() returns the bv text instead of the system's text. The stored bv code makes
// error_code return it unchanged, so converting back with to_bv_error keeps the same code.
IoError IoError::from_bv_error(const bv::Error& error) {
  IoError e;
  e.kind_ = error.os_code != 0 ? io_kind_from_os(error.os_code) : IoKind::Other;
  if (error.os_code != 0) e.os_code_ = error.os_code;
  e.message_ = error.text;
  e.code_ = error.code;
  return e;
}

bv::Error IoError::to_bv_error() const {
  return bv::Error{text(), os_code_.value_or(0), error_code(*this)};
}

// For example, OS code 2 with no message gives the system's text for it followed by " (os error
// 2)".
std::string IoError::text() const {
  if (message_) return *message_;
  if (os_code_) {
    char buf[256];
    // GNU strerror_r returns the message, which may or may not live in buf.
    const char* msg = strerror_r(*os_code_, buf, sizeof buf);
    return fmt::format("{} (os error {})", msg, *os_code_);
  }
  return std::string(io_kind_description(kind_));
}

std::string_view error_kind_name(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::Cancelled:
      return "Cancelled";
    case ErrorKind::Busy:
      return "Busy";
    case ErrorKind::UrlExpired:
      return "UrlExpired";
    case ErrorKind::GameRunning:
      return "GameRunning";
    case ErrorKind::Conflict:
      return "Conflict";
    case ErrorKind::Unmanaged:
      return "Unmanaged";
    case ErrorKind::BadManifest:
      return "BadManifest";
    case ErrorKind::BadUrl:
      return "BadUrl";
    case ErrorKind::Corrupt:
      return "Corrupt";
    case ErrorKind::Io:
      return "Io";
  }
  return "Io";
}

namespace {
// These static empties let the accessors return a reference whatever the payload holds. They live
// as long as the program, so the reference never dangles.
const std::vector<OwnedPath> kNoConflicts;
const std::vector<std::string> kNoPaths;
const std::string kNoText;
const IoError kNoIo;
}  // namespace

const std::vector<OwnedPath>& Error::conflicts() const {
  const auto* v = std::get_if<std::vector<OwnedPath>>(&payload_);
  return v ? *v : kNoConflicts;
}
const std::vector<std::string>& Error::paths() const {
  const auto* v = std::get_if<std::vector<std::string>>(&payload_);
  return v ? *v : kNoPaths;
}
const std::string& Error::detail() const {
  const auto* v = std::get_if<std::string>(&payload_);
  return v ? *v : kNoText;
}
const IoError& Error::io_error() const {
  const auto* v = std::get_if<IoError>(&payload_);
  return v ? *v : kNoIo;
}

// For example, three conflicts give "3 file(s) belong to another mod, e.g. " followed by the first
// entry's path and, in parentheses, its owner.
std::string Error::text() const {
  switch (kind_) {
    case ErrorKind::Cancelled:
      return "cancelled";
    case ErrorKind::Busy:
      return "another operation for this mod is running";
    case ErrorKind::UrlExpired:
      return "download URL expired";
    case ErrorKind::GameRunning:
      return "the game is running";
    case ErrorKind::Conflict: {
      const auto& files = conflicts();
      if (files.empty()) return "files belong to another mod";
      return fmt::format("{} file(s) belong to another mod, e.g. {} ({})", files.size(),
                         files.front().path, files.front().owner);
    }
    case ErrorKind::Unmanaged:
      return fmt::format("{} local file(s) need overwrite approval", paths().size());
    case ErrorKind::BadManifest:
      return "invalid manifest: " + detail();
    case ErrorKind::BadUrl:
      return "download URL refused: " + detail();
    case ErrorKind::Corrupt:
      return "corrupt download: " + detail();
    case ErrorKind::Io:
      return io_error().text();
  }
  return io_error().text();
}

namespace {
// A quoted text for diagnostics: quotes and backslashes escaped, control bytes as \xNN.
std::string quoted(std::string_view s) {
  // For example, the text a"b followed by a tab becomes "a\"b\x09". Only bytes below 0x20 are
  // escaped, so 0x7f and bytes from 0x80 up are copied unchanged.
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(c));
    } else {
      out += c;
    }
  }
  out += '"';
  return out;
}
}  // namespace

// Kinds without a payload print only their name. The list kinds print a bracketed, comma-separated
// list: an Unmanaged error with paths a and b gives Unmanaged(["a", "b"]).
std::string Error::debug_string() const {
  std::string_view name = error_kind_name(kind_);
  switch (kind_) {
    case ErrorKind::Cancelled:
    case ErrorKind::Busy:
    case ErrorKind::UrlExpired:
    case ErrorKind::GameRunning:
      return std::string(name);
    case ErrorKind::Conflict: {
      std::string list;
      for (const auto& f : conflicts()) {
        if (!list.empty()) list += ", ";
        list += fmt::format("({}, {})", quoted(f.path), quoted(f.owner));
      }
      return fmt::format("{}([{}])", name, list);
    }
    case ErrorKind::Unmanaged: {
      std::string list;
      for (const auto& p : paths()) {
        if (!list.empty()) list += ", ";
        list += quoted(p);
      }
      return fmt::format("{}([{}])", name, list);
    }
    case ErrorKind::BadManifest:
    case ErrorKind::BadUrl:
    case ErrorKind::Corrupt:
      return fmt::format("{}({})", name, quoted(detail()));
    case ErrorKind::Io:
      return fmt::format("{}({})", name, quoted(io_error().text()));
  }
  return std::string(name);
}

// Only the Io kind passes an OS code; every other kind reports 0.
bv::Error Error::to_bv_error() const {
  bv::Error error{text(), 0, error_code(*this)};
  if (kind_ == ErrorKind::Io) error.os_code = io_error().os_code().value_or(0);
  return error;
}

// A code preset by from_bv_error wins over the mapping from the kind, so a bv error converted in
// and back out keeps its code.
bv::ErrorCode error_code(const IoError& error) {
  if (error.code_) return *error.code_;
  switch (error.kind()) {
    case IoKind::NotFound:
    case IoKind::NotADirectory:
      return bv::ErrorCode::not_found;
    case IoKind::PermissionDenied:
      return bv::ErrorCode::refused;
    case IoKind::TimedOut:
      return bv::ErrorCode::timed_out;
    case IoKind::Interrupted:
      return bv::ErrorCode::cancelled;
    case IoKind::InvalidInput:
    case IoKind::InvalidData:
    case IoKind::UnexpectedEof:
      return bv::ErrorCode::invalid_input;
    case IoKind::AlreadyExists:
    case IoKind::IsADirectory:
    case IoKind::DirectoryNotEmpty:
    case IoKind::StorageFull:
    case IoKind::Unsupported:
      return bv::ErrorCode::io;
    case IoKind::Other:
      break;
  }
  // A system failure of no particular kind is still the system's; a bare text is nothing more.
  return error.os_code() ? bv::ErrorCode::io : bv::ErrorCode::other;
}

// The Io kind falls through to the IoError mapping, so an Io error of kind NotFound gives
// not_found.
bv::ErrorCode error_code(const Error& error) {
  switch (error.kind()) {
    case ErrorKind::Cancelled:
      return bv::ErrorCode::cancelled;
    // Both pass: the caller may try again later.
    case ErrorKind::Busy:
    case ErrorKind::GameRunning:
      return bv::ErrorCode::unavailable;
    // The server refused the ticket; the ownership and overwrite rules refused the files.
    case ErrorKind::UrlExpired:
    case ErrorKind::Conflict:
    case ErrorKind::Unmanaged:
      return bv::ErrorCode::refused;
    case ErrorKind::BadManifest:
    case ErrorKind::BadUrl:
    case ErrorKind::Corrupt:
      return bv::ErrorCode::invalid_input;
    case ErrorKind::Io:
      break;
  }
  return error_code(error.io_error());
}

// An Io error passes through unchanged. Any other kind becomes a message-only IoError of the given
// `kind` that carries text(): a Corrupt error asked for as InvalidData keeps its "corrupt
// download: " text.
IoError Error::to_io_error(IoKind kind) const {
  if (kind_ == ErrorKind::Io) return io_error();
  return IoError::with_message(kind, text());
}

}  // namespace lumaret
