#include "lumaret/install.h"

#include <fmt/format.h>

#include <exception>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "download_watch.h"
#include "fs.h"
#include "lumaret/cleanup.h"
#include "lumaret/commit.h"
#include "lumaret/download.h"
#include "lumaret/download_url.h"
#include "lumaret/locks.h"
#include "lumaret/paths.h"
#include "lumaret/plan.h"
#include "lumaret/records.h"
#include "lumaret/validate.h"
#include "lumaret/verify.h"

namespace lumaret {

namespace {
// A byte range that fails verification is fetched once more before the install gives up.
constexpr int kPasses = 2;

// One pass of the download and the verification, side by side: each entry is verified as soon
// as its bytes have arrived. Returns the number of ranges that failed verification.
Result<std::size_t> download_and_verify(const std::filesystem::path& root,
                                        const std::filesystem::path& job, const Manifest& manifest,
                                        const Plan& plan, const bv::net::Url& url,
                                        const InstallRequest& request) {
  DownloadWatch watch(plan.ranges);
  Result<void> downloaded;
  std::optional<std::jthread> download;
  try {
    download.emplace([&] {
      // Nothing may leave a thread; the download tells the watch that it ended either way.
      try {
        downloaded = download_ranges(job, manifest, plan.ranges, url, request, {}, &watch);
      } catch (const std::exception& e) {
        downloaded = fail(Error::io(IoError::with_message(IoKind::Other, e.what())));
        watch.finish();
      }
    });
  } catch (const std::system_error&) {
    // Without a second thread, one after the other.
    if (auto r = download_ranges(job, manifest, plan.ranges, url, request); !r) {
      return fail(std::move(r.error()));
    }
    return verify_entries(root, job, manifest, plan, request);
  }
  auto failed = verify_entries(root, job, manifest, plan, request, &watch);
  download.reset();  // joins
  // The download's own failure comes first, as when the two ran one after the other; a
  // download stopped because the verification gave up leaves the verification's error.
  if (!downloaded && !(watch.abandoned() && !failed)) return fail(std::move(downloaded.error()));
  return failed;
}

}  // namespace

Result<void> install(const GameProfile& profile, const std::filesystem::path& root,
                     std::string_view mod_id, const Manifest& manifest, std::string_view url,
                     const InstallRequest& request) {
  StateCache state_cache;
  return install(profile, root, mod_id, manifest, url, request, state_cache, false);
}

Result<void> install(const GameProfile& profile, const std::filesystem::path& root,
                     std::string_view mod_id, const Manifest& manifest, std::string_view url,
                     const InstallRequest& given, StateCache& state_cache,
                     bool approve_first_plan) {
  // 1, 2. Rules before any lock or file access. The job's manifest must read back once it is
  // written; the state and the commit are measured again before the commit.
  if (auto r = validate_manifest(profile, mod_id, manifest); !r) return r;
  if (!manifest_fits_record(manifest)) return fail(Error::bad_manifest("manifest too large"));
  auto checked_url = check_download_url(url, given.allowed_hosts);
  if (!checked_url) return fail(std::move(checked_url.error()));

  // What the caller had read ahead is complete before anything else looks at the game folder.
  state_cache.settle();

  // 3, 4. The mod is ours until the install returns.
  auto mod_lock = lock_operation(root, mod_id);
  if (!mod_lock) return fail(std::move(mod_lock.error()));
  auto job = open_job_dir(root, mod_id);
  if (!job) return fail(Error::io(job.error()));

  // 5. An earlier install's decided commit is finished before anything is planned.
  if (fs::file_ops().lstat(commit_path(*job))) {
    auto commit_lock = lock_commit(profile, root);
    if (!commit_lock) return fail(std::move(commit_lock.error()));
    if (auto r = apply_commit(profile, root, mod_id, *job); !r) return r;
  }

  // 6. Part files and staged files of another release are never mixed into this one.
  const bool same_job = job_matches(*job, manifest);
  if (!same_job) {
    if (auto r = remove_dir_tree(*job); !r) return fail(Error::io(r.error()));
  }

  // 7 to 9. Nothing is downloaded for an install that would take over or overwrite files
  // without approval.
  auto plan = build_plan(profile, root, mod_id, manifest, state_cache);
  if (!plan) return fail(std::move(plan.error()));
  std::optional<InstallRequest> approved;
  if (approve_first_plan) {
    approved.emplace(given);
    approved->approved_takeovers = plan->conflicts;
    approved->approved_overwrites = plan->unmanaged;
  }
  const InstallRequest& request = approved ? *approved : given;
  if (auto r = check_conflicts_approved(plan->conflicts, request.approved_takeovers); !r) return r;
  if (auto r = check_unmanaged_approved(plan->unmanaged, request.approved_overwrites); !r) {
    return r;
  }

  // 10. From here on the job can be resumed.
  // A plan that keeps every file has nothing to download or stage, so nothing to resume: its
  // job.json is written only if its commit turns out to change something after all.
  if (!same_job && !keeps_everything(*plan)) {
    // job.json only has to be complete when it is read; a power cut that loses it makes the
    // next install start the job again.
    if (auto r = write_json_atomic(job_manifest_path(*job), manifest); !r) {
      return fail(Error::io(r.error()));
    }
  }

  // 11. Download and stage, with the first plan throughout.
  for (int pass = 1;; ++pass) {
    auto failed = download_and_verify(root, *job, manifest, *plan, *checked_url, request);
    if (!failed) return fail(std::move(failed.error()));
    if (*failed == 0) break;
    if (pass == kPasses) {
      return fail(
          Error::corrupt(fmt::format("{} byte range(s) failed verification twice", *failed)));
    }
  }

  // 12. Every range is staged now: its part file is of no use any more, and deleting a large
  // one (its cached pages included) takes a while, so that happens beside the commit. The
  // commit's removal of the job folder finds each file either still there or gone.
  std::vector<std::filesystem::path> parts;
  for (const ByteRange& r : plan->ranges) parts.push_back(part_path(*job, r));
  std::optional<std::jthread> drop_parts;
  try {
    drop_parts.emplace([parts = std::move(parts)] {
      try {
        for (const auto& part : parts) (void)fs::file_ops().remove_file(part);
      } catch (const std::exception&) {
        // What is left goes with the job folder.
      }
    });
  } catch (const std::system_error&) {
    // Without a thread the commit removes them with the job folder.
  }
  return commit_install(profile, root, mod_id, *job, manifest, *plan, request, state_cache);
}

}  // namespace lumaret
