/*
 * Runs the start-up steps in a fixed order and skips any step left empty. The first required step
 * that fails ends start-up with a SetupStop carrying its error text. Two run overloads treat an
 * empty step as success, so optional steps need no separate checks. Steps that return nothing, and
 * the startup-entry rename, never stop start-up.
 */
#include "shell/setup.h"

#include "base/diag.h"
#include "shell/tray_menu.h"

namespace bv::shell {
namespace {

Result<void> run(const std::function<Result<void>()>& step) {
  return step ? step() : Result<void>{};
}
void run(const std::function<void()>& step) {
  if (step) step();
}

}  // namespace

std::expected<void, SetupStop> run_setup(const SetupSteps& s) {
  // bare is true only for the account step, whose message is then printed without
  // kSetupFailedPrefix.
  auto stop = [](const Error& e, bool bare = false) {
    return std::unexpected(SetupStop{e.text, bare});
  };
  // A rename failure is only logged, and start-up goes on.
  if (auto moved = run(s.rename_startup_entry); !moved) {
    bv::diag("Could not rename the startup entry: {}", moved.error().text);
  }
  if (auto r = run(s.create_library); !r) return stop(r.error());
  if (auto r = run(s.create_account); !r) return stop(r.error(), true);
  if (auto r = run(s.create_updater); !r) return stop(r.error());
  run(s.start_updater_loop);
  run(s.start_app_update_task);
  if (auto r = run(s.build_tray); !r) return stop(r.error());
  // With no should_start_in_tray given, the start is not in the tray, and the main window is
  // shown.
  const bool in_tray = s.should_start_in_tray && s.should_start_in_tray();
  if (!in_tray) {
    if (auto r = run(s.show_main_window); !r) return stop(r.error());
  } else if (s.status_area_present && !s.status_area_present()) {
    // Kept out of sight only where the tray icon can bring it back.
    bv::diag("{}", kNoStatusAreaAtStart);
    // In the tray, the window stays hidden when the status area is present or the check is unset.
    // Only a known missing status area shows it minimised.
    if (auto r = run(s.show_main_window_minimised); !r) return stop(r.error());
  }
  if (auto r = run(s.register_url_scheme); !r) return stop(r.error());
  if (auto r = run(s.register_url_capabilities); !r) return stop(r.error());
  run(s.listen_for_links);
  // A start_links failure is fatal. The links it returns are handed over one by one, in order,
  // only when handle_deep_link is set.
  if (s.start_links) {
    auto links = s.start_links();
    if (!links) return stop(links.error());
    if (s.handle_deep_link) {
      for (const auto& link : *links) s.handle_deep_link(link);
    }
  }
  if (auto r = run(s.install_f10_hook); !r) return stop(r.error());
  run(s.set_window_icon);
  // The dev window opens only when dev_flag is set, as the last step.
  if (s.dev_flag) run(s.open_dev_window);
  return {};
}

}  // namespace bv::shell
