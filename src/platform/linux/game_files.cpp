/*
 * Wraps POSIX file calls for the game's files, turning every failure into an error built by
 * os_error from errno. Most helpers are single queries: entry kind, folder or file checks,
 * canonical path, folder creation, listing and modification time. remove_tree_below deletes one
 * path under a root by walking open folder descriptors. It opens each piece with O_NOFOLLOW, so no
 * symbolic link is ever followed, and remove_entry_at and remove_contents recurse into each other
 * until the subtree is empty.
 */
#include "platform/game_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>

#include "base/file.h"
#include "base/unique_fd.h"

namespace bv::platform {

namespace fs = std::filesystem;

// lstat does not follow links, so a link reports as link rather than as what it points to; a
// missing path is nullopt, not an error.
Result<std::optional<EntryKind>> entry_kind(const fs::path& path) {
  struct stat st{};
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

// Unlike entry_kind, stat follows links, so a link to a folder counts as a folder; an empty path
// is false without a call.
bool is_directory(const fs::path& path) {
  struct stat st{};
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_regular_file(const fs::path& path) {
  struct stat st{};
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

Result<fs::path> canonical_path(const fs::path& path) {
  if (path.empty()) return std::unexpected(os_error(ENOENT));
  // realpath allocates the result with malloc, so the owner frees it with std::free.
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

namespace {

// The names in an open listing, without "." and "..".
Result<std::vector<std::string>> read_names(UniqueDir d) {
  std::vector<std::string> names;
  for (;;) {
    // readdir returns null both at the end and on failure; only a cleared errno tells the two
    // apart.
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

}  // namespace

Result<std::vector<std::string>> list_directory(const fs::path& dir) {
  UniqueDir d(::opendir(dir.c_str()));
  if (!d) return std::unexpected(os_error(errno));
  return read_names(std::move(d));
}

namespace {

// O_DIRECTORY refuses anything but a folder, and O_NOFOLLOW fails the open when the name is a
// link.
constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
// Deeper trees are not the program's; the cap also bounds the descriptors held at once.
constexpr int kMaxRemoveDepth = 64;

Result<void> remove_entry_at(int dir_fd, const std::string& name, int depth);

// Removes everything inside the open folder `fd`.
Result<void> remove_contents(int fd, int depth) {
  // Each level adds one to depth from an entry at depth 0, so nesting past 64 folders fails with
  // ELOOP.
  if (depth > kMaxRemoveDepth) return std::unexpected(os_error(ELOOP));
  // The listing gets a descriptor of its own: closedir closes it.
  UniqueFd listing = duplicate_fd(fd);
  if (!listing) return std::unexpected(os_error(errno));
  UniqueDir d = UniqueDir::over(listing);
  if (!d) return std::unexpected(os_error(errno));
  auto names = read_names(std::move(d));
  if (!names) return std::unexpected(names.error());
  for (const std::string& name : *names) {
    if (auto r = remove_entry_at(fd, name, depth + 1); !r) return r;
  }
  return {};
}

Result<void> remove_entry_at(int dir_fd, const std::string& name, int depth) {
  struct stat st{};
  // With AT_SYMLINK_NOFOLLOW a link is seen as itself and unlinked, leaving its target untouched;
  // an entry already gone counts as removed.
  if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return {};
    return std::unexpected(os_error(errno));
  }
  if (S_ISDIR(st.st_mode)) {
    // Replaced by a link since the look: O_NOFOLLOW fails the open, nothing is followed.
    UniqueFd sub(::openat(dir_fd, name.c_str(), kDirFlags));
    if (!sub) return std::unexpected(os_error(errno));
    if (auto r = remove_contents(sub.get(), depth); !r) return r;
    // The folder is removed only after its contents, and one that vanished in between is still
    // success.
    if (::unlinkat(dir_fd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
      return std::unexpected(os_error(errno));
    }
    return {};
  }
  if (::unlinkat(dir_fd, name.c_str(), 0) != 0 && errno != ENOENT) {
    return std::unexpected(os_error(errno));
  }
  return {};
}

}  // namespace

Result<void> remove_tree_below(const fs::path& root, std::string_view relative) {
  std::vector<std::string> pieces;
  // Splits on '/': "a/b/c" gives a, b, c, while "/a", "a/" or "a//b" give an empty piece. Any
  // empty, "." or ".." piece is refused, so the walk cannot leave root.
  for (std::size_t start = 0;;) {
    const std::size_t end = relative.find('/', start);
    std::string piece(relative.substr(start, end == std::string_view::npos ? end : end - start));
    if (piece.empty() || piece == "." || piece == "..") return std::unexpected(os_error(EINVAL));
    pieces.push_back(std::move(piece));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  UniqueFd dir(::open(root.c_str(), kDirFlags));
  if (!dir) return std::unexpected(os_error(errno));
  // Every piece but the last is opened as a folder below the one before; a missing one means there
  // is nothing to remove.
  for (std::size_t i = 0; i + 1 < pieces.size(); ++i) {
    UniqueFd next(::openat(dir.get(), pieces[i].c_str(), kDirFlags));
    if (!next) {
      if (errno == ENOENT) return {};
      return std::unexpected(os_error(errno));
    }
    dir = std::move(next);
  }
  return remove_entry_at(dir.get(), pieces.back(), 0);
}

Result<std::optional<std::uint64_t>> modified_millis(const fs::path& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(os_error(errno));
  // Times before the epoch have no unsigned form. As an example, tv_sec 2 and tv_nsec 345678901
  // give 2345 ms.
  if (st.st_mtim.tv_sec < 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000u +
         static_cast<std::uint64_t>(st.st_mtim.tv_nsec) / 1000000u;
}

}  // namespace bv::platform
