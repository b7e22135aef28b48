#pragma once
// Game profiles: which game-relative paths a mod may place in a folder, and which executables
// mean that the game runs. There are exactly three, fixed at build time; the engine tells them
// apart by their path rule.
#include <optional>
#include <span>
#include <string_view>

namespace lumaret {

// A path rule receives the game-relative path already lower-cased (folded) and looks at
// nothing else.
using PathRule = bool (*)(std::string_view lowered_path);

struct GameProfile {
  PathRule allows = nullptr;
  std::span<const std::string_view> processes;  // executable file names, e.g. "bvs.exe"

  // Profiles are the same when their path rules are.
  friend bool operator==(const GameProfile& a, const GameProfile& b) {
    return a.allows == b.allows;
  }
};

// "content/", "apps/", "extension/", "system/" or "reshade-presets/" at the start.
[[nodiscard]] bool bv_allows(std::string_view lowered_path);
// A top-level "*.kspkg" / "*.json", or
// "uiresources/branding/oem/<name>/<logo|badge>.texture[mips]".
[[nodiscard]] bool evo_allows(std::string_view lowered_path);
// "externalliveries/<name>/external_livery.json" or ".../*.png", and SavedCar files under
// "profiledata/[<profile>/]opendata/savedcars/".
[[nodiscard]] bool evo_saved_games_allows(std::string_view lowered_path);

inline constexpr std::string_view kBvProcesses[] = {"bvs.exe"};
inline constexpr std::string_view kEvoProcesses[] = {"BrivanoVeltaEVO.exe"};

// The first simulator's game folder.
inline constexpr GameProfile BV_PROFILE{&bv_allows, kBvProcesses};
// The second simulator's mods folder.
inline constexpr GameProfile EVO_PROFILE{&evo_allows, kEvoProcesses};
// The second simulator's folder under Saved Games (the parent of its mods folder).
inline constexpr GameProfile EVO_SAVED_GAMES_PROFILE{&evo_saved_games_allows, kEvoProcesses};

[[nodiscard]] inline bool is_evo_profile(const GameProfile& p) { return p == EVO_PROFILE; }
[[nodiscard]] inline bool is_evo_saved_games_profile(const GameProfile& p) {
  return p == EVO_SAVED_GAMES_PROFILE;
}

// The livery folder of an external-livery marker file ("ExternalLiveries/<...>/
// external_livery.json", ASCII case ignored, at least one folder between): the path without its
// last "/" and file name, letters unchanged. None for any other path.
[[nodiscard]] std::optional<std::string_view> external_livery_folder(std::string_view path);

}  // namespace lumaret
