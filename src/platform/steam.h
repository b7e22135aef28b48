#pragma once
// Where the Steam client and the games it runs keep their folders on this system.
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace bv::platform {

// The folders where a Steam installation of the user may live, most likely first, whether they
// exist or not. Each holds "steamapps" when Steam is installed there.
[[nodiscard]] std::vector<std::filesystem::path> steam_root_candidates();

// The "Saved Games" folder in which the game with Steam application id `app_id` keeps its saves
// and user content: the one inside the game's own Proton prefix, in the first of
// `steam_libraries` that holds it. None until that folder exists, which it does once the game has
// been started through Steam: a folder anywhere else is one the game never reads.
[[nodiscard]] std::optional<std::filesystem::path> saved_games_folder(
    std::span<const std::filesystem::path> steam_libraries, const std::string& app_id);

}  // namespace bv::platform
