#pragma once
// The game library's state: the game folder ("root") of each simulator and the install jobs,
// and the operations on the roots: detection, validation, the separation of the two simulators'
// folders, and the queries `game_folder` and `is_busy`.
#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.h"
#include "base/thread_annotations.h"
#include "json/json.h"
#include "library/simulator.h"
#include "library/steam.h"
#include "lumaret/status.h"

namespace bv::library {

inline constexpr std::string_view kGameFoldersFile = "game-folders.json";
// A damaged game-folders.json is kept under its name with this appended (and ".2", ".3" and so
// on when earlier copies are there).
inline constexpr std::string_view kDamagedSuffix = ".damaged";
// game-folders.json holds at most two short paths; anything larger is not ours.
inline constexpr std::size_t kMaxGameFoldersBytes = 1024 * 1024;

inline constexpr std::string_view kChooseFolderFirstText = "Choose a game folder first.";
inline constexpr std::string_view kSelectBvFolderText =
    "Select the Brivano Velta installation folder containing bvs.exe and content.";
inline constexpr std::string_view kSeparateFoldersText = "Choose separate folders for each game.";
inline constexpr std::string_view kStartEvoOnceText =
    "Start EVO once through Steam, then try again: its Saved Games folder does not exist yet.";
inline constexpr std::string_view kInvalidUtf8PathText = "path contains invalid UTF-8 characters";
inline constexpr std::string_view kNonUtf8FolderText =
    "The folder's path is not valid UTF-8, so it cannot be used. Rename the folder or choose "
    "another.";

using Roots = std::map<Simulator, std::filesystem::path>;

// Where an install job stands; the enumerators follow the order of their JSON words below.
enum class JobPhase { downloading, installing, complete, paused, failed };
// Why a failed job failed: its download ticket expired ("urlExpired", the website asks for a new
// one), or anything else ("sync").
enum class JobErrorCode { url_expired, sync };

// One install job, kept in memory only.
struct LibraryJob {
  Simulator simulator = Simulator::bv;
  std::string mod_id;
  std::string file_id;
  JobPhase phase = JobPhase::downloading;
  std::uint64_t bytes_done = 0;
  std::uint64_t bytes_total = 0;
  std::optional<std::string> error;
  std::optional<JobErrorCode> error_code;
  // Shared with the running install, which stops at the next piece once it is set.
  std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);
  bool discard = false;
  // The job's blocking task has not yet recorded its outcome.
  bool running = false;
};

using JobKey = std::pair<Simulator, std::string>;  // (simulator, mod id)

class Library {
 public:
  // Builds the state from game-folders.json in `app_data_dir`:
  //  - a missing file (or folder) gives no stored roots; a link there is read through;
  //  - a damaged file (not a regular file, a loop of links or a chain of too many, larger than
  //    kMaxGameFoldersBytes, or not one JSON object with "BV" or "BV_EVO" keys and string values)
  //    is moved aside (move_aside with kDamagedSuffix: an earlier copy is never replaced, and a
  //    link is moved as the link), one diagnostic line says so, and there are no stored roots;
  //    one that cannot be moved stays where it is, unread, and a line says that instead;
  //  - a file that cannot be read for another reason fails with the system's text;
  //  - of a repeated key the last one counts; a stored "BV_EVO" is dropped (that folder is
  //    detected anew in every run), and so, quietly, is a root that fails check_game_folder.
  // The file is never written here; a damaged one is only moved.
  [[nodiscard]] static Result<std::unique_ptr<Library>> create(
      const std::filesystem::path& app_data_dir, SteamSettings steam = {});

  Library(std::filesystem::path config_path, Roots roots, SteamSettings steam = {});
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;

  // True when any job's blocking task is still running.
  [[nodiscard]] bool is_busy() EXCLUDES(jobs_mutex);

  const std::filesystem::path config_path;  // game-folders.json
  const SteamSettings steam;

  // Whenever both are held, roots_mutex is taken first.
  Mutex roots_mutex;
  Roots roots GUARDED_BY(roots_mutex);
  // The folders that detection skipped for a path that is not valid UTF-8 (each is reported once).
  std::set<std::filesystem::path> skipped_folders GUARDED_BY(roots_mutex);

  Mutex jobs_mutex ACQUIRED_AFTER(roots_mutex);
  std::map<JobKey, LibraryJob> jobs GUARDED_BY(jobs_mutex);

  // What the listings read of each game folder's records, kept from one listing to the next.
  // Taken by no other lock's holder.
  Mutex record_caches_mutex;
  std::map<std::filesystem::path, lumaret::RecordCache> record_caches
      GUARDED_BY(record_caches_mutex);
};

// A game folder's record cache, taken out of the library for one scan and put back when the scan
// ends: a scan of the same folder that runs meanwhile starts with an empty cache instead of
// waiting, and the cache that is put back last is the one kept.
class BorrowedRecordCache {
 public:
  BorrowedRecordCache(Library& library, std::filesystem::path folder)
      EXCLUDES(library.record_caches_mutex);
  ~BorrowedRecordCache();
  BorrowedRecordCache(const BorrowedRecordCache&) = delete;
  BorrowedRecordCache& operator=(const BorrowedRecordCache&) = delete;

  [[nodiscard]] lumaret::RecordCache* get() { return &cache_; }

 private:
  Library& library_;
  std::filesystem::path folder_;
  lumaret::RecordCache cache_;
};

// Reads the text of game-folders.json: one JSON object keyed by simulator wire values with
// folder paths as string values; a repeated key replaces the earlier value. Failures carry the
// JSON reader's text with its line and column.
[[nodiscard]] Result<Roots> parse_game_folders(std::string_view text);

// A folder path as a JSON string; a path that is not valid UTF-8 fails with kInvalidUtf8PathText.
[[nodiscard]] Result<std::string> path_json(const std::filesystem::path& path);

// The compact JSON object of a roots map, keys in map order. A path that is not valid UTF-8
// fails with kInvalidUtf8PathText.
[[nodiscard]] Result<std::string> roots_json(const Roots& roots);

// Writes game-folders.json with the first simulator's folder alone (the second simulator's is
// never stored), atomically and durably: a crash leaves the old file or the new one, complete.
// A link at its name is written through and stays.
[[nodiscard]] Result<void> store_game_folders(const Library& library,
                                              const std::filesystem::path& bv_root);

// The second simulator's Saved Games folder, inside its Proton prefix in one of the Steam
// libraries; kStartEvoOnceText (ErrorCode::not_found) while that folder does not exist.
[[nodiscard]] Result<std::filesystem::path> saved_games_folder(const Library& library);

// The text for a simulator without a root: kStartEvoOnceText for the second simulator, whose
// folder only detection gives, else kChooseFolderFirstText.
[[nodiscard]] std::string_view missing_root_text(Simulator simulator);

// The canonical form of a folder that holds the file "bvs.exe" and the folder "content" (links
// followed), else kSelectBvFolderText; a failed canonicalisation gives its system text.
[[nodiscard]] Result<std::filesystem::path> validate_bv_folder(
    const std::filesystem::path& candidate);

// Prepares the second simulator's mods folder "BVE/mods" below `saved_games` (creating it) and
// returns its canonical form, after the link checks on the way and below its ".lumaret" and the
// separation from the first simulator's root in `roots`.
[[nodiscard]] Result<std::filesystem::path> validate_evo_folder(
    const std::filesystem::path& saved_games, const Roots& roots);

// Fails with kSeparateFoldersText when `candidate` for `simulator` is, contains or lies inside
// the folder of the other simulator in `roots` (the second simulator's folder counts as the
// folder above "mods"), compared piece by piece after full Unicode lower-casing.
[[nodiscard]] Result<void> check_separate_folders(const Roots& roots, Simulator simulator,
                                                  const std::filesystem::path& candidate);

// Fills in the roots that are missing, holding the roots lock throughout: the second
// simulator's mods folder (detect_evo_folder), then the first simulator's Steam folder when one
// is found (none found is no error). A folder whose path is not valid UTF-8, which the listing
// could not name, is skipped with one diagnostic line (the first time).
[[nodiscard]] Result<void> detect_game_folders(Library& library) EXCLUDES(library.roots_mutex);

// The second simulator's part of detection, looked at again in every call for as long as its
// root is missing or no longer passes check_game_folder: with its Saved Games folder, the root
// becomes validate_evo_folder's result (an error there is the error); without one there is no
// root, and that is no error. Used by detection and before every install.
[[nodiscard]] Result<void> detect_evo_folder(Library& library) REQUIRES(library.roots_mutex);

// The simulator's root, still in place and without links on the way to its ".lumaret";
// missing_root_text when it has none.
[[nodiscard]] Result<std::filesystem::path> game_folder(Library& library, Simulator simulator)
    EXCLUDES(library.roots_mutex);

}  // namespace bv::library

template <>
struct bv::json::Enum<bv::library::JobPhase> {
  static constexpr std::array<std::string_view, 5> words = {"downloading", "installing", "complete",
                                                            "paused", "failed"};
};

template <>
struct bv::json::Enum<bv::library::JobErrorCode> {
  static constexpr std::array<std::string_view, 2> words = {"urlExpired", "sync"};
};
