/*
 * Prepares a mod manifest for the engine, checks its paths, has the engine preview the install,
 * and then either asks the user to review it or refuses it, before handing it to the engine. It
 * also starts such jobs on a blocking executor. start_install_job claims a slot with begin_job and
 * posts a lambda. The lambda builds a JobFinisher and records the result of
 * install_with_review_guarded in interactive mode. install_with_review works on a copy of the
 * manifest in this order: path checks, the SavedCars rewrite, link checks, preview, review or
 * refusal, a last cancel check, then install.
 */
#include "library/install_review.h"

#include <algorithm>
#include <cerrno>
#include <optional>
#include <utility>
#include <vector>

#include "base/ascii.h"
#include "base/utf8.h"
#include "library/game_paths.h"
#include "lumaret/install.h"
#include "lumaret/request.h"
#include "platform/game_files.h"
#include "runtime/task.h"

namespace bv::library {

namespace fs = std::filesystem;

namespace {

// At most this many take-overs are listed by name. With 13 conflicts, the message lists 10 and
// ends with "... and 3 more".
constexpr std::size_t kListedConflicts = 10;

// Wraps a library Error in the engine's error type through library_refusal, so library failures
// can leave through a lumaret::Result.
std::unexpected<lumaret::Error> refusal(const Error& error) {
  return lumaret::fail(library_refusal(error));
}

// One profile folder weighed by rewrite_saved_cars. `modified` stays empty when the OpenData
// folder's time could not be read.
struct SavedCarsCandidate {
  std::string path;  // "ProfileData/<name>/OpenData/SavedCars"
  bool exists = false;
  std::optional<std::uint64_t> modified;  // of "ProfileData/<name>/OpenData"
};

// True when `a` is the better choice.
bool better(const SavedCarsCandidate& a, const SavedCarsCandidate& b) {
  // Order of preference: an existing SavedCars wins, then a known time beats an unknown one, then
  // the later time wins, then the greater path.
  if (a.exists != b.exists) return a.exists;
  if (a.modified.has_value() != b.modified.has_value()) return a.modified.has_value();
  // Here both optionals are either set or empty, and two empty ones compare equal. So the
  // dereference only runs when both hold times.
  if (a.modified != b.modified) return *a.modified > *b.modified;
  return a.path > b.path;
}

}  // namespace

std::string review_message(const lumaret::Preview& preview, const fs::path& target_folder) {
  std::string conflicts;
  for (std::size_t i = 0; i < preview.conflicts.size() && i < kListedConflicts; ++i) {
    conflicts +=
        "\n\u2022 " + preview.conflicts[i].path + " (owned by " + preview.conflicts[i].owner + ")";
  }
  // The tail count is the conflicts beyond the listed ten. The repair note below appears only when
  // at least one file is taken from another mod.
  if (preview.conflicts.size() > kListedConflicts) {
    conflicts +=
        "\n... and " + std::to_string(preview.conflicts.size() - kListedConflicts) + " more";
  }
  return "This install will overwrite " + std::to_string(preview.unmanaged_count) +
         " unmanaged or modified file(s), take over " + std::to_string(preview.conflicts.size()) +
         " file(s) from other mods, and delete " + std::to_string(preview.delete_count) +
         " obsolete file(s) in " + target_folder.string() + "." + conflicts + "\n\n" +
         (preview.conflicts.empty() ? "" : "Other mods that lose files will need repair. ") +
         "Continue?";
}

std::string background_overwrite_text(std::uint64_t count) {
  return "This update would overwrite " + std::to_string(count) +
         " unmanaged or modified file(s). Update it from the library to review them.";
}

Result<void> rewrite_saved_cars(Simulator simulator, const fs::path& target_folder,
                                lumaret::Manifest& manifest) {
  // Drops the trailing slash, giving "ProfileData/OpenData/SavedCars", the form the link check and
  // the directory test take.
  const std::string_view plain_folder = kSavedCarsPrefix.substr(0, kSavedCarsPrefix.size() - 1);
  auto below_saved_cars = [](const std::string& path) {
    return ascii_starts_with_ignoring_case(path, kSavedCarsPrefix);
  };
  // The manifest changes only for bv_evo, for a target whose last name is "BVE" in any ASCII case,
  // and when some entry lies below the prefix (also compared ignoring case).
  if (simulator != Simulator::bv_evo ||
      !ascii_equal_ignoring_case(target_folder.filename().native(), "BVE") ||
      std::ranges::none_of(manifest.entries,
                           [&](const lumaret::Entry& e) { return below_saved_cars(e.path); })) {
    return {};
  }
  // A link along the shared SavedCars path fails the whole rewrite with the check's error.
  if (auto r = check_no_links(target_folder, plain_folder); !r) return r;
  // If the shared SavedCars or the shared OpenData folder already exists, the paths stay as they
  // are.
  if (platform::is_directory(target_folder / plain_folder) ||
      platform::is_directory(target_folder / "ProfileData/OpenData")) {
    return {};
  }
  auto names = platform::list_directory(target_folder / "ProfileData");
  if (!names) {
    // A missing ProfileData means there is no profile to move into, so the manifest is left
    // unchanged. Any other listing failure is returned.
    if (names.error().os_code == ENOENT) return {};
    return std::unexpected(names.error());
  }
  std::optional<SavedCarsCandidate> best;
  for (const std::string& name : *names) {
    // Names that are not valid UTF-8 are skipped. "OpenData" is skipped too, since it is the
    // shared folder tested above.
    if (!utf8_valid(name) || ascii_equal_ignoring_case(name, "OpenData")) continue;
    auto kind = platform::entry_kind(target_folder / "ProfileData" / name);
    // An entry whose kind cannot be read stops the rewrite with that error, unlike a link, which
    // only skips the profile.
    if (!kind) return std::unexpected(kind.error());
    if (*kind != platform::EntryKind::directory) continue;
    const std::string profile_path = "ProfileData/" + name + "/OpenData";
    SavedCarsCandidate candidate{profile_path + "/SavedCars"};
    // A profile is not a candidate if its SavedCars path passes through a link or if it has no
    // OpenData directory.
    if (!check_no_links(target_folder, candidate.path) ||
        !platform::is_directory(target_folder / profile_path)) {
      continue;
    }
    candidate.exists = platform::is_directory(target_folder / candidate.path);
    if (auto modified = platform::modified_millis(target_folder / profile_path)) {
      candidate.modified = *modified;
    }
    // Example: profile A has SavedCars and profile B is newer without one. A wins, because
    // `exists` is compared first.
    if (!best || better(candidate, *best)) best = std::move(candidate);
  }
  // With no candidate, the install proceeds with the unchanged paths.
  if (!best) return {};
  auto rewrite = [&](std::string& path) {
    // Only the part after the prefix is kept. With best "ProfileData/P1/OpenData/SavedCars",
    // "ProfileData/OpenData/SavedCars/car/x.cfg" becomes
    // "ProfileData/P1/OpenData/SavedCars/car/x.cfg".
    if (below_saved_cars(path)) path = best->path + "/" + path.substr(kSavedCarsPrefix.size());
  };
  // Roots get the same rewrite as entries, so both point into the same profile.
  for (std::string& root : manifest.roots) rewrite(root);
  for (lumaret::Entry& entry : manifest.entries) rewrite(entry.path);
  return {};
}

lumaret::Result<void> install_with_review(Library& library, const InstallServices& services,
                                          Simulator simulator, const InstallTarget& target,
                                          const lumaret::Manifest& manifest,
                                          const std::string& download_url, ReviewMode mode) {
  const lumaret::GameProfile& profile = *target.profile;
  // The caller's manifest stays untouched. Rewritten paths go only to the engine.
  lumaret::Manifest copy = manifest;
  if (auto r = check_installed_paths(target.folder, profile.allows, copy.mod_id); !r) {
    return refusal(r.error());
  }
  if (auto r = rewrite_saved_cars(simulator, target.folder, copy); !r) return refusal(r.error());
  // The link checks run after the rewrite, so they cover the final paths of entries and roots.
  for (const lumaret::Entry& entry : copy.entries) {
    if (auto r = check_no_links(target.folder, entry.path); !r) return refusal(r.error());
  }
  for (const std::string& root : copy.roots) {
    if (auto r = check_no_links(target.folder, root); !r) return refusal(r.error());
  }
  auto preview = lumaret::preview_install(profile, target.folder, copy.mod_id, copy);
  if (!preview) return lumaret::fail(preview.error());

  // In background mode a take-over fails with the engine's conflict error, and an overwrite is
  // refused with a message. Deletions alone go ahead without a dialog.
  if (mode == ReviewMode::background) {
    if (!preview->conflicts.empty()) {
      return lumaret::fail(lumaret::Error::conflict(preview->conflicts));
    }
    if (preview->unmanaged_count != 0) {
      return refusal(
          Error{background_overwrite_text(preview->unmanaged_count), 0, ErrorCode::refused});
    }
  } else if (preview->unmanaged_count != 0 || !preview->conflicts.empty() ||
             preview->delete_count != 0) {
    // Without a dialog service the install is refused rather than done unreviewed.
    if (!services.review_dialog) {
      return refusal(Error{"The install could not be reviewed.", 0, ErrorCode::unavailable});
    }
    auto accepted = services.review_dialog(
        platform::ConfirmRequest{std::string(kReviewTitle), review_message(*preview, target.folder),
                                 std::string(kReviewAccept), std::string(kReviewDecline)});
    // A dialog error becomes a refusal. A false answer (declined) becomes Cancelled.
    if (!accepted) return refusal(accepted.error());
    if (!*accepted) return lumaret::fail(lumaret::Error::cancelled());
  }
  // After the review: a cancel asked for while the dialog was open wins over its answer.
  if (target.cancel->load()) return lumaret::fail(lumaret::Error::cancelled());

  lumaret::InstallRequest request;
  request.allowed_hosts = services.allowed_hosts;
  // The take-overs and overwrites the preview reported become the request's approvals.
  request.approved_takeovers = preview->conflicts;
  request.approved_overwrites = preview->unmanaged;
  request.cancel = target.cancel;
  // The library is captured by reference and mod_id by copy. Each progress report is forwarded to
  // record_progress.
  request.progress = [&library, simulator, mod_id = copy.mod_id](std::uint64_t done,
                                                                 std::uint64_t total) {
    record_progress(library, simulator, mod_id, done, total);
  };
  return lumaret::install(profile, target.folder, copy.mod_id, copy, download_url, request);
}

lumaret::Result<void> install_with_review_guarded(Library& library, const InstallServices& services,
                                                  Simulator simulator, const InstallTarget& target,
                                                  const lumaret::Manifest& manifest,
                                                  const std::string& download_url,
                                                  ReviewMode mode) {
  try {
    return install_with_review(library, services, simulator, target, manifest, download_url, mode);
  } catch (...) {
    return refusal(Error{runtime::detail::current_exception_text()});
  }
}

JobFinisher::JobFinisher(Library& library, Simulator simulator, fs::path target_folder,
                         std::string mod_id)
    : library_(library),
      simulator_(simulator),
      target_folder_(std::move(target_folder)),
      mod_id_(std::move(mod_id)) {}

// If finish was never called, for example because an exception unwound the job, the job is
// recorded as failed here. Exceptions are swallowed so the destructor never throws.
JobFinisher::~JobFinisher() {
  if (finished_) return;
  try {
    finish(refusal(Error{"task failed: the install ended without a result"}));
  } catch (...) {
    // Nothing more can be recorded; finish_job has already freed the slot or could not run.
  }
}

void JobFinisher::finish(const lumaret::Result<void>& result) {
  finish_job(library_, simulator_, target_folder_, mod_id_, result);
  // The flag is set only after finish_job returns. If finish_job throws, the destructor tries
  // again.
  finished_ = true;
}

Result<void> start_install_job(Library& library, const InstallServices& services,
                               Simulator simulator, lumaret::Manifest manifest,
                               std::string_view expected_file_id, std::string download_url) {
  // The file ids are compared before any slot is claimed, so a mismatch leaves no job behind.
  if (auto r = check_download(manifest.file_id, expected_file_id, download_url); !r) return r;
  auto target = begin_job(library, simulator, manifest);
  if (!target) return std::unexpected(target.error());
  // Copied before the move into the lambda, because they are still needed if posting fails.
  const std::string mod_id = manifest.mod_id;
  const fs::path folder = target->folder;
  // library and services are captured by reference, so they must outlive the posted job.
  auto job = [&library, &services, simulator, target = std::move(*target),
              manifest = std::move(manifest), url = std::move(download_url)]() {
    // The finisher is built first, so every exit from the job records a result.
    JobFinisher finisher(library, simulator, target.folder, manifest.mod_id);
    finisher.finish(install_with_review_guarded(library, services, simulator, target, manifest, url,
                                                ReviewMode::interactive));
  };
  // When posting fails the lambda never runs and no finisher exists. So finish_job is called here
  // directly.
  if (services.blocking == nullptr || !services.blocking->post(std::move(job))) {
    // The job never ran: its slot is freed again at once.
    const Error shut_down{"the executor has shut down", 0, ErrorCode::unavailable};
    finish_job(library, simulator, folder, mod_id, refusal(shut_down));
    return std::unexpected(shut_down);
  }
  return {};
}

}  // namespace bv::library
