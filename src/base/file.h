#pragma once
// Small file helpers: the one atomic file write for every file the program keeps outside the sync
// engine (its JSON files, launcher and autostart entries, icons, its own program file), and the
// one whole-file read with a size cap, for those files and for what it reads in game and Steam
// folders. The engine keeps its own crash-testable file layer.
//
// Errors from system calls carry the errno in Error::os_code and read
// "<system message> (os error <n>)", so a caller can pass them on unchanged or test the code.
#include <fcntl.h>

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/unique_fd.h"

namespace bv {

struct AtomicWriteOptions {
  // Flush the new file to the disk before it takes the place of the old. Off only for files the
  // program makes again whenever they are missing or wrong (a cache): a power cut may then
  // leave such a file empty, never half of an old and half of a new one.
  bool sync = true;
  // Also fsync the parent folder after the rename, so the new name itself survives a power cut.
  bool sync_parent = false;
  // Make the new file executable by everyone (mode 0755) before it takes the place of the old.
  bool executable = false;
  // A link at the path (or a chain of them) is followed, and the file it ends at is replaced in
  // that file's own folder, so the link itself stays. Off: a link is replaced as a name.
  bool follow_link = false;
};

// The name that write_file_atomic gave its temporary files before they were made unique: the
// path with its extension replaced by "json.tmp" ("updater.json" -> "updater.json.tmp"). Never
// opened any more: a file left or planted there is left alone.
[[nodiscard]] std::filesystem::path atomic_temp_path(const std::filesystem::path& path);

// Replaces the file at `path` by `content` so that a reader sees either the old or the new file,
// complete:
//  1. creates the parent folder and all missing folders above it;
//  2. refuses a target that exists and is not a regular file ("{path} is not a regular file"):
//     a folder, a pipe or a device is never replaced; a link is replaced as a name, unless
//     `follow_link` asks for the file it leads to (a loop of links, or a chain longer than the
//     kernel follows, fails with ELOOP);
//  3. creates a new temporary file beside the target, "<name>.<random>.tmp", with
//     O_CREAT|O_EXCL|O_NOFOLLOW, so that nothing planted in the folder is ever opened, and gives
//     it its final mode before writing `content` to it: the mode of the regular file it replaces
//     with the owner's read and write bits added, 0755 when `executable`, else the umask's;
//  4. fsyncs it (unless told not to) and renames it over `path`; with sync_parent, fsyncs the
//     folder.
// On failure the old file is untouched and the temporary file is removed. A path without a
// parent folder component (an empty path or a bare root) is refused.
[[nodiscard]] Result<void> write_file_atomic(const std::filesystem::path& path,
                                             std::string_view content,
                                             AtomicWriteOptions options = {});

struct ReadOptions {
  // Follow a link at the path itself. Off for everything inside game and Steam folders, where no
  // link is expected: a link there is "not a regular file". A loop of links fails with
  // "{path} is a loop of links", a chain longer than the kernel follows (40 links) with
  // "{path} leads through too many links" (both os_code ELOOP, ErrorCode::invalid_input).
  bool follow_link = false;
};

// Opens `path` (relative to the folder `dir_fd` when it is not absolute) for reading, only when
// it is a regular file. The open never blocks: a pipe without a writer or a device at the path
// is refused, like a folder, with "{path} is not a regular file" (ErrorCode::invalid_input, no
// os_code); so is a link unless `follow_link`. The descriptor returned reads normally (blocking).
// Every open of a path that another program could have replaced goes through here.
[[nodiscard]] Result<UniqueFd> open_regular_file(const std::filesystem::path& path,
                                                 ReadOptions options = {}, int dir_fd = AT_FDCWD);

// Reads the whole file. It is opened without blocking (a pipe or a device at the path can never
// hold the call) and read only when it is a regular file; anything else fails with
// "{path} is not a regular file" (ErrorCode::invalid_input, no os_code). A missing
// file fails with os_code ENOENT; a file larger than `max_bytes` fails with
// "file is larger than <max_bytes> bytes" (os_code EFBIG, ErrorCode::invalid_input).
[[nodiscard]] Result<std::string> read_file_capped(const std::filesystem::path& path,
                                                   std::size_t max_bytes, ReadOptions options = {});

// Renames `from` to `to` only while nothing is at `to`: whatever is there (a file, a folder, a
// link) is never replaced, and the rename fails with os_code EEXIST.
[[nodiscard]] Result<void> rename_no_replace(const std::filesystem::path& from,
                                             const std::filesystem::path& to);

// Moves whatever is at `path` (a link as the link itself) out of the way, to "<path><suffix>",
// or, when that name is taken by anything, to "<path><suffix>.2", ".3" and so on: an earlier
// copy is never replaced. Returns the new name.
[[nodiscard]] Result<std::filesystem::path> move_aside(const std::filesystem::path& path,
                                                       std::string_view suffix);

// "<strerror(code)> (os error <code>)" with os_code set: the text of a failed system call. Its
// code: not_found (ENOENT, ENOTDIR), refused (EACCES, EPERM, EROFS), timed_out, cancelled, else io.
[[nodiscard]] Error os_error(int code);

// Writes all of `content` to `fd`, going on after short writes and interruptions.
[[nodiscard]] Result<void> write_all(int fd, std::string_view content);

}  // namespace bv
