#pragma once
// Install jobs: the single install slot, the check of a download ticket, and the job record's
// progress and outcome. Every install the library starts, from the website or from the
// background updates, is one job in the library's job map; the website follows it by polling the
// library listing.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "library/library.h"
#include "lumaret/error.h"
#include "lumaret/manifest.h"
#include "lumaret/profiles.h"
#include "platform/message_dialog.h"
#include "runtime/clock.h"
#include "runtime/executor.h"

namespace bv::library {

inline constexpr std::string_view kReleaseFileChangedText =
    "The release file changed. Start the install again.";
inline constexpr std::string_view kHttpsOnlyText =
    "Download URLs must use HTTPS (or loopback HTTP for development).";
inline constexpr std::string_view kAnotherOperationText = "Another library operation is running.";
inline constexpr std::string_view kPackageFormatSwitchText =
    "Uninstall the existing release before switching EVO package formats.";
inline constexpr std::string_view kMissingSavedGamesText = "Missing EVO Saved Games folder.";
inline constexpr std::string_view kResumeBeforeRemovingText =
    "Resume this interrupted install before removing it.";

// What the install jobs reach besides the library state. Set up once by the program; it must
// outlive every job, because a job runs on after the command that started it has answered.
struct InstallServices {
  // Where the website's jobs run.
  runtime::Executor* blocking = nullptr;
  // Asks the user to review an install that would overwrite, take over or delete files.
  platform::ConfirmDialog review_dialog;
  // The hosts that download URLs may name; the engine checks every URL against them again.
  std::vector<std::string> allowed_hosts;
  // The background installs' waits for the slot run on it.
  std::shared_ptr<runtime::Clock> clock = runtime::real_clock();
};

// The claimed slot: where the install writes, with which profile, and the job's cancel flag.
struct InstallTarget {
  std::filesystem::path folder;
  const lumaret::GameProfile* profile = nullptr;
  std::shared_ptr<std::atomic<bool>> cancel;
};

// The ticket's file must be the manifest's (kReleaseFileChangedText); the URL must parse as an
// absolute URL (else the parser's text) without user name or password, with scheme https, or
// http to a loopback host (else kHttpsOnlyText). The allowed hosts are the engine's check.
[[nodiscard]] Result<void> check_download(std::string_view manifest_file_id,
                                          std::string_view expected_file_id,
                                          std::string_view download_url);

// Claims the single install slot for the manifest's mod. While any job runs, the answer is
// kAnotherOperationText with ErrorCode::busy, before any other check; every other refusal
// (no game folder, mod id, state in two folders, package-format switch, folder checks) has
// another code. Only when every check passed is a new running job put into the map, replacing a
// finished job of the same key; the busy test and that insertion share one hold of the jobs lock.
[[nodiscard]] Result<InstallTarget> begin_job(Library& library, Simulator simulator,
                                              const lumaret::Manifest& manifest)
    EXCLUDES(library.roots_mutex, library.jobs_mutex);

// A progress report of the engine's download workers, which may arrive out of order: bytesDone
// never decreases; a report with done at least total moves the job to "installing".
void record_progress(Library& library, Simulator simulator, std::string_view mod_id,
                     std::uint64_t done, std::uint64_t total) EXCLUDES(library.jobs_mutex);

// Records the install's outcome and frees the slot. With a discard request and no pending
// commit, the job folder is removed and the job forgotten (kept as "failed" when the folder
// cannot be removed); otherwise success is "complete", Cancelled "paused", UrlExpired "failed"
// with "urlExpired", any other error "failed" with "sync" and the error's text.
void finish_job(Library& library, Simulator simulator, const std::filesystem::path& target_folder,
                std::string_view mod_id, const lumaret::Result<void>& result)
    EXCLUDES(library.jobs_mutex);

// Removes the mod's job folder below `target_folder` with everything in it, after the link check
// of ".lumaret"; refused with kResumeBeforeRemovingText while a commit is pending. No folder
// counts as removed.
[[nodiscard]] Result<void> remove_job_folder(const std::filesystem::path& target_folder,
                                             std::string_view mod_id);

// A library refusal in the form an install result carries it: the engine's Io error whose
// to_bv_error gives `error` back unchanged (its text, system error number and code).
[[nodiscard]] lumaret::Error library_refusal(const Error& error);

}  // namespace bv::library
