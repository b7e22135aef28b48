#include "platform/game_files.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <memory>

#include "base/file.h"

namespace bv::platform {

namespace fs = std::filesystem;

Result<std::optional<EntryKind>> entry_kind(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    // ENOTDIR: a prefix is a file, so nothing can exist below it.
    if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
    return std::unexpected(os_error(errno));
  }
  if (S_ISLNK(st.st_mode)) return EntryKind::link;
  if (S_ISDIR(st.st_mode)) return EntryKind::directory;
  if (S_ISREG(st.st_mode)) return EntryKind::file;
  return EntryKind::other;
}

bool is_directory(const fs::path& path) {
  struct stat st {};
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_regular_file(const fs::path& path) {
  struct stat st {};
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

Result<fs::path> canonical_path(const fs::path& path) {
  if (path.empty()) return std::unexpected(os_error(ENOENT));
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr),
                                                       &std::free);
  if (!resolved) return std::unexpected(os_error(errno));
  return fs::path(resolved.get());
}

Result<void> create_directories(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected(os_error(ec.value()));
  return {};
}

Result<std::vector<std::string>> list_directory(const fs::path& dir) {
  struct CloseDir {
    void operator()(DIR* d) const { ::closedir(d); }
  };
  std::unique_ptr<DIR, CloseDir> d(::opendir(dir.c_str()));
  if (!d) return std::unexpected(os_error(errno));
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(d.get());
    if (!e) {
      if (errno != 0) return std::unexpected(os_error(errno));
      break;
    }
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    names.emplace_back(name);
  }
  return names;
}

Result<void> remove_tree(const fs::path& path) {
  // std::filesystem::remove_all removes symbolic links without following them.
  std::error_code ec;
  fs::remove_all(path, ec);
  if (ec && ec.value() != ENOENT) return std::unexpected(os_error(ec.value()));
  return {};
}

Result<std::optional<std::uint64_t>> modified_millis(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(os_error(errno));
  if (st.st_mtim.tv_sec < 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000u +
         static_cast<std::uint64_t>(st.st_mtim.tv_nsec) / 1000000u;
}

}  // namespace bv::platform
