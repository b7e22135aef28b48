#pragma once
// Install planning: for one mod in one game folder, how every file of a new release gets into
// place (already there, copied from another unchanged file of the installed release, or fetched
// from the archive), which local files would be overwritten or taken from other mods, which
// files of the installed release become obsolete, and which archive byte ranges are still
// needed. Planning only reads; it writes nothing and takes no lock.
//
// Paths are compared in folded form (Unicode lower-casing). Linux folders are case-sensitive,
// so a file is kept in place only when its recorded spelling equals the manifest's byte for
// byte; an entry whose spelling changed only in letter case is copied from the old spelling (or
// fetched), and the old spelling becomes obsolete, so the installed file carries the new name.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <variant>
#include <vector>

#include "lumaret/error.h"
#include "lumaret/manifest.h"
#include "lumaret/paths.h"
#include "lumaret/profiles.h"
#include "lumaret/records.h"

namespace lumaret {

// Largest gap of archive bytes between two fetched entries that still share one request.
inline constexpr std::uint64_t kRangeMergeGap = 262144;

// The entry's file is already at its target with the right content. Its record in the new state
// is the entry's path (as the manifest spells it) and digest, with the size and modification
// time kept here: the plan of 100,000 kept files holds no second copy of their paths and digests.
struct InPlace {
  std::uint64_t size = 0;
  std::uint64_t mtime = 0;
  // The record of `entry`, the manifest entry that this action belongs to.
  [[nodiscard]] Rec rec_for(const Entry& entry) const {
    return Rec{entry.path, size, entry.sha256, mtime};
  }
  friend bool operator==(const InPlace&, const InPlace&) = default;
};
// The content exists, unchanged, in another file of the installed release (its recorded path).
// The path is held through a pointer, so that an action takes 24 bytes instead of 40: a plan
// holds one action per file of the release.
class CopyLocal {
 public:
  explicit CopyLocal(std::string path)
      : path_(std::make_shared<const std::string>(std::move(path))) {}
  [[nodiscard]] const std::string& path() const { return *path_; }
  friend bool operator==(const CopyLocal& a, const CopyLocal& b) { return a.path() == b.path(); }

 private:
  std::shared_ptr<const std::string> path_;
};
// The content comes from the archive (an entry with csize 0 lies in no range and is made empty).
struct Fetch {
  friend bool operator==(const Fetch&, const Fetch&) = default;
};
using EntryAction = std::variant<InPlace, CopyLocal, Fetch>;
static_assert(sizeof(EntryAction) <= 24, "a plan holds one action per file of the release");

// Archive bytes [start, end) holding the stored bytes of `entries` (manifest indexes, ascending
// by offset) and the gaps between them.
struct ByteRange {
  std::vector<std::size_t> entries;
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  friend bool operator==(const ByteRange&, const ByteRange&) = default;
};

struct Preview {
  std::vector<std::string> unmanaged;  // manifest paths of local files that would be overwritten
  std::vector<std::string> orphaned;   // changed obsolete files, left on disk and dropped
  std::vector<OwnedPath> conflicts;    // manifest paths that other mods' states list
  std::uint64_t download_bytes = 0;
  std::uint64_t work_bytes = 0;
  std::uint64_t reused_count = 0;
  std::uint64_t unmanaged_count = 0;
  std::uint64_t delete_count = 0;
  friend bool operator==(const Preview&, const Preview&) = default;
};

struct Plan {
  std::vector<std::string> unmanaged;
  std::vector<std::string> orphaned;
  std::vector<OwnedPath> conflicts;
  std::uint64_t download_bytes = 0;
  std::uint64_t work_bytes = 0;
  std::uint64_t reused_count = 0;
  std::uint64_t unmanaged_count = 0;
  std::uint64_t delete_count = 0;
  std::vector<EntryAction> actions;  // one per manifest entry, in manifest order
  std::vector<ByteRange> ranges;     // ascending archive order
  std::vector<Rec> deletes;          // unchanged obsolete files; the commit deletes them

  [[nodiscard]] Preview preview() const;
};

// Folded game path -> the records of other mods under that folded form: each record's path as
// its state spells it, with the id of the mod whose state lists it, in the order the state files
// were read.
using OwnerMap = std::unordered_map<std::string, std::vector<OwnedPath>, TextHash, std::equal_to<>>;

// Whether two game paths name one file by the letter-case rule of this build: they are spelled
// the same, or both reach the same file on the disk (a folder that does not tell letter cases
// apart). On a case-sensitive folder two spellings are two files.
[[nodiscard]] bool same_game_file(const std::filesystem::path& root, std::string_view a,
                                  std::string_view b);

// The record of another mod that names the file at game path `path` (folded form `folded`) by
// the letter-case rule, or none. A record spelled exactly so wins over one that only reaches the
// same file; among equals the one read last wins.
[[nodiscard]] const OwnedPath* find_owner(const OwnerMap& owners, const std::filesystem::path& root,
                                          std::string_view path, std::string_view folded);

// validate_manifest, then build_plan; the first eight fields of the plan.
[[nodiscard]] Result<Preview> preview_install(const GameProfile& profile,
                                              const std::filesystem::path& root,
                                              std::string_view mod_id, const Manifest& manifest);

// The plan for a manifest that has passed validate_manifest.
[[nodiscard]] Result<Plan> build_plan(const GameProfile& profile, const std::filesystem::path& root,
                                      std::string_view mod_id, const Manifest& manifest);

// Look-up tables of a state's records that planning makes (defined where planning is).
struct StateIndex;

// The mod's installed state as one operation last read it, kept so that its later plans read,
// parse and check the state file again only when the file is no longer the one that was read
// (another mod's commit may have replaced it meanwhile), and do not make its look-up tables
// again either.
class StateCache {
 public:
  StateCache();
  ~StateCache();
  // The tables look into the state where it lies.
  StateCache(const StateCache&) = delete;
  StateCache& operator=(const StateCache&) = delete;

  // read_state, or the state read before when the state file is still the same file.
  [[nodiscard]] Result<const std::optional<State>*> read(const GameProfile& profile,
                                                         const std::filesystem::path& root,
                                                         std::string_view mod_id);
  // On a thread of its own, while the caller does other work (reads the manifest): read(), then
  // whether each file that the state records is still as recorded, which the next plan of this
  // state takes instead of looking at the files itself. Any change by another operation to the
  // mod's files replaces its state file, which makes the plan read the state and the files again;
  // a change by hand is seen as by a plan made a moment earlier. Failures are left for the plan to
  // meet again, and without a thread nothing is read ahead. Every other member waits for the
  // thread to end first.
  void read_ahead(const GameProfile& profile, const std::filesystem::path& root,
                  std::string_view mod_id);
  // Waits for the thread of read_ahead(), if one runs.
  void settle() const;
  // The flags that read_ahead() left for the state that read() gives now, once.
  [[nodiscard]] std::optional<std::vector<char>> take_checked();
  // The look-up tables of the state that read() gave last, made on first use.
  [[nodiscard]] StateIndex& index();
  // The state that read() gave last (none when there is no state file, or nothing was read).
  [[nodiscard]] const std::optional<State>& state() const {
    settle();
    return state_;
  }
  // Whether the state file is still the very file that read() read last (same file, size and
  // times, and no link on its way); Io when that way cannot be checked.
  [[nodiscard]] Result<bool> still_current(const std::filesystem::path& root,
                                           std::string_view mod_id);
  // Forgets the state (when no later plan will need it).
  void clear();

 private:
  struct FileKey {
    std::uint64_t dev = 0, ino = 0, size = 0;
    std::int64_t mtime_ns = 0, ctime_ns = 0;
    friend bool operator==(const FileKey&, const FileKey&) = default;
  };
  static std::optional<FileKey> key_of(const std::filesystem::path& root, std::string_view mod_id);
  // The members above without waiting for read_ahead(), for its own thread.
  Result<const std::optional<State>*> read_now(const GameProfile& profile,
                                               const std::filesystem::path& root,
                                               std::string_view mod_id);
  Result<bool> still_current_now(const std::filesystem::path& root, std::string_view mod_id);
  Result<void> read_and_check(const GameProfile& profile, const std::filesystem::path& root,
                              std::string_view mod_id);
  void clear_now();
  std::optional<FileKey> key_;  // none: nothing cached
  std::optional<State> state_;
  std::unique_ptr<StateIndex> index_;         // of state_, when made
  std::optional<std::vector<char>> checked_;  // of state_'s files, from read_ahead()
  // Declared last, so that it ends before the members that it fills are destroyed.
  mutable std::optional<std::jthread> ahead_;
};

// Whether `plan` keeps every file where it is and deletes and takes over nothing: nothing is
// downloaded or staged for it.
[[nodiscard]] bool keeps_everything(const Plan& plan);

// build_plan reading the installed state through `cache`. Without `count_download` the plan's
// download_bytes leaves out what the job folder already holds (job.json, a whole manifest, is
// not read): for the commit's plan, which uses only the approvals and the deletes.
[[nodiscard]] Result<Plan> build_plan(const GameProfile& profile, const std::filesystem::path& root,
                                      std::string_view mod_id, const Manifest& manifest,
                                      StateCache& cache, bool count_download = true);

// The files that other mods' state files list (the planning mod's own file is not read). A
// state file whose name breaks the mod-id rule fails the scan.
[[nodiscard]] IoResult<OwnerMap> read_owner_states(const std::filesystem::path& root,
                                                   std::string_view mod_id);

// True when the recorded file is a regular file with the recorded size and modification time.
// The content is never read.
[[nodiscard]] bool file_unchanged(const std::filesystem::path& root, const Rec& rec);

// "<root>/.lumaret/jobs/<id>" by plain joins (no link checks).
[[nodiscard]] std::filesystem::path job_dir(const std::filesystem::path& root,
                                            std::string_view mod_id);
// True when the job folder's job.json reads as a manifest equal to `manifest` in every field.
[[nodiscard]] bool job_matches(const std::filesystem::path& job_dir, const Manifest& manifest);
// "<job>/dl/<start>-<end>.part".
[[nodiscard]] std::filesystem::path part_path(const std::filesystem::path& job_dir,
                                              const ByteRange& range);
// "<job>/stage/<index>".
[[nodiscard]] std::filesystem::path stage_path(const std::filesystem::path& job_dir,
                                               std::size_t index);
// "<job>/tmp/<index>".
[[nodiscard]] std::filesystem::path tmp_path(const std::filesystem::path& job_dir,
                                             std::size_t index);

// Whether anything (file, folder, link) is at `path`; unreadable metadata counts as absent.
[[nodiscard]] bool something_at(const std::filesystem::path& path);

// The Preview as compact JSON with lower-camel-case keys ("downloadBytes"); conflicts are
// [path, owner] pairs.
[[nodiscard]] std::string write_preview(const Preview& preview);

}  // namespace lumaret
