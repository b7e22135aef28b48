#include "shell/setup.h"

#include <cstdio>

namespace bv::shell {
namespace {

Result<void> run(const std::function<Result<void>()>& step) {
  return step ? step() : Result<void>{};
}
void run(const std::function<void()>& step) {
  if (step) step();
}

}  // namespace

Result<void> run_setup(const SetupSteps& s) {
  if (auto moved = run(s.rename_startup_entry); !moved) {
    std::fprintf(stderr, "Could not rename the startup entry: %s\n", moved.error().text.c_str());
  }
  if (auto r = run(s.create_library); !r) return r;
  run(s.create_account);
  if (auto r = run(s.create_updater); !r) return r;
  run(s.start_updater_loop);
  run(s.start_app_update_task);
  if (auto r = run(s.build_tray); !r) return r;
  const bool in_tray = s.should_start_in_tray && s.should_start_in_tray();
  if (!in_tray) {
    if (auto r = run(s.show_main_window); !r) return r;
  }
  if (auto r = run(s.register_url_scheme); !r) return r;
  if (auto r = run(s.register_url_capabilities); !r) return r;
  run(s.listen_for_links);
  if (s.start_links) {
    auto links = s.start_links();
    if (!links) return fail(links.error().text);
    if (s.handle_deep_link) {
      for (const auto& link : *links) s.handle_deep_link(link);
    }
  }
  if (auto r = run(s.install_f10_hook); !r) return r;
  run(s.set_window_icon);
  if (s.dev_flag) run(s.open_dev_window);
  return {};
}

}  // namespace bv::shell
