#pragma once
// The self-update task: a long-lived task of the runtime that checks for a newer release on its
// schedule, keeps a downloaded one in AppUpdate, and installs it when the PC is idle.
//
// Schedule, all on the injected clock: the task sleeps 60 s after each round's work; the first
// check is due 120 s after the task starts (so it happens on the second round), the next one
// 21,600 s after the start of a check that succeeded (nothing newer, or a finished download) and
// 1,800 s after the start of one that failed. While a downloaded update waits, nothing is
// checked; each round installs it instead when the PC is idle. A check at which the program file
// cannot be replaced, or at which the system's package manager updates this copy, asks nothing
// and counts as one that found nothing newer.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "base/result.h"
#include "lumaret/profiles.h"
#include "runtime/clock.h"
#include "updates/app_update.h"
#include "updates/self_updater.h"

namespace bv::updates {

inline constexpr std::chrono::seconds kAppUpdateRound{60};
inline constexpr std::chrono::seconds kFirstAppUpdateCheck{120};
inline constexpr std::chrono::seconds kAppUpdateAfterSuccess{21600};
inline constexpr std::chrono::seconds kAppUpdateAfterError{1800};
inline constexpr std::chrono::milliseconds kIdleForUpdate{900000};

// Said once a run by a copy that the system's package manager installed: that copy's updates are
// the package manager's, not a failure of the program's own.
inline constexpr std::string_view kUpdatedByPackageManagerText =
    "This copy of Brivano Vesk is updated by the system's package manager.";

struct AppUpdateTaskDeps {
  std::shared_ptr<runtime::Clock> clock;
  // One check with its download: the verified update, none when there is nothing newer, or the
  // error of any step.
  std::function<Result<std::optional<ReadyUpdate>>()> check_and_download;
  std::function<bool()> is_idle;
  // Whether an install could replace the program file, asked at each check before anything is
  // downloaded; its error is the reason given (once a run). Empty: always.
  std::function<Result<void>()> can_install;
  // Whether the system's package manager installed this copy, asked at each check before
  // `can_install`. Empty: never.
  std::function<bool()> updated_by_package;
  // Tests only: the task returns after the round in which this becomes true.
  const std::atomic<bool>* stop = nullptr;
};

// Never returns (unless deps.stop is set). Writes its outcomes to the standard error stream.
void run_app_update_task(AppUpdate& app_update, const AppUpdateTaskDeps& deps);

// The check and download of `updater` as the task calls it.
[[nodiscard]] Result<std::optional<ReadyUpdate>> check_and_download(const SelfUpdater& updater);

// What the idle rule looks at, each asked only when the ones before it held.
struct IdleFacts {
  // Whether the main window is visible; an error when it does not exist or cannot be read.
  std::function<Result<bool>()> main_window_visible;
  // The time since the user's last input, none when it cannot be told.
  std::function<std::optional<std::chrono::milliseconds>()> input_idle_time;
  std::function<bool(const lumaret::GameProfile&)> game_running;
  std::function<bool()> library_busy;  // empty: no library, not busy
};

// True only when the main window is hidden, there was no input for 900 s, neither simulator
// runs and the library runs no job. Anything that cannot be told counts as not idle.
[[nodiscard]] bool is_idle_for_update(const IdleFacts& facts);

}  // namespace bv::updates
