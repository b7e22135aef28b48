#pragma once
// What the game library asks of the file system about game folders, without ever following a
// link inside one: what an entry is (a link, junction or other redirecting entry is a link),
// the final path of a folder, the names in a folder, and a file's modification time.
//
// Errors of system calls read "<system message> (os error <n>)" with Error::os_code set.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace bv::platform {

enum class EntryKind { directory, file, link, other };

// The kind of the entry itself: a final link is reported as `link`, never followed. None when
// nothing exists there (a missing entry, or a prefix of the path that is not a folder).
[[nodiscard]] Result<std::optional<EntryKind>> entry_kind(const std::filesystem::path& path);

// True when the path names a directory or a regular file, links followed; any failure is false.
[[nodiscard]] bool is_directory(const std::filesystem::path& path);
[[nodiscard]] bool is_regular_file(const std::filesystem::path& path);

// The final path of an existing entry: absolute, every link resolved, no "." or "..".
[[nodiscard]] Result<std::filesystem::path> canonical_path(const std::filesystem::path& path);

// Creates the folder with every missing folder above it; an existing folder is success.
[[nodiscard]] Result<void> create_directories(const std::filesystem::path& dir);

// The names of the entries of a folder (without "." and ".."), in the system's listing order.
[[nodiscard]] Result<std::vector<std::string>> list_directory(const std::filesystem::path& dir);

// Removes the entry `relative` below the folder `root` and, for a folder, everything in it.
// `relative` is "/"-separated plain names (none empty, ".", ".."; else EINVAL). The work goes
// through descriptors: every folder on the way down from `root` is opened from the one above it
// with O_NOFOLLOW|O_DIRECTORY, and entries are removed inside the folder that holds them, so a
// folder swapped for a link at any moment fails the removal (its system text) instead of leading
// it elsewhere. A link inside is removed itself, never followed. Nothing there is success.
[[nodiscard]] Result<void> remove_tree_below(const std::filesystem::path& root,
                                             std::string_view relative);

// Last modification of the entry (links followed) in whole milliseconds since 1970-01-01 UTC;
// none when it lies before 1970.
[[nodiscard]] Result<std::optional<std::uint64_t>> modified_millis(
    const std::filesystem::path& path);

}  // namespace bv::platform
