// The program's entry: the launch configuration, the website checker, the shell's state and
// command routing, the application context (built on a thread with an 8 MiB stack), then the
// window event loop until the program is asked to exit.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "platform/desktop.h"
#include "platform/linux/gtk/gtk_app.h"
#include "shell/app/app.h"
#include "shell/app/bridge.h"
#include "shell/app/context.h"
#include "shell/build_config.h"
#include "shell/environment.h"
#include "shell/permissions.h"
#ifdef BV_TEST_HOOKS
#include "shell/app/test_hooks.h"
#endif

namespace {

using namespace bv;
using namespace bv::shell;
using namespace bv::shell::app;

[[noreturn]] void fatal(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::exit(kFatalExitStatus);
}

std::string executable_path() {
  char buffer[4096];
  ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
}

std::shared_ptr<runtime::Clock> program_clock() {
#ifdef BV_TEST_HOOKS
  if (auto clock = test_clock()) return clock;
#endif
  return runtime::real_clock();
}

}  // namespace

int main(int argc, char** argv) {
  // 1. The environment is read once, before any window exists; a bad value stops the program.
  std::optional<DesktopConfig> config = startup_config_or_report();
  if (!config) return kFatalExitStatus;

  // 2. The website checker.
  auto checker = make_connection_checker();
  if (!checker) fatal("failed to create connection checker");

  // 3-5. The shell's state and its command routing. The browser sign-in hand-off is not wired
  // yet: no navigation is intercepted.
  WebsiteHooks hooks;
  hooks.open_in_browser = [](const std::string& url) { return platform::open_in_browser(url); };
  App app(std::move(*config), std::move(*checker), program_clock(), std::move(hooks));
  app.argv.assign(argv, argv + argc);
  install_shell_commands(app.invoke, app.shell, [&app] { app.toggle_dev_window(); });

  // 6. The application context, on a thread of its own with an 8 MiB stack.
  std::optional<Result<AppContext>> made;
  auto started = run_with_stack("bv-context", kContextStackSize, [&made]() noexcept {
    try {
      made = create_app_context();
    } catch (const std::exception& e) {
      made = fail(e.what());
    } catch (...) {
      made = fail("unknown failure");
    }
  });
  if (!started) {
    fatal("could not create a thread with an 8 MiB stack for the application context: " +
          started.error().text);
  }
  if (!made || !*made) {
    std::fprintf(stderr, "the application context failed during its creation: %s\n",
                 made ? (*made).error().text.c_str() : "no result");
    return 101;
  }
  app.context = std::move(**made);
  app.launcher = {app.context.app_id, kProductName, kDescription, executable_path(), ""};
  install_platform_commands(app.invoke, app.views, app.launcher);

  // 7. The application: its per-user folders for website data (cookies and the pages' storage
  // persist across runs) and the own pages.
  platform::gtk::AppOptions options;
  options.app_id = app.context.app_id;
  options.data_dir = platform::app_data_dir(app.context.app_id);
  options.cache_dir = platform::app_cache_dir(app.context.app_id);
  options.assets = app.context.asset_provider();
  options.csp = app.context.csp;

  // 8. The event loop. On the first start the main window is created (hidden) and setup runs.
  platform::gtk::AppCallbacks callbacks;
  callbacks.on_start = [&app](platform::WebShell& web, std::vector<std::string>) {
    app.views.attach(web, app.shell);
    web.set_invoke_handler(make_bridge(app.invoke));
    // Closing the main window ends the program; the developer window's does not.
    web.set_window_destroyed_handler([](const std::string& label) {
      if (label == kMainLabel) platform::gtk::request_exit(0);
    });
    Result<void> ready = web.create_window(app.context.main_window);
    if (ready) ready = setup_app(app, web);
    if (!ready) {
      std::fprintf(stderr, "Failed to setup app: %s\n", ready.error().text.c_str());
      std::fflush(stderr);
      std::_Exit(kFatalExitStatus);
    }
#ifdef BV_TEST_HOOKS
    start_test_hooks(app, web);
#endif
  };
  callbacks.on_exit = [&app] {
    // The exit event: from here on no task reaches a window.
    app.views.detach();
  };
  int status = platform::gtk::run_app(argc, argv, std::move(options), std::move(callbacks));

  // Tasks may still wait on the network (a probe takes up to 8 s). Nothing they hold needs
  // saving, so the process ends without waiting for them.
  std::fflush(stdout);
  std::fflush(stderr);
  std::quick_exit(status);
}
