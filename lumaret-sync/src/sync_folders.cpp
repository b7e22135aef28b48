#include "sync_folders.h"

#include <cerrno>
#include <cstdint>
#include <set>
#include <string_view>
#include <unordered_set>

#include "fs.h"
#include "lumaret/paths.h"

namespace lumaret::detail {
namespace {

namespace stdfs = std::filesystem;

Error io_error(const std::error_code& ec) { return Error::io(IoError::from_error_code(ec)); }

// The folders on the way to each of the game-relative `paths`, the game folder itself ("")
// included, each once.
std::set<std::string_view> folders_above(const std::vector<std::string>& paths) {
  std::set<std::string_view> folders{""};
  for (const std::string& path : paths) {
    // Deepest folder first: a folder already listed has its parents listed too.
    const std::string_view p = path;
    for (std::size_t slash = p.rfind('/'); slash != std::string_view::npos;
         slash = slash == 0 ? std::string_view::npos : p.rfind('/', slash - 1)) {
      if (!folders.insert(p.substr(0, slash)).second) break;
    }
  }
  return folders;
}

std::string_view folder_of(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
}

// What a flush of the game folder's file system leaves out: the folders among `folders` that lie
// on another file system (one mounted inside the game folder), and the files of `paths` that
// stand in them. `device` is the game folder's.
Result<void> sync_other_file_systems(const stdfs::path& root, const std::vector<std::string>& paths,
                                     const std::set<std::string_view>& folders,
                                     std::uint64_t device) {
  auto& ops = fs::file_ops();
  std::unordered_set<std::string_view> elsewhere;
  for (const std::string_view folder : folders) {
    if (folder.empty()) continue;  // the game folder itself
    const stdfs::path dir = join_game_path(root, folder);
    auto st = ops.lstat(dir);
    if (!st || !st->is_directory() || st->device == device) continue;
    if (auto ec = ops.fsync_dir(dir)) return fail(io_error(ec));
    elsewhere.insert(folder);
  }
  if (elsewhere.empty()) return {};
  for (const std::string& path : paths) {
    if (!elsewhere.contains(folder_of(path))) continue;
    const stdfs::path file_path = join_game_path(root, path);
    // A deleted file is gone; only files that stand there have data to flush.
    if (auto st = ops.lstat(file_path); !st || !st->is_regular()) continue;
    auto file = fs::open_read(file_path, ops);
    if (!file) return fail(io_error(file.error()));
    if (auto ec = file->fsync()) return fail(io_error(ec));
    if (auto ec = file->close()) return fail(io_error(ec));
  }
  return {};
}

}  // namespace

Result<void> sync_folders_above(const stdfs::path& root, const std::vector<std::string>& paths,
                                int anchor) {
  const std::set<std::string_view> folders = folders_above(paths);
  auto& ops = fs::file_ops();
  if (anchor >= 0 && folders.size() > kFolderFlushes && ops.flushes_whole_file_system(anchor)) {
    if (auto home = ops.fstat(anchor)) {
      if (auto ec = ops.sync_file_system(anchor)) return fail(io_error(ec));
      return sync_other_file_systems(root, paths, folders, home->device);
    }
  }
  for (const auto& folder : folders) {
    const stdfs::path dir = folder.empty() ? root : join_game_path(root, folder);
    auto st = ops.lstat(dir);
    if (!st || !st->is_directory()) continue;
    if (auto ec = ops.fsync_dir(dir)) return fail(io_error(ec));
  }
  return {};
}

}  // namespace lumaret::detail
