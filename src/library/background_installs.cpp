/*
 * Lists the installed mods that can be updated, and installs one update in the background. The
 * listing first refreshes the game folders. It copies the simulator keys while holding
 * roots_mutex, then reads the status of every mod in each target folder of each simulator. The
 * install checks the download URL and waits for a job slot for as long as the slot is busy. It
 * then runs the guarded review install and hands the result to a JobFinisher.
 */
#include "library/background_installs.h"

#include <chrono>
#include <filesystem>
#include <variant>

#include "base/diag.h"
#include "library/game_paths.h"
#include "library/install_review.h"
#include "lumaret/status.h"

namespace bv::library {

namespace fs = std::filesystem;

namespace {

void report(const std::string& line) { write_diagnostic_line(line); }

}  // namespace

std::vector<UpdatableMod> list_installed_for_update(Library& library) {
  // A failed detection is only reported and does not stop the listing; the folders already in
  // library.roots are still scanned.
  if (auto r = detect_game_folders(library); !r) {
    report("Could not detect game folders: " + r.error().text);
  }
  std::vector<Simulator> simulators;
  {
    // The simulators are copied out under the lock, so the folder scans below run without holding
    // roots_mutex.
    MutexLock lock(library.roots_mutex);
    for (const auto& [simulator, root] : library.roots) simulators.push_back(simulator);
  }
  std::vector<UpdatableMod> found;
  for (Simulator simulator : simulators) {
    auto root = game_folder(library, simulator);
    if (!root) continue;
    for (const TargetPair& pair : target_pairs(simulator, *root)) {
      BorrowedRecordCache cache(library, pair.folder);
      lumaret::StatusScan scan(pair.folder, cache.get());
      auto ids = scan.list_mods();
      if (!ids) {
        report("Could not list mods in " + pair.folder.string() + ": " + ids.error().text());
        continue;
      }
      // statuses lines up with ids by index; an entry with no status is skipped.
      const auto statuses = scan.statuses(*ids);
      for (std::size_t at = 0; at < ids->size(); ++at) {
        const std::string& id = (*ids)[at];
        const auto& status = statuses[at];
        if (!status) continue;
        // An installed mod gives its file id and no target. An interrupted one is listed only if
        // it recorded a file id, and it carries its target file id along.
        if (const auto* installed = std::get_if<lumaret::mod_status_kind::Installed>(&*status)) {
          found.push_back({id, installed->file_id, std::nullopt, simulator});
        } else if (const auto* interrupted =
                       std::get_if<lumaret::mod_status_kind::Interrupted>(&*status);
                   interrupted && interrupted->file_id) {
          found.push_back({id, *interrupted->file_id, interrupted->target_file_id, simulator});
        }
      }
    }
  }
  return found;
}

lumaret::Result<void> install_for_update(Library& library, const InstallServices& services,
                                         Simulator simulator, const lumaret::Manifest& manifest,
                                         const std::string& download_url) {
  if (auto r = check_download(manifest.file_id, manifest.file_id, download_url); !r) {
    return lumaret::fail(library_refusal(r.error()));
  }
  Result<InstallTarget> target = begin_job(library, simulator, manifest);
  // Only a busy refusal is retried, sleeping kSlotRetryInterval on the services clock between
  // attempts. Any other failure returns at once as a library refusal.
  while (!target && target.error().code == ErrorCode::busy) {
    runtime::sleep_for(*services.clock, kSlotRetryInterval);
    target = begin_job(library, simulator, manifest);
  }
  if (!target) return lumaret::fail(library_refusal(target.error()));

  // The finisher is set up only once a slot is held, and it is given the install result before
  // that result is returned.
  JobFinisher finisher(library, simulator, target->folder, manifest.mod_id);
  lumaret::Result<void> result = install_with_review_guarded(
      library, services, simulator, *target, manifest, download_url, ReviewMode::background);
  finisher.finish(result);
  return result;
}

}  // namespace bv::library
