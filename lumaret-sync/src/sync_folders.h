#pragma once
// Flushing of game folders after the engine changed their entries, shared by the commit and the
// uninstall.
#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include "lumaret/error.h"

namespace lumaret::detail {

// Flushes every existing folder on the way to each of the game-relative `paths` (the game
// folder itself included), so that deletions, creations, renames and removed folders inside
// them survive a power cut before the record that relies on them is written. Io on failure.
//
// `anchor`, when given, is the game folder opened before those changes: where more folders than
// kFolderFlushes need a flush and one flush of the whole file system is offered there, that one
// flush replaces them (each folder flush may wait for its own journal commit). It reaches only
// the game folder's own file system: a folder on another one (mounted inside the game folder) is
// still flushed by itself, and so is each of `paths` that stands in such a folder.
[[nodiscard]] Result<void> sync_folders_above(const std::filesystem::path& root,
                                              const std::vector<std::string>& paths,
                                              int anchor = -1);

// Beyond this many folders one flush of the whole file system is cheaper than a flush of each.
inline constexpr std::size_t kFolderFlushes = 64;

}  // namespace lumaret::detail
