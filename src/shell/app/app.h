#pragma once
// The running program: the parts that live from start-up to exit, and the setup step that the
// event loop runs once it is ready.
#include <memory>
#include <string>
#include <vector>

#include "platform/desktop.h"
#include "platform/program.h"
#include "platform/tray.h"
#include "platform/web_shell.h"
#include "runtime/runtime.h"
#include "shell/app/context.h"
#include "shell/app/platform_web_views.h"
#include "shell/app/test_hooks.h"
#include "shell/deep_links.h"
#include "shell/invoke.h"
#include "shell/setup.h"
#include "shell/shell.h"
#include "shell/subsystem_commands.h"
#include "updates/app_update.h"

namespace bv::shell::app {

struct App {
  App(DesktopConfig config, ConnectionChecker checker, WebsiteHooks hooks, TestHooks test_hooks)
      : test(std::move(test_hooks)),
        runtime(test.clock ? test.clock : runtime::real_clock()),
        views(runtime.main, std::move(hooks)),
        shell(std::move(config), std::move(checker), runtime.clock, views),
        invoke([this](std::function<void()> task) { return runtime.tasks.post(std::move(task)); },
               [this](std::function<Result<std::string>()> work) {
                 return runtime.blocking.spawn(std::move(work)).wait();
               },
               [this] { return account_environment(); }) {
    shell.recheck_on(runtime.tasks);
  }

  // The end-to-end test build's changes; none in the program that ships.
  const TestHooks test;
  runtime::Runtime runtime;
  PlatformWebViews views;
  Shell shell;
  InvokeHandler invoke;
  AppContext context;
  platform::LauncherInfo launcher;
  // The process arguments, the program path first.
  std::vector<std::string> argv;
  // The program's file (its image when packaged as one) as it is at start-up: an install
  // replaces only this file.
  const Result<platform::ProgramFile> program_file = platform::find_program_file();

  // Registered empty before the event loop runs; only the self-update task fills it.
  std::unique_ptr<updates::AppUpdate> app_update;
  // Created by setup, in its order.
  SubsystemStates subsystems;
  LinkService links{{std::string(kLinkScheme)}};
  std::unique_ptr<platform::Tray> tray;
  // The program's icon as PNG files, smallest first (written at start-up).
  std::vector<std::string> icon_paths;
  // The same images and the scalable drawing as an icon theme, the program's identifier their
  // name (written at start-up; empty when they could not be).
  std::string icon_theme_dir;
  // The web-view shell while the event loop runs (main thread only).
  platform::WebShell* web = nullptr;

  // What link handling reaches of the running program.
  [[nodiscard]] LinkTargets link_targets();
  // What the account's commands and its sign-in callback reach of the running program.
  [[nodiscard]] account::SignInHost sign_in_host();
  // The website environment that the account, the install command and the background updates
  // act for: the current connection's.
  [[nodiscard]] account::Environment account_environment();

  // Opens or closes the developer window; from a task, never the main thread.
  void toggle_dev_window();
  // Starts the toggle as a task of the runtime (from any thread).
  void spawn_toggle_dev_window();
};

// True when any argument, the program path included, is exactly "--dev".
[[nodiscard]] bool has_dev_flag(const std::vector<std::string>& argv);

// Finishes start-up on the main thread once the event loop runs and the main window exists
// (hidden). A failure stops the program with "Failed to setup app: " and its text.
[[nodiscard]] std::expected<void, SetupStop> setup_app(App& app, platform::WebShell& web);

}  // namespace bv::shell::app
