/*
 * Keeps at most one downloaded update behind a mutex. It installs that update by taking it out,
 * then calling the installer, and also handles the start-in-tray marker and the two commands. An
 * idle install writes the marker before the installer runs, and the next start reads the marker
 * and deletes it. The exit path acts once, and only when an update is held.
 */
#include "updates/app_update.h"

#include "base/diag.h"
#include "base/file.h"
#include "json/value.h"
#include "updates/status.h"

namespace bv::updates {

namespace fs = std::filesystem;

AppUpdate::AppUpdate(fs::path app_data_dir, Installer installer)
    : app_data_dir(std::move(app_data_dir)), installer(std::move(installer)) {}

fs::path start_in_tray_marker_path(const fs::path& app_data_dir) {
  return app_data_dir / kStartInTrayMarker;
}

bool should_start_in_tray(const fs::path& app_data_dir, std::chrono::system_clock::time_point now) {
  // A relative path returns before the marker is looked at or removed.
  if (!app_data_dir.is_absolute()) return false;
  const fs::path marker = start_in_tray_marker_path(app_data_dir);
  bool fresh = false;
  std::error_code ec;
  const fs::file_time_type written = fs::last_write_time(marker, ec);
  if (!ec) {
    const auto modified = std::chrono::file_clock::to_sys(written);
    // A marker dated after `now` stays not fresh. Otherwise the whole seconds are compared: 599 s
    // old gives true, 600 s gives false.
    if (modified <= now) {
      fresh =
          std::chrono::duration_cast<std::chrono::seconds>(now - modified) < kStartInTrayLifetime;
    }
  }
  // Removal happens whether or not the marker was read; its error is ignored.
  fs::remove(marker, ec);
  return fresh;
}

std::optional<std::string> app_update_status(AppUpdate& app_update) {
  bv::MutexLock lock(app_update.mutex);
  if (!app_update.ready) return std::nullopt;
  return app_update.ready->version;
}

namespace {

// Creates the folder and its missing ancestors, then the empty marker (replacing an old one).
Result<void> write_marker(const fs::path& marker) { return write_file_atomic(marker, ""); }

void remove_marker(const fs::path& marker) {
  std::error_code ignored;
  fs::remove(marker, ignored);
}

}  // namespace

Result<void> install_ready_update(AppUpdate& app_update, InstallMode mode) {
  std::optional<ReadyUpdate> update;
  {
    bv::MutexLock lock(app_update.mutex);
    // The update is swapped out under the lock and the lock is released before installing. A
    // second caller therefore finds nothing.
    update.swap(app_update.ready);
  }
  if (!update) return fail(std::string(kNoUpdateReadyText), ErrorCode::not_found);
  // The update has already been taken out, so this failure loses it.
  if (!app_update.app_data_dir.is_absolute()) {
    return fail("the application data folder is not an absolute path", ErrorCode::invalid_input);
  }
  const fs::path marker = start_in_tray_marker_path(app_update.app_data_dir);
  // Only idle installs write the marker, so only their restarted program stays in the tray.
  if (mode == InstallMode::idle) {
    if (auto written = write_marker(marker); !written) return written;
  }
  diag("Installing Brivano Vesk {}.", server_text(update->version));
  // Every mode except `exit` asks the installer to restart the program.
  Result<void> installed = app_update.installer
                               ? app_update.installer(*update, mode != InstallMode::exit)
                               : fail("the app installer is not available", ErrorCode::unavailable);
  // The installer only returns when it did not take over; an installed program ends instead.
  if (installed) return installed;
  // Removal ignores errors, so this also holds when no marker was written.
  remove_marker(marker);
  return installed;
}

void install_on_exit(AppUpdate& app_update, const std::function<bool()>& system_shutting_down) {
  // Every call is counted, and only the first one continues.
  if (app_update.exit_calls_.fetch_add(1) != 0) return;
  {
    bv::MutexLock lock(app_update.mutex);
    // Presence is only checked here; install_ready_update takes the update out.
    if (!app_update.ready) return;
  }
  // Asked only when there is something to install: the answer comes over the system bus.
  if (system_shutting_down()) return;
  if (auto installed = install_ready_update(app_update, InstallMode::exit); !installed) {
    diag("Could not install the app update: {}", server_text(installed.error().text));
  }
}

Result<std::string> app_update_status_command(AppUpdate& app_update) {
  // The optional version string is serialized by json::write.
  return json::write(app_update_status(app_update));
}

Result<std::string> app_update_install_command(AppUpdate& app_update) {
  if (auto installed = install_ready_update(app_update, InstallMode::command); !installed) {
    return std::unexpected(installed.error());
  }
  // The JSON text "null" is the successful reply.
  return std::string("null");
}

}  // namespace bv::updates
