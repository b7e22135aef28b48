// The program's entry: the launch configuration, the website checker, the shell's state and
// command routing, the application context (built on a thread with an 8 MiB stack), then the
// window event loop until the program is asked to exit.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>

#include "account/environment.h"
#include "base/diag.h"
#include "config/build_config.h"
#include "platform/desktop.h"
#include "platform/linux/gtk/gtk_app.h"
#include "platform/linux/gtk/gtk_folder_picker.h"
#include "platform/linux/gtk/gtk_message_dialog.h"
#include "shell/app/app.h"
#include "shell/app/bridge.h"
#include "shell/app/context.h"
#include "shell/app/test_hooks.h"
#include "shell/browser_handoff.h"
#include "shell/desktop_integration.h"
#include "shell/dev_window.h"
#include "shell/environment.h"
#include "shell/permissions.h"
#include "ui/embedded_assets.h"
#include "updates/app_update.h"
#include "updates/program_installer.h"

namespace {

using namespace bv;
using namespace bv::shell;
using namespace bv::shell::app;

[[noreturn]] void fatal(const std::string& message) {
  bv::diag("{}", message);
  std::exit(kFatalExitStatus);
}

std::string executable_path() {
  char buffer[4096];
  ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
}

// The program's icon images as files, smallest first: the tray and the window take files. They
// go to the cache folder and are written again only when they differ.
std::vector<std::string> write_program_icons(const std::string& app_id) {
  std::vector<std::pair<std::string, std::string>> images;
  for (const auto& asset : ui::icon_assets()) {
    auto bytes = ui::decompress(asset);
    if (!bytes) continue;
    images.emplace_back(std::string(asset.path.substr(1)), std::move(*bytes));
  }
  const std::string cache = platform::app_cache_dir(app_id);
  if (cache.empty() || images.empty()) return {};
  auto paths = write_icon_files(std::filesystem::path(cache) / "icons", images);
  if (!paths) {
    bv::diag("Could not write the program's icons: {}", paths.error().text);
    return {};
  }
  return std::move(*paths);
}

}  // namespace

int main(int argc, char** argv) {
  // The end-to-end test build's changes; none in the program that ships.
  const TestHooks test = test_hooks();

  // 1. The environment is read once, before any window exists; a bad value stops the program.
  std::optional<DesktopConfig> config = startup_config_or_report();
  if (!config) return kFatalExitStatus;

  // 2. The website checker.
  auto checker = make_connection_checker();
  if (!checker) fatal("failed to create connection checker");

  // 3-5. The shell's state and its command routing; the website's sign-in request goes to the
  // default browser.
  WebsiteHooks hooks;
  hooks.intercept_login = [](Shell& shell, std::uint64_t id, Environment environment,
                             const net::Url& url) {
    return intercept_browser_login(shell, id, environment, url, platform::open_in_browser);
  };
  hooks.open_in_browser = [](const std::string& url) { return platform::open_in_browser(url); };
  App app(std::move(*config), std::move(*checker), test.clock ? test.clock : runtime::real_clock(),
          std::move(hooks));
  app.argv.assign(argv, argv + argc);
  // An install that starts the program again ends this one with status 0 through the exit path,
  // on the main thread (the command that asked for it is answered first).
  app.app_update = std::make_unique<updates::AppUpdate>(
      platform::app_data_dir(build::kAppIdentifier),
      updates::program_installer(
          std::vector<std::string>(argv + std::min(argc, 1), argv + argc),
          [&app] { (void)app.runtime.main.post([] { platform::gtk::request_exit(0); }); }));
  install_shell_commands(app.invoke, app.shell, [&app] { app.toggle_dev_window(); });
  app.subsystems.folder_picker = platform::gtk::make_folder_picker(app.runtime.main);
  app.subsystems.installs.review_dialog = platform::gtk::make_confirm_dialog(app.runtime.main);
  if (test.folder_picker) {
    app.subsystems.folder_picker = test.folder_picker(std::move(app.subsystems.folder_picker));
  }
  if (test.review_dialog) {
    app.subsystems.installs.review_dialog =
        test.review_dialog(std::move(app.subsystems.installs.review_dialog));
  }
  std::function<std::optional<net::Url>(account::Environment)> api_base_url = account::api_base_url;
  if (test.adjust_api_base) test.adjust_api_base(api_base_url);
  install_library_commands(app.invoke, app.subsystems, app.runtime.blocking,
                           std::move(api_base_url));
  if (test.adjust_installs) test.adjust_installs(app.subsystems.installs);
  install_account_commands(app.invoke, app.subsystems, app.sign_in_host());
  install_update_commands(app.invoke, app.subsystems, *app.app_update);

  // 6. The application context, on a thread of its own with an 8 MiB stack.
  std::optional<Result<AppContext>> made;
  auto started = run_with_stack("bv-context", kContextStackSize, [&made]() noexcept {
    try {
      made = create_app_context();
    } catch (const std::exception& e) {
      made = fail(e.what(), ErrorCode::other);
    } catch (...) {
      made = fail("unknown failure", ErrorCode::other);
    }
  });
  if (!started) {
    fatal("could not create a thread with an 8 MiB stack for the application context: " +
          started.error().text);
  }
  if (!made || !*made) {
    bv::diag("the application context failed during its creation: {}",
             made ? std::string_view((*made).error().text) : std::string_view("no result"));
    return 101;
  }
  app.context = std::move(**made);
  app.icon_paths = write_program_icons(app.context.app_id);
  app.launcher = {app.context.app_id, kProductName, kDescription, executable_path(),
                  app.icon_paths.empty() ? std::string() : app.icon_paths.back()};
  install_platform_commands(app.invoke, app.views, app.launcher);

  // 7. The application: its per-user folders for website data (cookies and the pages' storage
  // persist across runs) and the own pages.
  platform::gtk::AppOptions options;
  options.app_id = app.context.app_id;
  options.data_dir = platform::app_data_dir(app.context.app_id);
  options.cache_dir = platform::app_cache_dir(app.context.app_id);
  options.assets = app.context.asset_provider();
  options.csp = app.context.csp;
  options.main_queue = &app.runtime.main;

  // 8. The event loop. On the first start the main window is created (hidden) and setup runs.
  platform::gtk::AppCallbacks callbacks;
  callbacks.on_start = [&app, &test](platform::WebShell& web, std::vector<std::string> args) {
    app.web = &web;
    app.links.record_start(args);
    app.views.attach(web, app.shell);
    platform::InvokeHandler bridge = make_bridge(app.invoke);
    web.set_invoke_handler(test.bridge ? test.bridge(std::move(bridge)) : std::move(bridge));
    // Closing the main window ends the program; the developer window's does not.
    web.set_window_destroyed_handler([](const std::string& label) {
      if (label == kMainLabel) platform::gtk::request_exit(0);
    });
    // A dead web process of an own page: the main window's page loads again (its poll brings the
    // connection back on screen); the developer window closes (F10 opens a fresh one).
    web.set_process_ended_handler([&web](const std::string& label, const std::string& reason) {
      bv::diag("The web process of {} ended: it {}.", label, reason);
      Result<void> done = label == kDevLabel ? web.close(label) : web.reload(label);
      if (!done) {
        bv::diag("Could not restore the {} window: {}", label, done.error().text);
      }
    });
    std::expected<void, SetupStop> ready;
    if (auto window = web.create_window(app.context.main_window); !window) {
      ready = std::unexpected(SetupStop{window.error().text});
    } else {
      ready = setup_app(app, web);
    }
    if (!ready) {
      // Start-up's one way out: every step's failure ends here.
      bv::diag("{}", ready.error().message());
      std::_Exit(kFatalExitStatus);
    }
    if (test.started) test.started(app, web);
  };
  callbacks.on_second_instance = [&app](std::vector<std::string> args, std::string cwd) {
    on_second_instance(app.link_targets(), app.links, args, cwd);
  };
  callbacks.on_exit = [&app] {
    // A downloaded self-update is installed first, while the program is still whole.
    // Not while the system shuts down or the session ends the program (SIGTERM): the install
    // could be cut off half-way.
    updates::install_on_exit(*app.app_update, [] {
      return platform::gtk::exit_requested_by_termination() || platform::system_shutting_down();
    });
    // The exit event: from here on no task reaches a window.
    app.views.detach();
    app.web = nullptr;
  };
  int status = platform::gtk::run_app(argc, argv, std::move(options), std::move(callbacks));
  app.web = nullptr;
  if (test.ended) test.ended(app);

  // Tasks may still wait on the network (a probe takes up to 8 s). Nothing they hold needs
  // saving, so the process ends without waiting for them.
  std::fflush(stdout);
  std::quick_exit(status);
}
