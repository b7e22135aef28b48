#pragma once
// Small file helpers: the one atomic file write for every file the program keeps outside the sync
// engine (its JSON files, launcher and autostart entries, icons), and a whole-file read with a
// size cap. The engine keeps its own crash-testable file layer.
//
// Errors from system calls carry the errno in Error::os_code and read
// "<system message> (os error <n>)", so a caller can pass them on unchanged or test the code.
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.h"

namespace bv {

struct AtomicWriteOptions {
  // Also fsync the parent folder after the rename, so the new name itself survives a power cut.
  bool sync_parent = false;
  // The temporary file: atomic_temp_path(path) when true (the program's JSON files), else the
  // path with ".tmp" appended, for files of other kinds that share a folder and a stem.
  bool json_temp_name = true;
  // Make the new file executable by everyone (mode 0755) before it takes the place of the old.
  bool executable = false;
  // The temporary file, in the same folder as `path`; empty: atomic_temp_path(path).
  std::filesystem::path temp_path;
};

// The temporary name used by write_file_atomic: the path with its extension replaced by
// "json.tmp" ("updater.json" -> "updater.json.tmp", "state" -> "state.json.tmp").
[[nodiscard]] std::filesystem::path atomic_temp_path(const std::filesystem::path& path);

// Replaces the file at `path` by `content` so that a reader sees either the old or the new file,
// complete:
//  1. creates the parent folder and all missing folders above it;
//  2. writes `content` to the temporary file (see AtomicWriteOptions), opened with O_NOFOLLOW|O_CREAT|O_TRUNC (a left-
//     over temporary file is emptied and reused; a link there is refused, not followed);
//  3. fsyncs it and renames it over `path`; with sync_parent, fsyncs the folder.
// On failure the old file is untouched and the temporary file is removed. A path without a
// parent folder component (an empty path or a bare root) is refused.
[[nodiscard]] Result<void> write_file_atomic(const std::filesystem::path& path,
                                             std::string_view content,
                                             AtomicWriteOptions options = {});

// Reads the whole file. A missing file fails with os_code ENOENT; a file larger than
// `max_bytes` fails with "file is larger than <max_bytes> bytes" (os_code EFBIG).
[[nodiscard]] Result<std::string> read_file_capped(const std::filesystem::path& path,
                                                   std::size_t max_bytes);

// "<strerror(code)> (os error <code>)" with os_code set: the text of a failed system call. Its code:
// not_found (ENOENT, ENOTDIR), refused (EACCES, EPERM, EROFS), timed_out, cancelled, else io.
[[nodiscard]] Error os_error(int code);

}  // namespace bv
