#pragma once
// Files of the user's that GLib, GTK and the libraries below them open by name, with a plain
// blocking open, on the thread that calls them (the main one). A pipe or a device planted at one
// of those names would hold the window for good, or feed it for ever; anything else (a regular
// file, a folder, a link to either, a link to nothing) is read at once or refused by the library
// itself. Before such a call, the names it may open are looked at without opening them, and the
// call is refused at once, naming the first pipe, socket or device found.
//
// Folders that a library reads whole (fonts, the fonts' settings, launcher entries) are walked
// the way that library walks them, links to folders followed. Only per-user names and the data
// folders that GLib searches are looked at; a system folder that only root writes is trusted by
// its own rights. The start has a watchdog besides (watchdog.h) for what no list foresees.
#include <filesystem>
#include <vector>

#include "base/result.h"

namespace bv::platform {

// How a library reads what it finds below a name.
enum class Walk {
  name,   // the name only (a folder there is the library's own error)
  fonts,  // fontconfig's font folders: every entry not named with a leading dot, at any depth
  font_configs,  // fontconfig's settings: a file, or a folder of [0-9]*.conf, such folders included
  applications,  // GLib's launcher entries: every *.desktop, other folders below taken in turn
  icon_themes,   // each theme's index and cache, and every cursor of its cursors folder
  font_caches,   // fontconfig's caches (names holding ".cache-")
  tree,          // every entry at any depth (icons as they are drawn, compose caches)
};

struct UserFile {
  std::filesystem::path path;
  Walk walk = Walk::name;
};

using UserFiles = std::vector<UserFile>;

// GLib's registry of applications, as it finds or sets a default application: the lists of
// defaults in each configuration folder and in each data folder's "applications" (the
// desktop-specific ones after XDG_CURRENT_DESKTOP), the launcher entries there, and the MIME
// database.
[[nodiscard]] UserFiles application_registry_files();

// The folder chooser: bookmarks, remote servers, recent files and the user's named folders, the
// MIME database for its icons, and every icon of the user's icon themes (the chooser draws the
// sidebar's and the folders' icons by name, on the main thread, as it opens).
[[nodiscard]] UserFiles folder_chooser_files();

// What the toolkit reads as it starts and draws: the X server's key file, the X resources, the
// graphics driver's settings, GTK's settings and style sheet, the settings store, the fonts, their
// settings and caches, the user's icon and cursor themes, and the compose files with their
// compiled caches (read whole by the input method as the first window takes keys).
[[nodiscard]] UserFiles toolkit_files();

// Fails with "{path} is not a regular file" for the first pipe, socket or device found at or
// below `files` (links followed); never opens any file.
[[nodiscard]] Result<void> check_user_files(const UserFiles& files);

}  // namespace bv::platform
