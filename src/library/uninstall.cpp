/*
 * Handles the uninstall and cancel requests for one mod against the library's stored roots and job
 * table. Both find the folder holding the mod's state with locate_mod_state; uninstall hands that
 * folder to the engine, while cancel either flags a running job or removes the job folder.
 */
#include "library/uninstall.h"

#include <string>

#include "library/game_paths.h"
#include "library/install_jobs.h"
#include "lumaret/uninstall.h"

namespace bv::library {

namespace fs = std::filesystem;

Result<void> uninstall_mod(Library& library, Simulator simulator, std::string_view mod_id) {
  MutexLock roots_lock(library.roots_mutex);
  auto stored = library.roots.find(simulator);
  if (stored == library.roots.end())
    return fail(std::string(missing_root_text(simulator)), ErrorCode::not_found);
  // The path is copied out of the map before the checks and the engine call use it.
  const fs::path root = stored->second;
  if (auto r = check_game_folder(root); !r) return r;

  MutexLock jobs_lock(library.jobs_mutex);
  // A running job of any mod blocks the uninstall, not only one of this mod.
  for (const auto& [key, job] : library.jobs) {
    if (job.running) return fail(std::string(kWaitForCurrentOperationText), ErrorCode::busy);
  }
  auto found = locate_mod_state(simulator, root, mod_id);
  if (!found) return std::unexpected(found.error());
  // No state anywhere: the engine is skipped and only the job entry is erased.
  if (*found) {
    const TargetPair& pair = **found;
    if (auto r = check_installed_paths(pair.folder, pair.profile->allows, mod_id); !r) return r;
    if (auto r = lumaret::uninstall(*pair.profile, pair.folder, mod_id); !r) {
      return std::unexpected(r.error().to_bv_error());
    }
  }
  library.jobs.erase(JobKey{simulator, std::string(mod_id)});
  return {};
}

Result<void> cancel_job(Library& library, Simulator simulator, std::string_view mod_id,
                        bool discard) {
  auto root = game_folder(library, simulator);
  if (!root) return std::unexpected(root.error());

  MutexLock jobs_lock(library.jobs_mutex);
  const JobKey key{simulator, std::string(mod_id)};
  auto it = library.jobs.find(key);
  // Only a running job is flagged; its entry stays, since the job ends by itself.
  if (it != library.jobs.end() && it->second.running) {
    it->second.discard = discard;
    it->second.cancel->store(true);
    return {};
  }
  // A job that is not running, without discard, is left as it is.
  if (!discard) return {};
  auto found = locate_mod_state(simulator, *root, mod_id);
  if (!found) return std::unexpected(found.error());
  if (*found) {
    if (auto r = remove_job_folder((*found)->folder, mod_id); !r) return r;
  }
  library.jobs.erase(key);
  return {};
}

}  // namespace bv::library
