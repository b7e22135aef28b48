#include "shell/desktop_integration.h"

#include <cstdlib>
#include <sstream>
#include <system_error>

#include "base/diag.h"
#include "base/file.h"

namespace bv::shell {
namespace fs = std::filesystem;

namespace {

// Launcher entries and icons are small; anything larger is not ours.
constexpr std::size_t kMaxDesktopFile = 16u * 1024 * 1024;

Result<std::string> read_file(const fs::path& path, ReadOptions options = {}) {
  auto text = read_file_capped(path, kMaxDesktopFile, options);
  if (!text) return std::unexpected(text.error().context("Could not read " + path.string()));
  return text;
}

bool has_line_starting(const std::string& text, std::string_view start) {
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with(start)) return true;
  }
  return false;
}

}  // namespace

fs::path launcher_entry_path(std::string_view app_id) {
  const char* data = std::getenv("XDG_DATA_HOME");
  fs::path base;
  if (data && data[0] == '/') {
    base = data;
  } else {
    const char* home = std::getenv("HOME");
    base = fs::path(home ? home : "") / ".local/share";
  }
  return base / "applications" / (std::string(app_id) + ".desktop");
}

std::vector<fs::path> installed_launcher_entry_paths(std::string_view app_id) {
  const char* dirs = std::getenv("XDG_DATA_DIRS");
  std::string list = dirs && dirs[0] ? dirs : "/usr/local/share/:/usr/share/";
  std::vector<fs::path> paths;
  std::istringstream parts(list);
  for (std::string dir; std::getline(parts, dir, ':');) {
    if (!dir.empty() && dir[0] == '/') {
      paths.push_back(fs::path(dir) / "applications" / (std::string(app_id) + ".desktop"));
    }
  }
  return paths;
}

Result<void> register_url_capabilities(std::string_view app_id, std::string_view scheme) {
  fs::path path = launcher_entry_path(app_id);
  // A launcher entry kept as a link (to a user's own copy of it) is read through the link.
  auto text = read_file(path, {.follow_link = true});
  // Without an entry of the user's, the desktop takes the first of the installed ones: an
  // installed copy leaves its links to the package's entry.
  if (!text && text.error().code == ErrorCode::not_found) {
    for (const fs::path& installed : installed_launcher_entry_paths(app_id)) {
      auto found = read_file(installed, {.follow_link = true});
      if (found || found.error().code != ErrorCode::not_found) {
        path = installed;
        text = std::move(found);
        break;
      }
    }
  }
  if (!text) {
    return fail("The launcher entry for links is missing: " + launcher_entry_path(app_id).string(),
                ErrorCode::not_found);
  }
  if (!has_line_starting(*text, "Exec=")) {
    return fail("The launcher entry " + path.string() + " names no program to run",
                ErrorCode::invalid_input);
  }
  const std::string mime = "x-scheme-handler/" + std::string(scheme) + ";";
  std::istringstream lines(*text);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("MimeType=") && line.find(mime) != std::string::npos) return {};
  }
  return fail(
      "The launcher entry " + path.string() + " does not handle " + std::string(scheme) + " links",
      ErrorCode::invalid_input);
}

Result<std::vector<std::string>> write_icon_files(
    const fs::path& dir, const std::vector<std::pair<std::string, std::string>>& images) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail("Could not create " + dir.string() + ": " + ec.message(), ErrorCode::io);
  std::vector<std::string> paths;
  for (const auto& [name, bytes] : images) {
    const fs::path path = dir / name;
    if (path.parent_path() != dir) {
      fs::create_directories(path.parent_path(), ec);
      if (ec) {
        return fail("Could not create " + path.parent_path().string() + ": " + ec.message(),
                    ErrorCode::io);
      }
    }
    if (auto old = read_file(path); !old || *old != bytes) {
      // The icons are a cache of the program's own: whatever stands at a name and is no icon
      // file (a folder, a pipe) is kept aside, and the icon is made again.
      if (!old && old.error().code == ErrorCode::invalid_input) (void)move_aside(path, ".damaged");
      // Written beside and renamed, so a tray host reading the file never sees half of it. Not
      // flushed to the disk: the next start writes again an icon that a power cut has damaged,
      // and each flush would hold up the first start.
      auto written = write_file_atomic(path, bytes, {.sync = false});
      if (!written) {
        return std::unexpected(written.error().context("Could not write " + path.string()));
      }
    }
    paths.push_back(path.string());
  }
  return paths;
}

void set_window_icon(platform::WebShell& web, std::string_view window,
                     const std::vector<std::string>& png_paths) {
  Result<void> set =
      png_paths.empty() ? Result<void>(fail("the program has no icon images", ErrorCode::not_found))
                        : web.set_window_icon(window, png_paths);
  if (!set) diag("Could not load the window icon: {}", set.error().text);
}

}  // namespace bv::shell
