#include "shell/app/startup.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <functional>
#include <optional>
#include <stdexcept>
#include <utility>

#include "account/environment.h"
#include "base/diag.h"
#include "config/build_config.h"
#include "platform/desktop.h"
#include "platform/linux/gtk/gtk_folder_picker.h"
#include "platform/linux/gtk/gtk_message_dialog.h"
#include "platform/linux/watchdog.h"
#include "shell/app/bridge.h"
#include "shell/app/context.h"
#include "shell/browser_handoff.h"
#include "shell/desktop_integration.h"
#include "shell/dev_window.h"
#include "shell/environment.h"
#include "ui/embedded_assets.h"
#include "updates/app_update.h"
#include "updates/program_installer.h"

namespace bv::shell::app {
namespace {

std::string executable_path() {
  char buffer[4096];
  ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
}

// The program's icon images as files, smallest first: the window and the launcher take PNG files.
// They go to the cache folder and are written again only when they differ; the same images, and
// the scalable drawing, go there once more as an icon theme under the program's identifier, for
// the tray icon, which the status area draws at the size it needs.
void write_program_icons(App& app) {
  const std::string& app_id = app.context.app_id;
  std::vector<std::pair<std::string, std::string>> images;
  std::vector<std::pair<std::string, std::string>> theme;
  for (const auto& asset : ui::icon_assets()) {
    auto bytes = ui::decompress(asset);
    if (!bytes) continue;
    const std::string name(asset.path.substr(1));
    const auto dot = name.rfind('.');
    const std::string size = name.substr(0, dot);
    if (name.ends_with(".svg")) {
      theme.emplace_back("hicolor/scalable/apps/" + app_id + ".svg", std::move(*bytes));
      continue;
    }
    if (size.find('@') == std::string::npos) {
      theme.emplace_back("hicolor/" + size + "/apps/" + app_id + ".png", *bytes);
    }
    images.emplace_back(name, std::move(*bytes));
  }
  const std::string cache = platform::app_cache_dir(app_id);
  if (cache.empty() || images.empty()) return;
  const auto dir = std::filesystem::path(cache) / "icons";
  auto paths = write_icon_files(dir, images);
  if (!paths) {
    bv::diag("Could not write the program's icons: {}", paths.error().text);
    return;
  }
  app.icon_paths = std::move(*paths);
  if (auto themed = write_icon_files(dir, theme); !themed) {
    bv::diag("Could not write the program's icons: {}", themed.error().text);
    return;
  }
  app.icon_theme_dir = dir.string();
}

}  // namespace

void fatal(const std::string& message) {
  bv::diag("{}", message);
  std::exit(kFatalExitStatus);
}

WebsiteHooks browser_hooks() {
  WebsiteHooks hooks;
  hooks.intercept_login = [](Shell& shell, std::uint64_t id, Environment environment,
                             const net::Url& url) {
    return intercept_browser_login(shell, id, environment, url, platform::open_in_browser);
  };
  hooks.open_in_browser = [](const std::string& url) { return platform::open_in_browser(url); };
  return hooks;
}

void create_app_update(App& app) {
  const auto& argv = app.argv;
  app.app_update = std::make_unique<updates::AppUpdate>(
      platform::app_data_dir(build::kAppIdentifier),
      updates::program_installer(
          app.program_file,
          std::vector<std::string>(argv.begin() + std::min<std::ptrdiff_t>(argv.size(), 1),
                                   argv.end()),
          [&app] { (void)app.runtime.main.post([] { platform::gtk::request_exit(0); }); }));
}

void create_context(App& app) {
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
    std::exit(101);
  }
  app.context = std::move(**made);
  write_program_icons(app);
  app.launcher = {app.context.app_id, kProductName, kDescription, executable_path(),
                  app.icon_paths.empty() ? std::string() : app.icon_paths.back()};
}

void wire_commands(App& app) {
  const TestHooks& test = app.test;
  SubsystemStates& states = app.subsystems;
  // The dialogs belong to the main window.
  const auto main_window =
      platform::gtk::dialog_parent([&app] { return app.web; }, std::string(kMainLabel));
  states.folder_picker = platform::gtk::make_folder_picker(app.runtime.main, main_window);
  states.installs.review_dialog = platform::gtk::make_confirm_dialog(app.runtime.main, main_window);
  if (test.folder_picker)
    states.folder_picker = test.folder_picker(std::move(states.folder_picker));
  if (test.review_dialog) {
    states.installs.review_dialog = test.review_dialog(std::move(states.installs.review_dialog));
  }
  std::function<std::optional<net::Url>(account::Environment)> api_base_url = account::api_base_url;
  if (test.adjust_api_base) test.adjust_api_base(api_base_url);
  try {
    install_commands(
        app.invoke,
        {.shell = app.shell,
         .toggle_dev_window = [&app] { app.toggle_dev_window(); },
         .subsystems = states,
         .blocking = app.runtime.blocking,
         .api_base_url = std::move(api_base_url),
         .sign_in = app.sign_in_host(),
         .app_update = *app.app_update,
         .views = app.views,
         .launcher = app.launcher,
         .status_area_present = [&app] { return app.tray && app.tray->status_area_present(); }});
  } catch (const std::logic_error& e) {
    fatal(e.what());
  }
  if (test.adjust_installs) test.adjust_installs(states.installs);
}

platform::gtk::AppOptions app_options(App& app) {
  platform::gtk::AppOptions options;
  options.app_id = app.context.app_id;
  options.data_dir = platform::app_data_dir(app.context.app_id);
  options.cache_dir = platform::app_cache_dir(app.context.app_id);
  options.assets = app.context.asset_provider();
  options.csp = app.context.csp;
  options.main_queue = &app.runtime.main;
  return options;
}

platform::gtk::AppCallbacks app_callbacks(App& app) {
  platform::gtk::AppCallbacks callbacks;
  callbacks.on_start = [&app](platform::WebShell& web, std::vector<std::string> args) {
    app.web = &web;
    app.links.record_start(args);
    app.views.attach(web, app.shell);
    platform::InvokeHandler bridge = make_bridge(app.invoke);
    // The main window's page calls in as soon as it runs, whether it shows the loading screen or
    // the problem screen: the start is over. Its first call asks for the settings that it then
    // connects with: the website's answer is on its way while the page gets them.
    bridge = [inner = std::move(bridge), &app, first = true](platform::Invocation call,
                                                             platform::Reply reply) mutable {
      if (call.label == kMainLabel) {
        platform::start_finished();
        if (std::exchange(first, false)) probe_ahead(app.shell, app.runtime.blocking);
      }
      inner(std::move(call), std::move(reply));
    };
    web.set_invoke_handler(app.test.bridge ? app.test.bridge(std::move(bridge))
                                           : std::move(bridge));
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
    // A start in the tray is over with its setup: the hidden window's page may not run for a
    // long time, and a hold hours later is not the start's.
    if (auto visible = web.is_window_visible(kMainLabel); visible && !*visible) {
      platform::start_finished();
    }
    if (app.test.started) app.test.started(app, web);
  };
  callbacks.on_second_instance = [&app](std::vector<std::string> args, std::string cwd,
                                        std::string activation_token) {
    if (app.test.second_start) app.test.second_start(activation_token);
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
  return callbacks;
}

}  // namespace bv::shell::app
