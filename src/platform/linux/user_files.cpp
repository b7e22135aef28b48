#include "platform/linux/user_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "base/file.h"
#include "base/glib_ptr.h"
#include "base/unique_fd.h"

namespace bv::platform {
namespace {

namespace fs = std::filesystem;

// What would hold or feed an open for ever: a pipe waits for a writer, a device may never end
// (and a socket is no file to read).
Error not_a_regular_file(const std::string& path) {
  return Error{path + " is not a regular file", 0, ErrorCode::invalid_input};
}

bool holds(mode_t mode) {
  return S_ISFIFO(mode) || S_ISSOCK(mode) || S_ISCHR(mode) || S_ISBLK(mode);
}

// A font settings file as fontconfig takes it from a folder: [0-9]*.conf.
bool font_config_name(std::string_view name) {
  return name.size() > 5 && name[0] >= '0' && name[0] <= '9' && name.ends_with(".conf");
}

// Walks folders without opening any file: entries are told by the type the folder lists, and
// only links (and file systems that list no types) cost a look of their own.
class Walker {
 public:
  Result<void> check(const UserFile& file) {
    struct stat st{};
    if (::stat(file.path.c_str(), &st) != 0) return {};  // nothing there, or a link to nothing
    if (!S_ISDIR(st.st_mode)) {
      // A folder's name with a file at it is opened as a file only by these two.
      if ((file.walk == Walk::name || file.walk == Walk::font_configs) && holds(st.st_mode)) {
        return std::unexpected(not_a_regular_file(file.path.string()));
      }
      return {};
    }
    if (file.walk == Walk::name) return {};  // opening a folder fails at once
    UniqueFd dir(::open(file.path.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC));
    if (!dir) return {};
    walk(dir.get(), file.path.string(), file.walk, 0);
    if (refused_) return std::unexpected(not_a_regular_file(*refused_));
    return {};
  }

 private:
  enum class Step { skip, check, descend };

  // What the library does with the entry `name` of a folder walked by `walk`.
  static Step step(Walk walk, std::string_view name, bool is_dir) {
    switch (walk) {
      case Walk::fonts:
        if (name.starts_with('.')) return Step::skip;
        return is_dir ? Step::descend : Step::check;
      case Walk::font_configs:
        if (!font_config_name(name)) return Step::skip;
        return is_dir ? Step::descend : Step::check;
      case Walk::applications:
        // A folder named like an entry is read as one, and fails; other folders are walked.
        if (name.ends_with(".desktop")) return Step::check;
        return is_dir ? Step::descend : Step::skip;
      case Walk::font_caches:
        return !is_dir && name.find(".cache-") != std::string_view::npos ? Step::check : Step::skip;
      case Walk::tree:
        return is_dir ? Step::descend : Step::check;
      case Walk::icon_themes:
      case Walk::name:
        return Step::skip;
    }
    return Step::skip;
  }

  void walk(int fd, const std::string& path, Walk walk, int depth) {
    struct stat self{};
    if (depth > kMaxDepth || ::fstat(fd, &self) != 0) return;
    // A loop of linked folders is walked once.
    if (!seen_.emplace(self.st_dev, self.st_ino).second) return;
    if (walk == Walk::icon_themes) {
      themes(fd, path, depth);
      return;
    }
    DIR* listing = ::fdopendir(::dup(fd));
    if (!listing) return;
    while (!refused_) {
      const dirent* e = ::readdir(listing);
      if (!e) break;
      std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      mode_t mode = 0;
      if (!type_of(fd, *e, mode)) continue;
      const Step what = step(walk, name, S_ISDIR(mode));
      if (what == Step::check && holds(mode)) {
        refused_ = path + "/" + std::string(name);
      } else if (what == Step::descend) {
        descend(fd, path, name, walk, depth);
      }
    }
    ::closedir(listing);
  }

  // An icon theme is read by its index and its cache; cursors are opened by name as the pointer
  // changes shape. The icons themselves are only listed until one is drawn.
  void themes(int fd, const std::string& path, int depth) {
    for_each_folder(
        fd,
        [&](int theme, const std::string& theme_path) {
          for (const char* name : {"index.theme", "icon-theme.cache"}) {
            struct stat st{};
            if (!refused_ && ::fstatat(theme, name, &st, 0) == 0 && holds(st.st_mode)) {
              refused_ = theme_path + "/" + name;
            }
          }
          UniqueFd cursors(
              ::openat(theme, "cursors", O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC));
          if (!refused_ && cursors) {
            for_each_entry(cursors.get(), [&](const dirent& e, mode_t mode) {
              if (!S_ISDIR(mode) && holds(mode)) refused_ = theme_path + "/cursors/" + e.d_name;
            });
          }
        },
        path, depth);
  }

  template <class Fn>
  void for_each_entry(int fd, Fn fn) {
    DIR* listing = ::fdopendir(::dup(fd));
    if (!listing) return;
    while (!refused_) {
      const dirent* e = ::readdir(listing);
      if (!e) break;
      if (std::string_view(e->d_name) == "." || std::string_view(e->d_name) == "..") continue;
      mode_t mode = 0;
      if (type_of(fd, *e, mode)) fn(*e, mode);
    }
    ::closedir(listing);
  }

  template <class Fn>
  void for_each_folder(int fd, Fn fn, const std::string& path, int depth) {
    for_each_entry(fd, [&](const dirent& e, mode_t mode) {
      if (!S_ISDIR(mode) || depth > kMaxDepth) return;
      UniqueFd sub(::openat(fd, e.d_name, O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC));
      if (sub) fn(sub.get(), path + "/" + e.d_name);
    });
  }

  void descend(int fd, const std::string& path, std::string_view name, Walk walk, int depth) {
    const std::string child(name);
    UniqueFd sub(::openat(fd, child.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC));
    if (sub) this->walk(sub.get(), path + "/" + child, walk, depth + 1);
  }

  // The entry's type, links followed; false for a link to nothing.
  static bool type_of(int fd, const dirent& e, mode_t& mode) {
    switch (e.d_type) {
      case DT_REG:
        mode = S_IFREG;
        return true;
      case DT_DIR:
        mode = S_IFDIR;
        return true;
      case DT_FIFO:
        mode = S_IFIFO;
        return true;
      case DT_SOCK:
        mode = S_IFSOCK;
        return true;
      case DT_CHR:
        mode = S_IFCHR;
        return true;
      case DT_BLK:
        mode = S_IFBLK;
        return true;
      default:
        break;
    }
    struct stat st{};
    if (::fstatat(fd, e.d_name, &st, 0) != 0) return false;
    mode = st.st_mode;
    return true;
  }

  static constexpr int kMaxDepth = 64;
  std::set<std::pair<dev_t, ino_t>> seen_;
  std::optional<std::string> refused_;
};

std::vector<fs::path> data_dirs() {
  std::vector<fs::path> dirs{g_get_user_data_dir()};
  for (const char* const* d = g_get_system_data_dirs(); *d; ++d) dirs.emplace_back(*d);
  return dirs;
}

void add_mime_database(UserFiles& files) {
  for (const auto& dir : data_dirs()) {
    for (const char* name : {"mime.cache", "globs2", "globs", "magic", "aliases", "subclasses",
                             "icons", "generic-icons", "XMLnamespaces", "types"}) {
      files.push_back({dir / "mime" / name});
    }
  }
}

}  // namespace

UserFiles application_registry_files() {
  std::vector<std::string> desktops;
  if (const char* current = g_getenv("XDG_CURRENT_DESKTOP")) {
    GStrvPtr names(g_strsplit(current, ":", -1));
    for (char** n = names.get(); n && *n; ++n) {
      if (**n) desktops.emplace_back(GCharPtr(g_ascii_strdown(*n, -1)).get());
    }
  }
  UserFiles files;
  auto add_lists = [&](const fs::path& dir) {
    files.push_back({dir / "mimeapps.list"});
    for (const auto& d : desktops) files.push_back({dir / (d + "-mimeapps.list")});
  };
  add_lists(g_get_user_config_dir());
  for (const char* const* d = g_get_system_config_dirs(); *d; ++d) add_lists(*d);
  for (const auto& dir : data_dirs()) {
    const fs::path apps = dir / "applications";
    add_lists(apps);
    files.push_back({apps / "defaults.list"});
    files.push_back({apps / "mimeinfo.cache"});
    files.push_back({apps, Walk::applications});
  }
  add_mime_database(files);
  return files;
}

UserFiles folder_chooser_files() {
  const fs::path config = g_get_user_config_dir();
  const fs::path data = g_get_user_data_dir();
  UserFiles files{
      {config / "gtk-3.0" / "bookmarks"},
      {config / "gtk-3.0" / "servers"},
      {fs::path(g_get_home_dir()) / ".gtk-bookmarks"},
      {data / "recently-used.xbel"},
      {config / "user-dirs.dirs"},
      // An icon file is opened with a blocking open and read whole as it is drawn: a pipe among
      // them would hold the window, a device fill its memory.
      {data / "icons", Walk::tree},
      {fs::path(g_get_home_dir()) / ".icons", Walk::tree},
  };
  add_mime_database(files);
  return files;
}

UserFiles toolkit_files() {
  const fs::path home = g_get_home_dir();
  const fs::path config = g_get_user_config_dir();
  const fs::path data = g_get_user_data_dir();
  // The X server's key file is read as the display opens.
  const char* xauthority = g_getenv("XAUTHORITY");
  UserFiles files{
      {xauthority && *xauthority ? fs::path(xauthority) : home / ".Xauthority"},
      {home / ".Xdefaults"},
      {home / ".Xresources"},
      {home / ".drirc"},
      {config / "drirc"},
      {config / "gtk-3.0" / "settings.ini"},
      {config / "gtk-3.0" / "gtk.css"},
      {config / "dconf" / "user"},
      {data / "glib-2.0" / "schemas" / "gschemas.compiled"},
      // fontconfig's per-user settings, as the system's settings include them.
      {config / "fontconfig" / "conf.d", Walk::font_configs},
      {config / "fontconfig" / "fonts.conf", Walk::font_configs},
      {home / ".fonts.conf.d", Walk::font_configs},
      {home / ".fonts.conf", Walk::font_configs},
      // Every font file is opened as its folder is scanned, and the caches by name.
      {data / "fonts", Walk::fonts},
      {home / ".fonts", Walk::fonts},
      {fs::path(g_get_user_cache_dir()) / "fontconfig", Walk::font_caches},
      {home / ".fontconfig", Walk::font_caches},
      {home / ".icons", Walk::icon_themes},
      {data / "icons", Walk::icon_themes},
      // The input method's compose tables, the first that exists of these, and the tables it
      // compiled from them before, by a name of its own.
      {config / "gtk-3.0" / "Compose"},
      {home / ".XCompose"},
      {fs::path(g_get_user_cache_dir()) / "gtk-3.0" / "compose", Walk::tree},
  };
  if (const char* compose = g_getenv("XCOMPOSEFILE"); compose && *compose) {
    files.push_back({compose});
  }
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) == 0 && host[0]) {
    files.push_back({home / (std::string(".Xdefaults-") + host)});
  }
  return files;
}

Result<void> check_user_files(const UserFiles& files) {
  Walker walker;
  for (const auto& file : files) {
    if (auto checked = walker.check(file); !checked) return checked;
  }
  return {};
}

}  // namespace bv::platform
