// What a commit's changes will meet on the disk: rename targets, deletes, livery folders and the
// places of the records, checked before the commit is decided.
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <span>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "commit_checks.h"
#include "fs.h"
#include "lumaret/cleanup.h"
#include "lumaret/paths.h"
#include "lumaret/validate.h"
#include "view_set.h"

namespace lumaret::detail {
namespace {

namespace stdfs = std::filesystem;

// Identity of a file on the disk, links followed; none when it cannot be read.
std::optional<std::pair<dev_t, ino_t>> file_identity(const stdfs::path& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return std::pair{st.st_dev, st.st_ino};
}

struct IdentityHash {
  std::size_t operator()(const std::pair<dev_t, ino_t>& id) const {
    return std::hash<std::uint64_t>{}(static_cast<std::uint64_t>(id.second) * 31u +
                                      static_cast<std::uint64_t>(id.first));
  }
};
using IdentitySet = std::unordered_set<std::pair<dev_t, ino_t>, IdentityHash>;

// Whether the folder `dir` (game-relative) disappears when the commit's deletes are done and
// their parents pruned: it lies inside a prune root, and holds nothing but files that are
// deleted and folders that disappear the same way, at least one deleted file among them.
bool pruned_away(const stdfs::path& root, const std::string& dir, const IdentitySet& deleted,
                 std::span<const std::string> folded_prune_roots) {
  const std::string folded = fold_path(dir);
  const bool inside = std::any_of(folded_prune_roots.begin(), folded_prune_roots.end(),
                                  [&](const std::string& r) { return lies_under(folded, r); });
  if (!inside) return false;
  auto& ops = fs::file_ops();
  auto entries = ops.list_dir(join_game_path(root, dir));
  if (!entries) return false;
  bool any_deleted = false;
  for (const auto& e : *entries) {
    const std::string child = dir + "/" + e.name;
    const stdfs::path path = join_game_path(root, child);
    auto st = ops.lstat(path);
    if (!st) return false;
    if (st->is_regular()) {
      auto id = file_identity(path);
      if (!id || !deleted.contains(*id)) return false;
      any_deleted = true;
    } else if (st->is_directory()) {
      if (!pruned_away(root, child, deleted, folded_prune_roots)) return false;
      any_deleted = true;
    } else {
      return false;
    }
  }
  return any_deleted;
}

Error in_the_way(IoKind kind, std::string text) {
  return Error::io(IoError::with_message(kind, std::move(text)));
}

Error too_long(std::string_view target) {
  return Error::io(
      IoError::with_message(io_kind_from_os(ENAMETOOLONG),
                            fmt::format("{} is a name or path too long for its folder", target)));
}

// The longest file name that a folder takes and the longest path on its file system, read once
// per folder.
class NameLimits {
 public:
  struct Limits {
    std::size_t name_max;
    std::size_t path_max;
  };
  Limits of(const stdfs::path& dir) {
    auto [it, added] = cache_.try_emplace(dir.native(), Limits{SIZE_MAX, SIZE_MAX});
    if (added) {
      // -1 without errno means no limit; an error leaves the check to the operation itself.
      if (long n = ::pathconf(dir.c_str(), _PC_NAME_MAX); n > 0) {
        it->second.name_max = static_cast<std::size_t>(n);
      }
      if (long n = ::pathconf(dir.c_str(), _PC_PATH_MAX); n > 0) {
        it->second.path_max = static_cast<std::size_t>(n);
      }
    }
    return it->second;
  }

 private:
  std::unordered_map<std::string, Limits> cache_;
};

// Every rename target has a place to go: see check_commit_targets in the header. Names that do
// not exist yet are measured against the deepest existing folder on the way, where they will be
// made.
Result<void> check_renames(const stdfs::path& root, const Commit& commit,
                           const CheckedCommit& checked) {
  if (commit.renames.empty()) return {};
  // Files that the commit deletes before it moves anything into place.
  IdentitySet deleted;
  for (const Rec& rec : commit.deletes) {
    if (!deletes_file(checked.owners, root, rec)) continue;
    if (auto id = file_identity(join_game_path(root, rec.path))) deleted.insert(*id);
  }
  const FoldedPaths<Rec> folded_files(commit.state.files);
  ViewSet release_files(folded_files.size());
  for (std::size_t k = 0; k < folded_files.size(); ++k) release_files.insert(folded_files[k]);
  std::string buffer;
  std::vector<std::string> folded_roots;
  for (const auto& r : checked.prune_roots) folded_roots.push_back(fold_path(r));

  NameLimits limits;
  GamePathResolver resolver(root);
  auto& ops = fs::file_ops();
  // What each folder on the way turned out to be, so that the many files of one folder look at
  // it once: a folder on the disk, or nothing (missing, or a file that the deletes remove).
  struct Folder {
    bool on_disk = false;
    stdfs::path path;  // joined to the root, when on the disk
  };
  std::unordered_map<std::string, Folder> folders;
  for (const Rename& rename : commit.renames) {
    const std::string& target = rename.path;
    if (auto resolved = resolver.resolve(target); !resolved) {
      if (resolved.error().os_code() == ENAMETOOLONG) return fail(too_long(target));
      return fail(Error::io(resolved.error()));
    }
    bool on_disk = true;                 // whether the folders checked so far exist
    const stdfs::path* deepest = &root;  // the deepest of them
    std::size_t new_names = 0;           // where the names that are made in `deepest` begin
    for (std::size_t slash = target.find('/'); slash != std::string::npos;
         slash = target.find('/', slash + 1)) {
      std::string folder = target.substr(0, slash);
      auto known = folders.find(folder);
      if (known == folders.end()) {
        if (release_files.contains(fold_path_view(folder, buffer))) {
          return fail(
              in_the_way(IoKind::NotADirectory,
                         fmt::format("{} is both a file and a folder of the release", folder)));
        }
        Folder verdict;
        stdfs::path path = join_game_path(root, folder);
        if (auto st = ops.lstat(path); !st) {
          verdict.on_disk = false;
        } else if (st->is_directory()) {
          verdict = Folder{true, std::move(path)};
        } else {
          auto id = st->is_regular() ? file_identity(path) : std::nullopt;
          if (!id || !deleted.contains(*id)) {
            return fail(in_the_way(IoKind::NotADirectory,
                                   fmt::format("{} is a file and cannot hold {}", folder, target)));
          }
          verdict.on_disk = false;  // deleted first; nothing lies below it
        }
        known = folders.emplace(std::move(folder), std::move(verdict)).first;
      }
      if (!on_disk) continue;
      if (known->second.on_disk) {
        deepest = &known->second.path;
        new_names = slash + 1;
      } else {
        on_disk = false;
      }
    }
    const auto limit = limits.of(*deepest);
    for (std::size_t start = new_names; start <= target.size();) {
      std::size_t end = target.find('/', start);
      if (end == std::string::npos) end = target.size();
      if (end - start > limit.name_max) return fail(too_long(target));
      start = end + 1;
    }
    // The joined path and its terminating zero.
    const std::string joined = game_path_text(root, target);
    if (joined.size() >= limit.path_max) return fail(too_long(target));
    if (!on_disk) continue;
    auto st = ops.lstat(joined);
    if (st && st->is_directory() && !pruned_away(root, target, deleted, folded_roots)) {
      return fail(
          in_the_way(IoKind::IsADirectory,
                     fmt::format("{} is a folder and cannot be replaced by a file", target)));
    }
  }
  return {};
}

// Nothing but a regular file may stand where a record or its temporary name is written, and
// the record's folder must be a folder when it exists.
Result<void> check_record_place(const stdfs::path& record) {
  auto& ops = fs::file_ops();
  if (auto st = ops.lstat(record.parent_path()); st && !st->is_directory()) {
    return fail(Error::io(IoError::with_message(
        IoKind::NotADirectory, fmt::format("{} is not a folder", record.parent_path().string()))));
  }
  for (const stdfs::path& path : {record, fs::temp_path_for(record)}) {
    if (auto st = ops.lstat(path); st && !st->is_regular()) {
      return fail(Error::io(fs::io_error_at(path, fs::not_a_regular_file())));
    }
  }
  return {};
}

}  // namespace

Result<void> check_record_size(bool fits) {
  if (!fits) return fail(Error::bad_manifest("manifest too large"));
  return {};
}

Result<void> check_commit_doable(const GameProfile& profile, const stdfs::path& root,
                                 std::string_view mod_id, const Commit& commit,
                                 CheckedCommit& checked) {
  if (auto r = check_renames(root, commit, checked); !r) return r;
  for (const auto& folder : checked.liveries) {
    if (auto r = check_livery_folder(root, folder); !r) return r;
  }
  if (auto r = check_record_place(state_path(root, mod_id)); !r) return r;
  for (const auto& [owner, paths] : checked.groups) {
    auto owner_state = read_state(profile, root, owner);
    if (!owner_state) return fail(std::move(owner_state.error()));
    if (!*owner_state) continue;
    give_up(root, **owner_state, paths);
    if (auto r = validate_state(profile, **owner_state); !r) return r;
    if (auto r = check_record_size(state_fits_record(**owner_state)); !r) return r;
    if (auto r = check_record_place(state_path(root, owner)); !r) return r;
  }
  drop_taken(checked.owners, root, commit.takeovers);
  GamePathResolver resolver(root);
  for (const Rec& d : commit.deletes) {
    if (!deletes_file(checked.owners, root, d)) continue;
    if (auto target = resolver.resolve(d.path); !target) {
      return fail(Error::io(target.error()));
    }
  }
  return {};
}
}  // namespace lumaret::detail
