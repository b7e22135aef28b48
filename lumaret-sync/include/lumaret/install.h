#pragma once
// The install: the engine's one operation that writes a mod into a game folder. It installs a
// release for the first time, updates an installed mod to another release, repairs damaged
// files, or resumes an interrupted install, from the release's manifest and the archive's
// download URL.
//
// It validates the manifest and the URL before any lock or file access, takes the mod's
// operation lock, completes a commit that an earlier install left pending, plans against the
// installed state and the disk, refuses unapproved take-overs and overwrites before anything is
// downloaded, downloads only the byte ranges that are still missing (a failed range once more),
// verifies and stages the entries, and commits crash-safely (see commit.h).
#include <filesystem>
#include <string_view>

#include "lumaret/error.h"
#include "lumaret/manifest.h"
#include "lumaret/plan.h"
#include "lumaret/profiles.h"
#include "lumaret/request.h"

namespace lumaret {

// Blocks until the install ends. On success the game folder holds the release, the mod's state
// file describes it and the job folder is gone. Errors: BadManifest, BadUrl, Busy, GameRunning,
// Conflict, Unmanaged, Cancelled, UrlExpired, Corrupt ("{n} byte range(s) failed verification
// twice") and Io. A cancelled, refused or failed install leaves a job that the next install with
// the same manifest resumes; a failure after the commit was decided leaves a pending commit that
// the next install or uninstall completes first.
[[nodiscard]] Result<void> install(const GameProfile& profile, const std::filesystem::path& root,
                                   std::string_view mod_id, const Manifest& manifest,
                                   std::string_view url, const InstallRequest& request);

// install reading the installed state through `cache`, which the caller may have filled ahead
// (a state file that has changed since is read again). With `approve_first_plan` the request's
// approvals are replaced by what the install's own first plan finds (its conflicts as approved
// takeovers, its unmanaged paths as approved overwrites), as by a caller that approves every item
// of a preview: one plan serves both.
[[nodiscard]] Result<void> install(const GameProfile& profile, const std::filesystem::path& root,
                                   std::string_view mod_id, const Manifest& manifest,
                                   std::string_view url, const InstallRequest& request,
                                   StateCache& cache, bool approve_first_plan);

}  // namespace lumaret
