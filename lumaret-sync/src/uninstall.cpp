#include "lumaret/uninstall.h"

#include "fs.h"
#include "lumaret/cleanup.h"
#include "lumaret/commit.h"
#include "lumaret/locks.h"
#include "lumaret/paths.h"
#include "lumaret/records.h"
#include "sync_folders.h"

namespace lumaret {

Result<void> uninstall(const GameProfile& profile, const std::filesystem::path& root,
                       std::string_view mod_id) {
  // 1 to 4. Both locks for the whole operation; the game test under the commit lock.
  if (auto r = check_mod_id(mod_id); !r) return r;
  auto mod_lock = lock_operation(root, mod_id);
  if (!mod_lock) return fail(std::move(mod_lock.error()));
  auto commit_lock = lock_commit(profile, root);
  if (!commit_lock) return fail(std::move(commit_lock.error()));

  // 5 to 7. A decided commit is completed, then the job goes. Its removal is flushed: a job
  // folder that came back after a power cut would show the removed mod as interrupted.
  auto job = open_job_dir(root, mod_id);
  if (!job) return fail(Error::io(job.error()));
  auto& ops = fs::file_ops();
  if (ops.lstat(commit_path(*job))) {
    if (auto r = apply_commit(profile, root, mod_id, *job); !r) return r;
  }
  if (ops.lstat(*job)) {
    if (auto r = remove_dir_tree(*job); !r) return fail(Error::io(r.error()));
    if (auto ec = ops.fsync_dir(job->parent_path())) {
      return fail(Error::io(IoError::from_error_code(ec)));
    }
  }

  // 8. The record names everything that may be left, so it goes last.
  auto state = read_state(profile, root, mod_id);
  if (!state) return fail(std::move(state.error()));
  if (!*state) return {};
  const State& s = **state;

  // 9, 10. Prune roots; livery textures first.
  std::vector<std::string> prune_roots = s.roots;
  if (is_evo_saved_games_profile(profile)) {
    for (const Rec& rec : s.files) {
      auto folder = external_livery_folder(rec.path);
      if (!folder) continue;
      if (auto r = clean_livery_folder(root, *folder); !r) return r;
      prune_roots.emplace_back(*folder);
    }
  }

  // 11, 12. Every recorded file, changed or not, then the folders it leaves empty.
  std::vector<std::string> removed;
  removed.reserve(s.files.size() + prune_roots.size());
  for (const Rec& rec : s.files) {
    auto file = resolve_game_path(root, rec.path);
    if (!file) return fail(Error::io(file.error()));
    if (auto r = remove_file_if_present(*file); !r) return fail(Error::io(r.error()));
    removed.push_back(rec.path);
  }
  for (const Rec& rec : s.files) prune_empty_parents(root, rec.path, prune_roots);
  // Cleaned livery folders changed too.
  for (std::size_t i = s.roots.size(); i < prune_roots.size(); ++i) {
    removed.push_back(prune_roots[i] + "/");
  }

  // 13. The deletions are on the disk before the record that names them goes.
  if (auto r = detail::sync_folders_above(root, removed); !r) return r;
  const auto path = state_path(root, mod_id);
  if (auto r = remove_file_if_present(path); !r) return fail(Error::io(r.error()));
  if (auto ec = ops.fsync_dir(path.parent_path()); ec) {
    return fail(Error::io(IoError::from_error_code(ec)));
  }
  return {};
}

}  // namespace lumaret
