#pragma once
// The body of every install job once the slot is claimed: the manifest prepared for the engine
// (saved cars moved into the user's profile folder), the link checks, the engine's preview, the
// user's review (website jobs) or a refusal of anything that needs one (background updates), and
// the hand-over to the engine. Also the start of the website's jobs on the blocking pool.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.h"
#include "library/install_jobs.h"
#include "library/library.h"
#include "lumaret/error.h"
#include "lumaret/manifest.h"
#include "lumaret/plan.h"

namespace bv::library {

enum class ReviewMode { interactive, background };

inline constexpr std::string_view kReviewTitle = "Review mod install";
inline constexpr std::string_view kReviewAccept = "Install";
inline constexpr std::string_view kReviewDecline = "Cancel";
inline constexpr std::string_view kSavedCarsPrefix = "ProfileData/OpenData/SavedCars/";

// The review dialog's message for a preview of an install into `target_folder`: the three counts,
// the folder, the first ten take-overs with their owners, how many more, and the repair note.
[[nodiscard]] std::string review_message(const lumaret::Preview& preview,
                                         const std::filesystem::path& target_folder);

// The background refusal of an update that would overwrite `count` unmanaged or modified files.
[[nodiscard]] std::string background_overwrite_text(std::uint64_t count);

// Second simulator, Saved Games target: when "ProfileData/OpenData" does not exist, the paths of
// `manifest` below kSavedCarsPrefix (roots, then entries) move into the SavedCars folder of the
// best profile folder inside "ProfileData" (one whose SavedCars exists first, then the latest
// modified "OpenData", then the larger name). Fails with the link check's or the listing's text.
[[nodiscard]] Result<void> rewrite_saved_cars(Simulator simulator,
                                              const std::filesystem::path& target_folder,
                                              lumaret::Manifest& manifest);

// Prepares and reviews the install and hands it to the engine. Library refusals come back as the
// engine's Io error with the refusal's text; a declined review and a cancel request made before
// the hand-over (also while the dialog was open) as Cancelled; the engine's errors unchanged.
[[nodiscard]] lumaret::Result<void> install_with_review(
    Library& library, const InstallServices& services, Simulator simulator,
    const InstallTarget& target, const lumaret::Manifest& manifest, const std::string& download_url,
    ReviewMode mode) EXCLUDES(library.roots_mutex, library.jobs_mutex);

// Records the outcome of a job whose slot was claimed, on every way out of the job's thread: a
// job that ends without a result (a fault thrown through it) is recorded as failed, so the slot
// is never left taken.
class JobFinisher {
 public:
  JobFinisher(Library& library, Simulator simulator, std::filesystem::path target_folder,
              std::string mod_id);
  ~JobFinisher();
  JobFinisher(const JobFinisher&) = delete;
  JobFinisher& operator=(const JobFinisher&) = delete;

  void finish(const lumaret::Result<void>& result);

 private:
  Library& library_;
  Simulator simulator_;
  std::filesystem::path target_folder_;
  std::string mod_id_;
  bool finished_ = false;
};

// install_with_review with a fault thrown inside it turned into an Io error with the runtime's
// failed-task text.
[[nodiscard]] lumaret::Result<void> install_with_review_guarded(
    Library& library, const InstallServices& services, Simulator simulator,
    const InstallTarget& target, const lumaret::Manifest& manifest, const std::string& download_url,
    ReviewMode mode) EXCLUDES(library.roots_mutex, library.jobs_mutex);

// Checks the ticket, claims the slot (busy: kAnotherOperationText) and starts the job on the
// blocking pool without waiting for it. The job then shows as "downloading".
[[nodiscard]] Result<void> start_install_job(Library& library, const InstallServices& services,
                                             Simulator simulator, lumaret::Manifest manifest,
                                             std::string_view expected_file_id,
                                             std::string download_url)
    EXCLUDES(library.roots_mutex, library.jobs_mutex);

}  // namespace bv::library
