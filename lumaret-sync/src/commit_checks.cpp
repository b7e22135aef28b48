// The rules of a commit: approvals, kept files, and the checks of apply_commit that only read.
#include "commit_checks.h"

#include <fmt/format.h>

#include <algorithm>
#include <unordered_set>
#include <utility>

#include "lumaret/commit.h"
#include "lumaret/paths.h"
#include "lumaret/validate.h"

namespace lumaret {
namespace {

namespace stdfs = std::filesystem;

// The path is folded and the owner kept exact, so an approval matches a conflict whose path
// differs only in folded form but never one with another owner. The NUL between them keeps path
// "a" with owner "bc" apart from path "ab" with owner "c", as long as neither part holds a NUL.
std::string approval_key(std::string_view path, std::string_view owner) {
  std::string key = fold_path(path);
  key += '\0';
  key += owner;
  return key;
}

// An empty string is false, so "" as well as "-1" or "a/1" fails. A staged name that passes is a
// single plain name inside the stage folder, like the std::to_string(i) names that commit_of
// gives.
bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The folders of the external liveries among `files`, in order, each once (folded form).
void add_livery_folders(const std::vector<Rec>& files, std::vector<std::string>& out,
                        std::unordered_set<std::string>& seen) {
  // Folders are compared in folded form but stored as the first file spelled them, so "Cars/X" and
  // "cars/x" give one folder, "Cars/X".
  for (const Rec& rec : files) {
    auto folder = external_livery_folder(rec.path);
    if (!folder) continue;
    if (seen.insert(fold_path(*folder)).second) out.emplace_back(*folder);
  }
}

}  // namespace

// Each conflict needs an approval with the same key; extra approvals are ignored. All refused
// conflicts are reported together, in conflict order, not just the first.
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
  // No approval list at all means no check, so every unmanaged path passes. An empty but present
  // list refuses every path.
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

// An action that is not InPlace always passes. An InPlace one passes only if the file still
// matches the record that rec_for builds from the entry.
Result<void> check_kept_unchanged(const stdfs::path& root, const Entry& entry,
                                  const EntryAction& action) {
  const auto* kept = std::get_if<InPlace>(&action);
  if (kept == nullptr || file_unchanged(root, kept->rec_for(entry))) return {};
  return fail(Error::io(IoError::with_message(
      IoKind::Other, fmt::format("{} changed during installation; retry", entry.path))));
}

namespace detail {

Result<std::vector<std::string>> commit_livery_folders(const GameProfile& profile,
                                                       const stdfs::path& root,
                                                       std::string_view mod_id,
                                                       const State& new_state) {
  std::vector<std::string> folders;
  // Only an evo saved-games profile has livery folders. For those, the current state's folders
  // come first and the new state's follow, each once; without a current state only the new state's
  // are listed.
  if (!is_evo_saved_games_profile(profile)) return folders;
  auto current = read_state(profile, root, mod_id);
  if (!current) return fail(std::move(current.error()));
  std::unordered_set<std::string> seen;
  if (*current) add_livery_folders((*current)->files, folders, seen);
  add_livery_folders(new_state.files, folders, seen);
  return folders;
}

// A commit built under the lock (built_here) only has its sizes bounded, because its paths come
// from the validated manifest. A commit read back from commit.json gets validate_state and a
// game-path check on every delete and rename. Staged names are checked in both cases.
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
  // The break makes this loop run only for commits read back from disk.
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
  // With no other owners there is nothing to take over. Otherwise each new-state file that another
  // mod owns must have a takeover with the same folded path and owner.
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
    // Prune roots are the state's roots followed by the livery folders.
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
  // Each takeover must name a valid mod other than this one and a file that the new state lists,
  // compared in folded form. Groups keep the order in which owners first appear.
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

// Each record naming the taken file is removed from the owner's files. Only then is the path added
// to displaced, in the takeover's spelling, unless displaced already names it. For example, taking
// "Cars/A.dds" from an owner that lists "cars/a.dds" removes that record and adds "Cars/A.dds" to
// displaced.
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

// This changes only the in-memory map. carry_out calls it before the deletes, so deletes_file no
// longer counts a taken path as the former owner's.
void drop_taken(OwnerMap& owners, const stdfs::path& root, std::span<const OwnedPath> takeovers) {
  for (const OwnedPath& t : takeovers) {
    auto it = owners.find(fold_path(t.path));
    if (it == owners.end()) continue;
    std::erase_if(it->second, [&](const OwnedPath& o) {
      return o.owner == t.owner && same_game_file(root, o.path, t.path);
    });
  }
}

// A file is deleted only when no owner in the map claims it and it still matches its installed
// record.
bool deletes_file(const OwnerMap& owners, const stdfs::path& root, const Rec& rec) {
  return find_owner(owners, root, rec.path, fold_path(rec.path)) == nullptr &&
         file_unchanged(root, rec);
}

}  // namespace detail

// This runs the same read-only checks that apply_commit makes on a commit read back from disk,
// including check_commit_doable, and changes nothing.
Result<void> check_commit_targets(const GameProfile& profile, const stdfs::path& root,
                                  std::string_view mod_id, const Commit& commit) {
  auto checked = detail::check_commit(profile, root, mod_id, commit, false);
  if (!checked) return fail(std::move(checked.error()));
  return detail::check_commit_doable(profile, root, mod_id, commit, *checked);
}

}  // namespace lumaret
