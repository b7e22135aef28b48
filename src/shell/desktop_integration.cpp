#include "shell/desktop_integration.h"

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

namespace {

Result<void> check_link_handler(const fs::path& path, std::string_view scheme) {
  auto text = read_file(path, {.follow_link = true});
  if (!text) {
    if (text.error().code != ErrorCode::not_found) return std::unexpected(text.error());
    return fail("The launcher entry for links is missing: " + path.string(), ErrorCode::not_found);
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

}  // namespace

Result<void> register_url_capabilities(const platform::LauncherInfo& info,
                                       std::string_view scheme) {
  const platform::LinkHandlerEntry handler = platform::link_handler_entry(info, scheme);
  auto checked = check_link_handler(handler.path, scheme);
  if (!checked && handler.read_only) {
    // The user keeps it so, and only the links are at stake: the program itself works.
    diag("{}", checked.error().text);
    return {};
  }
  return checked;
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
