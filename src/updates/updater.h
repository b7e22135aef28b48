#pragma once
// The background updates' managed state: the status record, kept in part across runs in
// updater.json in the application data folder, and the run-now notifier that wakes the update
// loop before its timer runs out.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "account/updater_error.h"
#include "base/result.h"
#include "base/thread_annotations.h"
#include "runtime/notify.h"
#include "updates/status.h"

namespace bv::account {
class Account;
}

namespace bv::updates {

inline constexpr std::string_view kStatusFile = "updater.json";
// A status with every result of a large library stays far below this; a larger file is not ours
// and counts as unreadable.
inline constexpr std::size_t kMaxStatusBytes = 8 * 1024 * 1024;

class Updater {
 public:
  // Reads updater.json in `app_data_dir`. A missing, unreadable or invalid file gives the
  // default status, silently, and is neither created nor repaired. Fails only when
  // `app_data_dir` is not an absolute path.
  [[nodiscard]] static Result<std::unique_ptr<Updater>> create(
      const std::filesystem::path& app_data_dir);

  Updater(std::filesystem::path status_path, Status status);
  Updater(const Updater&) = delete;
  Updater& operator=(const Updater&) = delete;

  // True when updates are switched off or suspended by an account refusal.
  [[nodiscard]] bool should_skip() EXCLUDES(status_mutex);

  // Writes the whole status to updater.json (through a new temporary file and a rename). The caller
  // holds `status_mutex`. A failure is one line on the standard error stream,
  // "Could not save the background update status: " and the system text; the in-memory status
  // is not changed by it.
  void save_status() REQUIRES(status_mutex);

  // Ends a pass that did its work: `running` false, `lastRun` now, the pass's results, its error
  // text as `lastError` (an account refusal also suspends later passes), and the file saved.
  // Returns the delay until the next pass. Never fails.
  [[nodiscard]] std::chrono::milliseconds finish_pass(
      const std::optional<account::UpdaterError>& error, std::vector<ModResult> results)
      EXCLUDES(status_mutex);

  // Now in Unix milliseconds on the wall clock; 0 before 1970.
  [[nodiscard]] std::uint64_t now_unix_ms() const;

  const std::filesystem::path status_path;

  // The wall clock of `lastRun` and `nextRun`. Tests set it before anything runs.
  std::function<std::chrono::system_clock::time_point()> wall_clock = [] {
    return std::chrono::system_clock::now();
  };

  // A plain mutex, held for in-memory reads and writes and for the file write of save_status;
  // never across a wait, a request, the listing or an install.
  bv::Mutex status_mutex;
  Status status GUARDED_BY(status_mutex);

  // Wakes the update loop; keeps a single wake-up while nobody waits.
  runtime::Notify run_now;
};

// The `updater_status` command: a copy of the status whose `accountError` is the account's
// current sign-in error. The two locks are never held together.
[[nodiscard]] Status updater_status(Updater& updater, const account::Account& account);

// The `updater_set_enabled` command: sets the switch, saves the status and, when switching on,
// wakes the loop. Never fails.
void updater_set_enabled(Updater& updater, bool enabled);

// The `updater_run_now` command: rejected with the suspension text while updates are
// suspended; otherwise wakes the loop (whether updates are on is the pass's concern).
[[nodiscard]] Result<void> updater_run_now(Updater& updater);

// The same three commands in the invoke handler's shape: the JSON result text ("null" for
// none) or the rejection text.
[[nodiscard]] Result<std::string> updater_status_command(Updater& updater,
                                                         const account::Account& account);
[[nodiscard]] Result<std::string> updater_set_enabled_command(Updater& updater, bool enabled);
[[nodiscard]] Result<std::string> updater_run_now_command(Updater& updater);

}  // namespace bv::updates
