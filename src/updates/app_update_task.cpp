#include "updates/app_update_task.h"

#include "base/diag.h"

namespace bv::updates {

void run_app_update_task(AppUpdate& app_update, const AppUpdateTaskDeps& deps) {
  runtime::Clock& clock = *deps.clock;
  runtime::TimePoint next_check = clock.now() + kFirstAppUpdateCheck;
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
          bv::diag("Could not install the app update: {}", installed.error().text);
        }
      }
      continue;
    }
    if (clock.now() < next_check) continue;

    const runtime::TimePoint started = clock.now();
    auto result = deps.check_and_download();
    if (result && *result) {
      bv::diag("Downloaded Brivano Vesk {}; it installs when the app quits or the PC is idle.",
               (*result)->version);
      bv::MutexLock lock(app_update.mutex);
      app_update.ready = std::move(**result);
    } else if (!result) {
      bv::diag("Could not check for an app update: {}", result.error().text);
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
