#pragma once
// What the engine's records in one game folder say: which mods it holds, and in what condition
// each one is. Both operations only read (no lock is taken, nothing is written, created or
// repaired) and return plain file-system errors; a missing file or folder is never an error.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "lumaret/error.h"
#include "lumaret/manifest.h"
#include "lumaret/paths.h"
#include "lumaret/records.h"

namespace lumaret {

namespace mod_status_kind {
// No state file and no readable job manifest.
struct NotInstalled {
  friend bool operator==(const NotInstalled&, const NotInstalled&) = default;
};
// Every root (or, without roots, every file) of the state is present and nothing was taken over.
struct Installed {
  std::string file_id;
  std::string version;
  friend bool operator==(const Installed&, const Installed&) = default;
};
// Some but not all of them are present, or the state lists taken-over (displaced) paths.
struct Damaged {
  std::string file_id;
  std::string version;
  friend bool operator==(const Damaged&, const Damaged&) = default;
};
// None of them is present.
struct Missing {
  std::string file_id;
  std::string version;
  friend bool operator==(const Missing&, const Missing&) = default;
};
// A job with a readable job manifest exists: an install was started and not finished.
struct Interrupted {
  std::optional<std::string> file_id;  // of the state, when a state file exists
  std::string target_file_id;          // of the job manifest
  friend bool operator==(const Interrupted&, const Interrupted&) = default;
};
}  // namespace mod_status_kind

using ModStatus =
    std::variant<mod_status_kind::NotInstalled, mod_status_kind::Installed,
                 mod_status_kind::Damaged, mod_status_kind::Missing, mod_status_kind::Interrupted>;

// "NotInstalled", "Installed", "Damaged", "Missing" or "Interrupted".
[[nodiscard]] std::string_view mod_status_name(const ModStatus& status);

// The ids of all mods with a state file (".lumaret/mods/<id>.json") or a job folder
// (".lumaret/jobs/<id>"), sorted by their bytes, each once. Names that do not end in the source's
// ending exactly (".json" for states, none for jobs) or whose rest breaks the mod-id rule are
// skipped. A source folder that cannot be opened gives no ids; a link on its way is an error.
[[nodiscard]] IoResult<std::vector<std::string>> list_mods(const std::filesystem::path& root);

// The condition of one mod. A bad mod id is an InvalidInput error ("invalid manifest: bad mod
// id {id}"); a state that fails its checks (made without a game profile) an InvalidData error
// with the check's display text; a state file that cannot be read or parsed is returned as its
// loader gives it. A job manifest that cannot be read or parsed counts as no job.
[[nodiscard]] IoResult<ModStatus> mod_status(const std::filesystem::path& root,
                                             std::string_view mod_id);

// A file's last modification: seconds (negative before 1970) and nanoseconds since 1970 UTC.
struct FileTime {
  std::int64_t sec = 0;
  std::int64_t nsec = 0;
  friend bool operator==(const FileTime&, const FileTime&) = default;
};

// The records behind one status, for callers that show more of them than the status carries.
struct ModRecords {
  std::optional<State> state;   // the checked state, when there is a state file
  std::optional<Manifest> job;  // the job manifest, when it was read and parsed
  bool job_unreadable = false;  // a job manifest is there but could not be read or parsed
  // The state file's last modification, when there is a state and its metadata could be read.
  std::optional<FileTime> state_modified;
};

namespace fs {
class FileOps;
}

// What scans of one game folder read of its state records, kept from one scan to the next so
// that a record that has not changed since is taken from memory instead of being read and parsed
// again. A record counts as unchanged while its file is the same one (device and inode) with the
// same size, modification time and change time. A record is kept only when it was read at least
// kSettleSeconds after its last change, so that no later change can carry the same change time,
// even on a file system whose clock is coarse; and only a record of at most kMaxRecordBytes, so
// that the cache stays small. One cache serves one scan at a time.
class RecordCache {
 public:
  static constexpr std::int64_t kSettleSeconds = 3;
  static constexpr std::uint64_t kMaxRecordBytes = 64 * 1024;

  // `settle_seconds` in place of kSettleSeconds (tests keep records that were just written).
  explicit RecordCache(std::int64_t settle_seconds = kSettleSeconds)
      : settle_seconds_(settle_seconds) {}

  // What tells one version of a record file from another.
  struct Key {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint64_t size = 0;
    FileTime modified;
    FileTime changed;
    friend bool operator==(const Key&, const Key&) = default;
  };

  [[nodiscard]] std::size_t size() const { return entries_.size(); }

 private:
  friend class StatusScan;
  struct Entry {
    Key key;
    State state;  // parsed and checked
  };
  std::int64_t settle_seconds_;
  std::filesystem::path root_;
  std::unordered_map<std::string, Entry> entries_;
};

// list_mods and mod_status for many mods of one root, with the same checks, results and errors
// as the calls one by one, but each folder on the way proven once (GamePathResolver), and the
// records reached from ".lumaret/mods" and ".lumaret/jobs" as list_mods opened them, name by
// name without following a link. Anything out of the ordinary there (a link, a failure other
// than a missing file, a record that does not parse) is looked at again by path, as mod_status
// looks at it, so that it gives the same answer. So a scan is for one listing, called from one
// thread: a folder swapped for a link while it lives is noticed by the next scan, and so is a job
// folder made after list_mods found ".lumaret/jobs" missing.
class StatusScan {
 public:
  // With `cache`, the state records are taken from it where they have not changed, and what is
  // read is kept in it (a cache of another root is emptied first).
  explicit StatusScan(std::filesystem::path root, RecordCache* cache = nullptr);
  ~StatusScan();
  StatusScan(const StatusScan&) = delete;
  StatusScan& operator=(const StatusScan&) = delete;

  [[nodiscard]] IoResult<std::vector<std::string>> list_mods();
  // `records`, when given, receives what was read of the mod's record files.
  [[nodiscard]] IoResult<ModStatus> status(std::string_view mod_id, ModRecords* records = nullptr);
  // What was read of the records of the mod at `at` in the ids, given on the thread that read
  // them, once the status is known.
  using RecordsSeen = std::function<void(std::size_t at, ModRecords& records)>;
  // status() of each of `ids`, in their order; `seen`, when given, is told each mod's records.
  // A long list is shared out among a few threads, which wait on the file system side by side;
  // the answers are those of status() one by one.
  [[nodiscard]] std::vector<IoResult<ModStatus>> statuses(const std::vector<std::string>& ids,
                                                          const RecordsSeen& seen = nullptr);

  // Ids per thread of statuses(), and the most threads it uses.
  static constexpr std::size_t kIdsPerThread = 1024;
  static constexpr std::size_t kMaxThreads = 4;

 private:
  // A records folder as list_mods found it.
  struct Folder {
    enum class Kind : std::uint8_t { Unknown, Open, Absent } kind = Kind::Unknown;
    int fd = -1;
  };
  IoResult<void> collect_ids(std::string_view rel, std::string_view ending,
                             std::vector<std::string>& ids, bool* exists, Folder& folder);
  // A change to the cache that a thread of statuses() made, applied once every thread is done:
  // the record kept, or (none) forgotten.
  struct CacheChange {
    std::string id;
    std::optional<RecordCache::Entry> entry;
  };
  // What the status of one mod is worked out with: a resolver, and where the cache changes go
  // (straight into the cache when `deferred` is null). Each thread has its own.
  struct Lane {
    GamePathResolver& resolver;
    std::vector<CacheChange>* deferred = nullptr;
  };
  IoResult<ModStatus> status_in(Lane& lane, std::string_view mod_id, ModRecords* records);
  // The records of `id` through the opened folders; none where they must be looked at by path.
  std::optional<ModRecords> read_opened(Lane& lane, const std::string& id);
  // The records of `id` by path, with their checks and errors.
  IoResult<ModRecords> read_by_path(GamePathResolver& resolver, const std::string& id);
  static ModStatus status_of(GamePathResolver& resolver, const ModRecords& records);
  void close(Folder& folder);

  // The state of `id` read through the opened mods folder into `records`; false where it must
  // be looked at by path.
  bool read_state_opened(Lane& lane, const std::string& id, ModRecords& records);
  void change_cache(Lane& lane, const std::string& id, std::optional<RecordCache::Entry> entry);

  GamePathResolver resolver_;
  RecordCache* cache_ = nullptr;
  std::int64_t now_sec_ = 0;  // the wall clock when list_mods ran
  bool jobs_absent_ = false;  // list_mods found no ".lumaret/jobs": no mod has a job
  Folder mods_;
  Folder jobs_;
  fs::FileOps* ops_ = nullptr;  // the layer that opened the folders
};

}  // namespace lumaret
