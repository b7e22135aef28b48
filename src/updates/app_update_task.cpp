#include "updates/app_update_task.h"

#include "base/diag.h"
#include "updates/status.h"

namespace bv::updates {

void run_app_update_task(AppUpdate& app_update, const AppUpdateTaskDeps& deps) {
  runtime::Clock& clock = *deps.clock;
  runtime::TimePoint next_check = clock.now() + kFirstAppUpdateCheck;
  bool told_not_installable = false;
  bool told_packaged = false;
  bool told_no_signing_key = false;
  for (;;) {
    runtime::sleep_for(clock, kAppUpdateRound);
    if (deps.stop && deps.stop->load()) return;

    bool held = false;
    {
      bv::MutexLock lock(app_update.mutex);
      held = app_update.ready.has_value();
    }
    if (held) {
      if (deps.is_idle && deps.is_idle()) {
        if (auto installed = install_ready_update(app_update, InstallMode::idle); !installed) {
          diag("Could not install the app update: {}", server_text(installed.error().text));
        }
      }
      continue;
    }
    if (clock.now() < next_check) continue;

    const runtime::TimePoint started = clock.now();
    // The package manager replaces a packaged copy; a release of the program's own would only
    // fight it. Said once, as a fact rather than a failure.
    if (deps.updated_by_package && deps.updated_by_package()) {
      if (!told_packaged) {
        diag("{}", kUpdatedByPackageManagerText);
        told_packaged = true;
      }
      next_check = started + kAppUpdateAfterSuccess;
      continue;
    }
    // A copy that cannot replace its own file would download every release only to fail its
    // install: nothing is asked of the network, the schedule goes on, and the reason is told once.
    if (deps.can_install) {
      if (auto installable = deps.can_install(); !installable) {
        if (!told_not_installable) {
          diag("Not downloading app updates: {}", server_text(installable.error().text));
          told_not_installable = true;
        }
        next_check = started + kAppUpdateAfterSuccess;
        continue;
      }
    }
    auto result = deps.check_and_download();
    if (result && *result) {
      diag("Downloaded Brivano Vesk {}; it installs when the app quits or the PC is idle.",
           server_text((*result)->version));
      bv::MutexLock lock(app_update.mutex);
      app_update.ready = std::move(**result);
    } else if (!result) {
      // A build without a signing key can never check: that is said once a run, since nothing
      // changes until the program is built again. Every other failure is said each time.
      const bool lasting = result.error().text == kNoSigningKeyText;
      if (!lasting || !told_no_signing_key) {
        diag("Could not check for an app update: {}", server_text(result.error().text));
      }
      told_no_signing_key = told_no_signing_key || lasting;
    }
    next_check = started + (result ? kAppUpdateAfterSuccess : kAppUpdateAfterError);
  }
}

Result<std::optional<ReadyUpdate>> check_and_download(const SelfUpdater& updater) {
  auto release = updater.check();
  if (!release) return std::unexpected(release.error());
  if (!*release) return std::nullopt;
  auto bytes = updater.download(**release);
  if (!bytes) return std::unexpected(bytes.error());
  return ReadyUpdate{(*release)->version, std::move(*bytes)};
}

bool is_idle_for_update(const IdleFacts& facts) {
  if (!facts.main_window_visible) return false;
  auto visible = facts.main_window_visible();
  if (!visible || *visible) return false;
  if (!facts.input_idle_time) return false;
  auto idle = facts.input_idle_time();
  if (!idle || *idle < kIdleForUpdate) return false;
  if (!facts.game_running || facts.game_running(lumaret::BV_PROFILE) ||
      facts.game_running(lumaret::EVO_PROFILE)) {
    return false;
  }
  return !(facts.library_busy && facts.library_busy());
}

}  // namespace bv::updates
