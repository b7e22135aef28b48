/*
 * Reports the install condition of mods from their records below .lumaret. list_mods gathers ids
 * from the state files of the mods folder and the entries of the jobs folder, and leaves both
 * folders open as descriptors. status and statuses read each mod's state and job through those
 * descriptors and fall back to path resolution when that read cannot decide; status_of then turns
 * the records into a ModStatus. An optional RecordCache, tied to one root, keeps parsed states
 * keyed by file identity and times, so unchanged records skip the read.
 */
#include "lumaret/status.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <iterator>
#include <memory>

#include "fs.h"
#include "lumaret/paths.h"
#include "lumaret/records.h"
#include "worker_pool.h"

namespace lumaret {

namespace {

// Listing failures that mean the folder could not be opened at all: such a source gives no ids.
bool is_open_failure(const std::error_code& ec) {
  // Only these codes in the generic category count; any other error is returned by collect_ids as
  // a failure.
  switch (ec.value()) {
    case ENOENT:
    case ENOTDIR:
    case EACCES:
    case EPERM:
    case ELOOP:
      return ec.category() == std::generic_category();
    default:
      return false;
  }
}

}  // namespace

std::string_view mod_status_name(const ModStatus& status) {
  static constexpr std::string_view kNames[] = {"NotInstalled", "Installed", "Damaged", "Missing",
                                                "Interrupted"};
  // The names follow the order of ModStatus's alternatives, since the variant's index picks one.
  return kNames[status.index()];
}

IoResult<std::vector<std::string>> list_mods(const std::filesystem::path& root) {
  return StatusScan(root).list_mods();
}

IoResult<ModStatus> mod_status(const std::filesystem::path& root, std::string_view mod_id) {
  return StatusScan(root).status(mod_id);
}

StatusScan::StatusScan(std::filesystem::path root, RecordCache* cache)
    : resolver_(root), cache_(cache) {
  // A cache holds entries for one root only, so a scan of another root empties it first.
  if (cache_ && cache_->root_ != root) {
    cache_->entries_.clear();
    cache_->root_ = std::move(root);
  }
}

StatusScan::~StatusScan() {
  close(mods_);
  close(jobs_);
}

void StatusScan::close(Folder& folder) {
  if (folder.fd >= 0) (void)ops_->close(folder.fd);
  folder = Folder{};
}

// Adds the ids of one source folder: names ending in `ending` whose rest is a valid mod id. The
// folder stays open in `folder` for the records below it.
IoResult<void> StatusScan::collect_ids(std::string_view rel, std::string_view ending,
                                       std::vector<std::string>& ids, bool* exists,
                                       Folder& folder) {
  close(folder);
  auto dir = resolver_.resolve(rel, exists);
  if (!dir) return fail_io(dir.error());
  ops_ = &fs::file_ops();
  auto opened = ops_->open_dir_at(fs::kCurrentDir, dir->c_str());
  if (!opened) {
    // A missing folder is marked Absent, so later reads treat it as holding no records.
    if (opened.error() == std::errc::no_such_file_or_directory) folder.kind = Folder::Kind::Absent;
    // These failures give no ids but no error either; any other open failure aborts the listing.
    if (is_open_failure(opened.error())) return {};
    return fail_io(IoError::from_error_code(opened.error()));
  }
  folder = Folder{Folder::Kind::Open, *opened};
  auto entries = ops_->list_dir_at(folder.fd);
  if (!entries) {
    close(folder);
    return fail_io(IoError::from_error_code(entries.error()));
  }
  for (const auto& e : *entries) {
    std::string_view name = e.name;
    // With an empty `ending`, as for the jobs folder, every entry name is tested as a mod id.
    if (!name.ends_with(ending)) continue;
    name.remove_suffix(ending.size());
    if (is_valid_mod_id(name)) ids.emplace_back(name);
  }
  return {};
}

IoResult<std::vector<std::string>> StatusScan::list_mods() {
  std::vector<std::string> ids;
  if (auto r = collect_ids(".lumaret/mods", ".json", ids, nullptr, mods_); !r) {
    return fail_io(r.error());
  }
  bool jobs_there = false;
  // The same id may come from both folders; the sort and unique below keep one of each.
  if (auto r = collect_ids(".lumaret/jobs", "", ids, &jobs_there, jobs_); !r) {
    return fail_io(r.error());
  }
  jobs_absent_ = !jobs_there;
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  // Read once per listing and used for the settle test of every record read afterwards.
  now_sec_ = std::chrono::duration_cast<std::chrono::seconds>(
                 std::chrono::system_clock::now().time_since_epoch())
                 .count();
  if (cache_) {
    // Mods that are gone leave the cache.
    std::erase_if(cache_->entries_, [&ids](const auto& entry) {
      return !std::binary_search(ids.begin(), ids.end(), entry.first);
    });
  }
  return ids;
}

namespace {

RecordCache::Key cache_key(const fs::FileStat& st) {
  // A rewrite, a replacement by rename or a metadata change gives another key, and so a miss.
  return {st.device, st.inode, st.size, FileTime{st.mtime_sec, st.mtime_nsec},
          FileTime{st.ctime_sec, st.ctime_nsec}};
}

}  // namespace

void StatusScan::change_cache(Lane& lane, const std::string& id,
                              std::optional<RecordCache::Entry> entry) {
  // A worker lane collects its changes in its own list, which statuses applies after the pool
  // returns; other lanes write the cache at once.
  if (lane.deferred) {
    lane.deferred->push_back(CacheChange{id, std::move(entry)});
  } else if (entry) {
    cache_->entries_.insert_or_assign(id, std::move(*entry));
  } else {
    cache_->entries_.erase(id);
  }
}

// Returns true when the state was found or is known to be absent (records.state then stays empty),
// and false when this descriptor-based read cannot decide, so that read_by_path is tried.
bool StatusScan::read_state_opened(Lane& lane, const std::string& id, ModRecords& records) {
  const std::string name = id + ".json";
  // A record that the cache holds is looked at before it is read; one that it does not hold is
  // read at once (its metadata comes with the read).
  if (cache_) {
    auto found = cache_->entries_.find(id);
    if (found != cache_->entries_.end()) {
      auto st = ops_->lstat_at(mods_.fd, name.c_str());
      if (!st) {
        change_cache(lane, id, std::nullopt);
        // The stale entry goes either way; a missing file means no state, and any other failure
        // sends the caller to the path-based read.
        return st.error() == std::errc::no_such_file_or_directory;
      }
      // A non-regular entry, such as a link, is left to read_by_path.
      if (!st->is_regular()) return false;
      // On a hit no read happens, but the modification time still comes from the fresh lstat.
      if (found->second.key == cache_key(*st)) {
        records.state = found->second.state;
        records.state_modified = FileTime{st->mtime_sec, st->mtime_nsec};
        return true;
      }
    }
  }
  fs::FileStat st;
  auto text = fs::read_file_droppable_at(mods_.fd, name.c_str(), kMaxRecordFileSize, &st, *ops_);
  if (!text) return text.error() == std::errc::no_such_file_or_directory;
  auto state = parse_state(text->view(), [&](std::size_t n) { text->drop_before(n); });
  // A state that does not parse or validate gives false, so the path-based read decides on it.
  if (!state || !validate_state(std::nullopt, *state)) return false;
  if (cache_) {
    // Only small records whose ctime lies more than settle_seconds_ before now_sec_ are cached;
    // e.g. with 2 seconds and now 1000, ctime 997 is cached and 998 is not. Otherwise any older
    // entry for the id is dropped.
    if (st.size <= RecordCache::kMaxRecordBytes &&
        st.ctime_sec + cache_->settle_seconds_ < now_sec_) {
      change_cache(lane, id, RecordCache::Entry{cache_key(st), *state});
    } else {
      change_cache(lane, id, std::nullopt);
    }
  }
  records.state = std::move(*state);
  records.state_modified = FileTime{st.mtime_sec, st.mtime_nsec};
  return true;
}

std::optional<ModRecords> StatusScan::read_opened(Lane& lane, const std::string& id) {
  // Until a folder is Open or Absent nothing is read through it, and nullopt sends status_in to
  // read_by_path.
  if (mods_.kind == Folder::Kind::Unknown) return std::nullopt;
  if (!jobs_absent_ && jobs_.kind == Folder::Kind::Unknown) return std::nullopt;
  ModRecords records;
  if (mods_.kind == Folder::Kind::Open && !read_state_opened(lane, id, records)) {
    return std::nullopt;
  }
  if (!jobs_absent_ && jobs_.kind == Folder::Kind::Open) {
    // A missing job folder or job.json means no job, and a manifest that does not parse marks the
    // job unreadable; any other error gives nullopt for the path-based read.
    auto dir = fs::open_dir_at(jobs_.fd, id.c_str(), *ops_);
    if (dir) {
      auto text =
          fs::read_file_droppable_at(dir->fd(), "job.json", kMaxRecordFileSize, nullptr, *ops_);
      if (text) {
        auto job = parse_manifest(text->view(), [&](std::size_t n) { text->drop_before(n); });
        if (job) {
          records.job = std::move(*job);
        } else {
          records.job_unreadable = true;
        }
      } else if (text.error() != std::errc::no_such_file_or_directory) {
        return std::nullopt;
      }
    } else if (dir.error() != std::errc::no_such_file_or_directory) {
      return std::nullopt;
    }
  }
  return records;
}

IoResult<ModRecords> StatusScan::read_by_path(GamePathResolver& resolver, const std::string& id) {
  auto state_file = resolver.resolve(".lumaret/mods/" + id + ".json");
  if (!state_file) return fail_io(state_file.error());
  // Without a jobs folder nothing below it can be a link or hold a manifest.
  bool job_there = false;
  std::filesystem::path job_path;
  if (!jobs_absent_) {
    auto job_file = resolver.resolve(".lumaret/jobs/" + id + "/job.json", &job_there);
    if (!job_file) return fail_io(job_file.error());
    job_path = std::move(*job_file);
  }

  ModRecords records;
  // An empty loaded optional sets no state, so status_of reports NotInstalled unless a job is
  // there.
  auto loaded = read_json_file<State>(*state_file);
  if (!loaded) return fail_io(loaded.error());
  if (*loaded) {
    if (auto r = validate_state(std::nullopt, **loaded); !r) {
      return fail_io(r.error().to_io_error(IoKind::InvalidData));
    }
    records.state = std::move(*loaded);
    if (auto st = fs::file_ops().lstat(*state_file)) {
      records.state_modified = FileTime{st->mtime_sec, st->mtime_nsec};
    }
  }

  // A job manifest that cannot be read or parsed is no job: the installed condition shows.
  if (job_there) {
    auto read = read_json_file<Manifest>(job_path);
    if (read) {
      records.job = std::move(*read);
    } else {
      records.job_unreadable = true;
    }
  }
  return records;
}

ModStatus StatusScan::status_of(GamePathResolver& resolver, const ModRecords& records) {
  const std::optional<State>& state = records.state;
  // A job outweighs everything: the mod is Interrupted, with the state's file id when there is one
  // and the job's as target.
  if (records.job) {
    mod_status_kind::Interrupted interrupted;
    if (state) interrupted.file_id = state->file_id;
    interrupted.target_file_id = records.job->file_id;
    return interrupted;
  }
  if (!state) return mod_status_kind::NotInstalled{};
  // Present: resolved safely and its own metadata read (the walk's last lstat).
  auto present = [&resolver](std::string_view path) {
    bool there = false;
    return resolver.resolve(path, &there) && there;
  };
  std::size_t total = 0;
  std::size_t found = 0;
  // Roots, when the state has any, are checked instead of the recorded files.
  if (!state->roots.empty()) {
    for (const auto& r : state->roots) {
      ++total;
      if (present(r)) ++found;
    }
  } else {
    for (const auto& rec : state->files) {
      ++total;
      if (present(rec.path)) ++found;
    }
  }
  // E.g. 2 of 3 present is Damaged, 0 of 3 Missing and 3 of 3 Installed; a state with nothing to
  // check has 0 of 0 and counts as Installed.
  if (!state->displaced.empty() || (found != 0 && found != total)) {
    return mod_status_kind::Damaged{state->file_id, state->version};
  }
  if (found == total) return mod_status_kind::Installed{state->file_id, state->version};
  return mod_status_kind::Missing{state->file_id, state->version};
}

IoResult<ModStatus> StatusScan::status(std::string_view mod_id, ModRecords* records) {
  Lane lane{resolver_};
  return status_in(lane, mod_id, records);
}

std::vector<IoResult<ModStatus>> StatusScan::statuses(const std::vector<std::string>& ids,
                                                      const RecordsSeen& seen) {
  std::vector<IoResult<ModStatus>> out(ids.size());
  auto one = [&](Lane& lane, std::size_t at) {
    ModRecords records;
    // In the threaded path `seen` runs on worker threads, several of them at once.
    out[at] = status_in(lane, ids[at], seen ? &records : nullptr);
    if (seen) seen(at, records);
  };
  // Fewer than 2 * kIdsPerThread ids give at most one thread, and the loop below runs them here.
  const std::size_t threads = std::min(kMaxThreads, ids.size() / kIdsPerThread);
  if (threads > 1) {
    // Each thread has its own resolver (a copy of the one that found the records folders) and
    // keeps its cache changes to itself: the cache is only read until every thread is done.
    struct Context {
      GamePathResolver resolver;
      std::vector<CacheChange> changes;
      // The lane defers cache changes into this context's list, so workers only read the shared
      // cache.
      Lane lane{resolver, &changes};
      explicit Context(const GamePathResolver& from) : resolver(from) {}
    };
    bv::Mutex mutex;
    std::vector<CacheChange> changes;
    // char rather than bool: std::vector<bool> packs bits, so threads setting neighbouring flags
    // would race on one word.
    std::vector<char> done(ids.size(), 0);
    auto shared = detail::run_worker_pool(
        ids.size(), threads, [&] { return std::make_unique<Context>(resolver_); },
        [&](std::unique_ptr<Context>& context, std::size_t at) -> std::optional<Error> {
          one(context->lane, at);
          done[at] = 1;
          return std::nullopt;
        },
        [&](std::unique_ptr<Context>& context) -> std::optional<Error> {
          bv::MutexLock lock(mutex);
          // Several contexts may finish at once, so merging into the shared list takes the mutex.
          std::move(context->changes.begin(), context->changes.end(), std::back_inserter(changes));
          return std::nullopt;
        });
    Lane lane{resolver_};
    // This lane has no deferred list, so the merged changes go straight into the cache.
    for (CacheChange& change : changes) change_cache(lane, change.id, std::move(change.entry));
    // What no thread could do (none started, or one failed) is done here.
    if (!shared) {
      for (std::size_t at = 0; at < ids.size(); ++at) {
        if (!done[at]) one(lane, at);
      }
    }
    return out;
  }
  Lane lane{resolver_};
  for (std::size_t at = 0; at < ids.size(); ++at) one(lane, at);
  return out;
}

IoResult<ModStatus> StatusScan::status_in(Lane& lane, std::string_view mod_id,
                                          ModRecords* records) {
  if (auto r = check_mod_id(mod_id); !r)
    return fail_io(r.error().to_io_error(IoKind::InvalidInput));

  const std::string id(mod_id);
  // The descriptor-based read comes first, and only the path-based read's errors are returned.
  std::optional<ModRecords> read = read_opened(lane, id);
  if (!read) {
    auto by_path = read_by_path(lane.resolver, id);
    if (!by_path) return fail_io(by_path.error());
    read = std::move(*by_path);
  }
  ModStatus out = status_of(lane.resolver, *read);
  if (records) *records = std::move(*read);
  return out;
}

}  // namespace lumaret
