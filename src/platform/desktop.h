#pragma once
// The program's place in the desktop: its per-user folders, the URL-scheme handler entry, the
// autostart entry, the default browser and the system's shutdown state.
#include <string>
#include <string_view>

#include "base/result.h"

namespace bv::platform {

// The per-user application data folder named after the application identifier.
std::string app_data_dir(std::string_view app_id);
// The per-user cache folder of the program.
std::string app_cache_dir(std::string_view app_id);

struct LauncherInfo {
  std::string app_id;        // names the launcher entry
  std::string product_name;  // "Brivano Vesk"
  std::string description;
  std::string exe_path;   // absolute path of the running program
  std::string icon_path;  // a PNG of the program's icon
};

// Writes (again) the launcher entry that handles `scheme` links and makes it the default handler
// of that scheme for this user. Nothing outside the user's own folders is written.
Result<void> register_url_scheme(const LauncherInfo& info, std::string_view scheme);

// The autostart entry is a launcher in the user's autostart folder named after the product.
Result<void> autostart_enable(const LauncherInfo& info);
Result<void> autostart_disable(const LauncherInfo& info);
Result<bool> autostart_is_enabled(const LauncherInfo& info);
// Moves an autostart entry written under `legacy_name` to the product name, keeping whether it
// was enabled. An existing entry under the product name wins; the legacy one is removed.
// No legacy entry: nothing is written.
Result<void> rename_startup_entry(std::string_view legacy_name, std::string_view product_name);

// Opens an http(s) URL in the user's default browser: the URL is handed over as an argument,
// never through a shell.
Result<void> open_in_browser(const std::string& url);

// True while the system is preparing to shut down; false when that cannot be told.
bool system_shutting_down();

// Quotes one argument for the Exec key of a launcher entry.
std::string desktop_exec_quote(std::string_view arg);

}  // namespace bv::platform
