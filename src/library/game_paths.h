#pragma once
// Checks that keep the library away from links inside game folders.
//
// A stored game folder is held in canonical form: the absolute path that realpath() gives for it,
// so that no component is a symbolic link, ".", or "..". A folder passes only while it still
// exists and is still its own canonical form; a folder that was moved, renamed (in letter case
// too) or replaced by a link has to be chosen again.
#include <filesystem>
#include <string_view>

#include "base/result.h"

namespace bv::library {

inline constexpr std::string_view kFolderMovedText =
    "The game folder moved or is unavailable. Select it again.";

// Success when `path` names an existing directory (links followed) whose canonical path equals
// `path` component by component (bytes exact, letter case included; repeated or trailing "/"
// and "." components do not count as components). A missing folder, a non-directory, or a
// different canonical form gives kFolderMovedText; a failed canonicalisation its system text.
[[nodiscard]] Result<void> check_game_folder(const std::filesystem::path& path);

}  // namespace bv::library
