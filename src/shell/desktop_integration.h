#pragma once
// The program's place in the desktop, redone at every start: the launcher entry that handles the
// program's links (checked after it is written) and the icons of its windows and tray.
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "platform/desktop.h"
#include "platform/web_shell.h"

namespace bv::shell {

// The launcher entry of `app_id` in the user's applications folder.
[[nodiscard]] std::filesystem::path launcher_entry_path(std::string_view app_id);

// The places of the launcher entries of `app_id` that a package installs, in the order the
// desktop looks at them (XDG_DATA_DIRS).
[[nodiscard]] std::vector<std::filesystem::path> installed_launcher_entry_paths(
    std::string_view app_id);

// Checks that the launcher entry that handles the program's links is in place and complete: the
// user's, or without one the first installed one; it exists, names the program to run with the
// link, and declares the scheme. Fails with the reason.
[[nodiscard]] Result<void> register_url_capabilities(std::string_view app_id,
                                                     std::string_view scheme);

// Writes the icon images (file name, which may name folders below `dir`, and bytes) into `dir`,
// creating the folders, and gives the paths in the same order. A file that already holds the same
// bytes is left alone.
[[nodiscard]] Result<std::vector<std::string>> write_icon_files(
    const std::filesystem::path& dir,
    const std::vector<std::pair<std::string, std::string>>& images);

// Gives a window the program's icon; a failure is only the line "Could not load the window
// icon: " with the reason on the standard error stream.
void set_window_icon(platform::WebShell& web, std::string_view window,
                     const std::vector<std::string>& png_paths);

}  // namespace bv::shell
