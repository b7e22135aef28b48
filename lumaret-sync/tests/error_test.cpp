/*
 * Pins the contract of Error and IoError: the display text of each kind, the numeric order of
 * ErrorKind, and the debug rendering. It also covers conversion to IoError and to the program's
 * bv::Error with its ErrorCode and os_code, and checks that a bv::Error routed through IoError
 * comes back unchanged.
 */
#include "lumaret/error.h"

#include <cerrno>
#include <cstring>

#include <gtest/gtest.h>

namespace lumaret {
namespace {

// A conflict message names the count and only the first path with its owner, as the three-entry
// case shows. An empty conflict gets a text without a count. An Io error shows its own message
// with no prefix.
TEST(Error, DisplayTextsByKind) {
  struct Case {
    Error error;
    const char* text;
  };
  const Case cases[] = {
      {Error::cancelled(), "cancelled"},
      {Error::busy(), "another operation for this mod is running"},
      {Error::url_expired(), "download URL expired"},
      {Error::game_running(), "the game is running"},
      {Error::conflict({}), "files belong to another mod"},
      {Error::conflict({{"apps/demo/readme.txt", "other-mod"}}),
       "1 file(s) belong to another mod, e.g. apps/demo/readme.txt (other-mod)"},
      {Error::conflict({{"a", "m1"}, {"b", "m2"}, {"c", "m3"}}),
       "3 file(s) belong to another mod, e.g. a (m1)"},
      {Error::unmanaged({"content/x", "content/y"}), "2 local file(s) need overwrite approval"},
      {Error::unmanaged({}), "0 local file(s) need overwrite approval"},
      {Error::bad_manifest("bad mod id x y"), "invalid manifest: bad mod id x y"},
      {Error::bad_url("not a URL"), "download URL refused: not a URL"},
      {Error::corrupt("crc mismatch"), "corrupt download: crc mismatch"},
      {Error::io(IoError::with_message(
           IoKind::PermissionDenied, "content/cars passes through a link inside the game folder")),
       "content/cars passes through a link inside the game folder"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.error.text(), c.text) << c.error.debug_string();
}

// The numeric values are fixed: Cancelled 0, Conflict 4 and Io 9. Reordering the enum breaks this
// test.
TEST(Error, KindsKeepTheirOrder) {
  EXPECT_EQ(static_cast<int>(ErrorKind::Cancelled), 0);
  EXPECT_EQ(static_cast<int>(ErrorKind::Conflict), 4);
  EXPECT_EQ(static_cast<int>(ErrorKind::Io), 9);
  EXPECT_EQ(Error::bad_url("x").kind(), ErrorKind::BadUrl);
}

TEST(Error, IoTextForOsFailureMessageAndBareKind) {
  // OS errors read as strerror text plus "(os error N)", and errno values map to IoKind, such as
  // ENOENT to NotFound.
  IoError os = IoError::from_os(5);
  EXPECT_EQ(os.text(), std::string(std::strerror(5)) + " (os error 5)");
  EXPECT_EQ(Error::io(os).text(), os.text());
  EXPECT_EQ(IoError::from_os(ENOENT).kind(), IoKind::NotFound);
  EXPECT_EQ(IoError::from_os(EACCES).kind(), IoKind::PermissionDenied);
  EXPECT_EQ(IoError::from_kind(IoKind::UnexpectedEof).text(), "unexpected end of file");
  // A std::error_code converts to an IoError that keeps the errno as os_code.
  IoError fs = IoError::from_error_code(std::make_error_code(std::errc::no_such_file_or_directory));
  EXPECT_EQ(fs.kind(), IoKind::NotFound);
  EXPECT_EQ(fs.os_code(), ENOENT);
}

TEST(Error, DiagnosticRenderingShowsNameAndPayload) {
  EXPECT_EQ(Error::busy().debug_string(), "Busy");
  EXPECT_EQ(Error::bad_manifest("manifest too large").debug_string(),
            "BadManifest(\"manifest too large\")");
  EXPECT_EQ(Error::conflict({{"a", "m"}}).debug_string(), "Conflict([(\"a\", \"m\")])");
  EXPECT_EQ(Error::unmanaged({"x"}).debug_string(), "Unmanaged([\"x\"])");
}

TEST(Error, WrapsAsFileSystemErrorWithDisplayText) {
  // A non-Io error wrapped as an IoError takes the given kind and keeps its display text as the
  // message.
  IoError wrapped = Error::bad_manifest("bad mod id x y").to_io_error(IoKind::InvalidData);
  EXPECT_EQ(wrapped.kind(), IoKind::InvalidData);
  EXPECT_EQ(wrapped.text(), "invalid manifest: bad mod id x y");
  IoError inner = IoError::from_os(EACCES);
  EXPECT_EQ(Error::io(inner).to_io_error(), inner);  // an Io error passes through unchanged
  EXPECT_EQ(Error::game_running().to_bv_error().text, "the game is running");
}

TEST(Error, KeepsItsCodeAsTheProgramsError) {
  using bv::ErrorCode;
  // Each mapping is pinned. Permission denied reads as refused rather than io, and an unexpected
  // end of file reads as invalid input.
  const std::pair<Error, ErrorCode> cases[] = {
      {Error::cancelled(), ErrorCode::cancelled},
      {Error::busy(), ErrorCode::unavailable},
      {Error::game_running(), ErrorCode::unavailable},
      {Error::url_expired(), ErrorCode::refused},
      {Error::conflict({{"a", "m"}}), ErrorCode::refused},
      {Error::unmanaged({"x"}), ErrorCode::refused},
      {Error::bad_manifest("x"), ErrorCode::invalid_input},
      {Error::bad_url("x"), ErrorCode::invalid_input},
      {Error::corrupt("x"), ErrorCode::invalid_input},
      {Error::io(IoError::from_os(ENOENT)), ErrorCode::not_found},
      {Error::io(IoError::from_os(EACCES)), ErrorCode::refused},
      {Error::io(IoError::from_os(ENOSPC)), ErrorCode::io},
      {Error::io(IoError::from_os(EIO)), ErrorCode::io},
      {Error::io(IoError::from_kind(IoKind::UnexpectedEof)), ErrorCode::invalid_input},
      {Error::io(IoError::with_message(IoKind::TimedOut, "slow")), ErrorCode::timed_out},
      {Error::io(IoError::with_message(IoKind::Other, "odd")), ErrorCode::other},
  };
  for (const auto& [error, code] : cases) {
    const bv::Error converted = error.to_bv_error();
    EXPECT_EQ(converted.code, code) << error.debug_string();
    EXPECT_EQ(converted.text, error.text());
  }
  // The OS code survives the conversion alongside the text.
  EXPECT_EQ(Error::io(IoError::from_os(ENOENT)).to_bv_error().os_code, ENOENT);

  // A program error carried through an engine result comes back as it went in.
  const bv::Error refusal{"Choose a game folder first.", 0, ErrorCode::unavailable};
  const bv::Error system{"could not read", EACCES, ErrorCode::io};
  // The pair covers a refusal with os_code 0 and a system failure with EACCES. Text, os_code and
  // code must all come back as they went in after the round trip through IoError.
  for (const bv::Error& original : {refusal, system}) {
    const bv::Error back = Error::io(IoError::from_bv_error(original)).to_bv_error();
    EXPECT_EQ(back.text, original.text);
    EXPECT_EQ(back.os_code, original.os_code);
    EXPECT_EQ(back.code, original.code);
  }
}

}  // namespace
}  // namespace lumaret
