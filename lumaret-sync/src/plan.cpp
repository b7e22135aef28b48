#include "lumaret/plan.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <optional>
#include <system_error>
#include <thread>

#include "base/codec.h"
#include "base/unique_fd.h"
#include "base/utf8.h"
#include "fs.h"
#include "json/value.h"
#include "lumaret/paths.h"
#include "lumaret/validate.h"
#include "lumaret/verify.h"
#include "view_set.h"
#include "worker_pool.h"

namespace lumaret {
namespace {

namespace stdfs = std::filesystem;

// Local files are hashed in pieces of this size.
constexpr std::size_t kHashPiece = 8192;

// The recorded files' metadata is read by up to this many threads (no more than the machine has
// cores), one for each this many records: each one spends its time in the kernel, and 100,000
// files are looked at in about half the time on eight threads that they take on four.
constexpr std::size_t kMaxRecordReaders = 8;
constexpr std::size_t kRecordsPerReader = 8192;

// Metadata of a game path, links followed; none when it cannot be read.
std::optional<struct stat> stat_following(const stdfs::path& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return st;
}

std::uint64_t stat_record_time(const struct stat& st) {
  return fs::record_time(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
}

// file_unchanged for every record of `files`, as one flag per record, read once per plan so that
// the later steps do not go to the disk again. A large state's folders are shared out among a
// few threads, which wait on the file system side by side; a small one is read on the caller's
// thread.
//
// The records are taken folder by folder: each folder is looked up once, and its files' metadata
// is read relative to it (links followed, as file_unchanged reads it). A path that is not plain
// names, or a folder that cannot be opened, takes file_unchanged itself. Each folder's records
// are gathered as their places in `files` alone: the pass runs while other large documents are
// read, and a copy of what it compares would add to that peak.
std::vector<char> check_records(const stdfs::path& root, const std::vector<Rec>& files) {
  std::vector<char> unchanged(files.size(), 0);
  std::unordered_map<std::string_view, std::vector<std::uint32_t>> by_folder;
  auto folder_of = [](std::string_view path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
  };
  for (std::size_t k = 0; k < files.size(); ++k) {
    const Rec& rec = files[k];
    if (!has_plain_names(rec.path)) {
      unchanged[k] = file_unchanged(root, rec) ? 1 : 0;
      continue;
    }
    by_folder[folder_of(rec.path)].push_back(static_cast<std::uint32_t>(k));
  }
  std::vector<std::pair<std::string_view, const std::vector<std::uint32_t>*>> folders;
  folders.reserve(by_folder.size());
  for (const auto& [folder, records] : by_folder) folders.emplace_back(folder, &records);
  // Each record's flag is written by the one thread that reads its folder.
  auto read_folder = [&](std::size_t at) {
    const auto& [folder, records] = folders[at];
    const std::string dir = folder.empty() ? root.native() : game_path_text(root, folder);
    const bv::UniqueFd dir_fd(
        ::open(dir.empty() ? "." : dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    for (const std::uint32_t k : *records) {
      const Rec& rec = files[k];
      if (!dir_fd) {
        unchanged[k] = file_unchanged(root, rec) ? 1 : 0;
        continue;
      }
      // The name is the end of the path, which the string ends with a zero.
      const char* name = rec.path.c_str() + (folder.empty() ? 0 : folder.size() + 1);
      struct stat st{};
      unchanged[k] = ::fstatat(dir_fd.get(), name, &st, 0) == 0 && S_ISREG(st.st_mode) &&
                             static_cast<std::uint64_t>(st.st_size) == rec.size &&
                             stat_record_time(st) == rec.mtime
                         ? 1
                         : 0;
    }
  };
  const std::size_t cores = std::max<std::size_t>(1, available_processors());
  const std::size_t threads =
      files.size() < kRecordsPerReader
          ? 1
          : std::min({kMaxRecordReaders, cores, files.size() / kRecordsPerReader, folders.size()});
  auto shared = detail::run_worker_pool(
      folders.size(), threads, [] { return 0; },
      [&](int, std::size_t at) -> std::optional<Error> {
        read_folder(at);
        return std::nullopt;
      });
  if (!shared) {
    // Not even one thread could start: the caller's thread reads them all.
    for (std::size_t at = 0; at < folders.size(); ++at) read_folder(at);
  }
  return unchanged;
}

// SHA-256 of a local file as lower-case hex, read in 8 KiB pieces; none on any failure. The file
// may have been replaced since its metadata was read: the open never waits on a FIFO, and only a
// regular file is read.
std::optional<Sha256Text> hash_file(const stdfs::path& path) {
  const bv::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return std::nullopt;
  if (struct stat st{}; ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  bv::Sha256 sha;
  std::uint8_t buf[kHashPiece];
  while (true) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    sha.update(std::span<const std::uint8_t>(buf, static_cast<std::size_t>(n)));
  }
  return Sha256Text(sha.finish());
}

// Two game paths name the same file (the same object on disk, links followed). On a
// case-insensitive folder two spellings of one name do; on a case-sensitive one they never do.
bool same_file(const stdfs::path& a, const stdfs::path& b) {
  auto sa = stat_following(a);
  auto sb = stat_following(b);
  return sa && sb && sa->st_dev == sb->st_dev && sa->st_ino == sb->st_ino;
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

}  // namespace

Preview Plan::preview() const {
  return Preview{unmanaged,  orphaned,     conflicts,       download_bytes,
                 work_bytes, reused_count, unmanaged_count, delete_count};
}

stdfs::path job_dir(const stdfs::path& root, std::string_view mod_id) {
  return root / ".lumaret" / "jobs" / std::string(mod_id);
}

stdfs::path part_path(const stdfs::path& job, const ByteRange& range) {
  return job / "dl" / fmt::format("{}-{}.part", range.start, range.end);
}

stdfs::path stage_path(const stdfs::path& job, std::size_t index) {
  return job / "stage" / std::to_string(index);
}

stdfs::path tmp_path(const stdfs::path& job, std::size_t index) {
  return job / "tmp" / std::to_string(index);
}

bool something_at(const stdfs::path& path) { return fs::file_ops().lstat(path).has_value(); }

bool file_unchanged(const stdfs::path& root, const Rec& rec) {
  struct stat st{};
  if (::stat(game_path_text(root, rec.path).c_str(), &st) != 0) return false;
  return S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) == rec.size &&
         stat_record_time(st) == rec.mtime;
}

bool same_game_file(const stdfs::path& root, std::string_view a, std::string_view b) {
  return a == b || same_file(join_game_path(root, a), join_game_path(root, b));
}

const OwnedPath* find_owner(const OwnerMap& owners, const stdfs::path& root, std::string_view path,
                            std::string_view folded) {
  if (owners.empty()) return nullptr;
  auto it = owners.find(folded);
  if (it == owners.end()) return nullptr;
  const OwnedPath* same = nullptr;
  for (auto rec = it->second.rbegin(); rec != it->second.rend(); ++rec) {
    if (rec->path == path) return &*rec;
    if (same == nullptr && same_game_file(root, rec->path, path)) same = &*rec;
  }
  return same;
}

bool job_matches(const stdfs::path& job, const Manifest& manifest) {
  auto read = read_json_file<Manifest>(job_manifest_path(job));
  return read && read->has_value() && **read == manifest;
}

IoResult<OwnerMap> read_owner_states(const stdfs::path& root, std::string_view mod_id) {
  auto folder = resolve_game_path(root, ".lumaret/mods");
  if (!folder) return fail_io(folder.error());
  OwnerMap owners;
  auto listing = fs::file_ops().list_dir(*folder);
  if (!listing) return owners;
  for (const auto& item : *listing) {
    const std::string& name = item.name;
    if (!bv::utf8_valid(name) || name.size() < 5 || !name.ends_with(".json")) continue;
    std::string stem = name.substr(0, name.size() - 5);
    if (stem == mod_id) continue;
    if (!is_valid_mod_id(stem)) {
      return fail_io(Error::bad_manifest("bad mod id " + stem).to_io_error());
    }
    auto path = resolve_game_path(root, ".lumaret/mods/" + name);
    if (!path) return fail_io(path.error());
    auto state = read_json_file<State>(*path);
    if (!state) return fail_io(state.error());
    if (!state->has_value()) continue;
    for (const Rec& rec : (*state)->files) {
      owners[fold_path(rec.path)].push_back(OwnedPath{rec.path, stem});
    }
  }
  return owners;
}

// The records by folded path, the later of two with one folded path winning.
struct StateIndex {
  explicit StateIndex(const std::vector<Rec>& files) : files(files), folded_files(files) {}
  // The place of the last record whose folded path is `folded`, or PlaceTable::npos. The table
  // behind it is made on first use: a plan against a state in the release's own order needs none.
  std::size_t record_with(std::string_view folded) {
    if (!by_path) {
      by_path.emplace(files.size());
      // Inserted from the last, so that a folded path stands for the last record that has it.
      for (std::size_t k = files.size(); k-- > 0;) {
        by_path->insert(k, folded_files[k], folded_files);
      }
    }
    return by_path->find(folded, folded_files);
  }
  const std::vector<Rec>& files;
  FoldedPaths<Rec> folded_files;
  std::optional<PlaceTable> by_path;
};

std::optional<StateCache::FileKey> StateCache::key_of(const stdfs::path& root,
                                                      std::string_view mod_id) {
  struct stat st{};
  if (::lstat(state_path(root, mod_id).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return std::nullopt;
  }
  return FileKey{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                 static_cast<std::uint64_t>(st.st_size),
                 st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec,
                 st.st_ctim.tv_sec * 1'000'000'000LL + st.st_ctim.tv_nsec};
}

Result<bool> StateCache::still_current(const stdfs::path& root, std::string_view mod_id) {
  settle();
  return still_current_now(root, mod_id);
}

Result<bool> StateCache::still_current_now(const stdfs::path& root, std::string_view mod_id) {
  const std::optional<FileKey> now = key_of(root, mod_id);
  if (!now || key_ != now) return false;
  // The same file: only the link check of read_state is repeated.
  std::string rel = ".lumaret/mods/";
  rel += mod_id;
  rel += ".json";
  if (auto resolved = resolve_game_path(root, rel); !resolved) {
    return fail(Error::io(resolved.error()));
  }
  return true;
}

Result<const std::optional<State>*> StateCache::read(const GameProfile& profile,
                                                     const stdfs::path& root,
                                                     std::string_view mod_id) {
  settle();
  return read_now(profile, root, mod_id);
}

Result<const std::optional<State>*> StateCache::read_now(const GameProfile& profile,
                                                         const stdfs::path& root,
                                                         std::string_view mod_id) {
  // The key is taken before the file is read: a file replaced in between gives a key that the
  // next look no longer matches, so the newer file is read again then.
  const std::optional<FileKey> now = key_of(root, mod_id);
  if (now && key_ == now) {
    auto current = still_current_now(root, mod_id);
    if (!current) return fail(std::move(current.error()));
    if (*current) return &state_;
  }
  key_.reset();
  index_.reset();
  checked_.reset();
  auto state = read_state(profile, root, mod_id);
  if (!state) return fail(std::move(state.error()));
  state_ = std::move(*state);
  // Only a state that was read from a regular file is kept; anything else is read every time.
  if (state_ && now) key_ = now;
  return &state_;
}

Result<void> StateCache::read_and_check(const GameProfile& profile, const stdfs::path& root,
                                        std::string_view mod_id) {
  auto state = read_now(profile, root, mod_id);
  if (!state) return fail(std::move(state.error()));
  if ((*state)->has_value()) checked_ = check_records(root, (**state)->files);
  return {};
}

void StateCache::read_ahead(const GameProfile& profile, const stdfs::path& root,
                            std::string_view mod_id) {
  settle();
  try {
    ahead_.emplace([this, profile, root, mod = std::string(mod_id)] {
      try {
        (void)read_and_check(profile, root, mod);
      } catch (const std::exception&) {
        // The plan reads the state and the files itself.
        clear_now();
      }
    });
  } catch (const std::system_error&) {
    // Without a thread the plan reads them.
  }
}

void StateCache::settle() const {
  ahead_.reset();  // joins
}

StateCache::StateCache() = default;
StateCache::~StateCache() = default;

StateIndex& StateCache::index() {
  settle();
  static const std::vector<Rec> kNoFiles;
  if (!index_) index_ = std::make_unique<StateIndex>(state_ ? state_->files : kNoFiles);
  return *index_;
}

std::optional<std::vector<char>> StateCache::take_checked() {
  settle();
  std::optional<std::vector<char>> out = std::move(checked_);
  checked_.reset();
  return out;
}

void StateCache::clear() {
  settle();
  clear_now();
}

void StateCache::clear_now() {
  key_.reset();
  index_.reset();
  state_.reset();
  checked_.reset();
}

Result<Plan> build_plan(const GameProfile& profile, const stdfs::path& root,
                        std::string_view mod_id, const Manifest& manifest) {
  StateCache cache;
  return build_plan(profile, root, mod_id, manifest, cache);
}

namespace {

// What the steps of one plan share: the release, the installed state as planning read it, and
// whether each recorded file is still as recorded.
struct PlanInputs {
  const stdfs::path& root;
  const std::vector<Entry>& entries;
  const std::vector<Rec>& files;  // the installed state's records
  StateIndex& index;
  // Whether each installed file is still as recorded, read once for the whole plan: the keep,
  // copy and obsolete-file decisions all ask this of the same records.
  std::vector<char> unchanged_flags;
  // The manifest's folded paths: other mods' files follow the same letter-case rule as the
  // mod's own.
  const FoldedPaths<Entry>& folded;

  bool unchanged(const Rec& rec) const { return unchanged_flags[&rec - files.data()] != 0; }
};

// Step 1: a link on the way to a Saved Games file would let a mod write outside that folder.
Result<void> check_saved_games_links(const GameProfile& profile, const std::vector<Entry>& entries,
                                     GamePathResolver& resolver) {
  if (!is_evo_saved_games_profile(profile)) return {};
  for (const Entry& e : entries) {
    if (auto r = resolver.resolve(e.path); !r) return fail(Error::io(r.error()));
  }
  return {};
}

// Steps 3 and 4: other mods' files among the entries, listed as conflicts; one flag per entry.
Result<std::vector<char>> find_conflicts(const PlanInputs& in, std::string_view mod_id,
                                         Plan& plan) {
  auto owners = read_owner_states(in.root, mod_id);
  if (!owners) return fail(Error::io(owners.error()));
  std::vector<char> owned(in.entries.size(), 0);
  for (std::size_t i = 0; i < in.entries.size(); ++i) {
    const Entry& e = in.entries[i];
    if (const OwnedPath* owner = find_owner(*owners, in.root, e.path, in.folded[i])) {
      plan.conflicts.push_back(OwnedPath{e.path, owner->owner});
      owned[i] = 1;
    }
  }
  return owned;
}

constexpr std::uint32_t kNoEntry32 = UINT32_MAX;

// Step 5: one action per entry. Gives, for each record found as an entry's own, the first such
// entry (kNoEntry32 for the others), which is the entry that step 6 would look up by the
// record's folded path.
std::vector<std::uint32_t> choose_actions(const PlanInputs& in, const std::vector<char>& owned,
                                          GamePathResolver& resolver, Plan& plan) {
  const auto& entries = in.entries;
  const auto& files = in.files;
  // The digest lookup serves only entries that are not kept; it is built when the first such
  // entry needs it, so that a reinstall of unchanged files never pays for it.
  std::optional<std::unordered_map<Sha256Text, std::vector<const Rec*>>> by_sha;
  auto records_with_sha = [&](const Sha256Text& sha) -> const std::vector<const Rec*>* {
    if (!by_sha) {
      by_sha.emplace();
      by_sha->reserve(files.size());
      for (const Rec& rec : files) (*by_sha)[rec.sha256].push_back(&rec);
    }
    auto it = by_sha->find(sha);
    return it == by_sha->end() ? nullptr : &it->second;
  };
  // A state that this release wrote lists its files in manifest order. When every record has the
  // folded path of the entry at its place, the records' folded paths are unique (the manifest's
  // are), so each entry's own record is the one at its place, found without a look-up.
  bool same_order = files.size() == entries.size();
  for (std::size_t i = 0; same_order && i < entries.size(); ++i) {
    same_order = in.folded[i] == in.index.folded_files[i];
  }
  std::vector<std::uint32_t> entry_of_record(files.size(), kNoEntry32);
  plan.actions.reserve(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const Entry& e = entries[i];
    const Rec* own = nullptr;
    if (same_order) {
      own = &files[i];
    } else if (const auto k = in.index.record_with(in.folded[i]); k != PlaceTable::npos) {
      own = &files[k];
    }
    if (own && entry_of_record[own - files.data()] == kNoEntry32) {
      entry_of_record[own - files.data()] = static_cast<std::uint32_t>(i);
    }
    // The recorded file is the one at this entry's target only when it is spelled the same, or
    // when the folder does not tell letter cases apart (both spellings reach one file).
    const bool own_here = own && same_game_file(in.root, own->path, e.path);
    const bool own_here_unchanged = own_here && in.unchanged(*own);

    if (own_here_unchanged && own->sha256 == e.sha256) {
      plan.actions.emplace_back(InPlace{own->size, own->mtime});
      continue;
    }

    std::optional<EntryAction> action;
    if (const auto* same_sha = records_with_sha(e.sha256)) {
      for (const Rec* rec : *same_sha) {
        if (in.unchanged(*rec)) {
          action = CopyLocal{rec->path};
          break;
        }
      }
    }
    // Whether something may be at the entry's target; a walk that found the name or a folder on
    // the way missing has answered already, without another look.
    bool maybe_there = true;
    if (!action) {
      action = Fetch{};
      bool exists = false;
      auto resolved = resolver.resolve(e.path, &exists);
      maybe_there = !resolved || exists;
      auto st = resolved && exists ? stat_following(*resolved) : std::nullopt;
      if (st && S_ISREG(st->st_mode) && static_cast<std::uint64_t>(st->st_size) == e.size &&
          !own_here_unchanged) {
        if (auto digest = hash_file(*resolved); digest && *digest == e.sha256) {
          plan.actions.emplace_back(InPlace{e.size, stat_record_time(*st)});
          continue;
        }
      }
    }

    // Overwrite check: replacing the mod's own unchanged file needs no approval, and other
    // mods' files are listed as conflicts instead.
    if (!own_here_unchanged && owned[i] == 0 && maybe_there &&
        stat_following(join_game_path(in.root, e.path))) {
      plan.unmanaged.push_back(e.path);
    }
    plan.actions.push_back(std::move(*action));
  }
  return entry_of_record;
}

// Step 6: installed files that the new release no longer has. A record whose spelling the
// release changed (letter case only) is obsolete too unless both spellings reach the same file:
// on a case-sensitive folder the file moves to its new name and the old name must go.
void find_obsolete(const PlanInputs& in, const std::vector<std::uint32_t>& entry_of_record,
                   Plan& plan) {
  // The set of the manifest's folded paths (each mapped to its first entry) is only needed for
  // records that no entry found as its own, so it is built when the first such record shows up.
  // Each folded path stands for the first entry that has it.
  std::optional<PlaceTable> entry_by_folded;
  auto entry_with_folded = [&](std::size_t k) -> std::size_t {
    if (entry_of_record[k] != kNoEntry32) return entry_of_record[k];
    if (!entry_by_folded) {
      entry_by_folded.emplace(in.entries.size());
      for (std::size_t i = 0; i < in.entries.size(); ++i) {
        entry_by_folded->insert(i, in.folded[i], in.folded);
      }
    }
    return entry_by_folded->find(in.index.folded_files[k], in.folded);
  };
  for (std::size_t k = 0; k < in.files.size(); ++k) {
    const Rec& rec = in.files[k];
    if (std::size_t i = entry_with_folded(k); i != PlaceTable::npos) {
      if (same_game_file(in.root, rec.path, in.entries[i].path)) continue;
    }
    if (in.unchanged(rec)) {
      plan.deletes.push_back(rec);
    } else if (stat_following(join_game_path(in.root, rec.path))) {
      plan.orphaned.push_back(rec.path);
    }
  }
}

// Step 7: byte ranges of the fetched entries, neighbours within the merge gap sharing one.
void fetch_ranges(const std::vector<Entry>& entries, Plan& plan) {
  std::vector<std::size_t> fetch;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (std::holds_alternative<Fetch>(plan.actions[i]) && entries[i].csize != 0) fetch.push_back(i);
  }
  std::stable_sort(fetch.begin(), fetch.end(), [&](std::size_t a, std::size_t b) {
    return entries[a].offset < entries[b].offset;
  });
  for (std::size_t i : fetch) {
    const Entry& e = entries[i];
    std::uint64_t end = e.offset + e.csize;
    if (!plan.ranges.empty() &&
        e.offset <= saturating_add(plan.ranges.back().end, kRangeMergeGap)) {
      ByteRange& last = plan.ranges.back();
      last.entries.push_back(i);
      last.end = std::max(last.end, end);
    } else {
      plan.ranges.push_back(ByteRange{{i}, e.offset, end});
    }
  }
}

// Step 8: what the job folder does not hold yet; without `manifest`, the ranges' whole sizes.
void count_download_bytes(const stdfs::path& root, std::string_view mod_id,
                          const Manifest* manifest, Plan& plan) {
  // Without ranges the job folder cannot change the sum, and reading job.json (a whole manifest)
  // is the dearest part of re-planning an install with nothing to fetch.
  const stdfs::path job = job_dir(root, mod_id);
  const bool same_job = !plan.ranges.empty() && manifest != nullptr && job_matches(job, *manifest);
  for (const ByteRange& r : plan.ranges) {
    std::uint64_t size = r.end - r.start;
    if (same_job) {
      auto gap = std::find_if(r.entries.begin(), r.entries.end(),
                              [&](std::size_t i) { return !something_at(stage_path(job, i)); });
      if (gap == r.entries.end()) {
        size = 0;
      } else if (auto st = fs::file_ops().lstat(part_path(job, r)); st) {
        size -= std::min(st->size, size);
      }
    }
    plan.download_bytes = saturating_add(plan.download_bytes, size);
  }
}

// Step 9: the counts.
void count_work(const std::vector<Entry>& entries, Plan& plan) {
  plan.work_bytes = plan.download_bytes;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (std::holds_alternative<InPlace>(plan.actions[i])) {
      ++plan.reused_count;
    } else {
      if (std::holds_alternative<CopyLocal>(plan.actions[i])) ++plan.reused_count;
      plan.work_bytes = saturating_add(plan.work_bytes, entries[i].size);
    }
  }
  plan.unmanaged_count = plan.unmanaged.size();
  plan.delete_count = plan.deletes.size();
}

}  // namespace

Result<Plan> build_plan(const GameProfile& profile, const stdfs::path& root,
                        std::string_view mod_id, const Manifest& manifest, StateCache& cache,
                        bool count_download) {
  GamePathResolver resolver(root);
  if (auto r = check_saved_games_links(profile, manifest.entries, resolver); !r) {
    return fail(std::move(r.error()));
  }
  // 2. The installed state, looked up by folded path (the later record wins) and by digest.
  auto state = cache.read(profile, root, mod_id);
  if (!state) return fail(std::move(state.error()));
  static const std::vector<Rec> kNoFiles;
  const std::vector<Rec>& files = (*state)->has_value() ? (**state)->files : kNoFiles;
  // Whether each recorded file is unchanged: as the state's read_ahead() found it, or read here
  // while the paths of both lists are folded (the one waits on the file system, the other uses
  // the processor).
  std::vector<char> unchanged;
  std::optional<FoldedPaths<Entry>> folded;
  if (auto ahead = cache.take_checked(); ahead && ahead->size() == files.size()) {
    unchanged = std::move(*ahead);
    (void)cache.index();
    folded.emplace(manifest.entries);
  } else {
    std::exception_ptr failed;
    std::optional<std::jthread> stat_pass;
    if (files.size() >= kRecordsPerReader) {
      try {
        stat_pass.emplace([&] {
          try {
            unchanged = check_records(root, files);
          } catch (...) {
            failed = std::current_exception();
          }
        });
      } catch (const std::system_error&) {
        // Read below, on this thread.
      }
    }
    (void)cache.index();
    folded.emplace(manifest.entries);
    if (stat_pass) {
      stat_pass.reset();  // joins
      if (failed) std::rethrow_exception(failed);
    } else {
      unchanged = check_records(root, files);
    }
  }
  const PlanInputs in{root, manifest.entries, files, cache.index(), std::move(unchanged), *folded};
  Plan plan;
  auto owned = find_conflicts(in, mod_id, plan);
  if (!owned) return fail(std::move(owned.error()));
  find_obsolete(in, choose_actions(in, *owned, resolver, plan), plan);
  fetch_ranges(manifest.entries, plan);
  count_download_bytes(root, mod_id, count_download ? &manifest : nullptr, plan);
  count_work(manifest.entries, plan);
  return plan;
}

bool keeps_everything(const Plan& plan) {
  return plan.deletes.empty() && plan.conflicts.empty() &&
         std::all_of(plan.actions.begin(), plan.actions.end(),
                     [](const EntryAction& a) { return std::holds_alternative<InPlace>(a); });
}

Result<Preview> preview_install(const GameProfile& profile, const stdfs::path& root,
                                std::string_view mod_id, const Manifest& manifest) {
  if (auto ok = validate_manifest(profile, mod_id, manifest); !ok)
    return fail(std::move(ok.error()));
  auto plan = build_plan(profile, root, mod_id, manifest);
  if (!plan) return fail(std::move(plan.error()));
  return plan->preview();
}

std::string write_preview(const Preview& p) {
  std::string out = "{\"unmanaged\":[";
  for (std::size_t i = 0; i < p.unmanaged.size(); ++i) {
    if (i) out += ',';
    bv::json::write_string(out, p.unmanaged[i]);
  }
  out += "],\"orphaned\":[";
  for (std::size_t i = 0; i < p.orphaned.size(); ++i) {
    if (i) out += ',';
    bv::json::write_string(out, p.orphaned[i]);
  }
  out += "],\"conflicts\":[";
  for (std::size_t i = 0; i < p.conflicts.size(); ++i) {
    if (i) out += ',';
    out += '[';
    bv::json::write_string(out, p.conflicts[i].path);
    out += ',';
    bv::json::write_string(out, p.conflicts[i].owner);
    out += ']';
  }
  out += fmt::format(
      "],\"downloadBytes\":{},\"workBytes\":{},\"reusedCount\":{},\"unmanagedCount\":{},"
      "\"deleteCount\":{}}}",
      p.download_bytes, p.work_bytes, p.reused_count, p.unmanaged_count, p.delete_count);
  return out;
}

}  // namespace lumaret
