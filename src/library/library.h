#pragma once
// The game library's state: the game folder ("root") of each simulator and the install jobs.
//
// Lock order: whenever both are held, `roots_mutex` is taken before `jobs_mutex`.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.h"
#include "library/simulator.h"

namespace bv::library {

inline constexpr std::string_view kGameFoldersFile = "game-folders.json";
// game-folders.json holds at most two short paths; anything larger is not ours.
inline constexpr std::size_t kMaxGameFoldersBytes = 1024 * 1024;

using Roots = std::map<Simulator, std::filesystem::path>;

// One install job, kept in memory only.
struct LibraryJob {
  Simulator simulator = Simulator::bv;
  std::string mod_id;
  std::string file_id;
  std::string phase;  // "downloading", "installing", "complete", "paused", "failed"
  std::uint64_t bytes_done = 0;
  std::uint64_t bytes_total = 0;
  std::optional<std::string> error;
  std::optional<std::string> error_code;  // "urlExpired" or "sync"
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
  //  - a missing file (or folder) gives no stored roots;
  //  - a file that cannot be read otherwise, or whose text is not one JSON object with "BV" or
  //    "BV_EVO" keys and string values, fails with the system's or the JSON reader's text;
  //  - of a repeated key the last one counts; a stored "BV_EVO" is dropped (that folder is
  //    detected anew in every run), and so, quietly, is a root that fails check_game_folder.
  // The file is never written here.
  [[nodiscard]] static Result<std::unique_ptr<Library>> create(
      const std::filesystem::path& app_data_dir);

  Library(std::filesystem::path config_path, Roots roots);
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;

  // True when any job's blocking task is still running.
  [[nodiscard]] bool is_busy();

  const std::filesystem::path config_path;  // game-folders.json

  std::mutex roots_mutex;
  Roots roots;  // behind roots_mutex

  std::mutex jobs_mutex;
  std::map<JobKey, LibraryJob> jobs;  // behind jobs_mutex
};

// Reads the text of game-folders.json: one JSON object keyed by simulator wire values with
// folder paths as string values; a repeated key replaces the earlier value. Failures carry the
// JSON reader's text with its line and column.
[[nodiscard]] Result<Roots> parse_game_folders(std::string_view text);

}  // namespace bv::library
