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

// The launcher entry that handles the program's `scheme` links for this user, as the desktop
// finds it under the program's name.
struct LinkHandlerEntry {
  std::string path;
  // The program's own hidden entry in the user's applications folder, written at every start.
  // Otherwise an entry installed with the program (by a package, or into the user's own prefix),
  // or the user's copy of one (a menu editor's): the program never writes or removes it.
  bool own = false;
  // A link to a file the program may not write (a store of the user's settings kept read-only):
  // what is wrong with it is reported in a line, never fatal.
  bool read_only = false;
};

// The one answer to "which entry handles the program's links", for registering them and for
// checking them afterwards:
//  - the package's entry, found in the system's data folders (XDG_DATA_DIRS) when it runs this
//    very program file and declares the scheme; the user's own data folder is never taken for
//    one of them, however XDG_DATA_DIRS lists it. A user's copy of it under the same name comes
//    first, as on the desktop, unless it is the hidden entry the program wrote itself;
//  - else an entry in the user's folder that runs this program and declares the scheme without
//    the program's mark (an install into ~/.local, or a menu editor's copy of it);
//  - else the program's own hidden entry in the user's folder.
[[nodiscard]] LinkHandlerEntry link_handler_entry(const LauncherInfo& info,
                                                  std::string_view scheme);

// Writes (again) the program's own launcher entry for `scheme` links, when it is the one that
// handles them (see link_handler_entry), and makes that entry the default handler of the scheme
// for this user. Nothing outside the user's own folders is written, and an entry that already
// says what would be written is not written again.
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
