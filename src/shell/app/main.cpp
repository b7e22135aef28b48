// The program's entry: what the command line asks (usage and version need no display), the
// launch configuration, the website checker, the shell's state and command routing, the
// application context (built on a thread with an 8 MiB stack), then the window event loop until
// the program is asked to exit.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "base/diag.h"
#include "config/build_config.h"
#include "platform/linux/accessibility_bus.h"
#include "platform/linux/gtk/gtk_app.h"
#include "platform/linux/user_files.h"
#include "platform/linux/watchdog.h"
#include "shell/app/app.h"
#include "shell/app/context.h"
#include "shell/app/startup.h"
#include "shell/app/test_hooks.h"
#include "shell/command_line.h"
#include "shell/environment.h"

int main(int argc, char** argv) {
  using namespace bv::shell;
  using namespace bv::shell::app;

  // Before the toolkit and the single-instance guard: --help and --version answer here, with no
  // display and without reaching a running copy; an option the program does not know stops it.
  const std::vector<std::string> args(argv + std::min(argc, 1), argv + argc);
  switch (const CommandLine line = read_command_line(args); line.action) {
    case CommandLineAction::help:
      std::fputs(help_text(kProductName, bv::build::kVersion).c_str(), stdout);
      return std::fflush(stdout) == 0 ? 0 : kFatalExitStatus;
    case CommandLineAction::version:
      std::fputs(version_text(kProductName, bv::build::kVersion).c_str(), stdout);
      return std::fflush(stdout) == 0 ? 0 : kFatalExitStatus;
    case CommandLineAction::usage_error:
      report_usage_error(line.unknown);
      return kUsageExitStatus;
    case CommandLineAction::start:
      break;
  }

  // The program's name on the desktop before anything of the toolkit can take the file's.
  bv::platform::gtk::set_program_identity(bv::build::kAppIdentifier);

  // Whatever holds the start from here on ends it within seconds, named; SIGTERM always ends it.
  TestHooks test = test_hooks();
  bv::platform::WatchdogOptions watch{.product = kProductName, .status = kFatalExitStatus};
  if (test.start_held_for) watch.held_for = *test.start_held_for;
  bv::platform::watch_start(std::move(watch));

  // 1. The environment is read once, before any window exists; a bad value stops the program.
  std::optional<DesktopConfig> config = startup_config_or_report();
  if (!config) return kFatalExitStatus;

  // The toolkit opens some of the user's files by name as it starts: one that would hold the
  // open (a pipe) stops the start at once, named, instead of freezing it. Before anything is
  // asked of the session's services: the accessibility bus's launcher, started on demand, reads
  // some of the same files.
  if (auto files = bv::platform::check_user_files(bv::platform::toolkit_files()); !files) {
    fatal("failed to build Brivano Vesk: " + files.error().text);
  }
  // The accessibility bus is asked for its address while the start goes on (see
  // accessibility_bus.h); the answer is handed to the toolkit before it starts.
  bv::platform::AccessibilityBusQuestion accessibility;

  // 2. The website checker.
  auto checker = make_connection_checker();
  if (!checker) fatal("failed to create connection checker");

  // 3-5. The shell's state, the self-update's slot, then the application context and every
  // command's body.
  App app(std::move(*config), std::move(*checker), browser_hooks(), std::move(test));
  app.argv.assign(argv, argv + argc);
  create_app_update(app);
  create_context(app);
  wire_commands(app);

  // 6. The event loop. On the first start the main window is created (hidden) and setup runs.
  if (auto line = accessibility.hand_over()) bv::diag("{}", *line);
  int status = bv::platform::gtk::run_app(argc, argv, app_options(app), app_callbacks(app));
  app.web = nullptr;
  if (app.test.ended) app.test.ended(app);

  // Tasks may still wait on the network (a probe takes up to 8 s). Nothing they hold needs
  // saving, so the process ends without waiting for them.
  std::fflush(stdout);
  std::quick_exit(status);
}
