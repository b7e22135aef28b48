/*
 * Wires App to the rest of the program: the developer window toggle, link targets and the sign-in
 * host, each of which reaches the web shell through app.web or views. setup_app packs every
 * start-up step into a SetupSteps of closures over app and web, and run_setup runs them. Two of
 * those steps start background tasks: the self-update task, whose idle check asks the main thread
 * whether the main window is visible, and the updater loop, which works on the library, account
 * and updater states that setup created.
 */
#include <algorithm>
#include <chrono>
#include <future>

#include "config/build_config.h"
#include "library/background_installs.h"
#include "lumaret/running.h"
#include "platform/linux/gtk/gtk_app.h"
#include "platform/program.h"
#include "shell/app/app.h"
#include "shell/desktop_integration.h"
#include "shell/dev_window.h"
#include "shell/setup.h"
#include "shell/tray_menu.h"
#include "updates/app_update_task.h"
#include "updates/program_installer.h"
#include "updates/update_loop.h"
#include "updates/update_pass.h"

namespace bv::shell::app {

void App::toggle_dev_window() {
  // A developer window gets the program's icon as soon as it opens.
  shell::toggle_dev_window(views.with_web_function(),
                           [this](platform::WebShell& web, std::string_view window) {
                             set_window_icon(web, window, icon_paths);
                           });
}

void App::spawn_toggle_dev_window() {
  // Runs on the task pool, so the F10 handler and the --dev step return at once.
  runtime.tasks.post([this] { toggle_dev_window(); });
}

LinkTargets App::link_targets() {
  LinkTargets targets;
  targets.shell = &shell;
  targets.show_main_window = [this]() -> Result<void> {
    // app.web is null before on_start and after on_exit, so a link that arrives then gets
    // unavailable.
    if (!web) return fail("the program is closing", ErrorCode::unavailable);
    return show_main_window(*web);
  };
  targets.handle_oauth_callback = [this](const net::Url& url) {
    // Links reach the program only after setup, which creates the account first.
    if (subsystems.account) {
      account::handle_oauth_callback(*subsystems.account, sign_in_host(), url);
    }
  };
  return targets;
}

account::Environment App::account_environment() {
  const account::Environment environment = current_environment(shell);
  // Without a test hook, the shell's current environment stands as it is.
  return test.account_environment ? test.account_environment(environment) : environment;
}

account::SignInHost App::sign_in_host() {
  account::SignInHost host;
  host.current_environment = [this] { return account_environment(); };
  host.open_in_browser = [](const std::string& url) { return platform::open_in_browser(url); };
  host.signed_in = [this] {
    // Signing in wakes a waiter on the updater's run_now, so a pass can start without waiting for
    // its timer.
    if (subsystems.updater) subsystems.updater->run_now.notify_one();
  };
  host.post_to_main = [this](std::function<void()> closure) {
    return runtime.main.post(std::move(closure));
  };
  host.show_main_window = [this]() -> Result<void> {
    if (!web) return fail("the program is closing", ErrorCode::unavailable);
    return show_main_window(*web);
  };
  host.spawn = [this](std::function<void()> task) { return runtime.tasks.post(std::move(task)); };
  return host;
}

namespace {

// Asked from the self-update task: the window belongs to the main thread.
Result<bool> main_window_visible(App& app) {
  auto answer = std::make_shared<std::promise<Result<bool>>>();
  auto future = answer->get_future();
  // with_web returns false when no web shell is attached, that is, before attach or after detach.
  if (!app.views.with_web([answer](platform::WebShell& web) {
        answer->set_value(web.is_window_visible(kMainLabel));
      })) {
    return fail("the program is closing", ErrorCode::unavailable);
  }
  try {
    // The wait is capped at 5 seconds, so a busy main thread gives timed_out instead of holding up
    // the update task.
    if (future.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
      return fail("the main window did not answer", ErrorCode::timed_out);
    }
    return future.get();
  } catch (const std::future_error&) {
    return fail("the program is closing", ErrorCode::unavailable);
  }
}

void start_app_update_task(App& app) {
  updates::SelfUpdaterSettings settings;
  settings.current_version = build::kVersion;
  settings.public_key = build::kUpdatePublicKey;
  std::string api_origin = build::kProductionApiOrigin;
  net::HttpClientOptions client_options;
  std::function<std::optional<std::chrono::milliseconds>()> idle_time = platform::input_idle_time;
  // The hook runs before the platform and endpoint are derived, so a changed api_base reaches the
  // endpoint. Any platform the hook sets is overwritten on the next line.
  if (app.test.adjust_self_update) {
    app.test.adjust_self_update(api_origin, settings, client_options, idle_time);
  }
  settings.platform = platform::release_platform();
  settings.endpoint = updates::release_endpoint(api_origin, settings.platform);
  auto client = std::make_shared<const net::HttpClient>(std::move(client_options));
  auto updater =
      std::make_shared<const updates::SelfUpdater>(std::move(settings), client, app.runtime.clock);

  updates::AppUpdateTaskDeps deps;
  deps.clock = app.runtime.clock;
  // Checked on every call, so a program file that becomes read-only later stops the install.
  deps.can_install = [&app] { return updates::program_replaceable(app.program_file); };
  deps.check_and_download = [updater] { return updates::check_and_download(*updater); };
  // Every idle check builds fresh IdleFacts. app is captured by reference and must outlive the
  // task.
  deps.is_idle = [&app, idle_time] {
    updates::IdleFacts facts;
    facts.main_window_visible = [&app] { return main_window_visible(app); };
    facts.input_idle_time = idle_time;
    facts.game_running = [](const lumaret::GameProfile& p) { return lumaret::game_running(p); };
    facts.library_busy = [&app] {
      return app.subsystems.library && app.subsystems.library->is_busy();
    };
    return updates::is_idle_for_update(facts);
  };
  // app.app_update is dereferenced when the task runs, so create_app_update must already have set
  // it.
  app.runtime.tasks.post([&app, deps] { updates::run_app_update_task(*app.app_update, deps); });
}

// The background updates reach the states that setup created just before; all of them live until
// the program exits.
void start_updater_loop(App& app) {
  SubsystemStates& states = app.subsystems;
  updates::UpdaterApp updater_app;
  // Raw pointers from get() are used here; the states must stay alive while the loop runs.
  updater_app.updater = states.updater.get();
  updater_app.account = states.account.get();
  updater_app.current_environment = [&app] { return app.account_environment(); };
  updater_app.blocking = &app.runtime.blocking;
  updater_app.list_installed_for_update = [&states] {
    return library::list_installed_for_update(*states.library);
  };
  updater_app.install_for_update = [&states](library::Simulator simulator,
                                             const lumaret::Manifest& manifest,
                                             const std::string& download_url) {
    return library::install_for_update(*states.library, states.installs, simulator, manifest,
                                       download_url);
  };
  // This must come before the copy into run_pass below, because that lambda captures updater_app
  // by value.
  if (app.test.adjust_api_base) app.test.adjust_api_base(updater_app.api_base_url);
  updates::UpdaterLoopDeps loop;
  loop.updater = states.updater.get();
  loop.clock = app.runtime.clock;
  loop.run_pass = [updater_app] { return updates::run_update_pass(updater_app); };
  app.runtime.tasks.post([loop] { updates::run_updater_loop(loop); });
}

}  // namespace

bool has_dev_flag(const std::vector<std::string>& argv) {
  // Only an exact "--dev" argument counts; "--dev=1" does not.
  return std::find(argv.begin(), argv.end(), "--dev") != argv.end();
}

std::expected<void, SetupStop> setup_app(App& app, platform::WebShell& web) {
  // The step closures refer to this frame's data_dir and web, so they are valid only while
  // setup_app runs.
  const std::filesystem::path data_dir = platform::app_data_dir(app.context.app_id);
  SetupSteps s;
  s.rename_startup_entry = [] {
    return platform::rename_startup_entry(build::kLegacyRegistrationName, kProductName);
  };
  s.create_library = [&] { return create_library(app.subsystems, data_dir); };
  s.create_account = [&] {
    account::AccountOptions options;
    if (app.test.adjust_account) app.test.adjust_account(options);
    return create_account(app.subsystems, app.context.app_id, std::move(options));
  };
  s.create_updater = [&] { return create_updater(app.subsystems, data_dir); };
  s.start_updater_loop = [&] { start_updater_loop(app); };
  s.start_app_update_task = [&] { start_app_update_task(app); };
  s.build_tray = [&]() -> Result<void> {
    // The tray's icon comes from the program's icon theme, at the size the status area draws.
    auto spec = tray_spec(app.icon_theme_dir, app.context.app_id, [&web](const std::string& id) {
      // Menu events can end the program through request_exit or bring the main window back.
      on_tray_menu_event(id, platform::gtk::request_exit, [&web] { return show_main_window(web); });
    });
    spec.on_status_area = [&web](bool present) {
      // Only the status area going away is acted on; its return changes nothing here.
      if (!present) on_status_area_gone(web);
    };
    auto tray = platform::build_tray(std::move(spec));
    if (!tray) return std::unexpected(tray.error());
    app.tray = std::move(*tray);
    return {};
  };
  s.should_start_in_tray = [&] { return updates::should_start_in_tray(data_dir); };
  s.show_main_window = [&] { return web.show_window(kMainLabel); };
  // With no tray, the status area counts as absent.
  s.status_area_present = [&] { return app.tray && app.tray->status_area_present(); };
  s.show_main_window_minimised = [&] { return show_main_window_minimised(web); };
  s.register_url_scheme = [&] { return platform::register_url_scheme(app.launcher, kLinkScheme); };
  s.register_url_capabilities = [&] {
    return register_url_capabilities(app.context.app_id, kLinkScheme);
  };
  s.listen_for_links = [&] {
    // Link targets are built for each payload, so each one sees app.web as it is at that moment.
    app.links.listen(
        [&app](std::string_view payload) { on_deep_link_event(app.link_targets(), payload); });
  };
  s.start_links = [&] { return app.links.start_links(); };
  s.handle_deep_link = [&](const net::Url& url) { handle_deep_link(app.link_targets(), url); };
  s.install_f10_hook = [&]() -> Result<void> {
    // F10 reaches the developer window from every web view of the program, the website's too.
    web.set_f10_handler([&app](const std::string&) { app.spawn_toggle_dev_window(); });
    return {};
  };
  s.set_window_icon = [&] { set_window_icon(web, kMainLabel, app.icon_paths); };
  s.dev_flag = has_dev_flag(app.argv);
  s.open_dev_window = [&] { app.spawn_toggle_dev_window(); };
  return run_setup(s);
}

}  // namespace bv::shell::app
