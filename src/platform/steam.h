#pragma once
// Where the Steam client and the games it runs keep their folders on this system.
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "base/result.h"

namespace bv::platform {

// The folders where a Steam installation of the user may live, most likely first, whether they
// exist or not. Each holds "steamapps" when Steam is installed there.
[[nodiscard]] std::vector<std::filesystem::path> steam_root_candidates();

// The user's "Saved Games" folder, in which games keep their saves and user content. Where a
// game runs in a compatibility layer, that is the folder inside the game's own prefix:
// `steam_libraries` are the Steam library folders to look in for the prefix of the game with
// Steam application id `app_id`; `fallback_dir` is used when no such prefix exists. The folder
// itself need not exist yet.
[[nodiscard]] Result<std::filesystem::path> saved_games_folder(
    std::span<const std::filesystem::path> steam_libraries, const std::string& app_id,
    const std::filesystem::path& fallback_dir);

}  // namespace bv::platform
