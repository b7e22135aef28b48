#include "lumaret/commit.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <set>
#include <span>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "fs.h"
#include "lumaret/cleanup.h"
#include "lumaret/locks.h"
#include "lumaret/paths.h"
#include "lumaret/validate.h"
#include "sync_folders.h"
#include "view_set.h"

namespace lumaret {
namespace {

namespace stdfs = std::filesystem;

Error io_from(const std::error_code& ec) { return Error::io(IoError::from_error_code(ec)); }

std::string approval_key(std::string_view path, std::string_view owner) {
  std::string key = fold_path(path);
  key += '\0';
  key += owner;
  return key;
}

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The folders of the external liveries among `files`, in order, each once (folded form).
void add_livery_folders(const std::vector<Rec>& files, std::vector<std::string>& out,
                        std::unordered_set<std::string>& seen) {
  for (const Rec& rec : files) {
    auto folder = external_livery_folder(rec.path);
    if (!folder) continue;
    if (seen.insert(fold_path(*folder)).second) out.emplace_back(*folder);
  }
}

// The livery folders that a commit cleans (Saved Games profile only): those of the installed
// release, then those of the new one.
Result<std::vector<std::string>> commit_livery_folders(const GameProfile& profile,
                                                       const stdfs::path& root,
                                                       std::string_view mod_id,
                                                       const State& new_state) {
  std::vector<std::string> folders;
  if (!is_evo_saved_games_profile(profile)) return folders;
  auto current = read_state(profile, root, mod_id);
  if (!current) return fail(std::move(current.error()));
  std::unordered_set<std::string> seen;
  if (*current) add_livery_folders((*current)->files, folders, seen);
  add_livery_folders(new_state.files, folders, seen);
  return folders;
}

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

}  // namespace

namespace detail {

Result<void> sync_folders_above(const stdfs::path& root, const std::vector<std::string>& paths,
                                int anchor) {
  std::set<std::string_view> folders{""};
  for (const std::string& path : paths) {
    // Deepest folder first: a folder already listed has its parents listed too.
    const std::string_view p = path;
    for (std::size_t slash = p.rfind('/'); slash != std::string_view::npos;
         slash = slash == 0 ? std::string_view::npos : p.rfind('/', slash - 1)) {
      if (!folders.insert(p.substr(0, slash)).second) break;
    }
  }
  auto& ops = fs::file_ops();
  if (anchor >= 0 && folders.size() > kFolderFlushes && ops.flushes_whole_file_system(anchor)) {
    if (auto ec = ops.sync_file_system(anchor)) return fail(io_from(ec));
    return {};
  }
  for (const auto& folder : folders) {
    const stdfs::path dir = folder.empty() ? root : join_game_path(root, folder);
    auto st = ops.lstat(dir);
    if (!st || !st->is_directory()) continue;
    if (auto ec = ops.fsync_dir(dir)) return fail(io_from(ec));
  }
  return {};
}

}  // namespace detail

Result<void> check_conflicts_approved(std::span<const OwnedPath> conflicts,
                                      std::span<const OwnedPath> approved) {
  if (conflicts.empty()) return {};
  std::unordered_set<std::string> keys;
  keys.reserve(approved.size());
  for (const auto& a : approved) keys.insert(approval_key(a.path, a.owner));
  std::vector<OwnedPath> refused;
  for (const auto& c : conflicts) {
    if (!keys.contains(approval_key(c.path, c.owner))) refused.push_back(c);
  }
  if (!refused.empty()) return fail(Error::conflict(std::move(refused)));
  return {};
}

Result<void> check_unmanaged_approved(std::span<const std::string> paths,
                                      const std::optional<std::vector<std::string>>& approved) {
  if (!approved || paths.empty()) return {};
  std::unordered_set<std::string> folded;
  folded.reserve(approved->size());
  for (const auto& a : *approved) folded.insert(fold_path(a));
  std::vector<std::string> refused;
  for (const auto& p : paths) {
    if (!folded.contains(fold_path(p))) refused.push_back(p);
  }
  if (!refused.empty()) return fail(Error::unmanaged(std::move(refused)));
  return {};
}

Result<void> check_kept_unchanged(const stdfs::path& root, const Entry& entry,
                                  const EntryAction& action) {
  const auto* kept = std::get_if<InPlace>(&action);
  if (kept == nullptr || file_unchanged(root, kept->rec_for(entry))) return {};
  return fail(Error::io(IoError::with_message(
      IoKind::Other, fmt::format("{} changed during installation; retry", entry.path))));
}

namespace {

// build_commit over `actions`, without deletes.
IoResult<Commit> commit_of(const stdfs::path& job_dir, const Manifest& manifest,
                           std::span<const EntryAction> actions) {
  Commit commit;
  const auto& entries = manifest.entries;
  commit.state.files.reserve(entries.size());
  auto& ops = fs::file_ops();
  for (std::size_t i = 0; i < entries.size() && i < actions.size(); ++i) {
    const Entry& e = entries[i];
    if (const auto* kept = std::get_if<InPlace>(&actions[i])) {
      commit.state.files.push_back(kept->rec_for(e));
      continue;
    }
    commit.renames.push_back(Rename{std::to_string(i), e.path});
    auto st = ops.lstat(stage_path(job_dir, i));
    if (!st) return fail_io(IoError::from_error_code(st.error()));
    commit.state.files.push_back(Rec{e.path, e.size, e.sha256, fs::record_time(*st)});
  }
  commit.state.file_id = manifest.file_id;
  commit.state.release_id = manifest.release_id;
  commit.state.version = manifest.version;
  commit.state.roots = manifest.roots;
  return commit;
}

}  // namespace

IoResult<Commit> build_commit(const stdfs::path& job_dir, const Manifest& manifest,
                              const Plan& plan) {
  auto commit = commit_of(job_dir, manifest, plan.actions);
  if (commit) commit->deletes = plan.deletes;
  return commit;
}

namespace {

// The takeovers of a commit grouped by owner, each group in the order of `takeovers`.
using TakeoverGroups = std::vector<std::pair<std::string, std::vector<std::string>>>;

// What the checks of apply_commit find, for the steps that change the disk.
struct CheckedCommit {
  OwnerMap owners;
  std::vector<std::string> liveries;     // livery folders to clean (Saved Games profile only)
  std::vector<std::string> prune_roots;  // the new state's roots, then the livery folders
  TakeoverGroups groups;
};

// Every check of apply_commit's steps 2 to 10, all of which only read: the state, sidecar and
// path rules, the staged names, the conflicts against the other mods' files, the livery folders
// and the takeovers. A commit that fails them changes nothing.
//
// `built_here` is set for a commit that this run has just built from a validated manifest and a
// state that read_state checked: its paths have passed the path rules with this profile already
// and are not checked again.
Result<CheckedCommit> check_commit(const GameProfile& profile, const stdfs::path& root,
                                   std::string_view mod_id, const Commit& commit, bool built_here) {
  const State& state = commit.state;
  if (built_here) {
    if (state.files.size() > kMaxEntries || state.roots.size() > kMaxEntries ||
        state.displaced.size() > kMaxEntries) {
      return fail(Error::bad_manifest("state too large"));
    }
  } else if (auto r = validate_state(profile, state); !r) {
    return fail(std::move(r.error()));
  }
  {
    std::vector<std::string_view> extra(state.roots.begin(), state.roots.end());
    std::vector<std::string_view> files;
    files.reserve(state.files.size() + state.displaced.size() + commit.deletes.size());
    for (const Rename& r : commit.renames) extra.push_back(r.path);
    for (const Rec& d : commit.deletes) extra.push_back(d.path);
    for (const Rec& f : state.files) files.push_back(f.path);
    for (const auto& d : state.displaced) files.push_back(d);
    for (const Rec& d : commit.deletes) files.push_back(d.path);
    if (auto r = check_evo_sidecars(profile, extra, files); !r) return fail(std::move(r.error()));
  }
  for (const Rec& d : commit.deletes) {
    if (built_here) break;
    if (auto r = check_game_path(profile, d.path); !r) return fail(std::move(r.error()));
  }
  for (const Rename& r : commit.renames) {
    if (!built_here) {
      if (auto ok = check_game_path(profile, r.path); !ok) return fail(std::move(ok.error()));
    }
    if (!all_digits(r.stage)) return fail(Error::bad_manifest("bad staged name " + r.stage));
  }

  // Files of other mods that the new state lists must be taken over by name.
  CheckedCommit out;
  auto owners = read_owner_states(root, mod_id);
  if (!owners) return fail(Error::io(owners.error()));
  out.owners = std::move(*owners);
  if (!out.owners.empty()) {
    std::vector<OwnedPath> conflicts;
    for (const Rec& f : state.files) {
      if (const OwnedPath* owner = find_owner(out.owners, root, f.path, fold_path(f.path))) {
        conflicts.push_back(OwnedPath{f.path, owner->owner});
      }
    }
    if (auto r = check_conflicts_approved(conflicts, commit.takeovers); !r) {
      return fail(std::move(r.error()));
    }
  }

  // Prune roots; livery textures of the old and the new release go first.
  out.prune_roots = state.roots;
  {
    auto liveries = commit_livery_folders(profile, root, mod_id, state);
    if (!liveries) return fail(std::move(liveries.error()));
    out.liveries = std::move(*liveries);
    out.prune_roots.insert(out.prune_roots.end(), out.liveries.begin(), out.liveries.end());
  }

  // Takeovers, grouped by owner.
  std::unordered_set<std::string> new_files;
  if (!commit.takeovers.empty()) {
    new_files.reserve(state.files.size());
    for (const Rec& f : state.files) new_files.insert(fold_path(f.path));
  }
  for (const OwnedPath& t : commit.takeovers) {
    if (auto r = check_mod_id(t.owner); !r) return fail(std::move(r.error()));
    if (auto r = check_game_path(profile, t.path); !r) return fail(std::move(r.error()));
    if (t.owner == mod_id || !new_files.contains(fold_path(t.path))) {
      return fail(Error::bad_manifest("invalid takeover"));
    }
    auto it = std::find_if(out.groups.begin(), out.groups.end(),
                           [&](const auto& g) { return g.first == t.owner; });
    if (it == out.groups.end()) {
      out.groups.emplace_back(t.owner, std::vector<std::string>{});
      it = std::prev(out.groups.end());
    }
    it->second.push_back(t.path);
  }
  return out;
}

// An owner's state after it gives up the files taken from it: every record that names a taken
// file by the letter-case rule goes, and the taken path is listed as displaced unless a path
// naming the same file is listed already. A path that the owner does not list changes nothing.
void give_up(const stdfs::path& root, State& owner, const std::vector<std::string>& taken) {
  for (const std::string& path : taken) {
    const std::string folded = fold_path(path);
    const auto names_it = [&](std::string_view other) {
      return fold_path(other) == folded && same_game_file(root, other, path);
    };
    const auto removed =
        std::erase_if(owner.files, [&](const Rec& rec) { return names_it(rec.path); });
    if (removed == 0) continue;
    if (std::none_of(owner.displaced.begin(), owner.displaced.end(), names_it)) {
      owner.displaced.push_back(path);
    }
  }
}

// The owner map without the files that the takeovers take: they are this mod's now.
void drop_taken(OwnerMap& owners, const stdfs::path& root, std::span<const OwnedPath> takeovers) {
  for (const OwnedPath& t : takeovers) {
    auto it = owners.find(fold_path(t.path));
    if (it == owners.end()) continue;
    std::erase_if(it->second, [&](const OwnedPath& o) {
      return o.owner == t.owner && same_game_file(root, o.path, t.path);
    });
  }
}

// Whether a delete of the commit is carried out: the file is still as installed and no other
// mod's record names it.
bool deletes_file(const OwnerMap& owners, const stdfs::path& root, const Rec& rec) {
  return find_owner(owners, root, rec.path, fold_path(rec.path)) == nullptr &&
         file_unchanged(root, rec);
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

// A record that the reader would refuse for its size is refused before it is written.
Result<void> check_record_size(bool fits) {
  if (!fits) return fail(Error::bad_manifest("manifest too large"));
  return {};
}

// What apply_commit's later steps will do, checked on the disk as it is now, so that a commit
// that could not complete is refused before commit.json makes it pending for good: every
// rename target, every delete, the livery clean-ups, the owners' states as they will be
// written, and the places of the records. `checked` is the result of check_commit for the same
// commit; its owner map is used up.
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

}  // namespace

namespace {

// The job is done; its removal is flushed so that it stays done.
Result<void> finish_job(const stdfs::path& job_dir) {
  if (auto r = remove_dir_tree(job_dir); !r) return fail(Error::io(r.error()));
  if (auto ec = fs::file_ops().fsync_dir(job_dir.parent_path());
      ec && ec != std::errc::no_such_file_or_directory) {
    return fail(io_from(ec));
  }
  return {};
}

// Whether `state` is the state that a commit of `manifest` keeping every file with the records of
// `actions` (all InPlace) would write.
bool is_kept_state(const std::optional<State>& state, const Manifest& manifest,
                   std::span<const EntryAction> actions) {
  if (!state || !state->displaced.empty() || state->file_id != manifest.file_id ||
      state->release_id != manifest.release_id || state->version != manifest.version ||
      state->roots != manifest.roots || state->files.size() != manifest.entries.size() ||
      actions.size() != manifest.entries.size()) {
    return false;
  }
  for (std::size_t i = 0; i < actions.size(); ++i) {
    const auto* kept = std::get_if<InPlace>(&actions[i]);
    if (kept == nullptr || state->files[i] != kept->rec_for(manifest.entries[i])) return false;
  }
  return true;
}

// The folders that the renames of a commit go into, each made once, in order (a folder before
// the folders inside it), before the first rename into it: one make_dir per folder instead of
// a failed rename and a walk up the path per file. Folders are game-relative paths as the
// renames spell them. A folder made here is a folder and no link, which the resolver of the
// renames is told, so that the next files on the way there are not looked at again.
class FolderMaker {
 public:
  FolderMaker(const stdfs::path& root, GamePathResolver& resolver)
      : root_(root), resolver_(resolver) {}

  // Makes `folder` and the missing folders above it. A folder that is there already is looked
  // at once: a link there fails with ELOOP (the resolver may have found nothing there before),
  // and a file there is left to the rename into it, which fails on its own.
  std::error_code make(std::string_view folder) {
    if (folder.empty() || there_.contains(folder)) return {};
    auto& ops = fs::file_ops();
    const stdfs::path dir = join_game_path(root_, folder);
    std::error_code ec = ops.make_dir(dir);
    if (ec == std::errc::no_such_file_or_directory) {
      const std::size_t slash = folder.rfind('/');
      if (slash == std::string_view::npos) return ec;
      if (auto up = make(folder.substr(0, slash))) return up;
      ec = ops.make_dir(dir);
    }
    if (ec == std::errc::file_exists) {
      auto st = ops.lstat(dir);
      if (st && st->is_link()) return fs::errno_code(ELOOP);
      if (!st || !st->is_directory()) return {};
      ec.clear();
    }
    if (ec) return ec;
    resolver_.add_folder(folder);
    there_.emplace(folder);
    return {};
  }

 private:
  const stdfs::path& root_;
  GamePathResolver& resolver_;
  std::unordered_set<std::string, TextHash, std::equal_to<>> there_;
};

// Steps 9 to 16 of apply_commit, for a commit that check_commit has passed.
Result<void> carry_out(const GameProfile& profile, const stdfs::path& root, std::string_view mod_id,
                       const stdfs::path& job_dir, const Commit& commit,
                       CheckedCommit& checked_commit) {
  CheckedCommit* checked = &checked_commit;
  auto& ops = fs::file_ops();
  // The game folder, open before anything changes in it, so that one flush of its file system
  // may vouch for all the changes below (step 15).
  fs::File anchor;
  if (auto fd = ops.open_read(root)) anchor = fs::File(ops, *fd);
  // 9. Livery textures of the old and the new release; all folders are checked before any is
  // cleaned, so that a clean-up that cannot complete deletes nothing.
  for (const auto& folder : checked->liveries) {
    if (auto r = check_livery_folder(root, folder); !r) return r;
  }
  for (const auto& folder : checked->liveries) {
    if (auto r = clean_livery_folder(root, folder); !r) return r;
  }

  // 11. Owners give up the taken files, which they keep listing as displaced.
  for (const auto& [owner, paths] : checked->groups) {
    auto owner_state = read_state(profile, root, owner);
    if (!owner_state) return fail(std::move(owner_state.error()));
    if (!*owner_state) continue;
    give_up(root, **owner_state, paths);
    if (auto r = write_json_atomic(state_path(root, owner), **owner_state); !r) {
      return fail(Error::io(r.error()));
    }
  }
  drop_taken(checked->owners, root, commit.takeovers);

  // 12, 13. Obsolete files that are still as installed, and the folders they leave empty. A path
  // that another mod owns by now is that mod's file and stays.
  std::vector<std::string> touched;
  touched.reserve(commit.deletes.size() + commit.renames.size());
  GamePathResolver delete_resolver(root);
  for (const Rec& d : commit.deletes) {
    if (!deletes_file(checked->owners, root, d)) continue;
    auto target = delete_resolver.resolve(d.path);
    if (!target) return fail(Error::io(target.error()));
    if (auto r = remove_file_if_present(*target); !r) return fail(Error::io(r.error()));
  }
  for (const Rec& d : commit.deletes) {
    prune_empty_parents(root, d.path, checked->prune_roots);
    touched.push_back(d.path);
  }

  // 14. Staged files into place; one that is gone was moved by an earlier run.
  // The deletes have pruned folders: the renames walk the folders afresh.
  GamePathResolver rename_resolver(root);
  const stdfs::path stage = job_dir / "stage";
  // Whether the staged file is gone: its metadata cannot be read. Asked only when something
  // failed, so that a file an earlier run moved is skipped whatever else is amiss.
  auto moved_before = [&](const stdfs::path& source) { return !ops.lstat(source); };
  FolderMaker folders(root, rename_resolver);
  for (const Rename& r : commit.renames) {
    const stdfs::path source = stage / r.stage;
    auto target = rename_resolver.resolve(r.path);
    if (!target) {
      if (moved_before(source)) continue;
      return fail(Error::io(target.error()));
    }
    // A folder that cannot be made shows as the rename's failure below; one that turned out to
    // be a link is not renamed into.
    const std::size_t slash = r.path.rfind('/');
    if (slash != std::string::npos && folders.make(std::string_view(r.path).substr(0, slash)) ==
                                          std::errc::too_many_symbolic_link_levels) {
      if (moved_before(source)) continue;
      return fail(Error::io(link_error(r.path)));
    }
    std::error_code ec = ops.rename(source, *target);
    if (ec && moved_before(source)) continue;
    if (ec == std::errc::no_such_file_or_directory) {
      if (auto made = fs::create_dirs(target->parent_path())) return fail(io_from(made));
      ec = ops.rename(source, *target);
    }
    if (ec) return fail(io_from(ec));
    touched.push_back(r.path);
  }

  // 15. The game folder's changes are on the disk before the record that describes them.
  if (auto r = detail::sync_folders_above(root, touched, anchor.is_open() ? anchor.fd() : -1); !r) {
    return r;
  }
  if (auto ec = anchor.close()) return fail(io_from(ec));
  if (auto r = write_json_atomic(state_path(root, mod_id), commit.state); !r) {
    return fail(Error::io(r.error()));
  }

  // 16.
  return finish_job(job_dir);
}

}  // namespace

Result<void> apply_commit(const GameProfile& profile, const stdfs::path& root,
                          std::string_view mod_id, const stdfs::path& job_dir) {
  // 1. The decided change; no commit.json means nothing is pending.
  auto loaded = read_json_file<Commit>(commit_path(job_dir));
  if (!loaded) return fail(Error::io(loaded.error()));
  if (!*loaded) return {};
  const Commit& commit = **loaded;

  // 2 to 10. Every rule first: a commit that breaks one changes nothing.
  auto checked = check_commit(profile, root, mod_id, commit, false);
  if (!checked) return fail(std::move(checked.error()));
  return carry_out(profile, root, mod_id, job_dir, commit, *checked);
}

Result<void> check_commit_targets(const GameProfile& profile, const stdfs::path& root,
                                  std::string_view mod_id, const Commit& commit) {
  auto checked = check_commit(profile, root, mod_id, commit, false);
  if (!checked) return fail(std::move(checked.error()));
  return check_commit_doable(profile, root, mod_id, commit, *checked);
}

Result<void> commit_install(const GameProfile& profile, const stdfs::path& root,
                            std::string_view mod_id, const stdfs::path& job_dir,
                            const Manifest& manifest, const Plan& first_plan,
                            const InstallRequest& request) {
  Plan plan = first_plan;
  StateCache cache;
  return commit_install(profile, root, mod_id, job_dir, manifest, plan, request, cache);
}

Result<void> commit_install(const GameProfile& profile, const stdfs::path& root,
                            std::string_view mod_id, const stdfs::path& job_dir,
                            const Manifest& manifest, Plan& first_plan,
                            const InstallRequest& request, StateCache& cache) {
  auto lock = lock_commit(profile, root);
  if (!lock) return fail(std::move(lock.error()));

  // A first plan that kept every file, of a state that is what this commit would write and is
  // still the very file that plan read, changes nothing. Every other mod's commit that could
  // bear on it (taking one of its files over) rewrites that state file, and those commits ran
  // before this lock was taken: planning again could only find files touched by hand since,
  // which a later look reports as it would after the install. Livery folders are cleaned by
  // every commit that has them, so a state with any is committed as usual.
  if (keeps_everything(first_plan) && is_kept_state(cache.state(), manifest, first_plan.actions)) {
    auto current = cache.still_current(root, mod_id);
    if (!current) return fail(std::move(current.error()));
    if (*current) {
      auto liveries = commit_livery_folders(profile, root, mod_id, *cache.state());
      if (!liveries) return fail(std::move(liveries.error()));
      if (liveries->empty()) return finish_job(job_dir);
    }
  }

  // The disk may have changed since the first plan: approvals and takeovers come from a plan
  // made under the lock; actions and ranges stay those that the staging followed.
  auto plan = build_plan(profile, root, mod_id, manifest, cache);
  if (!plan) return fail(std::move(plan.error()));
  // A commit that would write the very state the new plan read, with nothing to move, delete or
  // take over, changes nothing on the disk: it is not written (see below).
  const bool same_state = keeps_everything(first_plan) && keeps_everything(*plan) &&
                          is_kept_state(cache.state(), manifest, first_plan.actions);
  cache.clear();
  if (auto r = check_conflicts_approved(plan->conflicts, request.approved_takeovers); !r) return r;
  if (auto r = check_unmanaged_approved(plan->unmanaged, request.approved_overwrites); !r) {
    return r;
  }
  // A kept file that the new plan keeps with the same record was found unchanged a moment ago,
  // under this lock; only the others are looked at again.
  for (std::size_t i = 0; i < first_plan.actions.size(); ++i) {
    const auto* kept = std::get_if<InPlace>(&first_plan.actions[i]);
    if (kept == nullptr) continue;
    const auto* still =
        i < plan->actions.size() ? std::get_if<InPlace>(&plan->actions[i]) : nullptr;
    if (still != nullptr && *still == *kept) continue;
    if (auto r = check_kept_unchanged(root, manifest.entries[i], first_plan.actions[i]); !r) {
      return r;
    }
  }
  // Only the new plan's deletes and conflicts are needed from here on.
  std::vector<EntryAction>().swap(plan->actions);

  // The first plan's kept records become the new state's; deletes come from the fresh plan: a
  // file that another mod took over since the first plan is no longer this mod's and must not
  // be deleted.
  auto commit = commit_of(job_dir, manifest, first_plan.actions);
  if (!commit) return fail(Error::io(commit.error()));
  std::vector<EntryAction>().swap(first_plan.actions);
  commit->deletes = std::move(plan->deletes);
  commit->takeovers = std::move(plan->conflicts);

  // A commit that could not complete would stay pending for good and block every later
  // operation on the mod: everything it will do is checked while nothing is decided yet, and
  // it must be readable once written. Its paths come from the validated manifest and the
  // checked state.
  auto checked = check_commit(profile, root, mod_id, *commit, true);
  if (!checked) return fail(std::move(checked.error()));
  if (auto r = check_commit_doable(profile, root, mod_id, *commit, *checked); !r) return r;
  if (auto r = check_record_size(commit_fits_record(*commit)); !r) return r;

  // Livery folders are cleaned by every commit that has them, so only a commit without them can
  // be left out.
  if (same_state && checked->liveries.empty() && checked->groups.empty()) {
    return finish_job(job_dir);
  }
  // A plan that kept everything left job.json unwritten; a commit never stands without it.
  if (!fs::file_ops().lstat(job_manifest_path(job_dir))) {
    if (auto r = write_json_atomic(job_manifest_path(job_dir), manifest); !r) {
      return fail(Error::io(r.error()));
    }
  }

  // The job folder's own place must be on the disk before commit.json inside it counts.
  auto& ops = fs::file_ops();
  for (const stdfs::path& dir : {root, root / ".lumaret", job_dir.parent_path()}) {
    if (auto ec = ops.fsync_dir(dir)) return fail(io_from(ec));
  }
  if (auto r = write_json_atomic(commit_path(job_dir), *commit); !r) {
    return fail(Error::io(r.error()));
  }
  // The commit just written and checked under this lock is carried out as it stands; reading
  // commit.json back is for completing an earlier run's commit.
  return carry_out(profile, root, mod_id, job_dir, *commit, *checked);
}

}  // namespace lumaret
