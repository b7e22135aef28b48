#pragma once
// Flushing of game folders after the engine changed their entries, shared by the commit and the
// uninstall.
#include <filesystem>
#include <string>
#include <vector>

#include "lumaret/error.h"

namespace lumaret::detail {

// Flushes every existing folder on the way to each of the game-relative `paths` (the game
// folder itself included), so that deletions, creations, renames and removed folders inside
// them survive a power cut before the record that relies on them is written. Io on failure.
[[nodiscard]] Result<void> sync_folders_above(const std::filesystem::path& root,
                                              const std::vector<std::string>& paths);

}  // namespace lumaret::detail
