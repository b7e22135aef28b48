#include "platform/linux/user_files.h"

#include <glib.h>
#include <unistd.h>

#include <string>

#include "base/file.h"
#include "base/glib_ptr.h"

namespace bv::platform {
namespace {

namespace fs = std::filesystem;

std::vector<fs::path> data_dirs() {
  std::vector<fs::path> dirs{g_get_user_data_dir()};
  for (const char* const* d = g_get_system_data_dirs(); *d; ++d) dirs.emplace_back(*d);
  return dirs;
}

std::vector<fs::path> mime_database_files() {
  std::vector<fs::path> files;
  for (const auto& dir : data_dirs()) {
    for (const char* name : {"mime.cache", "globs2", "globs", "magic", "aliases", "subclasses",
                             "icons", "generic-icons", "XMLnamespaces", "types"}) {
      files.push_back(dir / "mime" / name);
    }
  }
  return files;
}

// Every entry below `dir` that `wanted` takes, walked without following links to folders.
template <class Wanted>
void add_entries_below(const fs::path& dir, Wanted wanted, std::vector<fs::path>& files) {
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (wanted(it->path())) files.push_back(it->path());
  }
}

void append(std::vector<fs::path>& to, std::vector<fs::path> from) {
  to.insert(to.end(), std::make_move_iterator(from.begin()), std::make_move_iterator(from.end()));
}

}  // namespace

std::vector<fs::path> application_registry_files() {
  std::vector<std::string> desktops;
  if (const char* current = g_getenv("XDG_CURRENT_DESKTOP")) {
    GStrvPtr names(g_strsplit(current, ":", -1));
    for (char** n = names.get(); n && *n; ++n) {
      if (**n) desktops.emplace_back(GCharPtr(g_ascii_strdown(*n, -1)).get());
    }
  }
  std::vector<fs::path> files;
  auto add_lists = [&](const fs::path& dir) {
    files.push_back(dir / "mimeapps.list");
    for (const auto& d : desktops) files.push_back(dir / (d + "-mimeapps.list"));
  };
  add_lists(g_get_user_config_dir());
  for (const char* const* d = g_get_system_config_dirs(); *d; ++d) add_lists(*d);
  for (const auto& dir : data_dirs()) {
    const fs::path apps = dir / "applications";
    add_lists(apps);
    files.push_back(apps / "defaults.list");
    files.push_back(apps / "mimeinfo.cache");
    add_entries_below(apps, [](const fs::path& p) { return p.extension() == ".desktop"; }, files);
  }
  append(files, mime_database_files());
  return files;
}

std::vector<fs::path> folder_chooser_files() {
  const fs::path config = g_get_user_config_dir();
  std::vector<fs::path> files{
      config / "gtk-3.0" / "bookmarks",
      config / "gtk-3.0" / "servers",
      fs::path(g_get_home_dir()) / ".gtk-bookmarks",
      fs::path(g_get_user_data_dir()) / "recently-used.xbel",
      config / "user-dirs.dirs",
  };
  append(files, mime_database_files());
  return files;
}

std::vector<fs::path> toolkit_files() {
  const fs::path home = g_get_home_dir();
  const fs::path config = g_get_user_config_dir();
  const fs::path data = g_get_user_data_dir();
  std::vector<fs::path> files{
      home / ".Xdefaults",
      home / ".Xresources",
      home / ".drirc",
      config / "drirc",
      config / "gtk-3.0" / "settings.ini",
      config / "gtk-3.0" / "gtk.css",
      config / "dconf" / "user",
      config / "fontconfig" / "fonts.conf",
      home / ".fonts.conf",
      data / "glib-2.0" / "schemas" / "gschemas.compiled",
  };
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) == 0 && host[0]) {
    files.push_back(home / (std::string(".Xdefaults-") + host));
  }
  // Fonts' caches, opened by name as fonts are looked up.
  for (const fs::path& caches :
       {fs::path(g_get_user_cache_dir()) / "fontconfig", home / ".fontconfig"}) {
    add_entries_below(
        caches,
        [](const fs::path& p) {
          return p.filename().string().find(".cache-") != std::string::npos;
        },
        files);
  }
  // Cursors and their themes' indexes are opened by name as the pointer changes shape.
  for (const fs::path& themes : {home / ".icons", data / "icons"}) {
    add_entries_below(
        themes,
        [](const fs::path& p) {
          return p.filename() == "index.theme" || p.parent_path().filename() == "cursors";
        },
        files);
  }
  return files;
}

Result<void> check_user_files(const std::vector<fs::path>& files) {
  for (const auto& file : files) {
    if (auto checked = check_absent_or_regular(file); !checked) return checked;
  }
  return {};
}

}  // namespace bv::platform
