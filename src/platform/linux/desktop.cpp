#include "platform/desktop.h"

#include <fcntl.h>
#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <optional>

#include "base/diag.h"
#include "base/file.h"
#include "base/glib_ptr.h"
#include "platform/game_files.h"
#include "platform/linux/user_files.h"

namespace bv::platform {
namespace {

namespace fs = std::filesystem;

std::string xdg_dir(const char* var, const char* fallback_below_home) {
  const char* v = std::getenv(var);
  if (v && v[0] == '/') return v;
  const char* home = std::getenv("HOME");
  std::string base = home && home[0] ? home : g_get_home_dir();
  return base + "/" + fallback_below_home;
}

// Launcher entries are a few lines; anything larger is not ours.
constexpr std::size_t kMaxEntryBytes = 1024 * 1024;

bool is_link(const fs::path& path) {
  auto kind = entry_kind(path);
  return kind && *kind == EntryKind::link;
}

// The file as a person reads it in an error: its path, and where it leads when it is a link.
std::string described(const fs::path& path) {
  if (!is_link(path)) return path.string();
  std::error_code ec;
  const fs::path target = fs::read_symlink(path, ec);
  return ec ? path.string() : path.string() + ", a link to " + target.string();
}

// Whether `text` starts the way every launcher entry must: blank and comment lines at most, then
// the "[Desktop Entry]" group.
bool begins_as_launcher_entry(std::string_view text) {
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) {
      line.remove_suffix(1);
    }
    if (!line.empty() && line.front() != '#') return line == "[Desktop Entry]";
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return false;
}

// Writes one of the program's launcher entries. An entry that already says what would be written
// is left as it is (it may be a link into a store the user keeps read-only). A link is written
// through, so a reader never sees half of the entry it leads to, only when that is a launcher
// entry: a link to anything else (a document of the user's, a file that cannot be read) leaves
// that file untouched and is itself replaced by the entry, with one line that says so, and so,
// silently, is a link that leads nowhere. Every write survives a power cut; an entry that cannot
// be written fails with its path and the reason.
Result<void> write_file_replacing(const fs::path& path, const std::string& content) {
  auto current = read_file_capped(path, kMaxEntryBytes, {.follow_link = true});
  if (current && *current == content) return {};
  const bool linked = is_link(path);
  const bool through_link = linked && current && begins_as_launcher_entry(*current);
  const bool leads_nowhere = !current && current.error().code == ErrorCode::not_found;
  std::error_code ec;
  const fs::path target = linked ? fs::read_symlink(path, ec) : fs::path();  // read before it goes
  auto written =
      write_file_atomic(path, content, {.sync_parent = true, .follow_link = through_link});
  if (!written) {
    return std::unexpected(written.error().context("Could not write " + described(path)));
  }
  if (linked && !through_link && !leads_nowhere) {
    const std::string what = current ? "which is no launcher entry"
                                     : "which cannot be read as one (" + current.error().text + ")";
    diag(
        "The launcher entry {} was a link to {}, {}: that file is left as it is, and the link is "
        "replaced by the entry",
        path.string(), target.string(), what);
  }
  return {};
}

// Each file that GLib's registry of applications may open on this thread, looked at first.
Result<void> check_application_registry() { return check_user_files(application_registry_files()); }

// Values of launcher keys may not hold line breaks; they are folded to blanks.
std::string entry_value(std::string_view v) {
  std::string out;
  for (char c : v) out += (c == '\n' || c == '\r') ? ' ' : c;
  return out;
}

std::string launcher_entry(const LauncherInfo& info, std::string_view exec_args,
                           std::string_view extra) {
  std::string exec = desktop_exec_quote(info.exe_path);
  if (!exec_args.empty()) exec += " " + std::string(exec_args);
  std::string out = "[Desktop Entry]\nType=Application\nVersion=1.0\n";
  out += "Name=" + entry_value(info.product_name) + "\n";
  if (!info.description.empty()) out += "Comment=" + entry_value(info.description) + "\n";
  out += "Exec=" + exec + "\n";
  if (!info.icon_path.empty()) out += "Icon=" + entry_value(info.icon_path) + "\n";
  out += "Terminal=false\n";
  // The program's windows carry its identifier as their class, as the entry's file name does.
  if (!info.app_id.empty()) out += "StartupWMClass=" + entry_value(info.app_id) + "\n";
  out += extra;
  return out;
}

// The keys of a launcher entry's text, or none when it does not parse as one.
GKeyFilePtr entry_keys(const std::string& text) {
  GKeyFilePtr keys(g_key_file_new());
  if (!g_key_file_load_from_data(keys.get(), text.data(), text.size(), G_KEY_FILE_NONE, nullptr)) {
    return GKeyFilePtr();
  }
  return keys;
}

bool entry_handles(GKeyFile* keys, const std::string& mime) {
  GStrvPtr types(g_key_file_get_string_list(keys, "Desktop Entry", "MimeType", nullptr, nullptr));
  for (char** t = types.get(); t && *t; ++t) {
    if (mime == *t) return true;
  }
  return false;
}

bool same_file(const std::string& a, const std::string& b) {
  struct stat sa{}, sb{};
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

// The launcher entry of an installed copy: the entry under the program's name that the desktop
// finds first in the system's data folders, when it starts this very program file and handles
// `mime`. Such an entry is the package manager's; the program leaves its links to it.
std::optional<fs::path> installed_entry(const LauncherInfo& info, const std::string& mime) {
  for (const char* const* dir = g_get_system_data_dirs(); *dir; ++dir) {
    const fs::path file = fs::path(*dir) / "applications" / (info.app_id + ".desktop");
    auto text = read_file_capped(file, kMaxEntryBytes, {.follow_link = true});
    if (!text) {
      if (text.error().code == ErrorCode::not_found) continue;
      return std::nullopt;  // the desktop would take this one, and it is not usable
    }
    GKeyFilePtr keys = entry_keys(*text);
    if (!keys || g_key_file_get_boolean(keys.get(), "Desktop Entry", "Hidden", nullptr) ||
        !entry_handles(keys.get(), mime)) {
      return std::nullopt;
    }
    GCharPtr exec(g_key_file_get_string(keys.get(), "Desktop Entry", "Exec", nullptr));
    int argc = 0;
    GStrvPtr argv;
    {
      char** parsed = nullptr;
      if (!exec || !g_shell_parse_argv(exec.get(), &argc, &parsed, nullptr)) return std::nullopt;
      argv = GStrvPtr(parsed);
      if (argc < 1) return std::nullopt;
    }
    GCharPtr program(argv.get()[0][0] == '/' ? g_strdup(argv.get()[0])
                                             : g_find_program_in_path(argv.get()[0]));
    if (!program || !same_file(program.get(), info.exe_path)) return std::nullopt;
    return file;
  }
  return std::nullopt;
}

// The hidden entry that a start of a copy outside the package wrote under the program's name.
// Left in the user's folder it would hide the package's entry from the menu; an entry of any other
// kind there is the user's own and stays.
Result<void> remove_own_scheme_entry(const fs::path& file, const std::string& mime) {
  // Nothing there, or nothing that reads as an entry (which hides nothing): left as it is.
  auto text = read_file_capped(file, kMaxEntryBytes, {.follow_link = true});
  if (!text) return {};
  GKeyFilePtr keys = entry_keys(*text);
  if (!keys || !entry_handles(keys.get(), mime) ||
      !g_key_file_get_boolean(keys.get(), "Desktop Entry", "NoDisplay", nullptr)) {
    return {};
  }
  if (::unlink(file.c_str()) != 0 && errno != ENOENT) {
    return std::unexpected(os_error(errno).context("Could not remove " + file.string()));
  }
  return {};
}

fs::path autostart_dir() { return fs::path(xdg_dir("XDG_CONFIG_HOME", ".config")) / "autostart"; }

fs::path autostart_file(std::string_view name) {
  return autostart_dir() / (std::string(name) + ".desktop");
}

}  // namespace

std::string app_data_dir(std::string_view app_id) {
  return xdg_dir("XDG_DATA_HOME", ".local/share") + "/" + std::string(app_id);
}

std::string app_cache_dir(std::string_view app_id) {
  return xdg_dir("XDG_CACHE_HOME", ".cache") + "/" + std::string(app_id);
}

std::string desktop_exec_quote(std::string_view arg) {
  // Inside a quoted argument, `"`, backquote, `$` and `\` take a backslash; the key's value is a
  // string, whose own escaping doubles every backslash again. `%` is a field code unless doubled.
  std::string quoted = "\"";
  for (char c : arg) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    if (c == '%') quoted += '%';
    quoted += c;
  }
  quoted += '"';
  std::string out;
  for (char c : quoted) {
    if (c == '\\') out += '\\';
    out += c;
  }
  return out;
}

Result<void> register_url_scheme(const LauncherInfo& info, std::string_view scheme) {
  std::string mime = "x-scheme-handler/" + std::string(scheme);
  fs::path file = fs::path(xdg_dir("XDG_DATA_HOME", ".local/share")) / "applications" /
                  (info.app_id + ".desktop");
  // An installed copy has the package's entry, shown in the menu: a per-user entry of the same
  // name would hide it, so the links go to the package's entry instead.
  const std::optional<fs::path> installed = installed_entry(info, mime);
  if (installed) {
    if (auto r = remove_own_scheme_entry(file, mime); !r) {
      return fail("Could not register the " + std::string(scheme) + " links: " + r.error().text,
                  ErrorCode::io);
    }
    file = *installed;
  } else {
    std::string content =
        launcher_entry(info, "%u", "MimeType=" + mime + ";\nCategories=Game;\nNoDisplay=true\n");
    if (auto r = write_file_replacing(file, content); !r) return r;
  }
  // GLib reads the entry back, and then the lists of default applications, the user's of which
  // it rewrites with this one as the handler of the scheme.
  if (auto checked = check_application_registry(); !checked) {
    return fail("Could not register the " + std::string(scheme) + " links: " + checked.error().text,
                ErrorCode::invalid_input);
  }
  GObjectPtr<GDesktopAppInfo> app(g_desktop_app_info_new_from_filename(file.c_str()));
  if (!app) return fail("Could not read the launcher entry " + file.string(), ErrorCode::io);
  GErrorPtr err;
  if (!g_app_info_set_as_default_for_type(G_APP_INFO(app.get()), mime.c_str(), out(err))) {
    std::string text = err ? err->message : "unknown error";
    return fail("Could not register the " + std::string(scheme) + " links: " + text, ErrorCode::io);
  }
  return {};
}

Result<void> autostart_enable(const LauncherInfo& info) {
  return write_file_replacing(autostart_file(info.product_name),
                              launcher_entry(info, "", "X-GNOME-Autostart-enabled=true\n"));
}

Result<void> autostart_disable(const LauncherInfo& info) {
  std::error_code ec;
  fs::remove(autostart_file(info.product_name), ec);
  if (ec) return fail("Could not remove the autostart entry: " + ec.message(), ErrorCode::io);
  return {};
}

Result<bool> autostart_is_enabled(const LauncherInfo& info) {
  // Read through a link; a pipe or a device planted at the name is refused at once, never waited
  // on.
  auto text =
      read_file_capped(autostart_file(info.product_name), kMaxEntryBytes, {.follow_link = true});
  if (!text) {
    if (text.error().code == ErrorCode::not_found) return false;
    return std::unexpected(text.error().context("Could not read the autostart entry"));
  }
  // An entry the desktop was told to skip is there but not enabled.
  GKeyFilePtr keys(g_key_file_new());
  GErrorPtr err;
  if (!g_key_file_load_from_data(keys.get(), text->data(), text->size(), G_KEY_FILE_NONE,
                                 out(err))) {
    if (!err) return false;
    return fail("Could not read the autostart entry: " + std::string(err->message), ErrorCode::io);
  }
  auto flag = [&](const char* key, bool dflt) {
    GErrorPtr e;
    gboolean v = g_key_file_get_boolean(keys.get(), "Desktop Entry", key, out(e));
    return e ? dflt : static_cast<bool>(v);
  };
  return !flag("Hidden", false) && flag("X-GNOME-Autostart-enabled", true);
}

Result<void> rename_startup_entry(std::string_view legacy_name, std::string_view product_name) {
  fs::path legacy = autostart_file(legacy_name);
  fs::path current = autostart_file(product_name);
  struct stat st{};
  if (::lstat(legacy.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {};  // nothing to move
  // An entry under the product name, there already or made meanwhile, is never replaced.
  auto moved = rename_no_replace(legacy, current);
  if (moved) return {};
  if (moved.error().os_code != EEXIST) {
    return std::unexpected(moved.error().context("Could not rename " + legacy.string()));
  }
  if (::unlink(legacy.c_str()) != 0) {
    return std::unexpected(os_error(errno).context("Could not remove " + legacy.string()));
  }
  return {};
}

Result<void> open_in_browser(const std::string& url) {
  if (auto checked = check_application_registry(); !checked) return checked;
  GErrorPtr err;
  if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, out(err))) {
    return fail(err ? err->message : "no browser is set up", ErrorCode::unavailable);
  }
  return {};
}

bool system_shutting_down() {
  GErrorPtr err;
  GObjectPtr<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, out(err)));
  if (!bus) return false;
  GVariantPtr reply(g_dbus_connection_call_sync(
      bus.get(), "org.freedesktop.login1", "/org/freedesktop/login1",
      "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", "org.freedesktop.login1.Manager", "PreparingForShutdown"),
      G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, 1000, nullptr, out(err)));
  if (!reply) return false;
  GVariant* raw_value = nullptr;
  g_variant_get(reply.get(), "(v)", &raw_value);
  GVariantPtr value(raw_value);
  return value && g_variant_is_of_type(value.get(), G_VARIANT_TYPE_BOOLEAN) &&
         g_variant_get_boolean(value.get());
}

}  // namespace bv::platform
