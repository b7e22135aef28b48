// The commit carried out: building it, writing it, and applying it to the game folder. Its
// checks are in commit_checks.cpp and commit_targets.cpp.
#include "lumaret/commit.h"

#include <cerrno>
#include <memory>
#include <span>
#include <unordered_set>
#include <utility>

#include "base/thread_annotations.h"
#include "commit_checks.h"
#include "fs.h"
#include "lumaret/cleanup.h"
#include "lumaret/locks.h"
#include "lumaret/paths.h"
#include "sync_folders.h"
#include "view_set.h"
#include "worker_pool.h"

namespace lumaret {
namespace {

namespace stdfs = std::filesystem;
using detail::check_commit;
using detail::check_commit_doable;
using detail::check_record_size;
using detail::CheckedCommit;
using detail::commit_livery_folders;
using detail::deletes_file;
using detail::drop_taken;
using detail::give_up;

Error io_from(const std::error_code& ec) { return Error::io(IoError::from_error_code(ec)); }

// Many small file operations of one commit (the metadata of the staged files, the renames) are
// shared out among a few threads, which wait on the file system side by side. Each thread takes
// runs of consecutive items (detail::commit_items_per_run), the runs in order; fewer items than
// two runs a thread are done on the caller's thread.
constexpr std::size_t kMaxCommitThreads = 8;

// The first failure of a run of items, by item order. A failure of a later item never replaces
// it, and take() hands it over once: the slot is empty afterwards.
template <class E>
class FirstFailure {
 public:
  void store(std::size_t at, E error) EXCLUDES(mutex_) {
    bv::MutexLock lock(mutex_);
    if (!failure_ || at < failure_->first) failure_.emplace(at, std::move(error));
  }
  // The item of the first failure so far, without taking it.
  std::optional<std::size_t> first_at() EXCLUDES(mutex_) {
    bv::MutexLock lock(mutex_);
    if (!failure_) return std::nullopt;
    return failure_->first;
  }
  std::optional<std::pair<std::size_t, E>> take() EXCLUDES(mutex_) {
    bv::MutexLock lock(mutex_);
    return std::exchange(failure_, std::nullopt);
  }

 private:
  bv::Mutex mutex_;
  std::optional<std::pair<std::size_t, E>> failure_ GUARDED_BY(mutex_);
};

// Runs `step(context, i)` for the items 0 to `items` - 1, which are independent of each other,
// and returns the first item in order whose step failed, with its error (a `std::optional<E>`
// from the step), or nothing. The result is the one of running them one after the other and
// stopping at the first failure: runs are taken in order and a run that has started is finished
// unless one of its own items fails, so every item before the first failure has been done.
// Items after it may have been done too. `make_context()` gives each thread its own context, as
// a unique_ptr.
template <class E, class MakeContext, class Step>
std::optional<std::pair<std::size_t, E>> spread_items(std::size_t items, MakeContext make_context,
                                                      Step step) {
  FirstFailure<E> first;
  const std::size_t per_run = std::max<std::size_t>(1, detail::commit_items_per_run.load());
  const std::size_t runs = (items + per_run - 1) / per_run;
  auto run = [&](auto& context, std::size_t at) {
    const std::size_t end = std::min(items, (at + 1) * per_run);
    for (std::size_t i = at * per_run; i < end; ++i) {
      if (std::optional<E> e = step(context, i)) {
        first.store(i, std::move(*e));
        return false;
      }
    }
    return true;
  };
  const std::size_t threads = std::min(kMaxCommitThreads, runs / 2);
  if (threads > 1) {
    // Each run's outcome: not started (0), done (1), stopped at a failure (2). A run that no
    // thread took (none could start, or one ended in an exception) is done below.
    std::vector<char> outcome(runs, 0);
    (void)detail::run_worker_pool(
        runs, threads, make_context, [&](auto& context, std::size_t at) -> std::optional<Error> {
          const bool done = run(*context, at);
          outcome[at] = done ? 1 : 2;
          if (done) return std::nullopt;
          return Error::io(IoError::from_os(ECANCELED));  // only stops the other threads
        });
    // The runs left undone before the first failure; one of them may fail earlier still.
    auto context = make_context();
    for (std::size_t at = 0; at < runs; ++at) {
      const std::optional<std::size_t> failed_at = first.first_at();
      if (failed_at && at * per_run > *failed_at) break;
      if (outcome[at] == 0 && !run(*context, at)) break;
    }
    return first.take();
  }
  auto context = make_context();
  for (std::size_t at = 0; at < runs; ++at) {
    if (!run(*context, at)) break;
  }
  return first.take();
}

// build_commit over `actions`, without deletes.
IoResult<Commit> commit_of(const stdfs::path& job_dir, const Manifest& manifest,
                           std::span<const EntryAction> actions) {
  Commit commit;
  const auto& entries = manifest.entries;
  commit.state.files.reserve(entries.size());
  std::vector<std::size_t> staged;  // entries whose files are moved into place
  for (std::size_t i = 0; i < entries.size() && i < actions.size(); ++i) {
    const Entry& e = entries[i];
    if (const auto* kept = std::get_if<InPlace>(&actions[i])) {
      commit.state.files.push_back(kept->rec_for(e));
      continue;
    }
    commit.renames.push_back(Rename{std::to_string(i), e.path});
    commit.state.files.push_back(Rec{e.path, e.size, e.sha256, 0});
    staged.push_back(i);
  }
  // The staged files' times, read from their folder. The first file (in manifest order) whose
  // metadata cannot be read gives the error.
  auto& ops = fs::file_ops();
  const stdfs::path stage = stage_path(job_dir, 0).parent_path();
  auto failed = spread_items<std::error_code>(
      staged.size(), [] { return std::make_unique<int>(0); },
      [&](int&, std::size_t k) -> std::optional<std::error_code> {
        const std::size_t i = staged[k];
        auto st = ops.lstat(stage / commit.renames[k].stage);
        if (!st) return st.error();
        commit.state.files[i].mtime = fs::record_time(*st);
        return std::nullopt;
      });
  if (failed) return fail_io(IoError::from_error_code(failed->second));
  commit.state.file_id = manifest.file_id;
  commit.state.release_id = manifest.release_id;
  commit.state.version = manifest.version;
  commit.state.roots = manifest.roots;
  return commit;
}

}  // namespace

IoResult<Commit> build_commit(const stdfs::path& job_dir, const Manifest& manifest,
                              const Plan& plan) {
  auto commit = commit_of(job_dir, manifest, plan.actions);
  if (commit) commit->deletes = plan.deletes;
  return commit;
}

namespace {

// The job is done; its removal is flushed so that it stays done.
Result<void> finish_job(const stdfs::path& job_dir) {
  if (auto r = remove_dir_tree(job_dir); !r) return fail(Error::io(r.error()));
  if (auto ec = fs::file_ops().fsync_dir(job_dir.parent_path());
      ec && ec != std::errc::no_such_file_or_directory) {
    return fail(io_from(ec));
  }
  return {};
}

// Whether `state` is the state that a commit of `manifest` keeping every file with the records of
// `actions` (all InPlace) would write.
bool is_kept_state(const std::optional<State>& state, const Manifest& manifest,
                   std::span<const EntryAction> actions) {
  if (!state || !state->displaced.empty() || state->file_id != manifest.file_id ||
      state->release_id != manifest.release_id || state->version != manifest.version ||
      state->roots != manifest.roots || state->files.size() != manifest.entries.size() ||
      actions.size() != manifest.entries.size()) {
    return false;
  }
  for (std::size_t i = 0; i < actions.size(); ++i) {
    const auto* kept = std::get_if<InPlace>(&actions[i]);
    if (kept == nullptr || state->files[i] != kept->rec_for(manifest.entries[i])) return false;
  }
  return true;
}

// The folders that the renames of a commit go into, each made once, in order (a folder before
// the folders inside it), before the first rename into it: one make_dir per folder instead of
// a failed rename and a walk up the path per file. Folders are game-relative paths as the
// renames spell them. A folder made here is a folder and no link, which the resolver of the
// renames is told, so that the next files on the way there are not looked at again.
class FolderMaker {
 public:
  FolderMaker(const stdfs::path& root, GamePathResolver& resolver)
      : root_(root), resolver_(resolver) {}

  // Makes `folder` and the missing folders above it. A folder that is there already is looked
  // at once: a link there fails with ELOOP (the resolver may have found nothing there before),
  // and a file there is left to the rename into it, which fails on its own.
  std::error_code make(std::string_view folder) {
    if (folder.empty() || there_.contains(folder)) return {};
    auto& ops = fs::file_ops();
    const stdfs::path dir = join_game_path(root_, folder);
    std::error_code ec = ops.make_dir(dir);
    if (ec == std::errc::no_such_file_or_directory) {
      const std::size_t slash = folder.rfind('/');
      if (slash == std::string_view::npos) return ec;
      if (auto up = make(folder.substr(0, slash))) return up;
      ec = ops.make_dir(dir);
    }
    if (ec == std::errc::file_exists) {
      auto st = ops.lstat(dir);
      if (st && st->is_link()) return fs::errno_code(ELOOP);
      if (!st || !st->is_directory()) return {};
      ec.clear();
    }
    if (ec) return ec;
    resolver_.add_folder(folder);
    there_.emplace(folder);
    return {};
  }

 private:
  const stdfs::path& root_;
  GamePathResolver& resolver_;
  std::unordered_set<std::string, TextHash, std::equal_to<>> there_;
};

// Steps 9 to 16 of apply_commit, for a commit that check_commit has passed.
Result<void> carry_out(const GameProfile& profile, const stdfs::path& root, std::string_view mod_id,
                       const stdfs::path& job_dir, const Commit& commit,
                       CheckedCommit& checked_commit, bool renames_distinct) {
  CheckedCommit* checked = &checked_commit;
  auto& ops = fs::file_ops();
  // The game folder, open before anything changes in it, so that one flush of its file system
  // may vouch for all the changes below (step 15).
  fs::File anchor;
  if (auto fd = ops.open_read(root)) anchor = fs::File(ops, *fd);
  // 9. Livery textures of the old and the new release; all folders are checked before any is
  // cleaned, so that a clean-up that cannot complete deletes nothing.
  for (const auto& folder : checked->liveries) {
    if (auto r = check_livery_folder(root, folder); !r) return r;
  }
  for (const auto& folder : checked->liveries) {
    if (auto r = clean_livery_folder(root, folder); !r) return r;
  }

  // 11. Owners give up the taken files, which they keep listing as displaced.
  for (const auto& [owner, paths] : checked->groups) {
    auto owner_state = read_state(profile, root, owner);
    if (!owner_state) return fail(std::move(owner_state.error()));
    if (!*owner_state) continue;
    give_up(root, **owner_state, paths);
    if (auto r = write_json_atomic(state_path(root, owner), **owner_state); !r) {
      return fail(Error::io(r.error()));
    }
  }
  drop_taken(checked->owners, root, commit.takeovers);

  // 12, 13. Obsolete files that are still as installed, and the folders they leave empty. A path
  // that another mod owns by now is that mod's file and stays.
  std::vector<std::string> touched;
  touched.reserve(commit.deletes.size() + commit.renames.size());
  GamePathResolver delete_resolver(root);
  for (const Rec& d : commit.deletes) {
    if (!deletes_file(checked->owners, root, d)) continue;
    auto target = delete_resolver.resolve(d.path);
    if (!target) return fail(Error::io(target.error()));
    if (auto r = remove_file_if_present(*target); !r) return fail(Error::io(r.error()));
  }
  for (const Rec& d : commit.deletes) {
    prune_empty_parents(root, d.path, checked->prune_roots);
    touched.push_back(d.path);
  }

  // 14. Staged files into place; one that is gone was moved by an earlier run.
  // The deletes have pruned folders: the renames walk the folders afresh.
  const stdfs::path stage = job_dir / "stage";
  // Whether the staged file is gone: its metadata cannot be read. Asked only when something
  // failed, so that a file an earlier run moved is skipped whatever else is amiss.
  auto moved_before = [&](const stdfs::path& source) { return !ops.lstat(source); };
  // Each thread walks and makes folders with its own resolver; a folder that another thread made
  // meanwhile is found there.
  struct Mover {
    GamePathResolver resolver;
    FolderMaker folders;
    explicit Mover(const stdfs::path& root) : resolver(root), folders(root, resolver) {}
    Mover(const Mover&) = delete;
  };
  std::vector<char> moved(commit.renames.size(), 0);
  auto move = [&](Mover& mover, std::size_t k) -> std::optional<Error> {
    const Rename& r = commit.renames[k];
    const stdfs::path source = stage / r.stage;
    auto target = mover.resolver.resolve(r.path);
    if (!target) {
      if (moved_before(source)) return std::nullopt;
      return Error::io(target.error());
    }
    // A folder that cannot be made shows as the rename's failure below; one that turned out to
    // be a link is not renamed into.
    const std::size_t slash = r.path.rfind('/');
    if (slash != std::string::npos && mover.folders.make(std::string_view(r.path).substr(
                                          0, slash)) == std::errc::too_many_symbolic_link_levels) {
      if (moved_before(source)) return std::nullopt;
      return Error::io(link_error(r.path));
    }
    std::error_code ec = ops.rename(source, *target);
    if (ec && moved_before(source)) return std::nullopt;
    if (ec == std::errc::no_such_file_or_directory) {
      if (auto made = fs::create_dirs(target->parent_path())) return io_from(made);
      ec = ops.rename(source, *target);
    }
    if (ec) return io_from(ec);
    moved[k] = 1;
    return std::nullopt;
  };
  // The renames of a commit built by this run go to distinct paths (the manifest's paths are
  // distinct in folded form) from distinct staged files, so their order cannot change what they
  // leave, and a crash at any point leaves a pending commit either way: they may run side by
  // side. A commit read back from commit.json is carried out in its own order.
  std::optional<std::pair<std::size_t, Error>> failed;
  if (renames_distinct) {
    failed = spread_items<Error>(
        commit.renames.size(), [&] { return std::make_unique<Mover>(root); }, move);
  } else {
    Mover mover(root);
    for (std::size_t k = 0; k < commit.renames.size() && !failed; ++k) {
      if (auto e = move(mover, k)) failed.emplace(k, std::move(*e));
    }
  }
  if (failed) return fail(std::move(failed->second));
  for (std::size_t k = 0; k < commit.renames.size(); ++k) {
    if (moved[k]) touched.push_back(commit.renames[k].path);
  }

  // 15. The game folder's changes are on the disk before the record that describes them.
  if (auto r = detail::sync_folders_above(root, touched, anchor.is_open() ? anchor.fd() : -1); !r) {
    return r;
  }
  if (auto ec = anchor.close()) return fail(io_from(ec));
  if (auto r = write_json_atomic(state_path(root, mod_id), commit.state); !r) {
    return fail(Error::io(r.error()));
  }

  // 16.
  return finish_job(job_dir);
}

}  // namespace

Result<void> apply_commit(const GameProfile& profile, const stdfs::path& root,
                          std::string_view mod_id, const stdfs::path& job_dir) {
  // 1. The decided change; no commit.json means nothing is pending.
  auto loaded = read_json_file<Commit>(commit_path(job_dir));
  if (!loaded) return fail(Error::io(loaded.error()));
  if (!*loaded) return {};
  const Commit& commit = **loaded;

  // 2 to 10. Every rule first: a commit that breaks one changes nothing.
  auto checked = check_commit(profile, root, mod_id, commit, false);
  if (!checked) return fail(std::move(checked.error()));
  return carry_out(profile, root, mod_id, job_dir, commit, *checked, false);
}

Result<void> commit_install(const GameProfile& profile, const stdfs::path& root,
                            std::string_view mod_id, const stdfs::path& job_dir,
                            const Manifest& manifest, const Plan& first_plan,
                            const InstallRequest& request) {
  Plan plan = first_plan;
  StateCache cache;
  return commit_install(profile, root, mod_id, job_dir, manifest, plan, request, cache);
}

Result<void> commit_install(const GameProfile& profile, const stdfs::path& root,
                            std::string_view mod_id, const stdfs::path& job_dir,
                            const Manifest& manifest, Plan& first_plan,
                            const InstallRequest& request, StateCache& cache) {
  auto lock = lock_commit(profile, root);
  if (!lock) return fail(std::move(lock.error()));

  // A first plan that kept every file, of a state that is what this commit would write and is
  // still the very file that plan read, changes nothing. Every other mod's commit that could
  // bear on it (taking one of its files over) rewrites that state file, and those commits ran
  // before this lock was taken: planning again could only find files touched by hand since,
  // which a later look reports as it would after the install. Livery folders are cleaned by
  // every commit that has them, so a state with any is committed as usual.
  if (keeps_everything(first_plan) && is_kept_state(cache.state(), manifest, first_plan.actions)) {
    auto current = cache.still_current(root, mod_id);
    if (!current) return fail(std::move(current.error()));
    if (*current) {
      auto liveries = commit_livery_folders(profile, root, mod_id, *cache.state());
      if (!liveries) return fail(std::move(liveries.error()));
      if (liveries->empty()) return finish_job(job_dir);
    }
  }

  // The disk may have changed since the first plan: approvals and takeovers come from a plan
  // made under the lock; actions and ranges stay those that the staging followed.
  // What the job folder holds is not counted: this plan's download sum is never used.
  auto plan = build_plan(profile, root, mod_id, manifest, cache, false);
  if (!plan) return fail(std::move(plan.error()));
  // A commit that would write the very state the new plan read, with nothing to move, delete or
  // take over, changes nothing on the disk: it is not written (see below).
  const bool same_state = keeps_everything(first_plan) && keeps_everything(*plan) &&
                          is_kept_state(cache.state(), manifest, first_plan.actions);
  cache.clear();
  if (auto r = check_conflicts_approved(plan->conflicts, request.approved_takeovers); !r) return r;
  if (auto r = check_unmanaged_approved(plan->unmanaged, request.approved_overwrites); !r) {
    return r;
  }
  // A kept file that the new plan keeps with the same record was found unchanged a moment ago,
  // under this lock; only the others are looked at again.
  for (std::size_t i = 0; i < first_plan.actions.size(); ++i) {
    const auto* kept = std::get_if<InPlace>(&first_plan.actions[i]);
    if (kept == nullptr) continue;
    const auto* still =
        i < plan->actions.size() ? std::get_if<InPlace>(&plan->actions[i]) : nullptr;
    if (still != nullptr && *still == *kept) continue;
    if (auto r = check_kept_unchanged(root, manifest.entries[i], first_plan.actions[i]); !r) {
      return r;
    }
  }
  // Only the new plan's deletes and conflicts are needed from here on.
  std::vector<EntryAction>().swap(plan->actions);

  // The first plan's kept records become the new state's; deletes come from the fresh plan: a
  // file that another mod took over since the first plan is no longer this mod's and must not
  // be deleted.
  auto commit = commit_of(job_dir, manifest, first_plan.actions);
  if (!commit) return fail(Error::io(commit.error()));
  std::vector<EntryAction>().swap(first_plan.actions);
  commit->deletes = std::move(plan->deletes);
  commit->takeovers = std::move(plan->conflicts);

  // A commit that could not complete would stay pending for good and block every later
  // operation on the mod: everything it will do is checked while nothing is decided yet, and
  // it must be readable once written. Its paths come from the validated manifest and the
  // checked state.
  auto checked = check_commit(profile, root, mod_id, *commit, true);
  if (!checked) return fail(std::move(checked.error()));
  if (auto r = check_commit_doable(profile, root, mod_id, *commit, *checked); !r) return r;
  if (auto r = check_record_size(commit_fits_record(*commit)); !r) return r;

  // Livery folders are cleaned by every commit that has them, so only a commit without them can
  // be left out.
  if (same_state && checked->liveries.empty() && checked->groups.empty()) {
    return finish_job(job_dir);
  }
  // A plan that kept everything left job.json unwritten; a commit never stands without it.
  if (!fs::file_ops().lstat(job_manifest_path(job_dir))) {
    if (auto r = write_json_atomic(job_manifest_path(job_dir), manifest); !r) {
      return fail(Error::io(r.error()));
    }
  }

  // The job folder's own place must be on the disk before commit.json inside it counts.
  auto& ops = fs::file_ops();
  for (const stdfs::path& dir : {root, root / ".lumaret", job_dir.parent_path()}) {
    if (auto ec = ops.fsync_dir(dir)) return fail(io_from(ec));
  }
  if (auto r = write_json_atomic(commit_path(job_dir), *commit); !r) {
    return fail(Error::io(r.error()));
  }
  // The commit just written and checked under this lock is carried out as it stands; reading
  // commit.json back is for completing an earlier run's commit.
  return carry_out(profile, root, mod_id, job_dir, *commit, *checked, true);
}

}  // namespace lumaret
