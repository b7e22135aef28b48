#pragma once
// The crash-safe commit: the only step of an install that changes the game folder.
//
// Under the process-wide commit lock, and only while the game does not run, the install plans
// once more, checks the approvals against that fresh plan, checks that every file it keeps is
// unchanged and that every file it moves into place has a place to go, and then writes the whole
// change to `commit.json` in the job folder, atomically and durably. `apply_commit` carries the
// change out from `commit.json` alone; each of its steps may run again from the start with the
// same end result, so a crash or power cut at any moment leaves either the old release or a
// pending commit that the next install or uninstall of the mod completes. A pending commit is
// completed, never undone.
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lumaret/error.h"
#include "lumaret/manifest.h"
#include "lumaret/plan.h"
#include "lumaret/profiles.h"
#include "lumaret/records.h"
#include "lumaret/request.h"

namespace lumaret {

// Nothing, or Conflict with the conflicts that no approved pair names: a conflict is approved by
// a pair with a matching path (folded form) and exactly the same owner id. Order is kept.
[[nodiscard]] Result<void> check_conflicts_approved(std::span<const OwnedPath> conflicts,
                                                    std::span<const OwnedPath> approved);

// Nothing, or Unmanaged with the paths that match (folded form) none of the approved paths.
// Absent approvals examine nothing; an empty list approves nothing.
[[nodiscard]] Result<void> check_unmanaged_approved(
    std::span<const std::string> paths, const std::optional<std::vector<std::string>>& approved);

// A file that `action` keeps in place for `entry` must still be unchanged (size and modification
// time), else Io (kind other) "{path} changed during installation; retry".
[[nodiscard]] Result<void> check_kept_unchanged(const std::filesystem::path& root,
                                                const Entry& entry, const EntryAction& action);

// The commit of a staged job: a rename per CopyLocal and Fetch entry (stage name = the entry's
// index) with a record carrying the staged file's modification time, the InPlace records
// unchanged, the plan's deletes, the new state, no takeovers. Fails with the file-system error
// of a staged file whose metadata cannot be read.
[[nodiscard]] IoResult<Commit> build_commit(const std::filesystem::path& job_dir,
                                            const Manifest& manifest, const Plan& plan);

// Whether `commit` can be carried out completely on the disk as it is now, so that a commit that
// could not complete is refused before `commit.json` makes it pending for good. It runs every
// check of apply_commit (rules, conflicts, takeovers), and checks what apply_commit's later
// steps will do:
// - each rename target resolves without a link, its names and its whole path fit the limits of
//   the folder where they are made, no folder above it is a file (unless the commit deletes that
//   file first) or another file of the release, and the target is no folder (unless the
//   commit's deletes leave it empty inside the prune roots, where pruning removes it);
// - each file that the commit deletes resolves without a link;
// - each livery folder that it cleans passes check_livery_folder;
// - each owner's state reads, and stays valid and within the reader's size once it gives up
//   the taken files (BadManifest "manifest too large" otherwise);
// - nothing but a regular file stands where the mod's and the owners' states are written.
// Io naming the path otherwise, or the BadManifest / Conflict error of the rules.
[[nodiscard]] Result<void> check_commit_targets(const GameProfile& profile,
                                                const std::filesystem::path& root,
                                                std::string_view mod_id, const Commit& commit);

// Carries out the pending commit in `job_dir` (nothing at all when there is no `commit.json`),
// then removes the job folder. Must be called with the mod's operation lock and the commit lock
// held. Errors: Io for any file-system failure or an unreadable commit; BadManifest for a
// commit that breaks the path, state, sidecar or takeover rules ("bad staged name {}",
// "bad mod id {}", "invalid takeover"); Conflict for a file of the new state that another mod
// owns without a takeover. After a failure the commit stays pending.
[[nodiscard]] Result<void> apply_commit(const GameProfile& profile,
                                        const std::filesystem::path& root, std::string_view mod_id,
                                        const std::filesystem::path& job_dir);

// The commit phase of an install whose staging is complete: commit lock and game test, a new
// plan, the approvals again, the kept files, the commit built from `first_plan` (with the deletes
// and takeovers of the new plan), check_commit_targets, the commit's size (BadManifest
// "manifest too large" when the reader would refuse it), `commit.json`, `apply_commit`.
[[nodiscard]] Result<void> commit_install(const GameProfile& profile,
                                          const std::filesystem::path& root,
                                          std::string_view mod_id,
                                          const std::filesystem::path& job_dir,
                                          const Manifest& manifest, const Plan& first_plan,
                                          const InstallRequest& request);
// commit_install whose new plan reads the installed state through the install's `cache`, and
// which takes the records of `first_plan` into the commit (its actions are used up).
[[nodiscard]] Result<void> commit_install(const GameProfile& profile,
                                          const std::filesystem::path& root,
                                          std::string_view mod_id,
                                          const std::filesystem::path& job_dir,
                                          const Manifest& manifest, Plan& first_plan,
                                          const InstallRequest& request, StateCache& cache);

}  // namespace lumaret
