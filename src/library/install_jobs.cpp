/*
 * Runs the library side of an install: check_download vets the download ticket, begin_job claims
 * the one install slot and records a running job, record_progress and finish_job update that job
 * as the engine reports, and remove_job_folder deletes a job's working folder below
 * ".lumaret/jobs". The shared state is Library's job map under jobs_mutex, with begin_job also
 * holding roots_mutex. begin_job has to come first, because the progress and outcome calls return
 * without effect for a key it never inserted. A "commit.json" present in the job folder stops both
 * the discard in finish_job and remove_job_folder.
 */
#include "library/install_jobs.h"

#include <algorithm>
#include <utility>

#include "base/ascii.h"
#include "library/game_paths.h"
#include "lumaret/paths.h"
#include "net/url.h"
#include "platform/game_files.h"

namespace bv::library {

namespace fs = std::filesystem;

namespace {

// A second-simulator release goes to its Saved Games folder when one of its entries lies below
// "ProfileData/" or "ExternalLiveries/" (any letter case); the roots are not looked at.
bool targets_saved_games(const lumaret::Manifest& manifest) {
  // any_of stops at the first entry whose first path piece matches, so one such entry sends the
  // whole release to Saved Games.
  return std::ranges::any_of(manifest.entries, [](const lumaret::Entry& entry) {
    const std::size_t slash = entry.path.find('/');
    // An entry without a slash is a root like "ProfileData" itself and never matches;
    // "profiledata/OpenData/x" matches because case is ignored.
    if (slash == std::string::npos) return false;
    const std::string_view first = std::string_view(entry.path).substr(0, slash);
    return ascii_equal_ignoring_case(first, "ProfileData") ||
           ascii_equal_ignoring_case(first, "ExternalLiveries");
  });
}

// For root "R" and id "skin" this gives "R/.lumaret/jobs/skin"; the id is joined as given, and
// remove_job_folder checks it before deleting anything.
fs::path job_folder(const fs::path& target_folder, std::string_view mod_id) {
  return target_folder / ".lumaret/jobs" / fs::path(std::string(mod_id));
}

// Any failure to look counts as no pending commit.
bool commit_pending(const fs::path& target_folder, std::string_view mod_id) {
  // The outer result fails when the lookup fails and the inner optional is empty when nothing
  // exists; any kind of entry at that name counts as pending.
  auto kind = platform::entry_kind(job_folder(target_folder, mod_id) / "commit.json");
  return kind && kind->has_value();
}

}  // namespace

lumaret::Error library_refusal(const Error& error) {
  return lumaret::Error::io(lumaret::IoError::from_bv_error(error));
}

Result<void> check_download(std::string_view manifest_file_id, std::string_view expected_file_id,
                            std::string_view download_url) {
  // The file id is compared before the URL is parsed, so a changed release file is reported even
  // when its URL is also bad.
  if (manifest_file_id != expected_file_id)
    return fail(std::string(kReleaseFileChangedText), ErrorCode::refused);
  auto url = net::Url::parse(download_url);
  if (!url) return std::unexpected(url.error());
  // User name or password is refused even on https, with the same text as a wrong scheme.
  if (url->has_credentials()) return fail(std::string(kHttpsOnlyText), ErrorCode::refused);
  if (url->scheme() == "https" || (url->scheme() == "http" && net::is_loopback(*url))) return {};
  return fail(std::string(kHttpsOnlyText), ErrorCode::refused);
}

Result<InstallTarget> begin_job(Library& library, Simulator simulator,
                                const lumaret::Manifest& manifest) {
  // Roots are locked before jobs and both stay held to the end, so the root lookup, the busy test
  // and the insertion form one step against other callers.
  MutexLock roots_lock(library.roots_mutex);
  MutexLock jobs_lock(library.jobs_mutex);
  // The second simulator's folder appears with the game's first start, while the program runs.
  if (simulator == Simulator::bv_evo) {
    // A failure here ends the claim before the root is even looked up.
    if (auto r = detect_evo_folder(library); !r) return std::unexpected(r.error());
  }
  auto stored = library.roots.find(simulator);
  if (stored == library.roots.end())
    return fail(std::string(missing_root_text(simulator)), ErrorCode::not_found);
  const fs::path root = stored->second;
  // The same flag goes into the job record and the returned target, so setting it through the job
  // reaches the running install.
  auto cancel = std::make_shared<std::atomic<bool>>(false);

  // Any running job, for either simulator and any mod, makes the slot busy.
  for (const auto& [key, job] : library.jobs) {
    if (job.running) return fail(std::string(kAnotherOperationText), ErrorCode::busy);
  }

  // Only the second simulator has a Saved Games target; the first simulator's entries under
  // "ProfileData/" stay in its root.
  const bool saved_games = simulator == Simulator::bv_evo && targets_saved_games(manifest);
  // The result holds an optional state; an empty optional means the mod has no state yet and skips
  // the folder comparison below.
  auto found = locate_mod_state(simulator, root, manifest.mod_id);
  if (!found) return std::unexpected(found.error());

  // By default the install writes into the root with the simulator's own profile.
  TargetPair target{root,
                    simulator == Simulator::bv ? &lumaret::BV_PROFILE : &lumaret::EVO_PROFILE};
  if (saved_games) {
    const std::vector<TargetPair> pairs = target_pairs(simulator, root);
    // Saved Games is the second pair from target_pairs; with fewer than two pairs there is no
    // Saved Games folder to write to.
    if (pairs.size() < 2) return fail(std::string(kMissingSavedGamesText), ErrorCode::not_found);
    target = pairs[1];
  }
  // Existing state in the other folder refuses the switch, for example an interrupted job in the
  // mods folder when the new release is a livery for Saved Games.
  if (*found && (*found)->folder != target.folder) {
    return fail(std::string(kPackageFormatSwitchText), ErrorCode::refused);
  }
  if (auto r = check_game_folder(target.folder); !r) return std::unexpected(r.error());

  LibraryJob job;
  job.simulator = simulator;
  job.mod_id = manifest.mod_id;
  job.file_id = manifest.file_id;
  job.phase = JobPhase::downloading;
  job.cancel = cancel;
  job.running = true;
  // insert_or_assign overwrites a finished job of the same simulator and mod id; a running one
  // cannot exist here after the busy test.
  library.jobs.insert_or_assign(JobKey{simulator, manifest.mod_id}, std::move(job));
  return InstallTarget{target.folder, target.profile, std::move(cancel)};
}

void record_progress(Library& library, Simulator simulator, std::string_view mod_id,
                     std::uint64_t done, std::uint64_t total) {
  MutexLock lock(library.jobs_mutex);
  auto it = library.jobs.find(JobKey{simulator, std::string(mod_id)});
  if (it == library.jobs.end()) return;
  LibraryJob& job = it->second;
  // Reports may arrive out of order; after 10 of 100, a report of 5 keeps 10, while the total
  // always takes the latest value.
  job.bytes_done = std::max(job.bytes_done, done);
  job.bytes_total = total;
  // No branch sets the phase back to downloading, so once installing it stays; 0 of 0 counts as
  // reached.
  if (done >= total) job.phase = JobPhase::installing;
}

void finish_job(Library& library, Simulator simulator, const fs::path& target_folder,
                std::string_view mod_id, const lumaret::Result<void>& result) {
  MutexLock lock(library.jobs_mutex);
  auto it = library.jobs.find(JobKey{simulator, std::string(mod_id)});
  if (it == library.jobs.end()) return;
  LibraryJob& job = it->second;
  // The slot is freed before any other step, so every return path below leaves the job not
  // running.
  job.running = false;
  // With a pending commit the discard request is ignored and the outcome is recorded as usual, so
  // a cancelled run becomes "paused" and keeps its folder.
  if (job.discard && !commit_pending(target_folder, mod_id)) {
    auto removed = remove_job_folder(target_folder, mod_id);
    if (removed) {
      // The erase invalidates `it`, which is why this branch returns right away.
      library.jobs.erase(it);
    } else {
      job.error = removed.error().text;
      job.phase = JobPhase::failed;
    }
    return;
  }
  if (result) {
    job.phase = JobPhase::complete;
  } else if (result.error().kind() == lumaret::ErrorKind::Cancelled) {
    job.phase = JobPhase::paused;
  } else {
    job.phase = JobPhase::failed;
    job.error = result.error().text();
    job.error_code = result.error().kind() == lumaret::ErrorKind::UrlExpired
                         ? JobErrorCode::url_expired
                         : JobErrorCode::sync;
  }
}

Result<void> remove_job_folder(const fs::path& target_folder, std::string_view mod_id) {
  // Callers pass ids that passed the rule; this keeps the removal inside ".lumaret/jobs" anyway.
  if (!lumaret::is_valid_mod_id(mod_id))
    return fail(std::string(kInvalidModIdText), ErrorCode::invalid_input);
  // A link anywhere below ".lumaret" refuses the removal before the commit test runs.
  if (auto r = check_no_links_tree(target_folder, ".lumaret"); !r) return r;
  // The same test as in finish_job, repeated because this function is also reached without
  // finish_job.
  if (commit_pending(target_folder, mod_id))
    return fail(std::string(kResumeBeforeRemovingText), ErrorCode::refused);
  // Down from the target folder through descriptors: a ".lumaret" or "jobs" swapped for a link
  // after the check above fails the removal instead of leading it out of the game folder.
  return platform::remove_tree_below(target_folder, ".lumaret/jobs/" + std::string(mod_id));
}

}  // namespace bv::library
