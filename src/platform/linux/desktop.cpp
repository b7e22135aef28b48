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

// Every launcher entry the program writes (the hidden handler of its links, the autostart entry)
// carries this key set to true. It is how a later start knows a file for the program's own, to
// write again or to remove: an entry without it belongs to a package, a menu editor, another
// program or the user, and is never removed, nor written through a link.
constexpr char kOwnEntryKey[] = "X-Brivano-Vesk-Own-Entry";

// The keys of a launcher entry's text, or none when it does not parse as one.
GKeyFilePtr entry_keys(const std::string& text) {
  GKeyFilePtr keys(g_key_file_new());
  if (!g_key_file_load_from_data(keys.get(), text.data(), text.size(), G_KEY_FILE_NONE, nullptr) ||
      !g_key_file_has_group(keys.get(), "Desktop Entry")) {
    return GKeyFilePtr();
  }
  return keys;
}

bool entry_flag(GKeyFile* keys, const char* key) {
  return g_key_file_get_boolean(keys, "Desktop Entry", key, nullptr);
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

// Whether the entry's Exec starts this very program file: named by its path, or found in PATH
// as the desktop would find it.
bool runs_program(GKeyFile* keys, const std::string& exe_path) {
  GCharPtr exec(g_key_file_get_string(keys, "Desktop Entry", "Exec", nullptr));
  int argc = 0;
  char** parsed = nullptr;
  if (!exec || !g_shell_parse_argv(exec.get(), &argc, &parsed, nullptr)) return false;
  GStrvPtr argv(parsed);
  if (argc < 1) return false;
  // "%%" is the field code of a plain "%".
  std::string name = argv.get()[0];
  for (std::size_t at = name.find("%%"); at != std::string::npos; at = name.find("%%", at + 1)) {
    name.erase(at, 1);
  }
  GCharPtr program(name[0] == '/' ? g_strdup(name.c_str()) : g_find_program_in_path(name.c_str()));
  return program && same_file(program.get(), exe_path);
}

// Whether a launcher entry's text is one of the program's own: marked as written by it, or
// starting this program. Only such an entry is written through a link that leads to it.
bool is_own_entry(const std::string& text, const std::string& exe_path) {
  GKeyFilePtr keys = entry_keys(text);
  return keys && (entry_flag(keys.get(), kOwnEntryKey) || runs_program(keys.get(), exe_path));
}

// Errors of a write that say the file is not the program's to change, as against a fault.
bool refuses_writes(int os_code) {
  return os_code == EROFS || os_code == EACCES || os_code == EPERM;
}

enum class EntryWrite { written, unchanged, left_read_only };

// Writes one of the program's launcher entries. An entry that already says what would be written
// is not written at all. A link is written through (so a reader never sees half of the entry it
// leads to) only when it leads to an entry of the program's own (see is_own_entry), and when that
// file may not be written (a store of the user's settings kept read-only, a file of another user's)
// it stays as it is, with one line, and that is no failure. A link to anything else (another
// program's entry, a document of the user's, a file that cannot be read) leaves that file
// untouched and is itself replaced by the entry, with one line that says so, and so, silently, is
// a link that leads nowhere. Every write survives a power cut; an entry that cannot be written
// otherwise fails with its path and the reason.
Result<EntryWrite> write_entry(const fs::path& path, const std::string& content,
                               const std::string& exe_path) {
  auto current = read_file_capped(path, kMaxEntryBytes, {.follow_link = true});
  if (current && *current == content) return EntryWrite::unchanged;
  const bool linked = is_link(path);
  const bool through_link = linked && current && is_own_entry(*current, exe_path);
  const bool leads_nowhere = !current && current.error().code == ErrorCode::not_found;
  std::error_code ec;
  const fs::path target = linked ? fs::read_symlink(path, ec) : fs::path();  // read before it goes
  auto left_as_it_is = [&](const Error& why) {
    diag(
        "The launcher entry {} is a link to {}, which differs from the program's entry and may "
        "not be written ({}): it is left as it is",
        path.string(), target.string(), why.text);
    return EntryWrite::left_read_only;
  };
  // Asked before writing: a read-only file in a folder the user may write would otherwise be
  // replaced by the rename that ends the write.
  if (through_link && ::access(path.c_str(), W_OK) != 0 && refuses_writes(errno)) {
    return left_as_it_is(os_error(errno));
  }
  auto written =
      write_file_atomic(path, content, {.sync_parent = true, .follow_link = through_link});
  if (!written) {
    if (through_link && refuses_writes(written.error().os_code)) {
      return left_as_it_is(written.error());
    }
    return std::unexpected(written.error().context("Could not write " + described(path)));
  }
  if (linked && !through_link && !leads_nowhere) {
    const std::string what = !current ? "which cannot be read as one (" + current.error().text + ")"
                             : begins_as_launcher_entry(*current)
                                 ? "which is the launcher entry of another program"
                                 : "which is no launcher entry";
    diag(
        "The launcher entry {} was a link to {}, {}: that file is left as it is, and the link is "
        "replaced by the entry",
        path.string(), target.string(), what);
  }
  return EntryWrite::written;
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
                           std::string_view extra, bool marked = true) {
  std::string exec = desktop_exec_quote(info.exe_path);
  if (!exec_args.empty()) exec += " " + std::string(exec_args);
  std::string out = "[Desktop Entry]\nType=Application\nVersion=1.0\n";
  out += "Name=" + entry_value(info.product_name) + "\n";
  if (!info.description.empty()) out += "Comment=" + entry_value(info.description) + "\n";
  out += "Exec=" + exec + "\n";
  if (!info.icon_path.empty()) out += "Icon=" + entry_value(info.icon_path) + "\n";
  out += "Terminal=false\n";
  // The program's windows carry its identifier as their class, as the entry's file name does.
  // Entries written before they were marked had no such key, and are known by that exact text.
  if (marked && !info.app_id.empty()) out += "StartupWMClass=" + entry_value(info.app_id) + "\n";
  out += extra;
  if (marked) out += std::string(kOwnEntryKey) + "=true\n";
  return out;
}

// The program's own entry for its links: hidden from the menu, where the package's entry (or none)
// stands. Entries written before they were marked are known by their exact text.
std::string scheme_entry(const LauncherInfo& info, const std::string& mime, bool marked = true) {
  return launcher_entry(info, "%u", "MimeType=" + mime + ";\nCategories=Game;\nNoDisplay=true\n",
                        marked);
}

fs::path user_data_dir() { return xdg_dir("XDG_DATA_HOME", ".local/share"); }

fs::path user_entry_path(const std::string& app_id) {
  return user_data_dir() / "applications" / (app_id + ".desktop");
}

// The system's data folders, in the order the desktop looks at them: XDG_DATA_DIRS, or its
// default when that is unset or empty. Relative ones are ignored, as the desktop ignores them.
std::vector<fs::path> system_data_dirs() {
  const char* dirs = std::getenv("XDG_DATA_DIRS");
  const std::string list = dirs && dirs[0] ? dirs : "/usr/local/share/:/usr/share/";
  std::vector<fs::path> out;
  for (std::size_t begin = 0; begin <= list.size();) {
    std::size_t end = list.find(':', begin);
    if (end == std::string::npos) end = list.size();
    const std::string dir = list.substr(begin, end - begin);
    if (!dir.empty() && dir[0] == '/') out.emplace_back(dir);
    begin = end + 1;
  }
  return out;
}

bool same_folder(const fs::path& a, const fs::path& b) {
  return (a / "").lexically_normal() == (b / "").lexically_normal() ||
         same_file(a.string(), b.string());
}

// What stands in the user's applications folder under the program's name.
enum class UserEntry {
  none,       // nothing, or a link that leads nowhere
  own,        // the hidden entry the program wrote: marked, or (written before entries were
              // marked) exactly its text
  installed,  // an unmarked entry that runs this program and handles its links: an install into
              // the user's own prefix, or a menu editor's copy of an entry of the program's
  other,      // anything else: the user's, or not an entry at all
};

UserEntry user_entry_kind(const fs::path& file, const LauncherInfo& info, const std::string& mime) {
  auto text = read_file_capped(file, kMaxEntryBytes, {.follow_link = true});
  if (!text) return text.error().code == ErrorCode::not_found ? UserEntry::none : UserEntry::other;
  if (*text == scheme_entry(info, mime, false)) return UserEntry::own;
  GKeyFilePtr keys = entry_keys(*text);
  if (!keys) return UserEntry::other;
  if (entry_flag(keys.get(), kOwnEntryKey)) return UserEntry::own;
  if (!entry_flag(keys.get(), "Hidden") && entry_handles(keys.get(), mime) &&
      runs_program(keys.get(), info.exe_path)) {
    return UserEntry::installed;
  }
  return UserEntry::other;
}

// The launcher entry of an installed copy: the entry under the program's name that the desktop
// finds first in the system's data folders, when it starts this very program file and handles
// `mime`. Such an entry is the package manager's; the program leaves its links to it. The user's
// own data folder is no system folder, even when XDG_DATA_DIRS lists it: what is there under the
// program's name may be the program's own entry, which would then be taken for the package's.
std::optional<fs::path> installed_entry(const LauncherInfo& info, const std::string& mime) {
  const fs::path user_dir = user_data_dir();
  const fs::path user_entry = user_entry_path(info.app_id);
  for (const fs::path& dir : system_data_dirs()) {
    if (same_folder(dir, user_dir)) continue;
    const fs::path file = dir / "applications" / (info.app_id + ".desktop");
    if (same_file(file.string(), user_entry.string())) continue;
    auto text = read_file_capped(file, kMaxEntryBytes, {.follow_link = true});
    if (!text) {
      if (text.error().code == ErrorCode::not_found) continue;
      return std::nullopt;  // the desktop would take this one, and it is not usable
    }
    GKeyFilePtr keys = entry_keys(*text);
    if (!keys || entry_flag(keys.get(), "Hidden") || !entry_handles(keys.get(), mime) ||
        !runs_program(keys.get(), info.exe_path)) {
      return std::nullopt;
    }
    return file;
  }
  return std::nullopt;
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

LinkHandlerEntry link_handler_entry(const LauncherInfo& info, std::string_view scheme) {
  const std::string mime = "x-scheme-handler/" + std::string(scheme);
  const fs::path user = user_entry_path(info.app_id);
  const UserEntry kind = user_entry_kind(user, info, mime);
  // A link whose file may not be written: asked only of a link, as the program replaces a file
  // of its own folder whatever its mode.
  const bool read_only =
      is_link(user) && ::access(user.c_str(), W_OK) != 0 && refuses_writes(errno);
  if (const std::optional<fs::path> installed = installed_entry(info, mime)) {
    if (kind == UserEntry::none || kind == UserEntry::own) {
      return {installed->string(), false, false};
    }
    return {user.string(), false, read_only};  // the user's copy, which the desktop takes first
  }
  return {user.string(), kind != UserEntry::installed, read_only};
}

Result<void> register_url_scheme(const LauncherInfo& info, std::string_view scheme) {
  const std::string mime = "x-scheme-handler/" + std::string(scheme);
  const fs::path user = user_entry_path(info.app_id);
  const LinkHandlerEntry handler = link_handler_entry(info, scheme);
  if (handler.own) {
    if (auto r = write_entry(user, scheme_entry(info, mime), info.exe_path); !r) {
      return std::unexpected(r.error());
    }
  } else if (handler.path != user.string() && user_entry_kind(user, info, mime) == UserEntry::own) {
    // The package's entry handles the links, and the hidden entry that an earlier start of a copy
    // outside the package wrote would hide it from the menu. Only that entry goes: a copy that a
    // menu editor or the user made stays.
    if (::unlink(user.c_str()) != 0 && errno != ENOENT) {
      return fail("Could not register the " + std::string(scheme) + " links: " +
                      os_error(errno).context("Could not remove " + user.string()).text,
                  ErrorCode::io);
    }
  }
  // The default handler is recorded by the entry's name, which a user's copy shares with the
  // package's entry: GLib is given the package's file, which it can read whatever the copy holds.
  const std::optional<fs::path> installed = installed_entry(info, mime);
  const fs::path file = installed ? *installed : fs::path(handler.path);
  // GLib reads the entry back, and then the lists of default applications, the user's of which
  // it rewrites with this one as the handler of the scheme.
  if (auto checked = check_application_registry(); !checked) {
    return fail("Could not register the " + std::string(scheme) + " links: " + checked.error().text,
                ErrorCode::invalid_input);
  }
  GObjectPtr<GDesktopAppInfo> app(g_desktop_app_info_new_from_filename(file.c_str()));
  if (!app && handler.read_only && !installed) {
    // The user keeps it so; only the links are at stake, and the program itself works.
    diag("Could not read the launcher entry {}: the links are not registered", described(file));
    return {};
  }
  if (!app) return fail("Could not read the launcher entry " + file.string(), ErrorCode::io);
  GErrorPtr err;
  if (!g_app_info_set_as_default_for_type(G_APP_INFO(app.get()), mime.c_str(), out(err))) {
    std::string text = err ? err->message : "unknown error";
    return fail("Could not register the " + std::string(scheme) + " links: " + text, ErrorCode::io);
  }
  return {};
}

Result<void> autostart_enable(const LauncherInfo& info) {
  const fs::path file = autostart_file(info.product_name);
  auto written = write_entry(file, launcher_entry(info, "", "X-GNOME-Autostart-enabled=true\n"),
                             info.exe_path);
  if (!written) return std::unexpected(written.error());
  if (*written != EntryWrite::left_read_only) return {};
  // A link to a file the program may not write stays as it is: the autostart is on only when
  // that file says so.
  auto enabled = autostart_is_enabled(info);
  if (!enabled) return std::unexpected(enabled.error());
  if (!*enabled) {
    return fail("The autostart entry " + described(file) +
                    " may not be written, and it does not start the program",
                ErrorCode::refused);
  }
  return {};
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
