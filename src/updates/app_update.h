#pragma once
// The self-update's managed state and what the shell calls of it: the start-in-tray decision at
// setup, the install of a downloaded update when the program exits, and the two commands.
//
// The state holds at most one downloaded, verified update. It is registered empty before the
// application runs; only the self-update task fills it, and every install takes it out first,
// so two installs never use the same update.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/thread_annotations.h"
#include "platform/desktop.h"

namespace bv::updates {

// An empty file in the application data folder: the program that an idle-time install starts
// again finds it fresh and stays in the tray. It counts for 600 s and is deleted at every start.
inline constexpr std::string_view kStartInTrayMarker = "start-in-tray";
inline constexpr std::chrono::seconds kStartInTrayLifetime{600};

inline constexpr std::string_view kNoUpdateReadyText = "No app update is ready.";

struct ReadyUpdate {
  std::string version;
  std::string bytes;  // the downloaded and verified installer
};

enum class InstallMode {
  exit,     // at program exit; the program is not started again
  command,  // asked for by the website; started again
  idle,     // the PC is idle; started again, in the tray
};

// Hands a downloaded update to its installer. On success the program ends (and is started again
// when `restart` is true), so it returns only with the failure.
using Installer = std::function<Result<void>(const ReadyUpdate& update, bool restart)>;

class AppUpdate {
 public:
  explicit AppUpdate(std::filesystem::path app_data_dir, Installer installer = {});
  AppUpdate(const AppUpdate&) = delete;
  AppUpdate& operator=(const AppUpdate&) = delete;

  // How often the shell called install_on_exit; the exit path must call it exactly once.
  [[nodiscard]] std::size_t install_on_exit_calls() const { return exit_calls_.load(); }

  const std::filesystem::path app_data_dir;
  const Installer installer;

  // Held only to look at, take or store the update, never during an install.
  bv::Mutex mutex;
  std::optional<ReadyUpdate> ready GUARDED_BY(mutex);

 private:
  friend void install_on_exit(AppUpdate&, const std::function<bool()>&);
  std::atomic<std::size_t> exit_calls_{0};
};

[[nodiscard]] std::filesystem::path start_in_tray_marker_path(
    const std::filesystem::path& app_data_dir);

// True when the marker in `app_data_dir` exists and its last modification is less than 600
// whole seconds before `now`; false when it is missing, older, or modified after `now`. The
// marker is deleted in every case (a failed deletion is ignored). A folder path that is empty or
// relative (the folder could not be resolved) gives false and touches nothing.
[[nodiscard]] bool should_start_in_tray(
    const std::filesystem::path& app_data_dir,
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// The `app_update_status` command: the version of the update that is ready, or none.
[[nodiscard]] std::optional<std::string> app_update_status(AppUpdate& app_update);

// Takes the ready update out and installs it: "No app update is ready." when none is held; for
// `idle` the start-in-tray marker is written first; "Installing Brivano Vesk {version}." goes to
// the standard error stream. When the installer returns, the marker is deleted and its failure
// is the result. After any failure the update is gone (the next check downloads it again).
[[nodiscard]] Result<void> install_ready_update(AppUpdate& app_update, InstallMode mode);

// The shell's exit event, on the main thread. Only the first call acts: it installs a ready
// update without restarting the program, unless none is held or the system is shutting down;
// a failure is the line "Could not install the app update: " and its text.
void install_on_exit(AppUpdate& app_update, const std::function<bool()>& system_shutting_down =
                                                platform::system_shutting_down);

// The two commands in the invoke handler's shape (JSON result text, or rejection text).
[[nodiscard]] Result<std::string> app_update_status_command(AppUpdate& app_update);
[[nodiscard]] Result<std::string> app_update_install_command(AppUpdate& app_update);

}  // namespace bv::updates
