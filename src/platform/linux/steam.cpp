#include "platform/steam.h"

#include <glib.h>

#include <cstdlib>

#include "platform/game_files.h"

namespace bv::platform {

namespace fs = std::filesystem;

namespace {

fs::path home_dir() {
  const char* home = std::getenv("HOME");
  return home && home[0] == '/' ? fs::path(home) : fs::path(g_get_home_dir());
}

}  // namespace

std::vector<fs::path> steam_root_candidates() {
  const fs::path home = home_dir();
  const char* data = std::getenv("XDG_DATA_HOME");
  const fs::path data_home = data && data[0] == '/' ? fs::path(data) : home / ".local/share";
  return {
      data_home / "Steam",
      home / ".steam/steam",
      home / ".steam/root",
      // The Steam clients of the Flatpak and the Snap packages keep their own data folders.
      home / ".var/app/com.valvesoftware.Steam/.local/share/Steam",
      home / "snap/steam/common/.local/share/Steam",
  };
}

std::optional<fs::path> saved_games_folder(std::span<const fs::path> steam_libraries,
                                           const std::string& app_id) {
  // A game run through Proton sees a Windows user profile inside its prefix; its Saved Games
  // folder is there, made when the prefix is set up at the game's first start.
  for (const fs::path& library : steam_libraries) {
    const fs::path folder =
        library / "steamapps/compatdata" / app_id / "pfx/drive_c/users/steamuser/Saved Games";
    if (platform::is_directory(folder)) return folder;
  }
  return std::nullopt;
}

}  // namespace bv::platform
