#pragma once
// The web views' own storage and cache folders hold only what the engine wrote there: its salts,
// databases and cache records, each opened by name by the engine's processes as they start, with a
// plain blocking open. A pipe or a device planted at such a name would hold a process for good
// (a blank window, a page that never loads), and a file the program may not read or write makes
// the engine fail where it cannot say why. Everything there can be made again: before the web
// views start, such an entry is set aside under a name of its own and the engine makes a new one.
#include <filesystem>
#include <string>
#include <vector>

#include "base/result.h"

namespace bv::platform {

// Kept copies are named after the entry with this appended (and ".2", ".3" and so on when that
// name is taken). Entries already named so are never looked at again.
inline constexpr std::string_view kSetAsideSuffix = ".damaged";

struct SetAside {
  std::filesystem::path path;              // what was found
  std::string why;                         // "is a pipe", "cannot be read or written", ...
  Result<std::filesystem::path> moved_to;  // its new name, or why it stays
};

// Walks `folders` (the web views' data and cache folders; a link at a folder itself is followed,
// none below it) and sets aside each entry that is a pipe, a socket or a device, a link to one of
// those, or a file or folder the program may not read and write (the rights of the files below
// the cache's "Records" and "Blobs" folders aside). Looks at entries without opening any file. A
// missing folder is nothing to do.
[[nodiscard]] std::vector<SetAside> set_aside_unusable_web_files(
    const std::vector<std::filesystem::path>& folders);

// The one line that says what happened to `entry`.
[[nodiscard]] std::string set_aside_line(const SetAside& entry);

// Moves the local storage files (each origin's "*.localstorage" with its "-wal" and "-shm"
// companions) from the engine's folder `from` to `to`, where the engine looks for them now. The
// engine names each file after its origin, so the files of one origin never meet another's. A
// name that `to` already holds, and an entry that is not a plain file, stay where they are; the
// companions move before their database. Returns a line for each file that could not be moved.
[[nodiscard]] std::vector<std::string> carry_over_local_storage(const std::filesystem::path& from,
                                                                const std::filesystem::path& to);

}  // namespace bv::platform
