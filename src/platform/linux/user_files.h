#pragma once
// Files of the user's that GLib, GTK and the libraries below them open by name, with a plain
// blocking open, on the thread that calls them (the main one). A pipe or a device planted at one
// of those names would hold the window for good; a regular file, a link to one, or nothing there
// is read at once. Before such a call, the files it may open are looked at without opening them,
// and the call is refused at once, naming the first file that is neither absent nor regular.
//
// The lists follow the toolkit's own search rules (XDG folders as GLib resolves them). Only
// per-user names and the data folders that GLib searches are looked at; a system folder that
// only root writes is trusted by its own rights.
#include <filesystem>
#include <vector>

#include "base/result.h"

namespace bv::platform {

// GLib's registry of applications, as it finds or sets a default application: the lists of
// defaults in each configuration folder and in each data folder's "applications" (the
// desktop-specific ones after XDG_CURRENT_DESKTOP), the launcher entries there, and the MIME
// database.
[[nodiscard]] std::vector<std::filesystem::path> application_registry_files();

// The folder chooser: bookmarks, remote servers, recent files and the user's named folders, and
// the MIME database for its icons.
[[nodiscard]] std::vector<std::filesystem::path> folder_chooser_files();

// What the toolkit reads as it starts and draws: the X resources, the graphics driver's settings,
// GTK's settings and style sheet, the settings store, fonts' settings and caches, and the user's
// cursor themes.
[[nodiscard]] std::vector<std::filesystem::path> toolkit_files();

// Fails with "{path} is not a regular file" for the first of `files` that is there and is not a
// regular file (links followed); never opens any of them.
[[nodiscard]] Result<void> check_user_files(const std::vector<std::filesystem::path>& files);

}  // namespace bv::platform
