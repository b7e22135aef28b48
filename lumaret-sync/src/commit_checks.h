#pragma once
// The checks of a commit, apart from the steps that carry it out: every rule that a commit must
// pass before anything on the disk changes, and what its changes will meet on the disk.
#include <atomic>
#include <cstddef>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lumaret/error.h"
#include "lumaret/plan.h"
#include "lumaret/profiles.h"
#include "lumaret/records.h"

namespace lumaret::detail {

// How many consecutive items (staged files, renames) one thread of a commit takes at a time; a
// commit shares its items out among threads from four such runs on. The crash tests lower it so
// that their commits of a few files run on several threads too.
inline constexpr std::size_t kCommitItemsPerRun = 512;
inline std::atomic<std::size_t> commit_items_per_run{kCommitItemsPerRun};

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
[[nodiscard]] Result<CheckedCommit> check_commit(const GameProfile& profile,
                                                 const std::filesystem::path& root,
                                                 std::string_view mod_id, const Commit& commit,
                                                 bool built_here);

// What apply_commit's later steps will do, checked on the disk as it is now, so that a commit
// that could not complete is refused before commit.json makes it pending for good: every
// rename target, every delete, the livery clean-ups, the owners' states as they will be
// written, and the places of the records. `checked` is the result of check_commit for the same
// commit; its owner map is used up.
[[nodiscard]] Result<void> check_commit_doable(const GameProfile& profile,
                                               const std::filesystem::path& root,
                                               std::string_view mod_id, const Commit& commit,
                                               CheckedCommit& checked);

// A record that the reader would refuse for its size is refused before it is written.
[[nodiscard]] Result<void> check_record_size(bool fits);

// The livery folders that a commit cleans (Saved Games profile only): those of the installed
// release, then those of the new one.
[[nodiscard]] Result<std::vector<std::string>> commit_livery_folders(
    const GameProfile& profile, const std::filesystem::path& root, std::string_view mod_id,
    const State& new_state);

// An owner's state after it gives up the files taken from it: every record that names a taken
// file by the letter-case rule goes, and the taken path is listed as displaced unless a path
// naming the same file is listed already. A path that the owner does not list changes nothing.
void give_up(const std::filesystem::path& root, State& owner,
             const std::vector<std::string>& taken);

// The owner map without the files that the takeovers take: they are this mod's now.
void drop_taken(OwnerMap& owners, const std::filesystem::path& root,
                std::span<const OwnedPath> takeovers);

// Whether a delete of the commit is carried out: the file is still as installed and no other
// mod's record names it.
[[nodiscard]] bool deletes_file(const OwnerMap& owners, const std::filesystem::path& root,
                                const Rec& rec);

}  // namespace lumaret::detail
